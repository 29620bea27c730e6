#include "pop3/pop3.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "net/close_on_failure.h"
#include "net/exceptions.h"
#include "net/secret_text.h"
#include "platform/locale/compare.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

namespace {
// One shared list, so that a command does not build its allowed codes anew.
const std::vector<int16_t>& OkOnly() {
  static const std::vector<int16_t> allowed{ReplyOk};
  return allowed;
}

// A reply quoted at the end of a sentence, with one full stop after it.
std::string EndSentence(const std::string& text) {
  return !text.empty() && text.back() == '.' ? text : text + ".";
}

constexpr int32_t kConnectLimit = 30 * 1000;
// RFC 2449 names a dozen capabilities; a list far longer is no server's.
constexpr int64_t kMaxCapabilityLines = 1000;
constexpr int32_t kReplyLimit = 120 * 1000;
}  // namespace

const char NoTLSOffered[] =
    "The server offers no TLS, so the password would cross the network unencrypted. Use pop3s://HOST, or "
    "--tls off to send it anyway.";

TIdPOP3::TIdPOP3(TComponent* owner) : TIdMessageClient(owner), FTLS(std::make_unique<TTLSIntercept>()) {
  Port = 110;
  ConnectTimeout = kConnectLimit;
  ReadTimeout = kReplyLimit;
}

TIdPOP3::~TIdPOP3() {
  SetIntercept(nullptr);
}

void TIdPOP3::Close() {
  FReplyAbandoned = false;
  // Once TLS was begun nothing goes out in plain text: a session whose
  // handshake or certificate failed is closed without a goodbye.
  if (FTLSBegun && SocketHandle()->SocketOpen() && !FTLS->Active()) {
    TIdMessageClient::Close();
    return;
  }
  try {
    WriteLine("Quit");
  } catch (...) {
    TIdMessageClient::Close();
    throw;
  }
  TIdMessageClient::Close();
}

template <class TStep>
void TIdPOP3::CloseOnFailure(TStep step) {
  CloseSessionOnFailure(*this, step);
}

void TIdPOP3::Open() {
  if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected();
  // A line break inside the user name or password would end the command early
  // and send the rest to the server as a command of its own.
  if (UserId.find_first_of("\r\n") != std::string::npos)
    throw EIdException("The user name must not contain a line break.");
  if (Password.find_first_of("\r\n") != std::string::npos)
    throw EIdException("The password must not contain a line break.");
  Connect();
  CloseOnFailure([this] {
    Login(Encrypted(), FCapabilities.SaslMechanisms());
    // A server that lists UTF8 may hide a header holding 8-bit bytes behind a
    // placeholder until the client says it reads UTF-8 (RFC 6856); a refusal
    // leaves the session as it was.
    if (FCapabilities.HasUtf8()) SendCommand("UTF8", -1);
  });
}

void TIdPOP3::Connect() {
  // An open session is left exactly as it is.
  if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected();
  FReplyAbandoned = false;
  FTLSBegun = false;
  FCapaAnswered = false;
  FCapabilities.Clear();
  FGreeting.clear();
  // A plain connection needs no intercept; TLS puts it back.
  if (Intercept() == FTLS.get()) SetInterceptEnabled(false);
  TIdMessageClient::Open();
  CloseOnFailure([this] {
    if (ImplicitTLS) {
      StartTLS();
    } else {
      AwaitGreeting("pop3s");
    }
    ReadReply(OkOnly());
    FGreeting = ReplyText();
    if (UseTLS == tuOff) return;
    Capa();
    if (!Encrypted() && FCapabilities.HasSTLS()) {
      // Once offered, STLS is used: a refusal ends the session rather than
      // let the login go out in plain text.
      if (SendCommand("STLS", -1) != ReplyOk) {
        if (UseTLS == tuAuto && !ServerIsLocal()) throw EIdTLSError(NoTLSOffered);
        throw EIdTLSError("The server refused STLS: " + EndSentence(ReplyText()));
      }
      StartTLS();
      Capa();
    }
    if (UseTLS == tuRequired && !Encrypted())
      throw EIdTLSError("The connection is not encrypted: the server does not offer STLS.");
  });
}

