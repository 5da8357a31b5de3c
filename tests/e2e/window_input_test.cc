// The real installer's window under an X server (xvfb-run), driven by
// synthetic keys and clicks as a user drives it: keys meant for the replace
// question, a Cancel before the question, a Cancel among the entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvella::e2e {
namespace {

using std::chrono::milliseconds;

constexpr char kQuestionTitle[] = "Add Korvella Dictionary";
constexpr char kWindowTitle[] = "Please Wait...";
constexpr int kBigEntries = 200'000;

std::string Package(int entries) {
  std::string xml =
      "<?xml version=\"1.0\"?><Dictionary DictionaryName=\"Big\" "
      "SourceLanguage=\"de\">";
  for (int i = 0; i < entries; ++i) {
    xml += "<E Word=\"n" + std::to_string(i) + "\" Meaning=\"m\"/>";
  }
  return xml + "</Dictionary>";
}

// xdotool with `arguments` on this test's display; its standard output.
std::string Xdotool(const std::string& arguments) {
  std::string out;
  FILE* pipe = popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// The id of the window titled `title` once it shows, or "" after `timeout`.
std::string WindowNamed(const std::string& title, milliseconds timeout) {
  std::string pattern;
  for (const char c : title) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string ids = Xdotool("search --name '^" + pattern + "$'");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// A left click on the progress window's Cancel, placed where the window's
// layout puts it: 4800 to 6135 of 6240 twips across, 1560 to 1935 of 2055
// down.
void ClickCancel(const std::string& window) {
  const std::string geometry = Xdotool("getwindowgeometry --shell " + window);
  const auto value = [&](const std::string& name) {
    const size_t at = geometry.find(name + "=");
    return at == std::string::npos
               ? 0
               : std::stoi(geometry.substr(at + name.size() + 1));
  };
  const int x = value("WIDTH") * 5467 / 6240;
  const int y = value("HEIGHT") * 1747 / 2055;
  Xdotool("mousemove --window " + window + " " + std::to_string(x) + " " +
          std::to_string(y) + " click 1");
}

// What a run whose window did not show has said so far, for the failure.
std::string SaidSoFar(Process& process) {
  process.WaitForError("\n\n\n", milliseconds(500));
  return "the installer's standard error so far: " + process.err();
}

class WindowInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "needs an X display (xvfb-run -a)";
    environment_ = {"KORVELLA_UI=window", std::string("DISPLAY=") + display};
    if (const char* xauthority = std::getenv("XAUTHORITY")) {
      environment_.push_back(std::string("XAUTHORITY=") + xauthority);
    }
    WriteFile(big_, Package(kBigEntries));
    WriteFile(small_, Package(2'000));
    WriteFile(no_input_, "");
    ASSERT_EQ(installation_.Install({big_.string()}).exit_code, 0);
    ASSERT_EQ(Meanings(), std::to_string(kBigEntries));
  }

  std::string Meanings() {
    return Query(installation_.database(),
                 "SELECT count(*) FROM wordmeaning WHERE dictionaryid = "
                 "(SELECT id FROM dictionaries WHERE dictionaryname = 'Big')");
  }

  Process Window(const fs::path& package) {
    return Process(installation_.Command({package.string()}), no_input_,
                   environment_);
  }

  InstallerFolder installation_{"korvella_window"};
  const fs::path big_ = installation_.folder() / "big.kdic";
  const fs::path small_ = installation_.folder() / "small.kdic";
  const fs::path no_input_ = installation_.folder() / "no-input.txt";
  std::vector<std::string> environment_;
};

// Enter at the replace question, pressed twice or held down past the key's
// repeat: the question takes the first press, and the rest never reaches
// the progress window's Cancel. The old dictionary is replaced whole.
TEST_F(WindowInputTest, KeysMeantForTheQuestionDoNotCancel) {
  const struct {
    const char* what;
    std::string keys;
  } cases[] = {
      {"Enter twice, 150 ms apart", "key Return sleep 0.15 key Return"},
      {"Enter held down", "keydown Return sleep 1.2 keyup Return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Process process = Window(big_);
    const std::string box =
        WindowNamed(kQuestionTitle, std::chrono::minutes(1));
    ASSERT_FALSE(box.empty()) << SaidSoFar(process);
    Xdotool("windowfocus --sync " + box + " " + c.keys);
    EXPECT_EQ(process.Wait(std::chrono::minutes(2)), 0) << process.err();
    EXPECT_EQ(Meanings(), std::to_string(kBigEntries));
  }
}

// A Cancel clicked after the package loaded, while the run searches a
// database another program holds, before the question shows: the run ends
// without asking, and nothing changes.
TEST_F(WindowInputTest, ACancelBeforeTheQuestionEndsTheRunUnasked) {
  const std::string before = Meanings();
  // Another installer holds the installers' lock at its own question.
  const fs::path answer = installation_.folder() / "answer.fifo";
  ASSERT_EQ(mkfifo(answer.c_str(), 0600), 0);
  const int answer_fd = open(answer.c_str(), O_RDWR | O_CLOEXEC);
  Process other(installation_.Command({small_.string()}), answer);
  ASSERT_TRUE(other.WaitForError("replace it?", std::chrono::minutes(1)))
      << other.err();

  Process process = Window(small_);
  const std::string window = WindowNamed(kWindowTitle, std::chrono::minutes(1));
  ASSERT_FALSE(window.empty()) << SaidSoFar(process);
  {
    TestDatabase holder(installation_.database());
    ASSERT_EQ(holder.Rows("BEGIN EXCLUSIVE"), std::vector<std::string>());
    ASSERT_EQ(write(answer_fd, "n\n", 2), 2);
    EXPECT_EQ(other.Wait(std::chrono::minutes(1)), 2) << other.err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ClickCancel(window);
    std::this_thread::sleep_for(milliseconds(300));
    holder.Rows("COMMIT");
  }
  close(answer_fd);
  EXPECT_EQ(process.Wait(std::chrono::seconds(20)), 130) << process.err();
  EXPECT_EQ(Meanings(), before);
}

// A Cancel among the entries: a Notice says what stays before the run ends.
TEST_F(WindowInputTest, ACancelDuringTheImportIsReported) {
  Process process = Window(big_);
  const std::string box = WindowNamed(kQuestionTitle, std::chrono::minutes(1));
  ASSERT_FALSE(box.empty()) << SaidSoFar(process);
  const std::string window = WindowNamed(kWindowTitle, milliseconds(1000));
  Xdotool("windowfocus --sync " + box + " key Return");
  // Late enough that the entries have begun (a Cancel before them writes
  // nothing and needs no Notice), early enough that compaction has not
  // ended. On a fast machine the click may come once every entry is
  // stored: the Notice then says so, and the run still ends cancelled.
  std::this_thread::sleep_for(milliseconds(700));
  ClickCancel(window);
  const std::string notice = WindowNamed("Notice", std::chrono::minutes(1));
  ASSERT_FALSE(notice.empty()) << process.err();
  Xdotool("windowfocus --sync " + notice + " key Return");
  EXPECT_EQ(process.Wait(std::chrono::minutes(1)), 130) << process.err();
  const int stored = std::stoi(Meanings());
  EXPECT_GT(stored, 0);
  EXPECT_LE(stored, kBigEntries);
}

}  // namespace
}  // namespace korvella::e2e
