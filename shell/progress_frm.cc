#include "shell/progress_frm.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <optional>

#include "importer/exit_codes.h"

namespace korvella::shell {

using importer::kAppTitle;
using importer::kExitCancelled;
using importer::kProgressFrameTwips;
namespace {

constexpr double kTwipsPerInch = 1440;
constexpr QColor kFillColor(128, 255, 128);

QString ToQString(const std::u16string& text) {
  return QString::fromStdU16String(text);
}

// Notes the time of the last key or mouse button that an open modal box
// took: all input goes to the box then.
class BoxInput : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        last = static_cast<QInputEvent*>(event)->timestamp();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

  std::optional<quint64> last;
};

// Every box goes through here, so none renders outside text as markup.
// Sets `last_input` to the time of the last key or click the box took, if
// any.
int ShowBox(QMessageBox::Icon icon, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton default_button, QWidget* parent,
            std::optional<quint64>& last_input) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  BoxInput input;
  qApp->installEventFilter(&input);
  const int answer = box.exec();
  qApp->removeEventFilter(&input);
  if (input.last) last_input = input.last;
  return answer;
}

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const double unit = size / 32.0;
  // A closed book: blue cover, white page edge, a "K" on the cover.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(7 * unit, 4 * unit, 22 * unit, 26 * unit),
                          2 * unit, 2 * unit);
  painter.setBrush(QColor(32, 84, 160));
  painter.drawRoundedRect(QRectF(4 * unit, 2 * unit, 22 * unit, 26 * unit),
                          2 * unit, 2 * unit);
  painter.setBrush(QColor(20, 56, 110));
  painter.drawRect(QRectF(4 * unit, 2 * unit, 3 * unit, 26 * unit));
  QFont font(QStringLiteral("Sans"));
  font.setBold(true);
  font.setPixelSize(std::max(8, static_cast<int>(18 * unit)));
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(7 * unit, 2 * unit, 19 * unit, 26 * unit),
                   Qt::AlignCenter, QStringLiteral("K"));
  return pixmap;
}

// Shape1 as assistive technology sees the bar: a progress indicator named
// "Progress" whose value, the fill's share of the frame in percent ("42%"),
// is its Value text and its description. It offers no value interface: Qt's
// AT-SPI bridge gives everything with one Increase and Decrease actions,
// which a bar that only shows progress cannot do. The shapes are drawn by
// hand, so Qt gives them no role of their own.
class ProgressBarAccessible : public QAccessibleWidget {
 public:
  explicit ProgressBarAccessible(ProgressFrm* frm)
      : QAccessibleWidget(frm->Shape1(), QAccessible::ProgressBar), frm_(frm) {}

  QString text(QAccessible::Text type) const override {
    if (type == QAccessible::Value || type == QAccessible::Description) {
      return QStringLiteral("%1%").arg(frm_->ProgressPercent());
    }
    return QAccessibleWidget::text(type);
  }

 private:
  ProgressFrm* frm_;
};

// The window as assistive technology sees it: a dialog (a plain top-level
// widget would be a "filler") whose items are the controls a person meets.
// The fill is part of the bar's value, not an item beside it.
class WindowAccessible : public QAccessibleWidget {
 public:
  explicit WindowAccessible(ProgressFrm* frm)
      : QAccessibleWidget(frm, QAccessible::Dialog), frm_(frm) {}

