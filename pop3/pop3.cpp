#include "pop3/pop3.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "net/exceptions.h"
#include "platform/rtl/text.h"

namespace {
// One shared list, so that a command does not build its allowed codes anew.
const std::vector<int16_t>& OkOnly() {
  static const std::vector<int16_t> allowed{ReplyOk};
  return allowed;
}
}  // namespace

TIdPOP3::TIdPOP3(TComponent* owner) : TIdMessageClient(owner) {
  Port = 110;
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
    SkipAbandonedReply();
    SendCommand("TOP " + IntToStr(number) + " 0", OkOnly());
    FReplyAbandoned = true;
    ReadMessageHeader(message, "");
    std::string line;
    do {
      line = ReadLine();
    } while (line.empty());
    if (line != ".") return false;
    FReplyAbandoned = false;
    return true;
  } catch (...) {
    return false;
  }
}

void TIdPOP3::SkipAbandonedReply() {
  if (!FReplyAbandoned) return;
  // The reply ends at its "." line; a ".." line is a stuffed dot within it.
  if (IsConnected()) ReadLinesUntil(nullptr, ".", false);
  FReplyAbandoned = false;
}
