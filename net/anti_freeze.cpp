#include "net/anti_freeze.h"

#include <thread>

#include "net/exceptions.h"

TIdAntiFreezeBase* GlobalAntiFreeze = nullptr;

namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id kMainThreadId = std::this_thread::get_id();

}  // namespace

bool IsMainThread() {
  return std::this_thread::get_id() == kMainThreadId;
}

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* owner) : TIdBaseComponent(owner) {
  // A component placed on a form in the designer takes the designer's state.
  if (owner != nullptr && owner->HasState(csDesigning)) SetDesigning(true);
  if (HasState(csDesigning)) {
    if (GlobalAntiFreeze != nullptr) throw EIdMoreThanOneTIdAntiFreeze();
  } else {
    GlobalAntiFreeze = this;
  }
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  GlobalAntiFreeze = nullptr;
}

void TIdAntiFreezeBase::RunAntiFreeze(bool idle, bool overrideIdle) {
  TIdAntiFreezeBase* antiFreeze = GlobalAntiFreeze;
  if (antiFreeze == nullptr || !IsMainThread()) return;
  if ((idle || !antiFreeze->OnlyWhenIdle || overrideIdle) && antiFreeze->Active) antiFreeze->DoIdleWork();
}
