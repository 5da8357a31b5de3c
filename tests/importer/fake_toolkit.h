// A Toolkit for tests: records every call in order (all but the
// ProgressFrameWidth getter), answers questions from a list set beforehand,
// and can have the user cancel from the Nth HandlePendingMessages on.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "importer/toolkit.h"

namespace korvella::importer {

class FakeToolkit : public Toolkit {
 public:
  enum class Kind {
    kSetStatus,
    kSetDictionaryName,
    kSetProgressWidth,
    kAskYesNo,
    kShowInformation,
    kHandlePendingMessages,
    kReportUnhandledError,
  };

  struct Call {
    Kind kind;
    std::u16string text = {};   // status, name, message or error description
    std::u16string title = {};  // AskYesNo, ShowInformation
    double width = 0;           // SetProgressWidth
    int error_number = 0;       // ReportUnhandledError
  };

  // Answers to AskYesNo, taken from the front. A question with none left
  // fails the test and is answered No.
  std::deque<bool> answers;
  // HandlePendingMessages returns true from this call on (counted from 1);
  // 0: never.
  int cancel_at = 0;

  std::vector<Call> calls;

  void SetStatus(const std::u16string& text) override {
    calls.push_back({Kind::kSetStatus, text});
  }
  void SetDictionaryName(const std::u16string& text) override {
    calls.push_back({Kind::kSetDictionaryName, text});
  }
  double ProgressFrameWidth() const override { return kProgressFrameTwips; }
  void SetProgressWidth(double twips) override {
    calls.push_back({Kind::kSetProgressWidth, {}, {}, twips});
  }
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override {
    calls.push_back({Kind::kAskYesNo, message, title});
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << ToUtf8(message);
      return false;
    }
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override {
    calls.push_back({Kind::kShowInformation, message, title});
  }
  bool HandlePendingMessages() override {
    calls.push_back({Kind::kHandlePendingMessages});
    ++pending_messages_calls_;
    return cancel_at > 0 && pending_messages_calls_ >= cancel_at;
  }
  void ReportUnhandledError(const Error& error) override {
    calls.push_back({Kind::kReportUnhandledError,
                     FromUtf8(error.description()),
                     {},
                     0,
                     error.number()});
  }

  // The calls of one kind, in order.
  std::vector<Call> CallsOf(Kind kind) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }

  // The calls as short texts, for comparing whole runs:
  //   SetStatus(Loading file...)        SetDictionaryName(name)
  //   SetProgressWidth(5.015)           HandlePendingMessages
  //   AskYesNo(title|message)           ShowInformation(title|message)
  //   ReportUnhandledError(53|description)
  // Once the status is "Repairing Database...", a run of
  // HandlePendingMessages is one line: the yield before compaction, and
  // those while compaction runs on its thread, as many as it takes
  // intervals.
  std::vector<std::string> Log() const {
    std::vector<std::string> log;
    bool repairing = false;
    for (const Call& call : calls) {
      std::ostringstream line;
      switch (call.kind) {
        case Kind::kSetStatus:
          line << "SetStatus(" << ToUtf8(call.text) << ")";
          repairing = call.text == u"Repairing Database...";
          break;
        case Kind::kSetDictionaryName:
          line << "SetDictionaryName(" << ToUtf8(call.text) << ")";
          break;
        case Kind::kSetProgressWidth:
          line << "SetProgressWidth(" << call.width << ")";
          break;
        case Kind::kAskYesNo:
          line << "AskYesNo(" << ToUtf8(call.title) << "|" << ToUtf8(call.text)
               << ")";
          break;
        case Kind::kShowInformation:
          line << "ShowInformation(" << ToUtf8(call.title) << "|"
               << ToUtf8(call.text) << ")";
          break;
        case Kind::kHandlePendingMessages:
          if (repairing && !log.empty() &&
              log.back() == "HandlePendingMessages") {
            continue;
          }
          line << "HandlePendingMessages";
          break;
        case Kind::kReportUnhandledError:
          line << "ReportUnhandledError(" << call.error_number << "|"
               << ToUtf8(call.text) << ")";
          break;
      }
      log.push_back(line.str());
    }
    return log;
  }

 private:
  int pending_messages_calls_ = 0;
};

}  // namespace korvella::importer
