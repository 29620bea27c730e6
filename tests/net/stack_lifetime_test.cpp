/*
 * Tests the reference counting of the shared stack. The first AcquireSharedStack creates
 * SharedStack and starts the library, each further call only counts one more user, and the last
 * ReleaseSharedStack tears both down so a later user starts fresh. The fixture requires that no
 * stack and no user exist when a test begins, and switches both fault injections off when it ends,
 * so one failure test cannot carry into the next.
 */
#include <gtest/gtest.h>

#include "net/stack.h"

namespace {

// Leaves the fault injection off whatever a test did.
class StackLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SharedStack, nullptr);
    ASSERT_EQ(StackUsers, 0);
  }
  void TearDown() override {
    // Done in TearDown rather than at the end of each test, so an assertion that leaves a test
    // early still turns the injection off.
    winsock::SetLibraryLoadFailsForTesting(false);
    winsock::SetStartupFailsForTesting(0);
  }
};

}  // namespace

TEST_F(StackLifetimeTest, TheStackLivesAsLongAsItsUsers) {
  AcquireSharedStack();
  TIdStack* first = SharedStack;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->StackVersion, nullptr);
  EXPECT_EQ(first->StackVersion->Version, 0x0101);
  EXPECT_EQ(first->StackVersion->Name, "Winsock stack");
  AcquireSharedStack();
  EXPECT_EQ(SharedStack, first);
  EXPECT_EQ(StackUsers, 2);
  // The second acquire only counts a user: startup and library load have each still happened once.
  EXPECT_EQ(winsock::StartupCount(), 1);
  EXPECT_EQ(winsock::LoadedLibraryCount(), 1);

  ReleaseSharedStack();
  // With one user left the same stack object stays in place and the library stays started.
  EXPECT_EQ(SharedStack, first);
  EXPECT_EQ(winsock::StartupCount(), 1);
  ReleaseSharedStack();
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 0);
  EXPECT_EQ(winsock::StartupCount(), 0);
  EXPECT_EQ(winsock::LoadedLibraryCount(), 0);

  // A later user starts a fresh library.
  AcquireSharedStack();
  EXPECT_NE(SharedStack, nullptr);
  EXPECT_EQ(winsock::StartupCount(), 1);
  ReleaseSharedStack();
  EXPECT_EQ(winsock::StartupCount(), 0);
}

TEST_F(StackLifetimeTest, ALibraryThatCannotBeLoadedFailsTheStart) {
  winsock::SetLibraryLoadFailsForTesting(true);
  try {
    AcquireSharedStack();
    FAIL() << "no exception";
  } catch (const EIdStackCanNotLoadWinsock& e) {
    EXPECT_EQ(e.Message(), "wsock32.dll could not be loaded.");
  }
  // A failed start leaves neither a stack nor a counted user behind, so the next acquire begins
  // from nothing.
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 0);
}

TEST_F(StackLifetimeTest, AFailedStartupReleasesTheLibrary) {
  // Startup is made to fail with this code; 0 turns the failure off again, as done below before
  // the retry.
  winsock::SetStartupFailsForTesting(winsock::WSASYSNOTREADY);
  try {
    AcquireSharedStack();
    FAIL() << "no exception";
  } catch (const EIdStackInitializationFailed& e) {
    EXPECT_EQ(e.Message(), "Winsock Initialization Error.");
  }
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(StackUsers, 0);
  // The library loaded before the failing startup has been freed again, not left loaded.
  EXPECT_EQ(winsock::LoadedLibraryCount(), 0);
  EXPECT_EQ(winsock::StartupCount(), 0);

  winsock::SetStartupFailsForTesting(0);
  AcquireSharedStack();
  EXPECT_NE(SharedStack, nullptr);
  ReleaseSharedStack();
}

TEST_F(StackLifetimeTest, CreatingASocketWithoutRoomRaisesInvalidSocket) {
  AcquireSharedStack();
  try {
    // The type value 99 makes creation fail, and the stack raises EIdInvalidSocket instead of
    // handing back a socket.
    SharedStack->NewSocket(99, 0);
    FAIL() << "no exception";
  } catch (const EIdInvalidSocket& e) {
    EXPECT_EQ(e.Message(), "Cannot allocate socket.");
  }
  ReleaseSharedStack();
}
