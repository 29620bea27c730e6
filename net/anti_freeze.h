#pragma once

#include <cstdint>
#include <string>

#include "net/component.h"

// Base of the optional process-wide object whose idle work runs while a
// connection blocks in a wait or after a send. At most one is registered.
class TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  // Registers this object as GlobalAntiFreeze, replacing any earlier one. In
  // the design state it is not registered, and raises
  // EIdMoreThanOneTIdAntiFreeze when one is registered already.
  explicit TIdAntiFreezeBase(TComponent* owner = nullptr);
  // Empties GlobalAntiFreeze, whichever object it holds.
  ~TIdAntiFreezeBase() override;
  std::string ClassName() const override { return "TIdAntiFreezeBase"; }

  bool Active = true;
  // Kept for the idle work of a concrete anti-freeze; nothing here reads it.
  bool ApplicationHasPriority = true;
  // Longest slice of a wait, in milliseconds.
  int32_t IdleTimeOut = 250;
  bool OnlyWhenIdle = true;

  // The work done while a call blocks.
  virtual void DoIdleWork() = 0;

  // Runs the registered anti-freeze's idle work on the main thread only, when
  // it is Active and (`idle`, or not OnlyWhenIdle, or `overrideIdle`).
  static void RunAntiFreeze(bool idle, bool overrideIdle);
};

// The registered anti-freeze; empty when there is none.
extern TIdAntiFreezeBase* GlobalAntiFreeze;

// Whether the caller runs on the program's main thread (the thread that
// started the program).
bool IsMainThread();