  int childCount() const override { return static_cast<int>(Items().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> items = Items();
    if (index < 0 || index >= items.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(items[index]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child == nullptr ? -1 : Items().indexOf(child->object());
  }

 private:
  QList<QWidget*> Items() const {
    return {frm_->Label1(), frm_->Shape1(), frm_->Label2(), frm_->CmdCancel()};
  }

  ProgressFrm* frm_;
};

QAccessibleInterface* WindowFactory(const QString& /*class_name*/,
                                    QObject* object) {
  if (auto* frm = qobject_cast<ProgressFrm*>(object)) {
    return new WindowAccessible(frm);
  }
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  auto* frm = qobject_cast<ProgressFrm*>(widget->parentWidget());
  if (frm == nullptr || widget != frm->Shape1()) return nullptr;
  return new ProgressBarAccessible(frm);
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size));
  return icon;
}

Shape::Shape(Style style, QColor color, QWidget* parent)
    : QWidget(parent), style_(style), color_(color) {}

void Shape::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  if (style_ == Style::kFilled) {
    painter.fillRect(rect(), color_);
    return;
  }
  painter.setPen(color_);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ProgressFrm::ProgressFrm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      label1_(new QLabel(this)),
      shape1_(new Shape(Shape::Style::kOutline,
                        palette().color(QPalette::WindowText), this)),
      shape2_(new Shape(Shape::Style::kFilled, kFillColor, this)),
      label2_(new QLabel(this)),
      cmd_cancel_(new QPushButton(QStringLiteral("&Cancel"), this)),
      timer1_(new QTimer(this)),
      fill_timer_(new QTimer(this)),
      dpi_x_(screen()->logicalDotsPerInchX()),
      dpi_y_(screen()->logicalDotsPerInchY()) {
  setWindowTitle(QStringLiteral("Please Wait..."));
  setWindowIcon(ProgramIcon());
  setFixedSize(TwipsToPixelsX(6240), TwipsToPixelsY(2055));

  label1_->setObjectName(QStringLiteral("Label1"));
  shape1_->setObjectName(QStringLiteral("Shape1"));
  shape2_->setObjectName(QStringLiteral("Shape2"));
  label2_->setObjectName(QStringLiteral("Label2"));
  cmd_cancel_->setObjectName(QStringLiteral("CmdCancel"));
  timer1_->setObjectName(QStringLiteral("Timer1"));

  // Names and roles for screen readers: the labels are read by their text
  // and described by what they show; the bar is Shape1 (see
  // ProgressBarAccessible), its fill a part of it (see WindowAccessible).
  static const bool factory_installed = [] {
    QAccessible::installFactory(WindowFactory);
    return true;
  }();
  (void)factory_installed;
  label1_->setAccessibleDescription(QStringLiteral("Status"));
  label2_->setAccessibleDescription(QStringLiteral("Dictionary"));
  shape1_->setAccessibleName(QStringLiteral("Progress"));

  for (QLabel* label : {label1_, label2_}) {
    label->setTextFormat(Qt::PlainText);
    label->setAutoFillBackground(false);
  }
  Place(label1_, 120, 120, 0, 0);
  SetCaption(label1_, u"");
  Place(shape1_, 120, 480, kProgressFrameTwips, 495);
  Place(shape2_, 135, 495, 15, 465);
  Place(label2_, 120, 1200, 0, 0);
  SetCaption(label2_, u"");
  Place(cmd_cancel_, 4800, 1560, 1335, 375);

  QFont font(QStringLiteral("Tahoma"));
  font.setPointSizeF(9.75);
  cmd_cancel_->setFont(font);
  // Neither default nor auto-default: Esc and Enter elsewhere must not press
  // it. Enter while it has the focus does (see eventFilter).
  cmd_cancel_->setAutoDefault(false);
  cmd_cancel_->setDefault(false);
  cmd_cancel_->setFocusPolicy(Qt::StrongFocus);
  cmd_cancel_->installEventFilter(this);
  cmd_cancel_->setFocus();
  connect(cmd_cancel_, &QPushButton::clicked, this,
          &ProgressFrm::CmdCancelClick);

  timer1_->setInterval(100);
  connect(timer1_, &QTimer::timeout, this, &ProgressFrm::Timer1Timer);
  fill_timer_->setSingleShot(true);
  connect(fill_timer_, &QTimer::timeout, this, &ProgressFrm::ShowFillWidth);
}

void ProgressFrm::Start(RunFunction run) {
  run_ = std::move(run);
  move(screen()->availableGeometry().center() - rect().center());
  show();
  // Alt+C works only in the active window.
  activateWindow();
}

int ProgressFrm::TwipsToPixelsX(double twips) const {
  return static_cast<int>(std::lround(twips * dpi_x_ / kTwipsPerInch));
}

int ProgressFrm::TwipsToPixelsY(double twips) const {
  return static_cast<int>(std::lround(twips * dpi_y_ / kTwipsPerInch));
}

void ProgressFrm::Place(QWidget* control, double left, double top, double width,
                        double height) {
  control->setGeometry(TwipsToPixelsX(left), TwipsToPixelsY(top),
                       TwipsToPixelsX(width), TwipsToPixelsY(height));
}

void ProgressFrm::SetCaption(QLabel* label, const std::u16string& text) {
  label->setText(ToQString(text));
  label->adjustSize();
}

void ProgressFrm::SetStatus(const std::u16string& text) {
  SetCaption(label1_, text);
}

void ProgressFrm::SetDictionaryName(const std::u16string& text) {
  SetCaption(label2_, text);
}

void ProgressFrm::SetProgressWidth(double twips) {
  fill_width_ = TwipsToPixelsX(std::max(0.0, twips));
  if (fill_width_ == shape2_->width() || fill_timer_->isActive()) return;
  const qint64 since =
      fill_shown_.isValid() ? fill_shown_.elapsed() : kFillIntervalMs;
  if (since >= kFillIntervalMs) {
    ShowFillWidth();
  } else {
    fill_timer_->start(static_cast<int>(kFillIntervalMs - since));
  }
}

void ProgressFrm::ShowFillWidth() {
  shape2_->resize(fill_width_, shape2_->height());
  fill_shown_.start();
  const int percent = ProgressPercent();
  if (percent != reported_percent_ && QAccessible::isActive()) {
    reported_percent_ = percent;
    QAccessibleEvent event(shape1_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
  }
}

int ProgressFrm::ProgressPercent() const {
  const int frame = shape1_->width();
  if (frame <= 0) return 0;
  return std::clamp(
      static_cast<int>(std::lround(100.0 * shape2_->width() / frame)), 0, 100);
}

bool ProgressFrm::AskYesNo(const std::u16string& message,
                           const std::u16string& title) {
  return ShowBox(QMessageBox::NoIcon, ToQString(title), ToQString(message),
                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
                 BoxParent(), box_input_) == QMessageBox::Yes;
}

void ProgressFrm::ShowInformation(const std::u16string& message,
                                  const std::u16string& title) {
  ShowBox(QMessageBox::Information, ToQString(title), ToQString(message),
          QMessageBox::Ok, QMessageBox::Ok, BoxParent(), box_input_);
}

void ProgressFrm::ReportUnhandledError(const Error& error) {
  QString text = QStringLiteral("Run-time error '%1':\n\n%2")
                     .arg(error.number())
                     .arg(QString::fromStdString(error.description()));
  if (!package_path_.empty() &&
      error.description().find(package_path_) == std::string::npos) {
    text += QStringLiteral("\n\nPackage: %1")
                .arg(QString::fromStdString(package_path_));
  }
  ShowBox(QMessageBox::Critical, ToQString(kAppTitle), text, QMessageBox::Ok,
          QMessageBox::Ok, BoxParent(), box_input_);
}

bool ProgressFrm::HandlePendingMessages() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return cancel_requested_;
}

QWidget* ProgressFrm::BoxParent() { return isVisible() ? this : nullptr; }

void ProgressFrm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shown_before_) {
    shown_before_ = true;
    timer1_->start();
  }
}

