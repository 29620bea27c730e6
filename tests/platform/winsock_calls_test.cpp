/*
 * Tests a Winsock layer reached, as a Windows program would reach it, through LoadLibrary and
 * GetProcAddress. The library-level tests check which names load, which entries exist, the
 * fault-injection switches and the startup count. The WinsockCalls fixture starts the library in
 * SetUp, looks each entry up once into its fields and cleans up in TearDown. Its tests drive real
 * loopback sockets to check error codes, select over high descriptors, waiting through signals,
 * name lookup and the per-thread last error. The last two tests check the errno and resolver
 * mapping tables directly.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/winsock/entries.h"
#include "platform/winsock/library.h"
#include "platform/winsock/winsock.h"

using namespace winsock;

namespace {

template <typename F>
F Get(HMODULE library, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(library, name));
}

// The library loaded and started, with the entries the tests call.
class WinsockCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    library = LoadLibrary("wsock32.dll");
    ASSERT_NE(library, nullptr);
    TWSAData data{};
    // A failed startup aborts the test before any entry is used; it asks for the same version the
    // startup test reads back from wVersion.
    ASSERT_EQ(Get<WSAStartup_t>(library, "WSAStartup")(0x0101, &data), 0);
    socket_ = Get<socket_t>(library, "socket");
    bind_ = Get<bind_t>(library, "bind");
    listen_ = Get<listen_t>(library, "listen");
    accept_ = Get<accept_t>(library, "accept");
    connect_ = Get<connect_t>(library, "connect");
    getsockname_ = Get<getsockname_t>(library, "getsockname");
    send_ = Get<send_t>(library, "send");
    recv_ = Get<recv_t>(library, "recv");
    select_ = Get<select_t>(library, "select");
    closesocket_ = Get<closesocket_t>(library, "closesocket");
    lastError_ = Get<WSAGetLastError_t>(library, "WSAGetLastError");
    gethostbyname_ = Get<gethostbyname_t>(library, "gethostbyname");
  }

  void TearDown() override {
    // Cleanup balances the startup in SetUp so the startup count is back at 0 for the next test,
    // which CallsBeforeStartupFailWithNotInitialised asserts.
    Get<WSACleanup_t>(library, "WSACleanup")();
    FreeLibrary(library);
  }

  TSockAddrIn Loopback(uint16_t port) {
    TSockAddrIn record{};
    record.sin_family = WS_AF_INET;
    // Port 0 lets bind pick a free port; htons stores the port in network byte order.
    record.sin_port = htons(port);
    record.sin_addr = TInAddr{{127, 0, 0, 1}};
    return record;
  }

  // A connected pair of TCP sockets over loopback: {client, server side}.
  std::pair<SOCKET, SOCKET> ConnectedPair() {
    // The listener is bound to port 0, and getsockname reads the chosen port back into record so
    // connect aims at it. The connect completes through the listen backlog before accept runs, and
    // the listener is closed once its one connection is accepted. EXPECT is used rather than
    // ASSERT because gtest's ASSERT macros need a void function.
    SOCKET listener = socket_(WS_AF_INET, WS_SOCK_STREAM, 0);
    TSockAddrIn record = Loopback(0);
    EXPECT_EQ(bind_(listener, reinterpret_cast<TSockAddr*>(&record), sizeof(record)), 0);
    int length = sizeof(record);
    EXPECT_EQ(getsockname_(listener, reinterpret_cast<TSockAddr*>(&record), &length), 0);
    EXPECT_EQ(listen_(listener, 1), 0);
    SOCKET client = socket_(WS_AF_INET, WS_SOCK_STREAM, 0);
    EXPECT_EQ(connect_(client, reinterpret_cast<TSockAddr*>(&record), sizeof(record)), 0);
    SOCKET server = accept_(listener, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET);
    closesocket_(listener);
    return {client, server};
  }

  HMODULE library = nullptr;
  socket_t socket_;
  bind_t bind_;
  listen_t listen_;
  accept_t accept_;
  connect_t connect_;
  getsockname_t getsockname_;
  send_t send_;
  recv_t recv_;
  select_t select_;
  closesocket_t closesocket_;
  WSAGetLastError_t lastError_;
  gethostbyname_t gethostbyname_;
};

std::atomic<int> signalsSeen{0};
void CountSignal(int) {
  // Counts handled SIGUSR1 signals so the interrupting thread can wait until all of them have
  // arrived.
  ++signalsSeen;
}

// Installs a handler without SA_RESTART, so that blocking calls do see EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // The previous action is kept in FOld and put back by the destructor, so later tests see the
    // old handling.
    sigaction(SIGUSR1, &action, &FOld);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &FOld, nullptr); }

 private:
  struct sigaction FOld {};
};

// Interrupts `target` with several signals, then runs `after`.
template <typename After>
std::thread InterruptThenDo(pthread_t target, After after) {
  // Sends five SIGUSR1 signals 20 ms apart, then spins until the handler has counted all five
  // before running after. The blocked call is therefore interrupted each time before data arrives
  // or its wait runs out.
  return std::thread([target, after] {
    int before = signalsSeen.load();
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(target, SIGUSR1);
    }
    while (signalsSeen.load() < before + 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    after();
  });
}

}  // namespace

TEST(WinsockLibrary, LoadsOnlyTheSocketLibraryAndLooksEntriesUpByName) {
  // An upper-case name loads the same library, while any other library name gives null. Only
  // entries the layer provides resolve, so WSAAsyncSelect does not.
  HMODULE library = LoadLibrary("WSOCK32.DLL");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(LoadLibrary("kernel32.dll"), nullptr);
  for (const char* name : {"accept", "select", "send", "recv", "gethostbyname", "WSAStartup", "WSACleanup",
                           "WSAGetLastError", "WSACancelBlockingCall", "__WSAFDIsSet", "TransmitFile"}) {
    EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress(library, "WSAAsyncSelect"), nullptr);
  EXPECT_EQ(GetProcAddress(library, "no_such_entry"), nullptr);
  EXPECT_TRUE(FreeLibrary(library));
}

TEST(WinsockLibrary, FaultInjectionMakesLoadAndStartupFail) {
  SetLibraryLoadFailsForTesting(true);
  EXPECT_EQ(LoadLibrary("wsock32.dll"), nullptr);
  SetLibraryLoadFailsForTesting(false);

  HMODULE library = LoadLibrary("wsock32.dll");
  ASSERT_NE(library, nullptr);
  auto startup = Get<WSAStartup_t>(library, "WSAStartup");
  TWSAData data{};
  // A failed startup must leave the count at 0. One successful startup must raise it to 1 and
  // report the requested version in both version fields, until cleanup brings it back to 0.
  SetStartupFailsForTesting(WSASYSNOTREADY);
  EXPECT_EQ(startup(0x0101, &data), WSASYSNOTREADY);
  EXPECT_EQ(StartupCount(), 0);
  SetStartupFailsForTesting(0);
  ASSERT_EQ(startup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(data.wHighVersion, 0x0101);
  EXPECT_EQ(StartupCount(), 1);
  EXPECT_EQ(Get<WSACleanup_t>(library, "WSACleanup")(), 0);
  EXPECT_EQ(StartupCount(), 0);
  FreeLibrary(library);
}

TEST(WinsockLibrary, CallsBeforeStartupFailWithNotInitialised) {
  HMODULE library = LoadLibrary("wsock32.dll");
  ASSERT_EQ(StartupCount(), 0);
  // Without startup the call fails with INVALID_SOCKET and sets WSANOTINITIALISED, and a cleanup
  // with nothing started returns SOCKET_ERROR.
  EXPECT_EQ(Get<socket_t>(library, "socket")(WS_AF_INET, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(Get<WSAGetLastError_t>(library, "WSAGetLastError")(), WSANOTINITIALISED);
  EXPECT_EQ(Get<WSACleanup_t>(library, "WSACleanup")(), SOCKET_ERROR);
  FreeLibrary(library);
}

TEST_F(WinsockCalls, ConnectToAClosedPortIsRefused) {
  SOCKET probe = socket_(WS_AF_INET, WS_SOCK_STREAM, 0);
  TSockAddrIn record = Loopback(0);
  // Binding a probe to port 0 yields a port that was free, which is released again so the connect
  // below meets no listener.
  ASSERT_EQ(bind_(probe, reinterpret_cast<TSockAddr*>(&record), sizeof(record)), 0);
  int length = sizeof(record);
  ASSERT_EQ(getsockname_(probe, reinterpret_cast<TSockAddr*>(&record), &length), 0);
  closesocket_(probe);  // nothing listens on that port now

  SOCKET client = socket_(WS_AF_INET, WS_SOCK_STREAM, 0);
  EXPECT_EQ(connect_(client, reinterpret_cast<TSockAddr*>(&record), sizeof(record)), SOCKET_ERROR);
  EXPECT_EQ(lastError_(), WSAECONNREFUSED);
  closesocket_(client);
}

TEST_F(WinsockCalls, SendToAClosedPeerGivesAnErrorNotSigpipe) {
  // With the default action a SIGPIPE would end this test program.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto [client, server] = ConnectedPair();
  closesocket_(server);
  char block[4096] = {};
  int result = 0;
  // The first sends after the peer closes can still succeed into socket buffers, and only a later
  // one sees the reset. Up to 1000 blocks of 4096 bytes are therefore sent until one fails.
  for (int i = 0; i < 1000 && result != SOCKET_ERROR; ++i) result = send_(client, block, sizeof(block), 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  int code = lastError_();
  EXPECT_TRUE(code == WSAECONNRESET || code == WSAESHUTDOWN) << code;
  closesocket_(client);
  std::signal(SIGPIPE, old);
}

TEST_F(WinsockCalls, EverySendAfterThePeerResetReportsTheReset) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto [client, server] = ConnectedPair();
  // l_onoff 1 with l_linger 0 makes the close send a reset instead of a normal close.
  struct linger abort {
    1, 0
  };
  ASSERT_EQ(::setsockopt(static_cast<int>(server), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  closesocket_(server);
  // The receive sees the reset itself; the sends after it fail with EPIPE
  // underneath, which must still read as the reset.
  char byte = 0;
  EXPECT_EQ(recv_(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(lastError_(), WSAECONNRESET);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send_(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(lastError_(), WSAECONNRESET) << "send " << i;
  }
  closesocket_(client);
  std::signal(SIGPIPE, old);
}

TEST_F(WinsockCalls, SelectWaitsOnDescriptorsAbove1023) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A limit above 1600 leaves room for dup2 to put a copy of the client at descriptor 1500.
  ASSERT_GT(limit.rlim_cur, 1600u) << "the descriptor limit is too low for this test";
  auto [client, server] = ConnectedPair();
  SOCKET high = ::dup2(client, 1500);
  ASSERT_EQ(high, 1500);

  TFDSet readable{1, {high}};
  TTimeVal poll{0, 0};
  // A zero timeout only polls: nothing has been sent yet, so select returns 0 and empties the set.
  EXPECT_EQ(select_(0, &readable, nullptr, nullptr, &poll), 0);
  EXPECT_EQ(readable.fd_count, 0u);

  ASSERT_EQ(send_(server, "x", 1, 0), 1);
  readable = TFDSet{1, {high}};
  // A null timeout waits without limit. The byte sent above makes the copy readable, so the set
  // comes back holding it.
  EXPECT_EQ(select_(0, &readable, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(readable.fd_count, 1u);
  EXPECT_EQ(readable.fd_array[0], high);
  closesocket_(high);
  closesocket_(client);
  closesocket_(server);
}

TEST_F(WinsockCalls, SelectReportsReadySocketsPerSetAndRejectsBadSets) {
  auto [a, b] = ConnectedPair();
  ASSERT_EQ(send_(b, "x", 1, 0), 1);
  TFDSet readable{2, {b, a}};
  TFDSet writable{1, {a}};
  TTimeVal oneSecond{1, 0};
  // Waits for a socket that is already ready: a (readable) and a (writable).
  EXPECT_EQ(select_(0, &readable, &writable, nullptr, &oneSecond), 2);
  ASSERT_EQ(readable.fd_count, 1u);
  EXPECT_EQ(readable.fd_array[0], a);
  EXPECT_EQ(writable.fd_count, 1u);
  // __WSAFDIsSet reports membership of the set as select left it: a stayed in and b was removed.
  EXPECT_EQ(Get<WSAFDIsSet_t>(library, "__WSAFDIsSet")(a, &readable), 1);
  EXPECT_EQ(Get<WSAFDIsSet_t>(library, "__WSAFDIsSet")(b, &readable), 0);

  TFDSet empty{0, {}};
  // Sets that hold no socket at all fail with WSAEINVAL, and a negative entry fails with
  // WSAENOTSOCK.
  EXPECT_EQ(select_(0, &empty, nullptr, nullptr, &oneSecond), SOCKET_ERROR);
  EXPECT_EQ(lastError_(), WSAEINVAL);
  TFDSet notASocket{1, {-5}};
  EXPECT_EQ(select_(0, &notASocket, nullptr, nullptr, &oneSecond), SOCKET_ERROR);
  EXPECT_EQ(lastError_(), WSAENOTSOCK);
  closesocket_(a);
  closesocket_(b);
}

TEST_F(WinsockCalls, SignalsDuringAnEndlessSelectDoNotEndTheWait) {
  InterruptingSignal handler;
  auto [client, server] = ConnectedPair();
  SOCKET peer = server;
  // The byte is sent only after all five signals were handled, so select can return 1 only if it
  // kept waiting through every interruption.
  std::thread interrupter = InterruptThenDo(pthread_self(), [this, peer] { send_(peer, "x", 1, 0); });
  TFDSet readable{1, {client}};
  int result = select_(0, &readable, nullptr, nullptr, nullptr);
  interrupter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(readable.fd_count, 1u);
  closesocket_(client);
  closesocket_(server);
}

TEST_F(WinsockCalls, SignalsDuringATimedSelectGiveATimeOutNotAnError) {
  InterruptingSignal handler;
  auto [client, server] = ConnectedPair();
  std::thread interrupter = InterruptThenDo(pthread_self(), [] {});
  TFDSet readable{1, {client}};
  // 300000 microseconds is 0.3 s, longer than the roughly 100 ms of signals. The interruptions
  // fall inside the wait, and select must still end as a timeout with 0.
  TTimeVal wait{0, 300000};
  int result = select_(0, &readable, nullptr, nullptr, &wait);
  interrupter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readable.fd_count, 0u);
  closesocket_(client);
  closesocket_(server);
}

TEST_F(WinsockCalls, SignalsDuringABlockingReceiveDoNotEndIt) {
  InterruptingSignal handler;
  auto [client, server] = ConnectedPair();
  SOCKET peer = server;
  std::thread interrupter = InterruptThenDo(pthread_self(), [this, peer] { send_(peer, "hello", 5, 0); });
  char buffer[16] = {};
  int result = recv_(client, buffer, sizeof(buffer), 0);
  interrupter.join();
  // A failed receive gives a negative result, which is clamped to 0 so the string is built from no
  // bytes.
  EXPECT_EQ(std::string(buffer, result > 0 ? result : 0), "hello");
  closesocket_(client);
  closesocket_(server);
}

TEST_F(WinsockCalls, NamesUnderTheInvalidDomainFailLocallyWithHostNotFound) {
  // Names under the invalid domain, in any case and with or without a final dot, and the bare name
  // invalid must all fail with WSAHOST_NOT_FOUND.
  for (const char* name : {"no-such-host.invalid", "NAME.INVALID.", "invalid"}) {
    EXPECT_EQ(gethostbyname_(name), nullptr) << name;
    EXPECT_EQ(lastError_(), WSAHOST_NOT_FOUND) << name;
  }
  THostEnt* local = gethostbyname_("localhost");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(local->h_addr_list[0], nullptr);
  // The first address is compared as four raw bytes in network order, and a dotted literal comes
  // back as its own four bytes.
  EXPECT_EQ(std::memcmp(local->h_addr_list[0], "\x7f\x00\x00\x01", 4), 0);
  THostEnt* literal = gethostbyname_("10.1.2.3");
  ASSERT_NE(literal, nullptr);
  EXPECT_EQ(std::memcmp(literal->h_addr_list[0], "\x0a\x01\x02\x03", 4), 0);
}

TEST_F(WinsockCalls, TheLastErrorIsKeptPerThread) {
  auto setLast = Get<WSASetLastError_t>(library, "WSASetLastError");
  // Each thread sets and reads its own value, so the other thread's WSAETIMEDOUT must not replace
  // this thread's WSAECONNREFUSED.
  setLast(WSAECONNREFUSED);
  int seenByOther = -1;
  std::thread other([&] {
    setLast(WSAETIMEDOUT);
    seenByOther = lastError_();
  });
  other.join();
  EXPECT_EQ(seenByOther, WSAETIMEDOUT);
  EXPECT_EQ(lastError_(), WSAECONNREFUSED);
}

TEST(WinsockErrors, ResolverFailuresMapToTheLookupCodes) {
  struct Case {
    int eai;
    int expected;
  } cases[] = {{EAI_NONAME, WSAHOST_NOT_FOUND}, {EAI_AGAIN, WSATRY_AGAIN},    {EAI_FAIL, WSANO_RECOVERY},
               {EAI_NODATA, WSANO_DATA},        {EAI_ADDRFAMILY, WSANO_DATA}, {EAI_MEMORY, WSANO_RECOVERY},
               {EAI_SYSTEM, WSANO_RECOVERY}};
  // The second argument is passed as the errno. In this table EAI_SYSTEM with EIO gives
  // WSANO_RECOVERY, and EAI_ADDRFAMILY shares WSANO_DATA with EAI_NODATA.
  for (const Case& c : cases) EXPECT_EQ(detail::ResolverErrorToWSAError(c.eai, EIO), c.expected) << c.eai;
}

TEST(WinsockErrors, ErrnoValuesMapToWindowsSocketsCodes) {
  struct Case {
    int errnoValue;
    int expected;
  } cases[] = {{ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},     {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},
               {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ECONNRESET, 10054},   {EPIPE, 10054},
               {ECONNABORTED, 10053}, {ESHUTDOWN, 10058},     {EAGAIN, 10035},       {EINPROGRESS, 10035},
               {EALREADY, 10037},     {EINTR, 10004},         {ENOTSOCK, 10038},     {EBADF, 10038},
               {ENOTCONN, 10057},     {EISCONN, 10056},       {EMSGSIZE, 10040},     {ENOBUFS, 10055},
               {ENETRESET, 10052},    {EIO, 10022},           {ENOENT, 10022},       {0, 0}};
  // Several errno values share a code: EPIPE with ECONNRESET, EINPROGRESS with EAGAIN, EBADF with
  // ENOTSOCK, and EIO with ENOENT; 0 maps to 0.
  for (const Case& c : cases) EXPECT_EQ(detail::ErrnoToWSAError(c.errnoValue), c.expected) << c.errnoValue;
}
