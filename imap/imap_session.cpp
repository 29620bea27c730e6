#include "imap/imap_session.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "imap/mailbox_name.h"
#include "net/close_on_failure.h"
#include "net/secret_text.h"
#include "platform/locale/compare.h"
#include "platform/rtl/text.h"

namespace {

constexpr int32_t kConnectLimit = 30 * 1000;
constexpr int32_t kReplyLimit = 120 * 1000;
// The longest FETCH command sent for a list of messages; servers accept
// command lines of 8,000 octets at least.
constexpr size_t kLongestSequenceSet = 4000;
// Literals up to this size may go without waiting for the server's "+" when
// it offers LITERAL- (RFC 7888).
constexpr size_t kLiteralMinusLimit = 4096;
// Server text quoted in an error.
constexpr size_t kQuotedText = 200;

bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && SameText(text.substr(0, word.size()), word) &&
         (text.size() == word.size() || text[word.size()] == ' ');
}

std::string AfterWord(std::string_view text) {
  const size_t blank = text.find(' ');
  return blank == std::string_view::npos ? std::string() : std::string(text.substr(blank + 1));
}

[[noreturn]] void OutOfStep(const TImapResponse& response) {
  throw EImapSyntaxError("The server's replies are out of step with the commands sent; received: " +
                         response.Quoted());
}

// "1:3,5,8:9" for ascending numbers, from `from` on; stops before the text
// grows over the limit. `next` is where the rest begins.
std::string SequenceSet(const std::vector<int32_t>& numbers, size_t from, size_t& next) {
  std::string set;
  size_t at = from;
  while (at < numbers.size() && set.size() < kLongestSequenceSet) {
    size_t end = at;
    while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) ++end;
    if (!set.empty()) set += ',';
    set += std::to_string(numbers[at]);
    if (end > at) set += ':' + std::to_string(numbers[end]);
    at = end + 1;
  }
  next = at;
  return set;
}

// The message numbers handed over so far, each once. A server answers in
// ascending order, which costs nothing to keep. A number that comes early is
// a bit in a map that grows only as far as the numbers that came early pay
// for (a word each, past a free start), so that one number near the top of a
// huge count costs nothing; one further out than that is kept on its own.
class TSeenNumbers {
 public:
  // True the first time `number` (1 or more) comes.
  bool First(int64_t number) {
    if (number <= FUpTo) return false;
    if (number == FUpTo + 1) {
      ++FUpTo;
      while (Has(FUpTo + 1)) {
        ++FUpTo;
        FFar.erase(FUpTo);
      }
      return true;
    }
    if (Has(number)) return false;
    ++FEarly;
    const auto word = static_cast<uint64_t>(number - 1) / 64;
    if (word < FBits.size() || word < kFreeWords + FEarly) {
      if (word >= FBits.size()) FBits.resize(word + 1);
      FBits[word] |= uint64_t{1} << ((number - 1) % 64);
    } else {
      FFar.insert(number);
    }
    return true;
  }

 private:
  static constexpr uint64_t kFreeWords = 1024;

  bool Has(int64_t number) const {
    const auto word = static_cast<uint64_t>(number - 1) / 64;
    if (word < FBits.size() && (FBits[word] >> ((number - 1) % 64) & 1) != 0) return true;
    return !FFar.empty() && FFar.count(number) != 0;
  }

  int64_t FUpTo = 0;
  uint64_t FEarly = 0;
  std::vector<uint64_t> FBits;
  std::set<int64_t> FFar;
};

// The keyword after a response's number ("* 3 FETCH ..."): where it begins,
// or npos when the text is not a number and `keyword`.
size_t AfterNumber(std::string_view text, std::string_view keyword) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || !StartsWithWord(text.substr(blank + 1), keyword))
    return std::string_view::npos;
  return blank + 1;
}

// The value of header field `name` in a header block, unfolded and without
// the blanks around it; empty when the block has no such field.
std::string FieldValue(std::string_view block, std::string_view name) {
  std::string value;
  bool inField = false;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (inField) value.append(line);
      continue;
    }
    if (inField) break;
    if (line.size() > name.size() && line[name.size()] == ':' &&
        SameText(line.substr(0, name.size()), name)) {
      inField = true;
      value.assign(line.substr(name.size() + 1));
    }
  }
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

