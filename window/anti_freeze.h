#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/anti_freeze.h"

// The window's anti-freeze. While a connection waits for the server, and after
// it sends, the window's waiting messages are processed (repaints, timers, the
// window manager's requests and its close), but never the user's input; so
// the window stays drawn and each log line shows as it is written. It runs at
// most once every MinimumInterval, so that a fast scan is not slowed by it.
// When the form that owns it has been closed, the blocked call is abandoned
// with EAbort (once for each closing), so that the work in progress ends.
class TIdAntiFreeze : public TIdAntiFreezeBase {
 public:
  explicit TIdAntiFreeze(TComponent* owner = nullptr);
  std::string ClassName() const override { return "TIdAntiFreeze"; }

  // The shortest time between two runs of the idle work, in milliseconds.
  int32_t MinimumInterval = 25;

  void DoIdleWork() override;

 private:
  std::chrono::steady_clock::time_point FLastRun{};
  bool FAbandoned = false;
};