void ProgressFrm::closeEvent(QCloseEvent* event) {
  if (unloaded_) {
    event->accept();
    return;
  }
  event->ignore();
  CmdCancelClick();
}

bool ProgressFrm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == cmd_cancel_ && event->type() == QEvent::KeyPress) {
    const auto* key_event = static_cast<QKeyEvent*>(event);
    const int key = key_event->key();
    const bool activates =
        key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    if (activates && MeantForABox(*key_event)) {
      // A held key's presses keep coming; where the X server's repeats are
      // not marked as such, each is within the time of the one before.
      box_input_ = key_event->timestamp();
      return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      cmd_cancel_->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool ProgressFrm::MeantForABox(const QKeyEvent& event) const {
  // A held key repeats: the first press answered the box.
  if (event.isAutoRepeat()) return true;
  if (!box_input_) return false;
  // By the input events' own clock: a key typed while the run was busy is
  // handled later than it was pressed.
  const qint64 since =
      static_cast<qint64>(event.timestamp()) - static_cast<qint64>(*box_input_);
  return since >= 0 && since < kAfterBoxMs;
}

void ProgressFrm::Timer1Timer() {
  // The run yields to the event loop; a tick must not start it again.
  timer1_->stop();
  if (!run_) return;
  running_ = true;
  const std::optional<int> exit_code = run_(*this);
  running_ = false;
  if (exit_code) {
    Unload(*exit_code);
  } else if (cancel_requested_) {
    Unload(kExitCancelled);
  }
}

void ProgressFrm::CmdCancelClick() {
  if (unloaded_) return;
  if (running_) {
    cancel_requested_ = true;
    return;
  }
  Unload(kExitCancelled);
}

void ProgressFrm::Unload(int exit_code) {
  unloaded_ = true;
  timer1_->stop();
  hide();
  emit Ended(exit_code);
}

WindowFrontEnd::WindowFrontEnd(const std::string& package_path) {
  window_.SetPackagePath(package_path);
  QApplication::setWindowIcon(ProgramIcon());
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&window_, &ProgressFrm::Ended, qApp,
                   [](int exit_code) { QCoreApplication::exit(exit_code); });
}

int WindowFrontEnd::Run(const RunFunction& run) {
  window_.Start(run);
  return QApplication::exec();
}

}  // namespace korvella::shell
