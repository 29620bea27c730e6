/*
 * Implements the Windows Sockets select and set-membership test on top of ppoll. ws_select
 * flattens the three counted socket sets into one pollfd vector in read, write, except order and
 * waits through PollResuming. It then walks the sets again in the same order, so the running index
 * `next` pairs each set entry with its pollfd, and shrinks each set in place to its ready sockets.
 * A socket listed in two sets gets one pollfd per set.
 */
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "platform/winsock/entries.h"

namespace winsock::detail {

namespace {

using Clock = std::chrono::steady_clock;

// poll, resumed after a signal with the time that is left, so that an
// interruption never ends a wait early. A negative `timeout` waits without limit.
int PollResuming(std::vector<pollfd>& fds, std::chrono::nanoseconds timeout) {
  const bool infinite = timeout.count() < 0;
  const Clock::time_point deadline = Clock::now() + (infinite ? std::chrono::nanoseconds(0) : timeout);
  std::chrono::nanoseconds left = timeout;
  for (;;) {
    timespec ts{};
    if (!infinite) {
      // Example: 1.5 s left is 1500000000 ns, giving tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    int ready = ::ppoll(fds.data(), fds.size(), infinite ? nullptr : &ts, nullptr);
    // Success, a timeout (0) or any failure other than a signal ends the loop, with errno still
    // set for the caller.
    if (ready >= 0 || errno != EINTR) return ready;
    if (!infinite) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      // Once the deadline has passed, a zero timespec makes ppoll check once without blocking, so
      // sockets that became ready are still reported.
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
    }
  }
}

// Hang-ups and errors count as readable because a read on such a socket returns at once.
constexpr short ReadableEvents = POLLIN | POLLHUP | POLLERR | POLLRDHUP;

// The requested events also tell the result loop which readiness rule applies to the set.
struct TSetInfo {
  TFDSet* set;
  short events;
};

}  // namespace

// Built on poll, so that a descriptor of any value can be waited for.
int ws_select(int, TFDSet* readfds, TFDSet* writefds, TFDSet* exceptfds, const TTimeVal* timeout) {
  if (!RequireStarted()) return SOCKET_ERROR;
  const TSetInfo sets[3] = {{readfds, POLLIN | POLLRDHUP}, {writefds, POLLOUT}, {exceptfds, POLLPRI}};
  std::vector<pollfd> fds;
  for (const TSetInfo& info : sets) {
    if (info.set == nullptr) continue;
    // A count above the 64 slots of fd_array would read past the array.
    if (info.set->fd_count > static_cast<uint32_t>(WS_FD_SETSIZE)) return Fail(WSAEINVAL);
    for (uint32_t i = 0; i < info.set->fd_count; ++i) {
      SOCKET s = info.set->fd_array[i];
      if (s < 0) return Fail(WSAENOTSOCK);
      fds.push_back(pollfd{s, info.events, 0});
    }
  }
  if (fds.empty()) return Fail(WSAEINVAL);
  // -1 ns is PollResuming's "no limit", kept when `timeout` is null.
  std::chrono::nanoseconds wait(-1);
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Example: {2, 250000} gives 2 s + 250 ms = 2250000000 ns.
    wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  int ready = PollResuming(fds, wait);
  if (ready < 0) return FailWithErrno(errno);
  for (const pollfd& p : fds) {
    // One closed or unknown descriptor fails the whole call and leaves every set unchanged.
    if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  }
  int total = 0;
  size_t next = 0;
  for (const TSetInfo& info : sets) {
    if (info.set == nullptr) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < info.set->fd_count; ++i) {
      short revents = fds[next++].revents;
      bool isReady;
      if (info.events & POLLIN)
        isReady = (revents & ReadableEvents) != 0;
      else if (info.events & POLLOUT)
        isReady = (revents & POLLOUT) != 0 && (revents & POLLERR) == 0;
      else
        isReady = (revents & (POLLPRI | POLLERR)) != 0;
      // `kept` never exceeds `i`, so compacting in place never overwrites an entry not yet read.
      if (isReady) info.set->fd_array[kept++] = info.set->fd_array[i];
    }
    info.set->fd_count = kept;
    total += static_cast<int>(kept);
  }
  // A socket ready in two sets is counted once for each.
  return total;
}

int ws_WSAFDIsSet(SOCKET s, TFDSet* set) {
  if (set == nullptr) return 0;
  for (uint32_t i = 0; i < set->fd_count && i < static_cast<uint32_t>(WS_FD_SETSIZE); ++i) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

}  // namespace winsock::detail
