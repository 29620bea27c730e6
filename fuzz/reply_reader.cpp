#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "message/message.h"
#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/harness/loopback.h"

namespace {

// Small limits, so that inputs of a few KiB reach every one of them.
constexpr int32_t kMaxLine = 512;
constexpr int64_t kMaxBlock = 2048;
constexpr int64_t kMaxLines = 16;
constexpr int32_t kMaxStatusLines = 8;

int Listener(int& port) {
  static int listener = -1;
  static int listenerPort = 0;
  if (listener < 0) listener = LoopbackListener(4, listenerPort);
  port = listenerPort;
  return listener;
}

// What one reply may leave kept: never more than the limits allow.
void CheckKept(const TIdPOP3& pop) {
  if (pop.ReplyLines.Count() > kMaxStatusLines) __builtin_trap();
  for (const std::string& line : pop.ReplyLines.Lines())
    if (static_cast<int64_t>(line.size()) > kMaxLine) __builtin_trap();
}

}  // namespace

// The bytes are all a server says, from its greeting on, read by a session
// as the check reads them: the greeting (a status reply, of the multi-line
// form too), CAPA, STAT, UIDL, and TOP replies one at a time and in step,
// each reader until it fails. Nothing may crash, hang or keep more than the
// limits, and every failure is one of the connection's or the session's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32 * 1024) return 0;
  int port = 0;
  const int listener = Listener(port);
  if (listener < 0) return 0;
  TIdPOP3 pop;
  pop.Host = "127.0.0.1";
  pop.Port = port;
  pop.UseTLS = tuOff;
  pop.MaxLineLength = kMaxLine;
  pop.MaxCaptureLength = kMaxBlock;
  pop.MaxCaptureLines = kMaxLines;
  pop.MaxReplyLines = kMaxStatusLines;
  // The input ends with the server's close; a limit keeps a bug from hanging.
  pop.ReadTimeout = 5000;
  pop.TIdTCPClient::Open();
  const int server = ::accept(listener, nullptr, nullptr);
  if (server < 0) __builtin_trap();
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(server, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) __builtin_trap();
    sent += static_cast<size_t>(n);
  }
  ::shutdown(server, SHUT_WR);
  const std::vector<std::function<void()>> steps = {
      [&pop] { pop.ReadReply({}); },
      [&pop] { pop.Capa(); },
      [&pop] { (void)pop.CountMessages(); },
      [&pop] {
        for (const TIdUniqueId& id : pop.UniqueIds())
          if (id.Number < 1 || !IsUniqueIdText(id.Uid)) __builtin_trap();
      },
      [&pop] {
        TIdMessage message;
        (void)pop.FetchHeaderUnlessLost(1, message);
        if (message.RawHeaders().Count() > kMaxLines) __builtin_trap();
      },
      [&pop] {
        TIdMessage message;
        pop.WriteLine("TOP 2 0");
        (void)pop.ReadHeaderReply(message, true);
        if (message.RawHeaders().Count() > kMaxLines) __builtin_trap();
      },
  };
  for (const auto& step : steps) {
    try {
      step();
    } catch (const EIdException&) {
    } catch (const Exception&) {
      // A count that is not a number (EConvertError).
    }
    CheckKept(pop);
    if (!pop.SocketHandle()->SocketOpen()) break;
  }
  try {
    pop.TIdTCPClient::Close();
  } catch (const Exception&) {
  }
  ::close(server);
  return 0;
}