void TIdPOP3::StartTLS() {
  FTLSBegun = true;
  StartTLSOn(*this, *FTLS, CAFile, Pin);
  // What the server said before the handshake may have been forged.
  FCapabilities.Clear();
}

bool TIdPOP3::Capa() {
  SkipAbandonedReply();
  FCapabilities.Clear();
  FCapaAnswered = false;
  if (SendCommand("CAPA", -1) != ReplyOk) return false;
  std::vector<std::string> lines;
  ReadList("CAPA", kMaxCapabilityLines, [&lines](std::string& line) { lines.push_back(std::move(line)); });
  FCapabilities = TPOP3Capabilities::Parse(lines);
  FCapaAnswered = true;
  return true;
}

bool TIdPOP3::NegotiatePipelining() {
  // A server that refused CAPA before the login knows nothing beyond the
  // base protocol: its dialogue stays as it always was.
  if (!Pipelining || !FCapaAnswered) return false;
  return Capa() && FCapabilities.HasPipelining();
}

bool TIdPOP3::Encrypted() const {
  return FTLS->Active() && InterceptEnabled() && Intercept() == FTLS.get() && SocketHandle()->SocketOpen();
}

bool TIdPOP3::ServerIsLocal() const {
  if (!IsLoopback(SocketHandle()->RemoteIP())) return false;
  // Through a proxy the last hop runs from the proxy's machine.
  return !SocksInfo()->ProxyConfigured() || IsLoopback(Host) || SameText(Host, "localhost");
}

void TIdPOP3::Login(bool encrypted, const std::vector<std::string>& saslMechanisms) {
  // A password or token never crosses a network in clear unless the user
  // said so (tuOff). A CA file or pin asks for a certificate to be checked,
  // so without TLS nothing goes out even to this machine.
  const bool certificateAsked = !CAFile.empty() || !Pin.empty();
  if (!encrypted && ((UseTLS == tuAuto && !ServerIsLocal()) || certificateAsked))
    throw EIdTLSError(NoTLSOffered);
  TIdPOP3AuthType authType =
      ChooseTokenMechanism(AuthType, std::find(saslMechanisms.begin(), saslMechanisms.end(), "OAUTHBEARER") !=
                                         saslMechanisms.end());
  // A token is not a password: only PLAIN is chosen by itself, and only where
  // it travels encrypted.
  if (authType == atAuto) {
    const bool offersPlain =
        std::find(saslMechanisms.begin(), saslMechanisms.end(), "PLAIN") != saslMechanisms.end();
    authType = encrypted && offersPlain ? atPlain : atUserPass;
  }
  if (authType == atUserPass) {
    SendCommand("USER " + UserId, OkOnly());
    std::string pass;
    TSecretWiper wiped;
    wiped.Add(pass);
    pass.reserve(Password.size() + 5);
    pass.append("PASS ").append(Password);
    SendSecretCommand(pass, OkOnly());
    return;
  }
  const std::string mechanism = MechanismName(authType);
  if (!encrypted && !ServerIsLocal()) {
    throw EIdException("Refusing to send " + mechanism + " credentials over an unencrypted connection.");
  }
  std::string response;
  std::string command;
  TSecretWiper wiped;
  wiped.Add(response);
  wiped.Add(command);
  if (authType == atPlain) {
    response = PlainResponse(UserId, Password);
  } else if (authType == atOAuthBearer) {
    response = OAuthBearerResponse(UserId, Host, Port, Password);
  } else {
    response = XOAuth2Response(UserId, Password);
  }
  if (response.size() + 2 > MaxAuthLineLength) {
    throw EIdException("The " + mechanism + " credentials are too long to send (over " +
                       IntToStr(MaxAuthLineLength / 1024) + " KiB).");
  }
  command.reserve(mechanism.size() + response.size() + 8);
  command.append("AUTH ").append(mechanism);
  // XOAUTH2 always answers the server's "+", as Microsoft's servers require;
  // the others send their initial response with the command when it fits.
  // Appended a piece at a time: `" " + text` makes GCC 12 warn falsely of
  // overlapping copies.
  if (authType != atXOAuth2 && InitialResponseFits(mechanism, response)) {
    command += ' ';
    command += response;
    WipeSecret(response);
  }
  SendSecretCommand(command, {});
  if (!response.empty() && IsChallenge()) SendSecretCommand(response, {});
  if (IsChallenge()) {
    // A refused token: the challenge says why, and the mechanism's answer to
    // it brings the final "-ERR". PLAIN expects no challenge: "*" cancels.
    if (authType != atPlain) TokenChallenge = Trim(ReplyText().substr(1));
    const std::string status = authType == atPlain ? std::string() : ChallengeStatus(TokenChallenge);
    SendCommand(authType == atPlain ? "*" : TokenFailureAnswer(authType), -1);
    if (ReplyCode != ReplyOk && !IsChallenge() && !status.empty()) {
      throw EIdProtocolReplyError(ReplyCode, ReplyText() + " (status " + status + ")");
    }
  }
  if (ReplyCode != ReplyOk || IsChallenge()) RaiseReplyError();
}

