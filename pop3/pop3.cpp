#include "pop3/pop3.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

namespace {
// One shared list, so that a command does not build its allowed codes anew.
const std::vector<int16_t>& OkOnly() {
  static const std::vector<int16_t> allowed{ReplyOk};
  return allowed;
}
}  // namespace

namespace {
constexpr int32_t kConnectLimit = 30 * 1000;
constexpr int32_t kReplyLimit = 120 * 1000;
}  // namespace

TIdPOP3::TIdPOP3(TComponent* owner) : TIdMessageClient(owner) {
  Port = 110;
  ConnectTimeout = kConnectLimit;
  ReadTimeout = kReplyLimit;
}

TIdPOP3::~TIdPOP3() = default;

void TIdPOP3::Close() {
  FReplyAbandoned = false;
  try {
    WriteLine("Quit");
  } catch (...) {
    TIdMessageClient::Close();
    throw;
  }
  TIdMessageClient::Close();
}

void TIdPOP3::Open() {
  if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected();
  // A line break inside the user name or password would end the command early
  // and send the rest to the server as a command of its own.
  if (UserId.find_first_of("\r\n") != std::string::npos)
    throw EIdException("The user name must not contain a line break.");
  if (Password.find_first_of("\r\n") != std::string::npos)
    throw EIdException("The password must not contain a line break.");
  TIdMessageClient::Open();
  FReplyAbandoned = false;
  try {
    ReadReply(OkOnly());
    SendCommand("USER " + UserId, OkOnly());
    SendCommand("PASS " + Password, OkOnly());
  } catch (...) {
    try {
      Close();
    } catch (...) {
      // The failure that made the session end names the cause; a failing
      // goodbye after it would hide it.
    }
    // A Close that failed before it dropped the socket leaves it closed all
    // the same.
    if (SocketHandle()->SocketOpen()) {
      SocketHandle()->ReleaseSocket(true);
      PeerClosed = true;
    }
    throw;
  }
}

int32_t TIdPOP3::CountMessages() {
  SkipAbandonedReply();
  SendCommand("STAT", OkOnly());
  std::string text = ReplyText();
  if (text.empty()) return 0;
  std::string_view rest = text;
  rest.remove_prefix(std::min<size_t>(4, rest.size()));
  const size_t blank = rest.find(' ');
  return StrToInt(blank == std::string_view::npos ? std::string_view() : rest.substr(0, blank));
}

bool TIdPOP3::FetchHeader(int32_t number, TIdMessage& message) {
  try {
    return FetchHeaderUnlessLost(number, message);
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    return false;
  }
}

bool TIdPOP3::FetchHeaderUnlessLost(int32_t number, TIdMessage& message) {
  try {
    SkipAbandonedReply();
    WriteLine("TOP " + IntToStr(number) + " 0");
    return ReadHeaderReply(message, false);
  } catch (...) {
    RaiseIfFatal(std::current_exception());
    return false;
  }
}

bool TIdPOP3::ReadHeaderReply(TIdMessage& message, bool statusDue) {
  ReadReply({});
  if (ReplyCode != ReplyOk) {
    if (statusDue && ReplyCode != ReplyError) throw EIdReplyOutOfStep(ReplyText());
    return false;
  }
  FReplyAbandoned = true;
  ReadMessageHeader(message, "");
  std::string line;
  do {
    line = ReadLine();
  } while (line.empty());
  if (line != ".") return false;
  FReplyAbandoned = false;
  return true;
}

void TIdPOP3::RaiseIfFatal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIdReplyOutOfStep&) {
    throw;
  } catch (const EAbort&) {
    // The program gives up the work; the connection is sound, so "Quit" may still go.
    throw;
  } catch (const EIdConnClosedGracefully&) {
  } catch (const EIdSocketError&) {
  } catch (const EIdReadTimeout&) {
  } catch (...) {
    return;
  }
  // Nothing more may be sent on a connection that failed, not even "Quit".
  if (SocketHandle()->SocketOpen()) DropSocket();
  FReplyAbandoned = false;
  std::rethrow_exception(failure);
}

void TIdPOP3::FinishAbandonedReply() {
  // Each failed try drops at least one line (a line too long is dropped
  // whole), so this ends.
  for (;;) {
    try {
      SkipAbandonedReply();
      return;
    } catch (...) {
      RaiseIfFatal(std::current_exception());
    }
  }
}

void TIdPOP3::SkipAbandonedReply() {
  if (!FReplyAbandoned) return;
  // The reply ends at its "." line; a ".." line is a stuffed dot within it.
  if (IsConnected()) ReadLinesUntil(nullptr, ".", false);
  FReplyAbandoned = false;
}
