// The progress window, "Please Wait...", and the window front end.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QIcon>
#include <QWidget>
#include <optional>
#include <string>

#include "importer/toolkit.h"
#include "shell/startup.h"

class QKeyEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace korvella::shell {

// The program's icon, drawn (no image files ship with the program).
QIcon ProgramIcon();

// A rectangle shape: an outline with a transparent inside, or a solid fill
// whose outline has the fill's colour.
class Shape : public QWidget {
 public:
  enum class Style { kOutline, kFilled };
  Shape(Style style, QColor color, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Style style_;
  QColor color_;
};

// The installer's one window. Assistive technology sees it as a dialog
// holding the two labels, the bar (Shape1, whose value is the fill) and
// Cancel; the fill (Shape2) is drawn inside the bar, not an item of its own.
// Its controls are placed and sized in twips
// through the screen's logical DPI. Timer1 fires once, 100 ms after the
// window first shows, and calls the run given to Start; while the run goes
// on, a Cancel (the button: click, Enter, Space, Alt+C; or the close box)
// only makes HandlePendingMessages return true. Enter and Space do not
// press Cancel when they repeat a held key, or come within kAfterBoxMs of
// the last key or click that a message box took (or of such a key already
// set aside, so a key held down never gets through): they were meant for the
// box (a double press, a key held down), which has just closed, and the
// run's answer would be lost to them. A Cancel while no run goes
// on, or a run that ends, unloads the window: it hides and emits Ended with
// the exit code (kExitCancelled for a Cancel, or for a run that saw one and
// gave no code).
// REQUIRES: a QApplication exists.
class ProgressFrm : public QWidget, public importer::Toolkit {
  Q_OBJECT

 public:
  explicit ProgressFrm(QWidget* parent = nullptr);

  // Shows the window centred on its screen; `run` is called from the first
  // tick of Timer1.
  void Start(RunFunction run);

  void SetStatus(const std::u16string& text) override;
  void SetDictionaryName(const std::u16string& text) override;
  double ProgressFrameWidth() const override {
    return importer::kProgressFrameTwips;
  }
  // A negative width (the fill formula gives one early in a large import)
  // shows as no fill. The fill changes at most once per kFillIntervalMs;
  // a width set sooner shows when that time is up.
  void SetProgressWidth(double twips) override;
  bool AskYesNo(const std::u16string& message,
                const std::u16string& title) override;
  void ShowInformation(const std::u16string& message,
                       const std::u16string& title) override;
  bool HandlePendingMessages() override;
  // "Run-time error 'N':", the description, and the package the run is
  // about (see SetPackagePath) when the description does not name it.
  void ReportUnhandledError(const Error& error) override;

  // The package file this window installs, named in its error reports: a
  // window opened from a file manager is not beside the command that named
  // the file. Empty (the default): none named.
  void SetPackagePath(const std::string& path) { package_path_ = path; }

  QLabel* Label1() const { return label1_; }
  Shape* Shape1() const { return shape1_; }
  Shape* Shape2() const { return shape2_; }
  QLabel* Label2() const { return label2_; }
  QPushButton* CmdCancel() const { return cmd_cancel_; }
  QTimer* Timer1() const { return timer1_; }

  // The fill's width as a share of the frame's, 0 to 100: the bar's value
  // for assistive technology, where Shape1 has the role ProgressBar.
  int ProgressPercent() const;

  // Twips on this window's screen, in pixels.
  int TwipsToPixelsX(double twips) const;
  int TwipsToPixelsY(double twips) const;

 signals:
  void Ended(int exit_code);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Longer than a key pressed twice or held down for one answer takes; a
  // key pressed for Cancel once the user has seen the box go comes later.
  static constexpr qint64 kAfterBoxMs = 1000;
  bool MeantForABox(const QKeyEvent& event) const;
  // In twips.
  void Place(QWidget* control, double left, double top, double width,
             double height);
  void SetCaption(QLabel* label, const std::u16string& text);
  void Timer1Timer();
  void ShowFillWidth();
  void CmdCancelClick();
  void Unload(int exit_code);
  // The parent of a message box: this window once it shows.
  QWidget* BoxParent();

  QLabel* label1_;
  Shape* shape1_;
  Shape* shape2_;
  QLabel* label2_;
  QPushButton* cmd_cancel_;
  QTimer* timer1_;
  // Each change of the fill is a repaint, and on X a round trip to the
  // server: a large import sets hundreds of widths a second. 30 ms keeps
  // the bar smooth to the eye.
  static constexpr qint64 kFillIntervalMs = 30;
  QTimer* fill_timer_;
  QElapsedTimer fill_shown_;
  int fill_width_ = 0;
  int reported_percent_ = 0;
  double dpi_x_;
  double dpi_y_;
  RunFunction run_;
  std::string package_path_;
  bool shown_before_ = false;
  bool running_ = false;
  bool cancel_requested_ = false;
  bool unloaded_ = false;
  // The input events' time of the last key or click a box took.
  std::optional<quint64> box_input_;
};

// The window as a front end; its reports name `package_path`.
// REQUIRES: a QApplication exists; Run is called at most once.
class WindowFrontEnd : public FrontEnd {
 public:
  explicit WindowFrontEnd(const std::string& package_path = "");

  importer::Toolkit& toolkit() override { return window_; }
  // Runs the application's event loop until the window unloads.
  int Run(const RunFunction& run) override;

 private:
  ProgressFrm window_;
};

}  // namespace korvella::shell