bool TIdPOP3::IsChallenge() const {
  const std::string text = ReplyText();
  return ReplyCode != ReplyOk && !text.empty() && text[0] == '+';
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

bool IsUniqueIdText(const std::string& text) {
  constexpr size_t kMaxUidLength = 70;
  return !text.empty() && text.size() <= kMaxUidLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void TIdPOP3::ReadList(const std::string& command, int64_t maxLines, const TLineHandler& onLine) {
  const int64_t limit =
      maxLines > 0 && (MaxCaptureLines <= 0 || maxLines < MaxCaptureLines) ? maxLines : MaxCaptureLines;
  int64_t count = 0;
  try {
    ReadLinesEach([&](std::string& line) {
      if (limit > 0 && ++count > limit) throw EIdCaptureTooManyLines();
      onLine(line);
    });
  } catch (const EIdCaptureTooManyLines&) {
    throw EIdCaptureTooLarge("The server's reply to " + command + " has more than " + IntToStr(limit) +
                             " lines.");
  } catch (const EIdCaptureTooLarge&) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::string size = MaxCaptureLength % kMiB == 0 ? std::to_string(MaxCaptureLength / kMiB) + " MiB"
                                                          : std::to_string(MaxCaptureLength) + " bytes";
    throw EIdCaptureTooLarge("The server's reply to " + command + " is larger than " + size + ".");
  }
}

std::vector<TIdUniqueId> TIdPOP3::UniqueIds() {
  SkipAbandonedReply();
  SendCommand("UIDL", OkOnly());
  // Each line is taken apart as it comes: the list may be long, and holding
  // its lines as well as the ids would take several times its size.
  std::vector<TIdUniqueId> ids;
  ReadList("UIDL", MaxCaptureLines, [&ids](std::string& line) {
    const size_t blank = line.find(' ');
    TIdUniqueId id;
    bool valid = blank != std::string::npos && blank > 0 && blank <= 10 &&
                 line.find_first_not_of("0123456789") == blank;
    if (valid) {
      const int64_t number = std::stoll(line.substr(0, blank));
      id.Number = static_cast<int32_t>(number);
      id.Uid = line.substr(blank + 1);
      valid = number >= 1 && number <= INT32_MAX && IsUniqueIdText(id.Uid);
    }
    if (!valid) {
      throw EIdException("The server's unique-id list holds a line that is not a message number and an id: " +
                         line.substr(0, 80));
    }
    ids.push_back(std::move(id));
  });
  return ids;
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
    FTopCommand = "TOP " + IntToStr(number) + " 0";
    WriteLine(FTopCommand);
    return ReadHeaderReply(message, false);
  } catch (...) {
    RaiseIfFatal(std::current_exception());
    return false;
  }
}

