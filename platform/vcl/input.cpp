/*
 * Sends synthetic key and mouse events straight to a control's widget, so the self-check drives
 * controls as a user would without a real keyboard or mouse. PostWork queues work to run later
 * from the event loop.
 */
#include "platform/vcl/input.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include "platform/vcl/application.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/text.h"

void TypeText(TControl& control, const std::string& text) {
  // The text goes from ANSI to Unicode first, so each QChar is one typed character.
  for (const QChar ch : ToQString(text)) {
    // Qt's key code for a letter is its upper-case code, while the event text keeps the
    // character's own case.
    const int key = ch.toUpper().unicode();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
    // sendEvent delivers at once, so the character is in the control before this returns.
    QApplication::sendEvent(control.Widget(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(control.Widget(), &release);
  }
}

void ClickControl(TControl& control) {
  QWidget* widget = control.Widget();
  const QPointF local = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  // By the release no button is still held, hence NoButton as the button state.
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

void PostWork(std::function<void()> work) {
  // A zero-delay single shot runs only once the event loop processes events. The work is moved
  // into the lambda and run through DispatchEvent.
  QTimer::singleShot(0, qApp, [work = std::move(work)] { DispatchEvent(work); });
}
