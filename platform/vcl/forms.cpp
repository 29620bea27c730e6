#include "platform/vcl/forms.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "platform/vcl/application.h"
#include "platform/vcl/text.h"

namespace {
// The designed font is seldom installed outside Windows; these stand in for
// it, nearest first.
void SubstituteDesignFont() {
  QFont::insertSubstitutions("MS Sans Serif",
                             {"Microsoft Sans Serif", "Liberation Sans", "DejaVu Sans", "Sans Serif"});
}
}  // namespace

// Notes the window's closing and showing for TForm::Closed.
class TForm::TWatcher : public QObject {
 public:
  explicit TWatcher(TForm& form) : FForm(form) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Close:
        FForm.FClosed = true;
        break;
      case QEvent::Show:
        FForm.FClosed = false;
        break;
      // A window manager adds its frame after the window is shown, then
      // tells the window where it now is.
      case QEvent::Move:
      case QEvent::Expose:
        FForm.FitFrame();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  TForm& FForm;
};

TForm::TForm(TComponent* owner)
    : TComponent(owner), FWidget(std::make_unique<QWidget>()), FWatcher(std::make_unique<TWatcher>(*this)) {
  FWidget->installEventFilter(FWatcher.get());
  SubstituteDesignFont();
  // The window's colour is the system's button-face colour.
  FWidget->setBackgroundRole(QPalette::Button);
  FWidget->setAutoFillBackground(true);
  if (Application != nullptr && Application->MainForm() == nullptr) Application->SetMainForm(this);
}

TForm::~TForm() {
  if (Application != nullptr && Application->MainForm() == this) Application->SetMainForm(nullptr);
}

void TForm::Show() {
  // The stored description gives the window's place as the properties Left
  // and Top; a top-level window's position is that of its frame.
  const QVariant left = FWidget->property("Left");
  const QVariant top = FWidget->property("Top");
  if (!FWidget->isVisible() && FOuterWidth == 0) {
    FOuterWidth = FWidget->width();
    FOuterHeight = FWidget->height();
    FFramePending = true;
  }
  if (left.isValid() && top.isValid()) {
    // The stored place was chosen on a larger screen, or at a smaller scale:
    // the window must not open with its fields out of reach.
    const QPoint stored(left.toInt(), top.toInt());
    const QSize outer = FOuterWidth > 0 ? QSize(FOuterWidth, FOuterHeight) : FWidget->frameGeometry().size();
    const QScreen* screen = QGuiApplication::screenAt(stored);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    FWidget->move(screen == nullptr ? stored
                                    : PlaceOnScreen(QRect(stored, outer), screen->availableGeometry()));
  }
  FWidget->show();
  FitFrame();
  FWidget->activateWindow();
  if (FActiveControl != nullptr) FActiveControl->SetFocus();
}

QPoint PlaceOnScreen(const QRect& window, const QRect& screen) {
  const auto place = [](int at, int length, int first, int room) {
    if (length > room || at < first) return first;
    return std::min(at, first + room - length);
  };
  return {place(window.left(), window.width(), screen.left(), screen.width()),
          place(window.top(), window.height(), screen.top(), screen.height())};
}

void TForm::FitFrame() {
  if (!FFramePending || FWidget->windowHandle() == nullptr) return;
  const QMargins frame = FWidget->windowHandle()->frameMargins();
  if (frame.isNull()) return;
  FFramePending = false;
  FWidget->resize(FOuterWidth - frame.left() - frame.right(), FOuterHeight - frame.top() - frame.bottom());
}

void TForm::Close() {
  FWidget->close();
}

std::string TForm::Caption() const {
  return FromQString(FWidget->windowTitle());
}

void TControl::SetFocus() {
  FWidget->setFocus(Qt::OtherFocusReason);
}

bool TControl::Focused() const {
  return FWidget->hasFocus();
}

void TControl::SetEnabled(bool enabled) {
  FWidget->setEnabled(enabled);
}

bool TControl::Enabled() const {
  return FWidget->isEnabled();
}

TLabeledEdit::TLabeledEdit(TComponent* owner, QLineEdit* edit, QLabel* label)
    : TControl(owner, edit), FEdit(edit), FLabel(label) {
  QObject::connect(FEdit, &QLineEdit::returnPressed, [this] {
    if (OnEnter) DispatchEvent(OnEnter);
  });
  FLabel->setTextFormat(Qt::PlainText);
  FLabel->setBuddy(FEdit);
  FLabel->move(FEdit->x(), FEdit->y() - FLabel->height() - LabelSpacing);
}

std::string TLabeledEdit::Text() const {
  return FromQString(FEdit->text());
}

void TLabeledEdit::SetText(const std::string& text) {
  FEdit->setText(ToQString(text));
}

std::string TLabeledEdit::LabelCaption() const {
  return FromQString(FLabel->text());
}

void TLabeledEdit::SetPasswordChar(char shown) {
  if (shown == 0) {
    FEdit->setEchoMode(QLineEdit::Normal);
    FEdit->setStyleSheet(QString());
    return;
  }
  FEdit->setEchoMode(QLineEdit::Password);
  FEdit->setStyleSheet(QString("QLineEdit { lineedit-password-character: %1 }")
                           .arg(static_cast<int>(ToQString(std::string(1, shown)).at(0).unicode())));
}

std::string TLabeledEdit::DisplayText() const {
  return FromQString(FEdit->displayText());
}

TBitBtn::TBitBtn(TComponent* owner, QPushButton* button) : TControl(owner, button), FButton(button) {
  QObject::connect(FButton, &QPushButton::clicked, [this] { Click(); });
}

std::string TBitBtn::Caption() const {
  return FromQString(FButton->text());
}

void TBitBtn::Click() {
  if (OnClick) DispatchEvent(OnClick);
}

TMemo::TMemo(TComponent* owner, QPlainTextEdit* edit)
    : TControl(owner, edit), FEdit(edit), FFlushTimer(new QTimer(edit)) {
  FFlushTimer->setSingleShot(true);
  FFlushTimer->setInterval(0);
  QObject::connect(FFlushTimer, &QTimer::timeout, [this] { Flush(); });
}

TMemo::~TMemo() {
  // The box may outlive this object; its timer must not call back into it.
  if (FFlushTimer) delete FFlushTimer.data();
}

void TMemo::AppendLine(const std::string& line) {
  Append(ToQString(line));
}

void TMemo::AppendLineUtf8(const std::string& line) {
  Append(QString::fromStdString(line));
}

void TMemo::Append(QString line) {
  // One line stays one line: a control character from outside (a line feed
  // in a subject) neither starts a line of its own nor hides in the log.
  for (QChar& c : line) {
    if (c == QLatin1Char('\t')) {
      c = QLatin1Char(' ');
    } else if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      c = QLatin1Char('?');
    }
  }
  FPending.push_back(std::move(line));
  if (FPending.size() == 1) FFlushTimer->start();
}

void TMemo::Flush() const {
  if (FPending.isEmpty()) return;
  FFlushTimer->stop();
  const QString lines = FPending.join(QLatin1Char('\n'));
  FPending.clear();
  FEdit->appendPlainText(lines);
}

std::vector<std::string> TMemo::Lines() const {
  Flush();
  std::vector<std::string> lines;
  if (FEdit->document()->isEmpty()) return lines;
  for (QTextBlock block = FEdit->document()->begin(); block.isValid(); block = block.next()) {
    lines.push_back(FromQString(block.text()));
  }
  return lines;
}