bool TIdPOP3::ReadHeaderReply(TIdMessage& message, bool statusDue) {
  if (statusDue) {
    ReadStatusLine();
  } else {
    ReadReply({});
  }
  if (ReplyCode != ReplyOk) return false;
  FReplyAbandoned = true;
  // The header block and the rest of the reply are one reply for the time
  // limit, whatever the lines it brings.
  TReplyClock clock(*this);
  if (statusDue) {
    if (ReadHeaderInStep(message)) {
      FReplyAbandoned = false;
      return true;
    }
  } else {
    try {
      ReadMessageHeader(message, "");
    } catch (const EIdDeadlineReached&) {
      throw;
    } catch (const EIdReadTimeout&) {
      // Read one at a time, a "." line counts as a header line, so a reply
      // without its empty line waits for more until the time runs out; the
      // "." says why it did.
      const TIdHeaderList& headers = message.RawHeaders();
      if (headers.Count() > 0 && headers[headers.Count() - 1] == ".") throw EIdHeaderUnended(FTopCommand);
      throw;
    }
  }
  std::string line;
  do {
    line = ReadLine();
  } while (line.empty());
  if (line != ".") return false;
  FReplyAbandoned = false;
  return true;
}

namespace {
// A line quoted in an error: long enough to recognise, short enough to read.
constexpr size_t kQuotedLine = 80;
}  // namespace

void TIdPOP3::ReadStatusLine() {
  ReplyLines.Clear();
  const std::string line = ReadNonEmptyLine();
  ReplyLines.Add(line);
  if (SameText(std::string_view(line).substr(0, 3), "+OK")) {
    ReplyCode = ReplyOk;
  } else if (SameText(std::string_view(line).substr(0, 4), "-ERR")) {
    ReplyCode = ReplyError;
  } else {
    // A reply that looks like neither belongs to no command: taking it as a
    // failure would pair every later reply with the wrong message.
    throw EIdReplyOutOfStep(line.substr(0, kQuotedLine));
  }
}

bool TIdPOP3::ReadHeaderInStep(TIdMessage& message) {
  TIdHeaderList& headers = message.RawHeaders();
  bool replyEnded = false;
  StartWork(wkReceive, 0);
  try {
    int64_t stored = 0;
    for (;;) {
      std::string line = ReadLine();
      if (line.empty()) break;
      // A "." line only ever ends a reply (a header line "." comes stuffed as
      // ".."): this reply ended without the empty line after its header.
      // Reading on would take the next reply for part of this header.
      if (line == ".") {
        replyEnded = true;
        break;
      }
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      stored += static_cast<int64_t>(line.size()) + 2;
      if (MaxCaptureLength > 0 && stored > MaxCaptureLength) throw EIdCaptureTooLarge();
      if (MaxCaptureLines > 0 && headers.Count() >= MaxCaptureLines) throw EIdCaptureTooManyLines();
      headers.Add(line);
    }
  } catch (...) {
    FinishWork(wkReceive);
    throw;
  }
  FinishWork(wkReceive);
  message.ApplyHeaders();
  return replyEnded;
}

void TIdPOP3::RaiseIfFatal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIdReplyOutOfStep&) {
    throw;
  } catch (const EIdReplyUnended&) {
    // Whatever follows cannot be told from the reply that does not end.
  } catch (const EAbort&) {
    // The program gives up the work; the connection is sound, so "Quit" may still go.
    throw;
  } catch (const EIdConnClosedGracefully&) {
  } catch (const EIdSocketError&) {
  } catch (const EIdReadTimeout&) {
  } catch (const EIdTLSError&) {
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
