/*
 * Drives the progress window through a real Qt event loop and checks its layout, its accessible
 * items, its message boxes and how it ends. Start shows the window and hands it a run, which its
 * timer calls once with a Toolkit. A run that returns an exit code closes the window; one that
 * returns nothing leaves it idle until Cancel. Endings are read from the Ended signal by a spy
 * made before the action. Modal boxes block their caller, so a test queues the answer first and
 * then opens the box.
 */
#include "shell/progress_frm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "importer/exit_codes.h"

namespace korvella::shell {
namespace {

using importer::kAppTitle;
using importer::kExitCancelled;
using importer::kExitDeclined;
using importer::kExitFailed;
using importer::Toolkit;

using ::testing::HasSubstr;

class ProgressFrmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one QApplication per process, and it must exist before frm_ is constructed. argc
    // and argv are static because QApplication goes on referring to them for as long as it lives.
    if (qApp == nullptr) {
      static int argc = 1;
      static char name[] = "progress_frm_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }

  // Twips at the test screen's logical DPI, independently of the window.
  static int PixelsX(double twips) {
    // An inch is 1440 twips: at 96 DPI, 6015 twips give 6015 * 96 / 1440 = 401 pixels, and 15
    // twips give 1.
    return qRound(
        twips * QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 1440);
  }
  static int PixelsY(double twips) {
    return qRound(
        twips * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 1440);
  }

  // Shows the window, idle once its timer has run `run`, and makes it the
  // active window so that its access key works.
  void ShowActive(RunFunction run = [](Toolkit&) { return std::nullopt; }) {
    // Waiting for activation also processes the window's timer, so the run may have started or
    // even finished when this returns. A spy on its ending must be made earlier.
    frm_.Start(std::move(run));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frm_));
  }

  // QSignalSpy::wait notices only a signal that arrives while it waits, so one already recorded is
  // looked for first.
  static bool WaitForEnd(QSignalSpy& ended) {
    return !ended.isEmpty() || ended.wait(2000);
  }

  // Calls `inspect` with the modal box once it is up, then closes it with
  // `button`.
  static void AnswerNextBox(std::function<void(QMessageBox&)> inspect,
                            QMessageBox::StandardButton button) {
    // A zero timer fires at the next turn of an event loop, which should be the one the box itself
    // runs. Call this directly before the call that opens the box, or the timer fires too early
    // and finds none. The lambda copies inspect and button because this function has returned by
    // then; whatever inspect captures by reference must live until the box closes.
    QTimer::singleShot(0, [=] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        ADD_FAILURE() << "no modal box";
        return;
      }
      inspect(*box);
      box->button(button)->click();
    });
  }

  ProgressFrm frm_;
};

