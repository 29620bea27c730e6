/*
 * Plays one side of a TCP conversation for tests. The constructor binds a loopback port and starts
 * a thread whose Run accepts one client and walks FScript step by step, recording each received
 * byte in FReceived and each mismatch in FProblems. Received and Problems join that thread first,
 * so they are read only after the script has ended. Once a kStartTls step runs, the session is
 * held in FTls and ReadMore and SendAll use it. Every wait is bounded by the one FDeadline fixed
 * at construction.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace script {

PeerStep Send(std::string bytes) {
  return PeerStep{PeerStep::kSend, std::move(bytes), {}, {}, {}};
}

PeerStep SendInPieces(std::string bytes, std::vector<size_t> pieceSizes, std::chrono::milliseconds pause) {
  return PeerStep{PeerStep::kSend, std::move(bytes), std::move(pieceSizes), pause, {}};
}

PeerStep ExpectLine(std::string line) {
  return PeerStep{PeerStep::kExpectLine, std::move(line), {}, {}, {}};
}

PeerStep ExpectBytes(std::string bytes) {
  return PeerStep{PeerStep::kExpectBytes, std::move(bytes), {}, {}, {}};
}

PeerStep Pause(std::chrono::milliseconds duration) {
  return PeerStep{PeerStep::kPause, {}, {}, duration, {}};
}

PeerStep Drain() {
  return PeerStep{PeerStep::kDrain, {}, {}, {}, {}};
}

PeerStep Close() {
  return PeerStep{PeerStep::kClose, {}, {}, {}, {}};
}

PeerStep Reset() {
  return PeerStep{PeerStep::kReset, {}, {}, {}, {}};
}

PeerStep StartTls(std::string certificateFile, std::string keyFile, int maxVersion) {
  return PeerStep{PeerStep::kStartTls, std::move(certificateFile), {}, {}, std::move(keyFile), maxVersion};
}

}  // namespace script

namespace {

// A listening socket on a free port of 127.0.0.1 (or of ::1); gives its port.
int ListenOnFreePort(int& port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("scripted peer: socket: ") + std::strerror(errno));
  sockaddr_storage address{};
  // The length is chosen before bind and updated by getsockname; the zeroed port asks the system
  // for a free one.
  socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("scripted peer: listen: ") + std::strerror(error));
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

// Makes bytes readable in problem notes: CR and LF become \r and \n, and other bytes outside
// printable ASCII become \x with two hex digits, so a zero byte becomes \x00.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> script, std::chrono::milliseconds deadline, bool ipv6)
    : FScript(std::move(script)), FDeadline(std::chrono::steady_clock::now() + deadline) {
  // A client that has gone away must end a TLS write with an error, not with
  // SIGPIPE: OpenSSL writes to the socket without MSG_NOSIGNAL. This is set
  // before the peer's thread starts, so that a program run by the test, whose
  // runner sets SIGPIPE aside while it writes and then restores it, restores
  // this setting and not the default.
  ::signal(SIGPIPE, SIG_IGN);
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept.
  FListener = ListenOnFreePort(FPort, ipv6);
  FThread = std::thread([this] { Run(); });
}

ScriptedPeer::ScriptedPeer(const std::function<std::vector<PeerStep>(int port)>& makeScript,
                           std::chrono::milliseconds deadline)
    : FDeadline(std::chrono::steady_clock::now() + deadline) {
  ::signal(SIGPIPE, SIG_IGN);  // as above
  FListener = ListenOnFreePort(FPort);
  // The script is complete before Run starts reading it.
  FScript = makeScript(FPort);
  FThread = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  Finish();
  EndTls();
}

void ScriptedPeer::Finish() {
  // A joined thread is no longer joinable and the listener is set to -1, so repeated calls do
  // nothing.
  if (FThread.joinable()) FThread.join();
  if (FListener >= 0) {
    ::close(FListener);
    FListener = -1;
  }
}

const std::string& ScriptedPeer::Received() {
  Finish();
  return FReceived;
}

std::string ScriptedPeer::Problems() {
  Finish();
  std::string all;
  for (const std::string& problem : FProblems) all += problem + "\n";
  return all;
}

int ScriptedPeer::UnusedPort() {
  int port = 0;
  ::close(ListenOnFreePort(port));
  return port;
}

void ScriptedPeer::Note(const std::string& problem) {
  FProblems.push_back(problem);
}

bool ScriptedPeer::WaitReadable(int fd) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads what is there into `pending` and the record; false on close, error
// or deadline.
bool ScriptedPeer::ReadMore(int fd, std::string& pending) {
  // Bytes that OpenSSL has already decrypted and buffered do not show on the socket, so the wait
  // is skipped when SSL_pending reports some.
  if (!(FTls != nullptr && SSL_pending(FTls) > 0) && !WaitReadable(fd)) {
    Note("deadline passed while waiting for the client");
    return false;
  }
  char chunk[65536];
  ssize_t n;
  if (FTls != nullptr) {
    n = SSL_read(FTls, chunk, sizeof chunk);
  } else {
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
  }
  // A count of zero or less means close or error; unlike a deadline, it is returned without a
  // note.
  if (n <= 0) return false;
  pending.append(chunk, static_cast<size_t>(n));
  // The bytes go into both the unmatched buffer and the full record, so FReceived also holds what
  // no step consumed.
  FReceived.append(chunk, static_cast<size_t>(n));
  return true;
}

bool ScriptedPeer::SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = FTls != nullptr ? SSL_write(FTls, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A partial send continues from where it stopped; an interrupted one is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Note(std::string("send failed: ") + std::strerror(errno));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ScriptedPeer::Run() {
  if (!WaitReadable(FListener)) {
    Note("no client connected before the deadline");
    return;
  }
  int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    Note(std::string("accept failed: ") + std::strerror(errno));
    return;
  }
  // Disabling Nagle's algorithm lets each piece of SendInPieces leave as its own segment instead
  // of being held back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string pending;  // received and not yet matched by an expectation
  bool open = true;
  for (size_t index = 0; index < FScript.size() && open; ++index) {
    const PeerStep& step = FScript[index];
    std::string where = "step " + std::to_string(index + 1) + ": ";
    switch (step.kind) {
      case PeerStep::kSend: {
        size_t offset = 0;
        // Worked: ten bytes with pieces {3, 4} go out as 3, pause, 4, pause, 3. The piece == 0
        // test still makes one pass for an empty Send.
        for (size_t piece = 0; offset < step.bytes.size() || piece == 0; ++piece) {
          size_t size = piece < step.pieces.size() ? step.pieces[piece] : step.bytes.size() - offset;
          size = std::min(size, step.bytes.size() - offset);
          if (piece > 0) std::this_thread::sleep_for(step.pause);
          if (!SendAll(fd, step.bytes.substr(offset, size))) break;
          offset += size;
          // A zero size would make no progress, so it ends the step.
          if (size == 0) break;
        }
        break;
      }
      case PeerStep::kExpectLine: {
        size_t end;
        // Reads until a whole line is buffered or the client stops; bytes after the LF stay in
        // pending for the next step.
        while ((end = pending.find('\n')) == std::string::npos && ReadMore(fd, pending)) {
        }
        if (end == std::string::npos) {
          Note(where + "expected the line \"" + Printable(step.bytes) + "\", the client closed after \"" +
               Printable(pending) + "\"");
          open = false;
          break;
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A wrong line is noted but the script goes on; only a missing line ends it.
        if (line != step.bytes)
          Note(where + "expected the line \"" + Printable(step.bytes) + "\", got \"" + Printable(line) +
               "\"");
        break;
      }
      case PeerStep::kExpectBytes: {
        while (pending.size() < step.bytes.size() && ReadMore(fd, pending)) {
        }
        std::string got = pending.substr(0, step.bytes.size());
        pending.erase(0, got.size());
        if (got != step.bytes)
          Note(where + "expected the bytes \"" + Printable(step.bytes) + "\", got \"" + Printable(got) +
               "\"");
        // A short read means the client closed or the deadline passed, so nothing further can be
        // matched.
        if (got.size() < step.bytes.size()) open = false;
        break;
      }
      case PeerStep::kPause:
        std::this_thread::sleep_for(step.pause);
        break;
      case PeerStep::kDrain:
        // Reads until the client closes or the deadline passes, and fd stays open for the steps
        // that follow.
        while (ReadMore(fd, pending)) {
        }
        break;
      case PeerStep::kStartTls:
        if (!StartTls(fd, step, pending)) open = false;
        break;
      case PeerStep::kClose:
        // SSL_shutdown sends close_notify ahead of the TCP half-close, so the client sees an
        // orderly end of TLS.
        if (FTls != nullptr) SSL_shutdown(FTls);
        EndTls();
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        fd = -1;
        open = false;
        break;
      case PeerStep::kReset: {
        EndTls();
        // Lingering with a zero timeout makes close abort the connection with a reset instead of a
        // FIN.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
        open = false;
        break;
      }
    }
  }
  // Whatever the client still sends is recorded until it closes.
  if (fd >= 0) {
    // The script ended with the connection still open, so recording goes on until the client
    // closes or the deadline passes.
    while (ReadMore(fd, pending)) {
    }
    EndTls();
    ::close(fd);
  }
}

bool ScriptedPeer::StartTls(int fd, const PeerStep& step, const std::string& pending) {
  // Bytes already read as plaintext can no longer reach the TLS layer, so a client that sent any
  // before the handshake fails the step.
  if (!pending.empty()) {
    Note("the client sent \"" + Printable(pending) + "\" ahead of the TLS handshake");
    return false;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    Note("SSL_CTX_new failed");
    return false;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // In OpenSSL, a maximum of 0 leaves the newest version unlimited.
  SSL_CTX_set_max_proto_version(context, step.maxTlsVersion);
  const bool loaded = SSL_CTX_use_certificate_chain_file(context, step.bytes.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context, step.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  FTls = loaded ? SSL_new(context) : nullptr;
  SSL_CTX_free(context);  // the session holds its own reference
  if (FTls == nullptr) {
    Note("cannot load the certificate " + step.bytes + " and key " + step.keyFile);
    return false;
  }
  SSL_set_fd(FTls, fd);
  // A client that never sends its hello must not hold the peer past its deadline.
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(FDeadline - std::chrono::steady_clock::now());
  // The remaining time, at least one microsecond, becomes the socket's receive timeout during
  // SSL_accept: 2.5 s left gives {2, 500000}. The timeout is cleared afterwards, so later reads
  // wait through poll alone.
  timeval limit{static_cast<time_t>(std::max<int64_t>(left.count(), 1) / 1000000),
                static_cast<suseconds_t>(std::max<int64_t>(left.count(), 1) % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int accepted = SSL_accept(FTls);
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (accepted != 1) {
    char reason[256];
    // Only the first queued OpenSSL error is reported; the queue is then cleared so later calls
    // start from an empty queue.
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    Note(std::string("TLS handshake failed: ") + reason);
    ERR_clear_error();
    EndTls();
    return false;
  }
  return true;
}

void ScriptedPeer::EndTls() {
  if (FTls == nullptr) return;
  // Freeing the session does not close fd; the callers close the socket themselves.
  SSL_free(FTls);
  FTls = nullptr;
  ERR_clear_error();
}
