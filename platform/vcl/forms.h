#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/component.h"

class QWidget;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TControl;

// A window. Its controls are built from its stored description into
// Widget(); the form owns the window and, as a component, its controls.
class TForm : public TComponent {
 public:
  explicit TForm(TComponent* owner = nullptr);
  ~TForm() override;

  QWidget* Widget() const { return FWidget.get(); }

  // The control that has the focus when the form is shown.
  void SetActiveControl(TControl* control) { FActiveControl = control; }
  TControl* ActiveControl() const { return FActiveControl; }

  // Puts the window at its designed place (left and top of its frame), or
  // the nearest place where it fits on its screen, and shows it with the
  // active control focused. The designed size is the outer
  // size, frame included: once the frame is known the inside is made smaller
  // by the frame's width and height.
  void Show();
  void Close();
  // Whether the window was closed (by Close, the frame's button or the
  // window manager) since it was last shown.
  bool Closed() const { return FClosed; }

  std::string Caption() const;

 private:
  class TWatcher;
  // Fits the frame around the designed outer size, once the frame is known.
  void FitFrame();

  std::unique_ptr<QWidget> FWidget;
  std::unique_ptr<TWatcher> FWatcher;
  TControl* FActiveControl = nullptr;
  bool FClosed = false;
  bool FFramePending = false;
  int FOuterWidth = 0;
  int FOuterHeight = 0;
};

// Where a window whose frame is `window` goes on a screen whose free area
// is `screen`: where it is, if it fits there; else moved the least way that
// brings it onto the screen; a window larger than the screen keeps its top
// left corner (title bar and first fields) on it.
QPoint PlaceOnScreen(const QRect& window, const QRect& screen);

// A control of a form; the widget belongs to the form's window.
class TControl : public TComponent {
 public:
  TControl(TComponent* owner, QWidget* widget) : TComponent(owner), FWidget(widget) {}
  QWidget* Widget() const { return FWidget; }
  void SetFocus();
  bool Focused() const;
  // A disabled control takes no input and is shown greyed.
  void SetEnabled(bool enabled);
  bool Enabled() const;

 private:
  QWidget* FWidget;
};

// An edit box with its label above it.
class TLabeledEdit : public TControl {
 public:
  // The label stands LabelSpacing pixels above the box, at its left edge.
  static constexpr int LabelSpacing = 3;
  TLabeledEdit(TComponent* owner, QLineEdit* edit, QLabel* label);

  std::string Text() const;
  void SetText(const std::string& text);
  std::string LabelCaption() const;
  // Runs when Enter is pressed in the box, through the application's event
  // dispatch.
  std::function<void()> OnEnter;
  // Every character shown as `shown`; 0 shows the text itself.
  void SetPasswordChar(char shown);
  // The text as the box shows it.
  std::string DisplayText() const;
  QLabel* Label() const { return FLabel; }

 private:
  QLineEdit* FEdit;
  QLabel* FLabel;
};

// A push button; OnClick runs through the application's event dispatch.
class TBitBtn : public TControl {
 public:
  TBitBtn(TComponent* owner, QPushButton* button);
  std::function<void()> OnClick;
  std::string Caption() const;
  void Click();

 private:
  QPushButton* FButton;
};

// A multi-line edit box used as an append-only log.
//
// Lines appended one after another (a listing arriving during a check) are
// collected and put into the box together when the window next processes its
// events, or when Lines() or Flush() asks for them: laying out and scrolling
// the box once per line would cost more than the check itself. The window
// only shows them when it paints, which is after that, so nothing is seen
// later than it would have been.
class TMemo : public TControl {
 public:
  TMemo(TComponent* owner, QPlainTextEdit* edit);
  ~TMemo() override;
  // Appends one line at the end of the lines.
  void AppendLine(const std::string& line);
  // The same for a line in UTF-8, for text that Windows-1252 cannot hold.
  void AppendLineUtf8(const std::string& line);
  std::vector<std::string> Lines() const;
  // Puts the lines appended so far into the box now.
  void Flush() const;

 private:
  void Append(QString line);

  QPlainTextEdit* FEdit;
  QPointer<QTimer> FFlushTimer;
  mutable QStringList FPending;
};