TEST_F(ProgressFrmTest, ControlsArePlacedAsTheLayoutTableSays) {
  struct Row {
    const char* name;
    int left, top, width, height;  // twips; -1: sized to its text
  };
  // Shape2 lies 15 twips inside Shape1: 120 + 15 = 135, 480 + 15 = 495, and 495 - 2 * 15 = 465
  // high. Cancel and Shape1 share a right edge, as 4800 + 1335 = 120 + 6015 = 6135.
  const Row rows[] = {
      {"Label1", 120, 120, -1, -1},         {"Shape1", 120, 480, 6015, 495},
      {"Shape2", 135, 495, 15, 465},        {"Label2", 120, 1200, -1, -1},
      {"CmdCancel", 4800, 1560, 1335, 375},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* control = frm_.findChild<QWidget*>(row.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->pos(), QPoint(PixelsX(row.left), PixelsY(row.top)));
    if (row.width >= 0) {
      EXPECT_EQ(control->size(),
                QSize(PixelsX(row.width), PixelsY(row.height)));
    }
  }
  EXPECT_EQ(frm_.size(), QSize(PixelsX(6240), PixelsY(2055)));
  EXPECT_EQ(frm_.minimumSize(), frm_.maximumSize());
  EXPECT_EQ(frm_.windowTitle(), "Please Wait...");
  const Qt::WindowFlags flags = frm_.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags &
               (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(frm_.windowIcon().isNull());
  EXPECT_EQ(frm_.Timer1()->interval(), 100);
  EXPECT_EQ(frm_.CmdCancel()->text(), "&Cancel");
  EXPECT_FALSE(frm_.CmdCancel()->isDefault() ||
               frm_.CmdCancel()->autoDefault());
}

TEST_F(ProgressFrmTest, LabelsStartEmptyAndSizeToTheirText) {
  EXPECT_EQ(frm_.Label1()->text(), "");
  EXPECT_EQ(frm_.Label2()->text(), "");
  frm_.SetStatus(u"Importing dictionary...");
  const QSize long_size = frm_.Label1()->size();
  EXPECT_EQ(long_size, frm_.Label1()->sizeHint());
  frm_.SetStatus(u"Loading...");
  EXPECT_LT(frm_.Label1()->width(), long_size.width());
  // A name from a package is shown as it is, never as markup.
  frm_.SetDictionaryName(u"<b>Fett</b>");
  EXPECT_EQ(frm_.Label2()->textFormat(), Qt::PlainText);
  EXPECT_EQ(frm_.Label2()->size(), frm_.Label2()->sizeHint());
}

TEST_F(ProgressFrmTest, TheFillWidthIsSetInTwips) {
  // Before any progress is set the fill is 15 twips wide, not 0. That is 0.25% of the frame, which
  // the bar's text gives as 0%.
  EXPECT_EQ(frm_.Shape2()->width(), PixelsX(15));
  EXPECT_EQ(frm_.ProgressFrameWidth(), 6015);
  // The first width shows at once.
  frm_.SetProgressWidth(frm_.ProgressFrameWidth() * 500 / 1000 - 1);
  EXPECT_EQ(frm_.Shape2()->width(), PixelsX(3006.5));
  EXPECT_EQ(frm_.Shape2()->height(), PixelsY(465));
  // Widths set in quick succession: the last one shows, a moment later.
  // Early in a large import the formula gives less than nothing.
  frm_.SetProgressWidth(frm_.ProgressFrameWidth() * 750 / 1000 - 1);
  // This gives 0.06 - 1 = -0.94 twips, which must come out as a width of 0. The width before it,
  // about 4510 twips, need not ever be seen, so the wait is for the last one.
  frm_.SetProgressWidth(frm_.ProgressFrameWidth() * 1 / 100000 - 1);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return frm_.Shape2()->width() == 0; }, 2000));
  EXPECT_EQ(frm_.Shape2()->height(), PixelsY(465));
}

TEST_F(ProgressFrmTest, ScreenReadersSeeTheControlsWithNamesRolesAndValue) {
  ShowActive();
  frm_.SetStatus(u"Importing dictionary...");
  frm_.SetDictionaryName(u"Fran\u00e7ais \u2013 English");
  struct Case {
    QObject* control;
    QAccessible::Role role;
    QString name;
    QString description;
  };
  // In the order of the window's items.
  const Case cases[] = {
      {frm_.Label1(), QAccessible::StaticText,
       QStringLiteral("Importing dictionary..."), QStringLiteral("Status")},
      {frm_.Shape1(), QAccessible::ProgressBar, QStringLiteral("Progress"),
       QStringLiteral("0%")},
      {frm_.Label2(), QAccessible::StaticText,
       QString::fromUtf8("Fran\u00e7ais \u2013 English"),
       QStringLiteral("Dictionary")},
      {frm_.CmdCancel(), QAccessible::Button, QStringLiteral("Cancel"),
       QString()},
  };
  for (const Case& c : cases) {
    QAccessibleInterface* accessible =
        QAccessible::queryAccessibleInterface(c.control);
    ASSERT_NE(accessible, nullptr) << c.control->objectName().toStdString();
    EXPECT_EQ(accessible->role(), c.role)
        << c.control->objectName().toStdString();
    EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
    EXPECT_EQ(accessible->text(QAccessible::Description), c.description);
    EXPECT_FALSE(accessible->state().invisible);
  }
  // The window is a dialog of those four items; the fill is not one.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&frm_);
  EXPECT_EQ(window->role(), QAccessible::Dialog);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Please Wait..."));
  ASSERT_EQ(window->childCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(window->child(i)->object(), cases[i].control) << i;
    EXPECT_EQ(window->indexOfChild(window->child(i)), i);
    EXPECT_EQ(window->child(i)->parent()->object(), &frm_);
  }
  EXPECT_EQ(window->indexOfChild(
                QAccessible::queryAccessibleInterface(frm_.Shape2())),
            -1);
  // The fill lies over the bar, so a hit on its centre must be answered with Shape1, the item a
  // screen reader knows there. childAt expects screen coordinates.
  const QPoint in_fill =
      frm_.Shape2()->mapToGlobal(frm_.Shape2()->rect().center());
  QAccessibleInterface* at_fill = window->childAt(in_fill.x(), in_fill.y());
  ASSERT_NE(at_fill, nullptr);
  EXPECT_EQ(at_fill->object(), frm_.Shape1());

  QAccessibleInterface* cancel =
      QAccessible::queryAccessibleInterface(frm_.CmdCancel());
  EXPECT_TRUE(cancel->state().focusable);
  EXPECT_TRUE(cancel->actionInterface() != nullptr &&
              cancel->actionInterface()->actionNames().contains(
                  QAccessibleActionInterface::pressAction()));

  // The bar's value follows the fill, as its Value text and description.
  // It offers no action: none of its own, and no value interface, to which
  // Qt's AT-SPI bridge would add Increase and Decrease.
  QAccessibleInterface* bar =
      QAccessible::queryAccessibleInterface(frm_.Shape1());
  ASSERT_NE(bar->actionInterface(), nullptr);
  EXPECT_EQ(bar->actionInterface()->actionNames(), QStringList());
  EXPECT_EQ(bar->valueInterface(), nullptr);
  EXPECT_EQ(bar->text(QAccessible::Value), QStringLiteral("0%"));
  // 6015 * 0.42 - 1 = 2525.3 twips is 41.98% of the frame, so simply cutting off the fraction
  // would read 41%. Likewise the full bar, 6014 of 6015, has to read 100%.
  frm_.SetProgressWidth(frm_.ProgressFrameWidth() * 0.42 - 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return frm_.Shape2()->width() == PixelsX(6015 * 0.42 - 1); },
      2000));
  EXPECT_EQ(bar->text(QAccessible::Value), QStringLiteral("42%"));
  EXPECT_EQ(bar->text(QAccessible::Description), QStringLiteral("42%"));
  frm_.SetProgressWidth(frm_.ProgressFrameWidth() - 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return bar->text(QAccessible::Value) == "100%"; }, 2000));
}

