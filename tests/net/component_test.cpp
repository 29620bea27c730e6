/*
 * Tests how components share one network stack and how they report status and work progress. The
 * first TIdComponent creates SharedStack and starts Winsock once, each further component raises
 * StackUsers, and destroying the last frees the stack and unloads the library. A failure to load
 * the library or start Winsock passes out of the constructor and leaves no stack behind.
 * StatusText fills a per-status pattern that ReportStatus hands to OnStatus, while StartWork,
 * AddWork and FinishWork raise work events per mode, with nesting.
 */
#include "net/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/stack.h"
#include "platform/winsock/library.h"

namespace {

TEST(ComponentStackLifetime, FirstComponentStartsTheStackAndLastOneStopsIt) {
  // The counts below are absolute, so no component from an earlier test may still be alive.
  ASSERT_EQ(SharedStack, nullptr);
  ASSERT_EQ(StackUsers, 0);

  auto first = std::make_unique<TIdComponent>();
  TIdStack* stack = SharedStack;
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(StackUsers, 1);
  EXPECT_EQ(winsock::StartupCount(), 1);

  // An owned component shares the stack and is released with its owner.
  auto owner = std::make_unique<TComponent>();
  // The test never deletes it; the owner destroys it, which is why resetting owner and first drops
  // StackUsers from 3 to 1.
  new TIdComponent(owner.get());
  auto second = std::make_unique<TIdComponent>();
  EXPECT_EQ(SharedStack, stack);
  EXPECT_EQ(StackUsers, 3);
  EXPECT_EQ(winsock::StartupCount(), 1);

  owner.reset();
  first.reset();
  EXPECT_EQ(SharedStack, stack);
  EXPECT_EQ(StackUsers, 1);

  second.reset();
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 0);
  // Zero startups and zero loaded libraries show that the last release both cleaned up Winsock and
  // freed the library.
  EXPECT_EQ(winsock::StartupCount(), 0);
  EXPECT_EQ(winsock::LoadedLibraryCount(), 0);

  // A later component starts a fresh stack.
  auto again = std::make_unique<TIdComponent>();
  EXPECT_NE(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 1);
  EXPECT_EQ(winsock::StartupCount(), 1);
  again.reset();
  EXPECT_EQ(SharedStack, nullptr);
}

// One way to make stack startup fail: name labels the generated test, inject switches the failure
// on or off, and message is the text the exception must carry.
struct StartupFailure {
  const char* name;
  void (*inject)(bool on);
  const char* message;
};

class ComponentStartupFailure : public testing::TestWithParam<StartupFailure> {
 protected:
  // The failure is switched off after every case so it cannot reach later tests, even when an
  // assertion ends the test early.
  void TearDown() override { GetParam().inject(false); }
};

TEST_P(ComponentStartupFailure, PassesOutOfTheConstructionAndLeavesNoStack) {
  GetParam().inject(true);
  try {
    TIdComponent component;
    FAIL() << "the component was created without a stack";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
  }
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 0);
  EXPECT_EQ(winsock::LoadedLibraryCount(), 0);
  EXPECT_EQ(winsock::StartupCount(), 0);

  // The failure is reached only by the component that has to start the stack.
  GetParam().inject(false);
  TIdComponent first;
  GetParam().inject(true);
  TIdComponent second;
  EXPECT_EQ(StackUsers, 2);
}

// The last lambda names each generated test after its failure point.
INSTANTIATE_TEST_SUITE_P(
    Failures, ComponentStartupFailure,
    testing::Values(StartupFailure{"LoadLibrary", [](bool on) { winsock::SetLibraryLoadFailsForTesting(on); },
                                   "wsock32.dll could not be loaded."},
                    StartupFailure{"WSAStartup",
                                   [](bool on) { winsock::SetStartupFailsForTesting(on ? 10091 : 0); },
                                   "Winsock Initialization Error."}),
    [](const testing::TestParamInfo<StartupFailure>& info) { return std::string(info.param.name); });

