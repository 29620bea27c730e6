/*
 * Processes non-input window messages during network waits, throttled by FLastRun, and aborts the
 * blocked call once the owning form closes.
 */
#include "window/anti_freeze.h"

#include "platform/rtl/exception.h"
#include "platform/vcl/application.h"
#include "platform/vcl/forms.h"

TIdAntiFreeze::TIdAntiFreeze(TComponent* owner) : TIdAntiFreezeBase(owner) {}

void TIdAntiFreeze::DoIdleWork() {
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastRun < std::chrono::milliseconds(MinimumInterval)) return;
  FLastRun = now;
  if (Application != nullptr) Application->ProcessMessagesExceptInput();
  const auto* form = dynamic_cast<const TForm*>(Owner());
  if (form == nullptr || !form->Closed()) {
    FAbandoned = false;
    return;
  }
  // Only the first run after a closing throws; an open form clears FAbandoned.
  if (FAbandoned) return;
  FAbandoned = true;
  throw EAbort();
}