TEST_F(ProgressFrmTest, AltCEnterAndSpacePressCancelAndEndTheIdleWindow) {
  // Alt+C goes to the window, which has to find the button by its access key; the other keys go to
  // the focused widget, Cancel. Return and the keypad's Enter are different key codes in Qt, so
  // both are tried.
  const std::function<void(ProgressFrm&)> presses[] = {
      [](ProgressFrm& frm) {
        QTest::keyClick(&frm, Qt::Key_C, Qt::AltModifier);
      },
      [](ProgressFrm&) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      },
      [](ProgressFrm&) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter,
                        Qt::KeypadModifier);
      },
      [](ProgressFrm&) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      },
  };
  int index = 0;
  for (const auto& press : presses) {
    SCOPED_TRACE(index++);
    // Each key needs a fresh window, as the previous one has ended. The run returns no code, so
    // only the key can end it.
    ProgressFrm frm;
    frm.Start([](Toolkit&) { return std::nullopt; });
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frm));
    ASSERT_EQ(QApplication::focusWidget(), frm.CmdCancel());
    QSignalSpy clicked(frm.CmdCancel(), &QPushButton::clicked);
    QSignalSpy ended(&frm, &ProgressFrm::Ended);
    press(frm);
    ASSERT_TRUE(WaitForEnd(ended));
    // A key handled by both the window and the button would count two clicks.
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(ended.takeFirst().at(0).toInt(), kExitCancelled);
    EXPECT_FALSE(frm.isVisible());
  }
}