// Each failure also has its own exception class; both constructions are temporaries destroyed at
// once.
TEST(ComponentStartupFailure, RaisesTheDocumentedClasses) {
  winsock::SetLibraryLoadFailsForTesting(true);
  EXPECT_THROW(TIdComponent(), EIdStackCanNotLoadWinsock);
  winsock::SetLibraryLoadFailsForTesting(false);
  winsock::SetStartupFailsForTesting(10091);
  EXPECT_THROW(TIdComponent(), EIdStackInitializationFailed);
  winsock::SetStartupFailsForTesting(0);
  EXPECT_EQ(StackUsers, 0);
}

struct StatusCase {
  TIdStatus status;
  std::vector<std::string> arguments;
  const char* text;
};

// stConnected ignores its address, and stText passes its argument through verbatim, so "%" and
// "%s" inside are not read as format marks.
TEST(StatusText, FormatsEachKindsPattern) {
  const StatusCase cases[] = {
      {stResolving, {"mail.example.org"}, "Resolving hostname mail.example.org."},
      {stConnecting, {"10.0.0.5"}, "Connecting to 10.0.0.5."},
      {stConnected, {"10.0.0.5"}, "Connected."},
      {stDisconnecting, {"10.0.0.5"}, "Disconnecting from 10.0.0.5."},
      {stDisconnected, {""}, "Not connected."},
      {stText, {"100% done %s"}, "100% done %s"},
      // Arguments that run out leave the place empty rather than failing.
      {stConnecting, {}, "Connecting to ."},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(StatusText(c.status, c.arguments), c.text) << "status " << static_cast<int>(c.status);
  }
}

TEST(ReportStatus, CallsTheHandlerWithSenderKindAndText) {
  TIdComponent component;
  // The braced list is the argument vector; with no OnStatus set the call does nothing.
  component.ReportStatus(stConnecting, {"10.0.0.5"});  // no handler: nothing happens

  struct Seen {
    TComponent* sender;
    TIdStatus status;
    std::string text;
  };
  std::vector<Seen> seen;
  component.OnStatus = [&](TComponent* sender, TIdStatus status, const std::string& text) {
    seen.push_back({sender, status, text});
  };
  component.ReportStatus(stResolving, {"localhost"});
  component.ReportStatus(stConnecting, {"127.0.0.1"});
  component.ReportStatus(stConnected, {"127.0.0.1"});
  component.ReportStatus(stDisconnecting, {"127.0.0.1"});
  component.ReportStatus(stDisconnected, {""});

  const std::vector<std::string> expected = {"Resolving hostname localhost.", "Connecting to 127.0.0.1.",
                                             "Connected.", "Disconnecting from 127.0.0.1.", "Not connected."};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sender, &component);
    // The reports are made in enum order, so index i also names the expected status, from
    // stResolving at 0 to stDisconnected at 4.
    EXPECT_EQ(seen[i].status, static_cast<TIdStatus>(i));
    EXPECT_EQ(seen[i].text, expected[i]);
  }
}

TEST(ReportStatus, AFailingHandlerPassesItsExceptionOn) {
  TIdComponent component;
  component.OnStatus = [](TComponent*, TIdStatus, const std::string&) {
    throw std::runtime_error("handler");
  };
  // Called with no arguments it still reaches the handler, and the handler's exception is not
  // caught.
  EXPECT_THROW(component.ReportStatus(stConnected), std::runtime_error);
}