std::string MessageFingerprint(std::string_view headerBlock) {
  const std::string messageId = FieldValue(headerBlock, "Message-ID");
  if (messageId.empty()) return {};
  std::string both = messageId;
  both += '\0';
  both += FieldValue(headerBlock, "Subject");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(both.data(), both.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  // Half of SHA-256 is far beyond any mailbox's chance of a collision.
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < std::min(size, 16u); ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TImapSession::TImapSession(TComponent* owner) : TIdTCPClient(owner), FTLS(std::make_unique<TTLSIntercept>()) {
  Port = 143;
  ConnectTimeout = kConnectLimit;
  ReadTimeout = kReplyLimit;
}

TImapSession::~TImapSession() {
  SetIntercept(nullptr);
  WipeSecret(Password);
}

bool TImapSession::Encrypted() const {
  return FTLS->Active() && InterceptEnabled() && Intercept() == FTLS.get() && SocketHandle()->SocketOpen();
}

bool TImapSession::HasCapability(std::string_view name) const {
  return std::any_of(FCapabilities.begin(), FCapabilities.end(),
                     [name](const std::string& entry) { return SameText(entry, name); });
}

void TImapSession::Close() {
  // Once TLS was begun nothing goes out in plain text, and after a BYE the
  // server listens no more.
  const bool quiet = FEnded || (FTLSBegun && SocketHandle()->SocketOpen() && !FTLS->Active());
  if (!quiet && SocketHandle()->SocketOpen()) {
    try {
      WriteLine("Z" + std::to_string(FNextTag++) + " LOGOUT");
    } catch (...) {
      TIdTCPClient::Close();
      throw;
    }
  }
  TIdTCPClient::Close();
}

template <class TStep>
void TImapSession::CloseOnFailure(TStep step) {
  CloseSessionOnFailure(*this, step);
}

void TImapSession::TakeCapabilities(std::string_view words) {
  FCapabilities = ImapWords(words);
  if (!FCapabilities.empty() && SameText(FCapabilities.front(), "CAPABILITY"))
    FCapabilities.erase(FCapabilities.begin());
}

void TImapSession::Note(const TImapResponse& response) {
  const std::string_view text = response.Text;
  if (StartsWithWord(text, "BYE")) {
    FEnded = true;
    DropSocket();
    throw EImapSessionEnded("The server ended the session: " + response.Quoted(kQuotedText));
  }
  if (StartsWithWord(text, "CAPABILITY")) {
    TakeCapabilities(text);
    return;
  }
  if (StartsWithWord(text, "OK") || StartsWithWord(text, "NO") || StartsWithWord(text, "BAD") ||
      StartsWithWord(text, "PREAUTH")) {
    const size_t blank = text.find(' ');
    const std::string_view code =
        blank == std::string_view::npos ? std::string_view() : ResponseCode(text.substr(blank + 1));
    if (StartsWithWord(code, "CAPABILITY")) TakeCapabilities(code);
    if (StartsWithWord(code, "UIDVALIDITY")) {
      const int64_t value = ImapNumber(AfterWord(code));
      if (value > 0) FUidValidity = static_cast<uint32_t>(value);
    }
    if (StartsWithWord(code, "UIDNEXT")) {
      const int64_t value = ImapNumber(AfterWord(code));
      if (value > 0 && value <= UINT32_MAX) FUidNext = static_cast<uint32_t>(value);
    }
    return;
  }
  const size_t exists = AfterNumber(text, "EXISTS");
  if (exists != std::string_view::npos) {
    const int64_t count = ImapNumber(text.substr(0, exists - 1));
    if (count > FExists) FNews = true;
    if (count >= 0) FExists = count;
    return;
  }
  // Each EXPUNGE makes the mailbox one smaller without an EXISTS, so that a
  // message that comes after one is still seen as news.
  if (AfterNumber(text, "EXPUNGE") != std::string_view::npos && FExists > 0) --FExists;
}

bool TImapSession::TakeNews() {
  const bool news = FNews;
  FNews = false;
  return news;
}

std::string TImapSession::Send(const std::string& command) {
  const std::string tag = "A" + std::to_string(FNextTag++);
  WriteLine(tag + " " + command);
  return tag;
}

void TImapSession::Await(const std::string& tag, const std::string& name, const TUntaggedHandler& onUntagged,
                         const std::function<void(const TImapResponse&)>& onContinuation) {
  // The untagged responses, literals and continuations up to the tagged one
  // are one reply for the time limit, however slowly each comes.
  TReplyClock clock(*this);
  for (;;) {
    ReadImapResponse(*this, FResponse);
    if (FResponse.Untagged()) {
      Note(FResponse);
      if (onUntagged) onUntagged(FResponse);
      continue;
    }
    if (FResponse.Continuation()) {
      if (!onContinuation) OutOfStep(FResponse);
      onContinuation(FResponse);
      continue;
    }
    if (FResponse.Tag != tag) OutOfStep(FResponse);
    const std::string_view text = FResponse.Text;
    if (StartsWithWord(text, "OK")) {
      Note(FResponse);
      return;
    }
    if (StartsWithWord(text, "NO") || StartsWithWord(text, "BAD"))
      throw EImapRefused("The server refused " + name + ": " + FResponse.Text.substr(0, kQuotedText));
    OutOfStep(FResponse);
  }
}

void TImapSession::Command(const std::string& command, const std::string& name,
                           const TUntaggedHandler& onUntagged) {
  Await(Send(command), name, onUntagged);
}

void TImapSession::AskCapabilities() {
  FCapabilities.clear();
  Command("CAPABILITY", "CAPABILITY");
}

void TImapSession::Connect() {
  if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected();
  FTLSBegun = false;
  FPreAuth = false;
  FEnded = false;
  FUidValidity = 0;
  FUidNext = 0;
  FExists = 0;
  FNews = false;
  FIdleTag.clear();
  FPendingTag.clear();
  FGreeting.clear();
  FCapabilities.clear();
  if (Intercept() == FTLS.get()) SetInterceptEnabled(false);
  TIdTCPClient::Open();
  CloseOnFailure([this] {
    if (ImplicitTLS) {
      StartTLS();
    } else {
      AwaitGreeting("imaps");
    }
    {
      TReplyClock clock(*this);
      ReadImapResponse(*this, FResponse);
    }
    FGreeting = FResponse.Quoted(kQuotedText);
    if (!FResponse.Untagged())
      throw EImapSyntaxError("The server's greeting is not that of an IMAP server: " + FResponse.Quoted());
    if (StartsWithWord(FResponse.Text, "BYE")) {
      FEnded = true;
      throw EImapSessionEnded("The server refused the session: " + FResponse.Quoted(kQuotedText));
    }
    FPreAuth = StartsWithWord(FResponse.Text, "PREAUTH");
    if (!FPreAuth && !StartsWithWord(FResponse.Text, "OK")) OutOfStep(FResponse);
    Note(FResponse);
    if (FCapabilities.empty()) AskCapabilities();
    // STARTTLS belongs to the state before the login; a PREAUTH session
    // cannot be secured after the fact.
    if (UseTLS != itOff && !Encrypted() && !FPreAuth && HasCapability("STARTTLS")) {
      const std::string tag = Send("STARTTLS");
      FTLSBegun = true;
      Await(tag, "STARTTLS", {});
      StartTLS();
      // What the server said before the handshake may have been forged.
      AskCapabilities();
    }
    if (UseTLS == itRequired && !Encrypted())
      throw EIdTLSError("The connection is not encrypted: the server does not offer STARTTLS.");
  });
}

void TImapSession::StartTLS() {
  FTLSBegun = true;
  StartTLSOn(*this, *FTLS, CAFile, Pin);
  FCapabilities.clear();
}

void TImapSession::Open() {
  if (SocketHandle()->SocketOpen()) throw EIdAlreadyConnected();
  Connect();
  if (!FPreAuth) CloseOnFailure([this] { Login(); });
}

void TImapSession::Login() {
  const bool encrypted = Encrypted();
  // Through a proxy the last hop may cross any network, whatever the proxy's
  // own address.
  const bool toLoopback = !SocksInfo()->ProxyConfigured() && IsLoopback(SocketHandle()->RemoteIP());
  // A CA file or pin asks for a certificate to be checked, so without TLS
  // nothing goes out even to this machine.
  const bool certificateAsked = !CAFile.empty() || !Pin.empty();
  if (!encrypted && ((!toLoopback && UseTLS == itAuto) || certificateAsked)) {
    throw EIdTLSError(
        "The server offers no TLS, so the password would cross the network unencrypted. Use imaps://HOST, or "
        "--tls off to send it anyway.");
  }
  TIdPOP3AuthType authType = ChooseTokenMechanism(AuthType, HasCapability("AUTH=OAUTHBEARER"));
  if (authType == atAuto) {
    // A token is not a password: only PLAIN is chosen by itself, where it
    // travels encrypted or LOGIN is not allowed.
    const bool offersPlain = HasCapability("AUTH=PLAIN");
    const bool loginDisabled = HasCapability("LOGINDISABLED");
    authType = offersPlain && (encrypted || loginDisabled) ? atPlain : atUserPass;
  }
  if (authType == atUserPass) {
    if (HasCapability("LOGINDISABLED"))
      throw EIdException("The server does not allow LOGIN on this connection (LOGINDISABLED).");
    LoginWithPassword();
    return;
  }
  const std::string mechanism = MechanismName(authType);
  if (!encrypted && !toLoopback)
    throw EIdException("Refusing to send " + mechanism + " credentials over an unencrypted connection.");
  Authenticate(authType);
}

void TImapSession::LoginWithPassword() {
  if (UserId.find('\0') != std::string::npos || Password.find('\0') != std::string::npos)
    throw EIdException("The user name and password must not contain a NUL byte.");
  const bool nonSynchronizing = HasCapability("LITERAL+");
  const bool smallNonSynchronizing = HasCapability("LITERAL-");
  const std::string tag = "A" + std::to_string(FNextTag++);
  // The command goes in pieces: a synchronizing literal waits for the
  // server's "+" before its bytes. The texts that held the password are
  // wiped, and made large enough at once that growing leaves no copy.
  std::string pending;
  std::string quoted;
  TSecretWiper wiped;
  wiped.Add(pending);
  wiped.Add(quoted);
  pending.reserve(tag.size() + 64 + 2 * (UserId.size() + Password.size()));
  pending.append(tag).append(" LOGIN");
  for (const std::string* argument : {&UserId, &Password}) {
    pending += ' ';
    if (ImapQuoted(*argument, quoted)) {
      pending += quoted;
      WipeSecret(quoted);
      continue;
    }
    const bool wait = !nonSynchronizing && !(smallNonSynchronizing && argument->size() <= kLiteralMinusLimit);
    pending.append("{").append(std::to_string(argument->size())).append(wait ? "}" : "+}");
    if (wait) {
      WriteSecretLine(pending);
      WipeSecret(pending);
      AwaitContinuation(tag, "LOGIN");
    } else {
      pending.append("\r\n");
    }
    pending += *argument;
  }
  WriteSecretLine(pending);
  WipeSecret(pending);
  Await(tag, "LOGIN", {});
}

void TImapSession::Authenticate(TIdPOP3AuthType authType) {
  const std::string mechanism = MechanismName(authType);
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
  const std::string tag = "A" + std::to_string(FNextTag);
  command.reserve(tag.size() + mechanism.size() + response.size() + 32);
  command.append(tag).append(" AUTHENTICATE ").append(mechanism);
  const bool initial = HasCapability("SASL-IR");
  if (initial) {
    command += ' ';
    command += response.empty() ? std::string("=") : response;
  }
  if (std::max(command.size(), response.size()) + 2 > MaxAuthLineLength) {
    throw EIdException("The " + mechanism + " credentials are too long to send (over " +
                       IntToStr(MaxAuthLineLength / 1024) + " KiB).");
  }
  ++FNextTag;
  WriteSecretLine(command);
  WipeSecret(command);
  bool responseSent = initial;
  std::string status;
  const auto onChallenge = [&](const TImapResponse& challenge) {
    if (!responseSent) {
      responseSent = true;
      WriteSecretLine(response);
      return;
    }
    // A challenge after the response: the server refuses the token, says
    // why, and waits for the mechanism's answer before its final NO. PLAIN
    // expects none: "*" cancels.
    if (authType == atPlain) {
      WriteLine("*");
      return;
    }
    TokenChallenge = Trim(challenge.Text);
    status = ChallengeStatus(TokenChallenge);
    WriteLine(TokenFailureAnswer(authType));
  };
  try {
    Await(tag, "AUTHENTICATE " + mechanism, {}, onChallenge);
  } catch (const EImapRefused& e) {
    if (status.empty()) throw;
    throw EImapRefused(e.Message() + " (status " + status + ")");
  }
}

int32_t TImapSession::Examine() {
  const auto name = ModifiedUtf7(Folder);
  if (!name) throw EIdException("The folder name is not valid UTF-8.");
  FExists = 0;
  FUidValidity = 0;
  FUidNext = 0;
  const auto quoted = ImapQuoted(*name);
  if (!quoted) throw EIdException("The folder name is too long.");
  Command("EXAMINE " + *quoted, "EXAMINE");
  FNews = false;
  return static_cast<int32_t>(std::min<int64_t>(FExists, INT32_MAX));
}

std::vector<TImapUid> TImapSession::Uids(bool fingerprints) {
  std::vector<TImapUid> uids;
  if (FExists == 0) return uids;
  const int64_t asked = FExists;
  // One UID a message, decided as each reply comes: a repeated message keeps
  // its first, so that repeats cost nothing however many come.
  TSeenNumbers seen;
  bool ascending = true;
  const std::string items = fingerprints ? "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT)])" : "(UID)";
  Command("FETCH 1:* " + items, "FETCH", [&](const TImapResponse& response) {
    const size_t fetch = AfterNumber(response.Text, "FETCH");
    if (fetch == std::string::npos) return;
    const int64_t number = ImapNumber(std::string_view(response.Text).substr(0, fetch - 1));
    if (number < 1 || number > asked || response.Oversized) return;
    TImapTokens tokens(response, fetch + 5);
    if (tokens.Next() != TImapTokens::tkOpen) return;
    int64_t uid = 0;
    std::string fingerprint;
    for (;;) {
      const TImapTokens::TKind kind = tokens.Next();
      if (kind != TImapTokens::tkAtom) break;
      const std::string_view name = tokens.Text();
      const bool isUid = SameText(name, "UID");
      const bool isHeader = name.size() > 5 && SameText(name.substr(0, 5), "BODY[");
      const TImapTokens::TKind value = tokens.Next();
      if (value == TImapTokens::tkOpen) tokens.SkipList();
      if (isUid && value == TImapTokens::tkAtom) uid = ImapNumber(tokens.Text());
      if (isHeader && value == TImapTokens::tkString) fingerprint = MessageFingerprint(tokens.Text());
      if (uid > 0 && (!fingerprints || !fingerprint.empty())) break;
    }
    if (uid <= 0 || !seen.First(number)) return;
    if (!uids.empty() && uids.back().Number > number) ascending = false;
    uids.push_back({static_cast<int32_t>(number), static_cast<uint32_t>(uid), std::move(fingerprint)});
  });
  if (!ascending) {
    std::sort(uids.begin(), uids.end(),
              [](const TImapUid& a, const TImapUid& b) { return a.Number < b.Number; });
  }
  return uids;
}

bool TImapSession::ReadFetchedHeader(const TImapResponse& response, int64_t& number, TIdMessage& message,
                                     uint32_t* uid) {
  const std::string_view text = response.Text;
  const size_t fetch = AfterNumber(text, "FETCH");
  if (fetch == std::string_view::npos) return false;
  number = ImapNumber(text.substr(0, fetch - 1));
  if (number < 1 || response.Oversized) return false;
  if (uid) *uid = 0;
  TImapTokens tokens(response, fetch + 5);
  if (tokens.Next() != TImapTokens::tkOpen) return false;
  bool haveHeader = false;
  for (;;) {
    // The UID may come after the header: the items are read to the end
    // when it is asked for.
    if (tokens.Next() != TImapTokens::tkAtom) return haveHeader;
    const std::string_view name = tokens.Text();
    const bool isHeader = name.size() > 5 && SameText(name.substr(0, 5), "BODY[");
    const bool isUid = SameText(name, "UID");
    const TImapTokens::TKind value = tokens.Next();
    if (value == TImapTokens::tkOpen) {
      tokens.SkipList();
      continue;
    }
    if (value == TImapTokens::tkEnd || value == TImapTokens::tkClose) return false;
    if (isUid && uid && value == TImapTokens::tkAtom) {
      const int64_t read = ImapNumber(tokens.Text());
      if (read > 0 && read <= UINT32_MAX) *uid = static_cast<uint32_t>(read);
      if (haveHeader) return true;
      continue;
    }
    if (!isHeader || haveHeader) continue;
    message.ClearMessage();
    // NIL: the message has none of the fields.
    if (value == TImapTokens::tkString) {
      TIdHeaderList& headers = message.RawHeaders();
      const std::string_view block = tokens.Text();
      for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        // As many lines as any reply may bring: a literal of short lines
        // would otherwise cost far more kept as lines than received.
        if (MaxCaptureLines > 0 && headers.Count() >= MaxCaptureLines) return false;
        headers.Add(std::string(line));
        at = end + 1;
      }
    }
    try {
      message.ApplyHeaders();
    } catch (const EAbort&) {
      throw;
    } catch (...) {
      return false;
    }
    if (!uid || *uid != 0) return true;
    haveHeader = true;
  }
}

void TImapSession::FetchRange(const std::string& set, const std::function<bool(int64_t)>& asked,
                              TIdMessage& message, const THeaderHandler& onHeader) {
  Command("FETCH " + set + " (BODY.PEEK[HEADER.FIELDS (" + HeaderFields + ")])", "FETCH",
          [&](const TImapResponse& response) {
            int64_t number = 0;
            if (!ReadFetchedHeader(response, number, message) || !asked(number)) return;
            onHeader(static_cast<int32_t>(number), message);
          });
}

void TImapSession::FetchHeaders(int32_t count, TIdMessage& message, const THeaderHandler& onHeader) {
  if (count <= 0) return;
  // Each message is listed once: a repeated or unasked FETCH reply is not.
  TSeenNumbers seen;
  FetchRange(
      "1:" + std::to_string(count),
      [&seen, count](int64_t number) { return number <= count && seen.First(number); }, message, onHeader);
}

void TImapSession::FetchHeaders(const std::vector<int32_t>& numbers, TIdMessage& message,
                                const THeaderHandler& onHeader) {
  size_t from = 0;
  while (from < numbers.size()) {
    size_t next = 0;
    const std::string set = SequenceSet(numbers, from, next);
    std::vector<int32_t> part(numbers.begin() + static_cast<std::ptrdiff_t>(from),
                              numbers.begin() + static_cast<std::ptrdiff_t>(next));
    std::vector<bool> done(part.size(), false);
    FetchRange(
        set,
        [&part, &done](int64_t number) {
          const auto found = std::lower_bound(part.begin(), part.end(), number);
          if (found == part.end() || *found != number) return false;
          const auto index = static_cast<size_t>(found - part.begin());
          if (done[index]) return false;
          done[index] = true;
          return true;
        },
        message, onHeader);
    from = next;
  }
}

bool TImapSession::InputPending() {
  if (InputSize() > 0) return true;
  TIdConnectionIntercept* intercept = ActiveIntercept();
  return intercept != nullptr && intercept->HookPending();
}

void TImapSession::Idle() {
  const std::string tag = Send("IDLE");
  AwaitContinuation(tag, "IDLE");
  FIdleTag = tag;
}

void TImapSession::AwaitContinuation(const std::string& tag, const std::string& name) {
  TReplyClock clock(*this);
  for (;;) {
    ReadImapResponse(*this, FResponse);
    if (FResponse.Untagged()) {
      Note(FResponse);
      continue;
    }
    if (FResponse.Continuation()) return;
    if (FResponse.Tag == tag &&
        (StartsWithWord(FResponse.Text, "NO") || StartsWithWord(FResponse.Text, "BAD")))
      throw EImapRefused("The server refused " + name + ": " + FResponse.Text.substr(0, kQuotedText));
    OutOfStep(FResponse);
  }
}

bool TImapSession::ReadIdle(int32_t waitMs) {
  if (!InputPending() && !SocketHandle()->WaitReadable(waitMs)) return TakeNews();
  do {
    TReplyClock clock(*this);
    ReadImapResponse(*this, FResponse);
    if (!FResponse.Untagged()) OutOfStep(FResponse);
    Note(FResponse);
  } while (InputPending());
  return TakeNews();
}

void TImapSession::SendDone() {
  if (FIdleTag.empty()) return;
  FPendingTag = FIdleTag;
  FPendingName = "IDLE";
  FIdleTag.clear();
  WriteLine("DONE");
}

bool TImapSession::Done() {
  SendDone();
  return Finish();
}

void TImapSession::SendNoop() {
  FPendingTag = Send("NOOP");
  FPendingName = "NOOP";
}

bool TImapSession::Noop() {
  SendNoop();
  return Finish();
}

bool TImapSession::Finish() {
  if (FPendingTag.empty()) return TakeNews();
  const std::string tag = FPendingTag;
  FPendingTag.clear();
  Await(tag, FPendingName, {});
  return TakeNews();
}

void TImapSession::FetchHeadersAfter(uint32_t after, TIdMessage& message, const TUidHeaderHandler& onHeader) {
  if (after == UINT32_MAX) return;
  std::set<uint32_t> handed;
  Command(
      "UID FETCH " + std::to_string(after + 1) + ":* (UID BODY.PEEK[HEADER.FIELDS (" + HeaderFields + ")])",
      "UID FETCH", [&](const TImapResponse& response) {
        int64_t number = 0;
        uint32_t uid = 0;
        if (!ReadFetchedHeader(response, number, message, &uid) || uid <= after || number > INT32_MAX) return;
        if (!handed.insert(uid).second) return;
        onHeader(static_cast<int32_t>(number), uid, message);
      });
}