// Enter or Space meant for a box that has just closed (pressed twice, or
// held down) does not press Cancel; a click does, and a key a while later.
TEST_F(ProgressFrmTest, KeysMeantForABoxDoNotPressCancel) {
  // The input events' clock, in milliseconds.
  constexpr quint64 kBoxKey = 100'000;
  const auto key = [](QWidget* widget, QEvent::Type type, int code,
                      quint64 time, bool repeat = false) {
    QKeyEvent event(type, code, Qt::NoModifier,
                    code == Qt::Key_Space ? " " : "\r", repeat);
    event.setTimestamp(time);
    QApplication::sendEvent(widget, &event);
  };
  // Builds a function that sends the key down and then up, stamped 50 ms later. A Qt button acts
  // on Space at its release, so both halves are needed.
  const auto press = [&](int code, quint64 time, bool repeat = false) {
    return [=](QWidget* cancel) {
      key(cancel, QEvent::KeyPress, code, time, repeat);
      key(cancel, QEvent::KeyRelease, code, time + 50, repeat);
    };
  };
  struct Case {
    const char* what;
    std::function<void(QWidget*)> press;
    bool cancels;
  };
  // A new Enter after 150 ms and a new Space after 300 ms are dropped, while an Enter after 1500
  // ms counts. The held Enter at 660 ms also carries the auto-repeat flag.
  const Case cases[] = {
      {"Enter again 150 ms later", press(Qt::Key_Return, kBoxKey + 150), false},
      {"Enter held down", press(Qt::Key_Return, kBoxKey + 660, true), false},
      {"Space 300 ms later", press(Qt::Key_Space, kBoxKey + 300), false},
      {"Enter after a while", press(Qt::Key_Return, kBoxKey + 1500), true},
      {"a click at once",
       [](QWidget* cancel) { QTest::mouseClick(cancel, Qt::LeftButton); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressFrm frm;
    QSignalSpy ended(&frm, &ProgressFrm::Ended);
    // Stays empty until the run reaches its yield, so a run that stops short fails the comparison
    // even where false is expected.
    std::optional<bool> cancelled;
    // Inside a run, Cancel becomes known only at the next HandlePendingMessages, so the key is
    // sent first and the result read after it. Returning 0 closes the window whether or not Cancel
    // was taken.
    frm.Start([&](Toolkit& toolkit) {
      // The box's default button, Yes, takes Enter.
      QTimer::singleShot(0, [&] {
        auto* box =
            qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        key(box->defaultButton(), QEvent::KeyPress, Qt::Key_Return, kBoxKey);
      });
      EXPECT_TRUE(toolkit.AskYesNo(u"Replace?", kAppTitle));
      c.press(frm.CmdCancel());
      cancelled = toolkit.HandlePendingMessages();
      return std::optional<int>(0);
    });
    ASSERT_TRUE(WaitForEnd(ended));
    EXPECT_EQ(cancelled, std::optional<bool>(c.cancels));
  }
}

TEST_F(ProgressFrmTest, EscDoesNotPressCancel) {
  ShowActive();
  QSignalSpy clicked(frm_.CmdCancel(), &QPushButton::clicked);
  QSignalSpy ended(&frm_, &ProgressFrm::Ended);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QTest::keyClick(&frm_, Qt::Key_Escape);
  // Longer than an animated click takes.
  EXPECT_FALSE(ended.wait(400));
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_TRUE(frm_.isVisible());
}

TEST_F(ProgressFrmTest, TheCloseBoxActsAsCancel) {
  ShowActive();
  QSignalSpy ended(&frm_, &ProgressFrm::Ended);
  EXPECT_FALSE(frm_.close());  // refused: Cancel decides
  ASSERT_TRUE(WaitForEnd(ended));
  EXPECT_EQ(ended.takeFirst().at(0).toInt(), kExitCancelled);
  EXPECT_FALSE(frm_.isVisible());
}

TEST_F(ProgressFrmTest, DuringTheRunCancelIsOnlyReportedAtTheNextYield) {
  QSignalSpy ended(&frm_, &ProgressFrm::Ended);
  // Each flag starts at the opposite of what is expected, so a run that is never called fails the
  // test.
  bool cancelled_at_first_yield = true;
  bool cancelled_at_second_yield = false;
  bool still_visible = false;
  ShowActive([&](Toolkit& toolkit) {
    cancelled_at_first_yield = toolkit.HandlePendingMessages();
    // Neither the click nor the close may end the window while the run is still using it. Both
    // wait for the next yield, where HandlePendingMessages returns true.
    frm_.CmdCancel()->click();
    frm_.close();
    still_visible = frm_.isVisible() && ended.isEmpty();
    cancelled_at_second_yield = toolkit.HandlePendingMessages();
    return std::nullopt;
  });
  ASSERT_TRUE(WaitForEnd(ended));
  EXPECT_FALSE(cancelled_at_first_yield);
  EXPECT_TRUE(still_visible);
  EXPECT_TRUE(cancelled_at_second_yield);
  // The run gave no code of its own, so the Cancel ends the window.
  EXPECT_EQ(ended.takeFirst().at(0).toInt(), kExitCancelled);
}

TEST_F(ProgressFrmTest, TheTimerRunsTheRunOnceAfterShowingEvenWhenItIsSlow) {
  int runs = 0;
  bool finished = false;
  // Three turns of 150 ms take 450 ms, over four times the timer's 100 ms interval. Each yield
  // processes events, so a timer left running could start the run again inside itself and raise
  // runs above 1.
  RunFunction run = [&](Toolkit& toolkit) {
    ++runs;
    // Longer than the timer's interval, yielding in between.
    for (int i = 0; i < 3; ++i) {
      QThread::msleep(150);
      toolkit.HandlePendingMessages();
    }
    finished = true;
    return std::nullopt;  // the window stays, idle
  };
  // 250 ms is more than two intervals, enough for a timer that was already running before Start to
  // have fired.
  QTest::qWait(250);
  EXPECT_EQ(runs, 0) << "ran before the window showed";
  frm_.Start(run);
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));
  QTest::qWait(350);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(frm_.isVisible());
}

