/*
 * Tests the process-wide anti-freeze registration and the static RunAntiFreeze entry point.
 * Constructing a TIdAntiFreezeBase at run time sets GlobalAntiFreeze to it, a later one replaces
 * it, and destroying any instance clears the pointer; in the designer a second instance throws.
 * RunAntiFreeze calls the registered object's DoIdleWork only on the main thread and only when it
 * is Active and the call is idle, forced, or not restricted by OnlyWhenIdle. Each test expects no
 * anti-freeze to be registered when it starts.
 */
#include "net/anti_freeze.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "net/exceptions.h"

namespace {

// Counts its idle work.
class CountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  // The idle hook only counts, so a test can tell from IdleRuns whether RunAntiFreeze reached it.
  void DoIdleWork() override { ++IdleRuns; }
  int IdleRuns = 0;
};

TEST(AntiFreezeRegistration, RunTimeConstructionRegistersWithTheDefaults) {
  ASSERT_EQ(GlobalAntiFreeze, nullptr);
  {
    CountingAntiFreeze antiFreeze;
    EXPECT_EQ(GlobalAntiFreeze, &antiFreeze);
    EXPECT_TRUE(antiFreeze.Active);
    EXPECT_TRUE(antiFreeze.ApplicationHasPriority);
    EXPECT_EQ(antiFreeze.IdleTimeOut, 250);
    EXPECT_TRUE(antiFreeze.OnlyWhenIdle);
  }
  EXPECT_EQ(GlobalAntiFreeze, nullptr);
}

TEST(AntiFreezeRegistration, ALaterOneReplacesTheFirstAndAnyDestructionLeavesNone) {
  auto first = std::make_unique<CountingAntiFreeze>();
  auto second = std::make_unique<CountingAntiFreeze>();
  EXPECT_EQ(GlobalAntiFreeze, second.get());
  // Destroying the first clears the global even though the second was registered, so the second no
  // longer receives calls.
  first.reset();
  EXPECT_EQ(GlobalAntiFreeze, nullptr);
  TIdAntiFreezeBase::RunAntiFreeze(true, true);
  EXPECT_EQ(second->IdleRuns, 0);
}

TEST(AntiFreezeRegistration, OnlyOneMayExistWhenOneIsCreatedInTheDesigner) {
  TComponent form;
  form.SetDesigning(true);
  {
    // In the designer with none registered: allowed, but not registered.
    CountingAntiFreeze designed(&form);
    EXPECT_EQ(GlobalAntiFreeze, nullptr);
  }
  // This one registers; creating another with the designing owner then throws, leaves the owner
  // with no components and leaves the registration unchanged.
  CountingAntiFreeze running;
  try {
    new CountingAntiFreeze(&form);
    FAIL() << "a second anti-freeze was created";
  } catch (const EIdMoreThanOneTIdAntiFreeze& e) {
    EXPECT_EQ(e.Message(), "Only one TIdAntiFreeze can exist per application.");
  }
  EXPECT_EQ(GlobalAntiFreeze, &running);
  EXPECT_EQ(form.ComponentCount(), 0);
}

TEST(RunAntiFreeze, DoesNothingWithoutARegisteredAntiFreeze) {
  ASSERT_EQ(GlobalAntiFreeze, nullptr);
  TIdAntiFreezeBase::RunAntiFreeze(true, true);
}

struct RunCase {
  bool active;
  bool onlyWhenIdle;
  bool idle;
  bool overrideIdle;
  bool runs;
};

// Each row gives active, onlyWhenIdle, idle, overrideIdle and whether the work runs: it runs only
// when active and the call is idle, forced, or OnlyWhenIdle is off.
TEST(RunAntiFreeze, RunsTheIdleWorkWhenActiveAndIdleOrForced) {
  const RunCase cases[] = {
      {true, true, false, false, false}, {true, true, true, false, true},   {true, true, false, true, true},
      {true, true, true, true, true},    {true, false, false, false, true}, {false, true, true, false, false},
      {false, true, false, true, false}, {false, false, true, true, false},
  };
  CountingAntiFreeze antiFreeze;
  for (const RunCase& c : cases) {
    antiFreeze.Active = c.active;
    antiFreeze.OnlyWhenIdle = c.onlyWhenIdle;
    antiFreeze.IdleRuns = 0;
    TIdAntiFreezeBase::RunAntiFreeze(c.idle, c.overrideIdle);
    EXPECT_EQ(antiFreeze.IdleRuns, c.runs ? 1 : 0)
        << "active " << c.active << " onlyWhenIdle " << c.onlyWhenIdle << " idle " << c.idle << " override "
        << c.overrideIdle;
  }
}

TEST(RunAntiFreeze, DoesNothingOnAnotherThread) {
  CountingAntiFreeze antiFreeze;
  antiFreeze.OnlyWhenIdle = false;
  EXPECT_TRUE(IsMainThread());
  bool otherIsMain = true;
  // The thread records whether it counts as the main thread, so a skipped call can be told apart
  // from a thread wrongly taken for main.
  std::thread other([&] {
    otherIsMain = IsMainThread();
    TIdAntiFreezeBase::RunAntiFreeze(true, true);
  });
  other.join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(antiFreeze.IdleRuns, 0);
  TIdAntiFreezeBase::RunAntiFreeze(true, true);
  EXPECT_EQ(antiFreeze.IdleRuns, 1);
}

}  // namespace
