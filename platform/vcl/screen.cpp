/*
 * Keeps the chosen cursor in an atomic so any thread can read it, and mirrors it onto Qt's
 * application-wide override cursor.
 */
#include "platform/vcl/screen.h"

#include <QApplication>
#include <QCursor>
#include <atomic>

namespace {
std::atomic<int> CurrentCursor{crDefault};
}

void SetScreenCursor(TCursor cursor) {
  CurrentCursor.store(cursor);
  // Without an application there is no window to show a cursor over.
  if (qApp == nullptr) return;
  if (cursor == crHourGlass) {
    // An existing override is changed in place rather than pushed again, so the stack never grows
    // past one.
    if (QApplication::overrideCursor() == nullptr) {
      QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
      QApplication::changeOverrideCursor(QCursor(Qt::WaitCursor));
    }
  } else {
    while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
  }
}

TCursor ScreenCursor() {
  return static_cast<TCursor>(CurrentCursor.load());
}