TEST_F(ProgressFrmTest, TheRunsExitCodeUnloadsTheWindow) {
  QSignalSpy ended(&frm_, &ProgressFrm::Ended);
  frm_.Start([](Toolkit&) { return std::optional<int>(kExitDeclined); });
  ASSERT_TRUE(WaitForEnd(ended));
  EXPECT_EQ(ended.takeFirst().at(0).toInt(), kExitDeclined);
  EXPECT_FALSE(frm_.isVisible());
}

TEST_F(ProgressFrmTest, BoxesHaveTheirTitlesIconsAndButtons) {
  ShowActive();
  AnswerNextBox(
      [](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Add Korvella Dictionary");
        EXPECT_EQ(box.text(), "Replace it?");
        EXPECT_EQ(box.icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Yes));
      },
      QMessageBox::Yes);
  EXPECT_TRUE(frm_.AskYesNo(u"Replace it?", kAppTitle));
  AnswerNextBox([](QMessageBox&) {}, QMessageBox::No);
  EXPECT_FALSE(frm_.AskYesNo(u"Replace it?", kAppTitle));

  AnswerNextBox(
      [](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Notice");
        EXPECT_EQ(box.icon(), QMessageBox::Information);
        EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
      },
      QMessageBox::Ok);
  frm_.ShowInformation(u"the disk is full", u"Notice");

  AnswerNextBox(
      [](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Add Korvella Dictionary");
        EXPECT_THAT(box.text().toStdString(), HasSubstr("53"));
        EXPECT_THAT(box.text().toStdString(), HasSubstr("<no such file>"));
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
      },
      QMessageBox::Ok);
  // No package path has been set yet, so the number and the description are what is looked for. As
  // rich text, the angle brackets could be taken for a tag.
  frm_.ReportUnhandledError(Error(ErrorCode::kFileNotFound, "<no such file>"));

  // A window opened from a file manager names the package it was given,
  // once.
  const std::string package = "/home/u/My Dictionaries/de-en.kdic";
  // The path is kept for later reports. The first gets a Package line; the second already has the
  // path in its description, so none is added.
  frm_.SetPackagePath(package);
  const struct {
    std::string description;
    std::string text;
  } reports[] = {
      {"the document cannot be read: line 1, column 1: syntax error",
       "Run-time error '1000':\n\nthe document cannot be read: line 1, "
       "column 1: syntax error\n\nPackage: " +
           package},
      {"cannot read " + package + ": Permission denied",
       "Run-time error '1000':\n\ncannot read " + package +
           ": Permission denied"},
  };
  for (const auto& report : reports) {
    AnswerNextBox(
        [&](QMessageBox& box) {
          EXPECT_EQ(box.text().toStdString(), report.text);
        },
        QMessageBox::Ok);
    frm_.ReportUnhandledError(
        Error(ErrorCode::kBadDocument, report.description));
  }
}

TEST_F(ProgressFrmTest, ALoadFailureShowsTheReportAndNeverTheWindow) {
  const std::filesystem::path folder =
      std::filesystem::path(testing::TempDir()) / "window_load_failure";
  std::filesystem::create_directories(folder);
  // The folder may remain from an earlier run, so any database in it is removed to make the load
  // fail. Removing a missing file is no error.
  std::filesystem::remove(appdb::AppDatabasePath(folder.string()));
  Startup startup;
  startup.program_folder = [&] { return folder.string(); };
  WindowFrontEnd front_end;
  bool window_shown = false;
  // The windows are examined while the box is up, because one shown too soon could be gone again
  // once StartInstaller returns.
  AnswerNextBox(
      [&](QMessageBox& box) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (qobject_cast<ProgressFrm*>(widget) && widget->isVisible()) {
            window_shown = true;
          }
        }
        EXPECT_EQ(box.windowTitle(), "Add Korvella Dictionary");
        EXPECT_THAT(box.text().toStdString(),
                    HasSubstr(appdb::AppDatabasePath(folder.string())));
      },
      QMessageBox::Ok);
  EXPECT_EQ(StartInstaller(front_end, startup, nullptr), kExitFailed);
  EXPECT_FALSE(window_shown);
}

}  // namespace
}  // namespace korvella::shell