// Records the work events of a component as text, in order.
class WorkRecorder : public testing::Test {
 protected:
  void SetUp() override {
    // The handlers are set before each test, so every event of the fixture's component lands in
    // events.
    component.OnWorkBegin = [this](TComponent* sender, TWorkMode mode, int32_t max) {
      Note(sender, "begin", mode, max);
    };
    component.OnWork = [this](TComponent* sender, TWorkMode mode, int32_t count) {
      Note(sender, "work", mode, count);
    };
    component.OnWorkEnd = [this](TComponent* sender, TWorkMode mode) { Note(sender, "end", mode, -1); };
  }
  // Formats an event as in "begin receive 100"; end events pass -1 so no number is appended, and
  // every event's sender must be the component.
  void Note(TComponent* sender, const char* what, TWorkMode mode, int32_t value) {
    EXPECT_EQ(sender, &component);
    std::string line = std::string(what) + (mode == wkReceive ? " receive" : " send");
    if (value >= 0) line += " " + std::to_string(value);
    events.push_back(line);
  }

  TIdComponent component;
  std::vector<std::string> events;
};

// Only the outer StartWork raises begin, with max 100, and the inner max 50 is ignored. AddWork
// reports the running total, 10, 15 and then 16, and only the last FinishWork raises end.
TEST_F(WorkRecorder, NestedSpansRaiseBeginAndEndOnceWithAGrowingTotal) {
  component.StartWork(wkReceive, 100);
  component.AddWork(wkReceive, 10);
  component.StartWork(wkReceive, 50);
  EXPECT_EQ(component.WorkInfo(wkReceive).Nesting, 2);
  component.AddWork(wkReceive, 5);
  component.FinishWork(wkReceive);
  component.AddWork(wkReceive, 1);
  EXPECT_EQ(component.WorkInfo(wkReceive).WorkCount, 16);
  EXPECT_EQ(component.WorkInfo(wkReceive).WorkCountMax, 100);
  component.FinishWork(wkReceive);

  EXPECT_EQ(events, (std::vector<std::string>{"begin receive 100", "work receive 10", "work receive 15",
                                              "work receive 16", "end receive"}));
  EXPECT_EQ(component.WorkInfo(wkReceive).Nesting, 0);
}

// The 9 added between spans is neither counted nor reported, so the second span reports 4, not 13;
// a max of 0 is reported as given.
TEST_F(WorkRecorder, WorkOutsideASpanIsNotCountedAndTheNextSpanStartsFromZero) {
  component.AddWork(wkSend, 7);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(component.WorkInfo(wkSend).WorkCount, 0);

  component.StartWork(wkSend, 0);
  component.AddWork(wkSend, 3);
  component.FinishWork(wkSend);
  component.AddWork(wkSend, 9);
  component.StartWork(wkSend, 20);
  component.AddWork(wkSend, 4);
  component.FinishWork(wkSend);

  EXPECT_EQ(events, (std::vector<std::string>{"begin send 0", "work send 3", "end send", "begin send 20",
                                              "work send 4", "end send"}));
}

// Receive and send keep their own totals and nesting: receive reports 2, 4 and 5 while send
// reports 5 alone.
TEST_F(WorkRecorder, ReceiveAndSendSpansKeepSeparateTotals) {
  component.StartWork(wkReceive, 0);
  component.StartWork(wkSend, 8);
  component.AddWork(wkReceive, 2);
  component.AddWork(wkSend, 5);
  component.AddWork(wkReceive, 2);
  component.FinishWork(wkSend);
  component.AddWork(wkReceive, 1);
  component.FinishWork(wkReceive);

  EXPECT_EQ(events,
            (std::vector<std::string>{"begin receive 0", "begin send 8", "work receive 2", "work send 5",
                                      "work receive 4", "end send", "work receive 5", "end receive"}));
}

// An unmatched FinishWork takes Nesting to -1, so the next StartWork only brings it back to 0 and
// neither begin nor work is raised.
TEST_F(WorkRecorder, AnUnmatchedFinishLeavesTheNextStartSilent) {
  component.FinishWork(wkReceive);
  EXPECT_EQ(component.WorkInfo(wkReceive).Nesting, -1);
  component.StartWork(wkReceive, 10);
  component.AddWork(wkReceive, 4);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(component.WorkInfo(wkReceive).Nesting, 0);
}

}  // namespace
