// What the import sequence needs of the screen, and nothing more. The Qt
// window, the terminal front end and the tests' recording fake implement it.
#pragma once

#include <string>

#include "common/error.h"

namespace korvella::importer {

inline constexpr char16_t kAppTitle[] = u"Add Korvella Dictionary";

// The progress bar frame's width (Shape1) in twips. Every front end reports
// it, so the fill is computed alike on the window and on the terminal.
inline constexpr double kProgressFrameTwips = 6015;

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // The status line (Label1) and the dictionary-name line (Label2). Shown at
  // the next HandlePendingMessages or modal box, not at once.
  virtual void SetStatus(const std::u16string& text) = 0;
  virtual void SetDictionaryName(const std::u16string& text) = 0;

  // The progress bar, in twips: the frame's width (Shape1) and the fill's
  // width (Shape2).
  virtual double ProgressFrameWidth() const = 0;
  virtual void SetProgressWidth(double twips) = 0;

  // A modal question with Yes and No (Yes the default), no icon. Returns true
  // for Yes. A front end may end the process here instead of returning (the
  // terminal does, with kExitCancelled, on Ctrl+C during the question), so
  // the run asks only while that loses nothing: before its transaction
  // begins, with every thread of the import joined, and holding nothing
  // that the process's end does not release (the installer lock goes with
  // it).
  virtual bool AskYesNo(const std::u16string& message,
                        const std::u16string& title) = 0;

  // A modal information box with an OK button.
  virtual void ShowInformation(const std::u16string& message,
                               const std::u16string& title) = 0;

  // Lets the window handle everything waiting (repaint, key presses, clicks).
  // Returns true when the user has asked to cancel (now or earlier); the
  // caller then ends the run, once what it keeps is safe.
  virtual bool HandlePendingMessages() = 0;

  // The report of an unhandled error: its number and description. The caller
  // ends the run afterwards.
  virtual void ReportUnhandledError(const Error& error) = 0;
};

}  // namespace korvella::importer
