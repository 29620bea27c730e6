#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_response.h"
#include "message/message.h"
#include "net/line_connection.h"
#include "net/sasl.h"
#include "net/tls_intercept.h"

// A tagged NO or BAD: the message names the command and quotes the server.
TALLYFEN_EXCEPTION(EImapRefused, EIdException);
// The server said BYE before the check was done.
TALLYFEN_EXCEPTION(EImapSessionEnded, EIdException);

// When an IMAP session uses TLS besides implicit TLS, as the POP3 client's
// --tls modes: itAuto upgrades with STARTTLS when offered, and otherwise
// sends a password only to a loopback address; itRequired fails before the
// login unless the connection is encrypted; itOff never asks for STARTTLS.
enum TImapTLSUse { itAuto, itRequired, itOff };

// A message's UID in its mailbox, with the message's sequence number.
struct TImapUid {
  int32_t Number = 0;
  uint32_t Uid = 0;
  // What still names the message when its UID does not: a digest of its
  // Message-ID and subject, in hex; empty without a Message-ID or unless asked.
  std::string Fingerprint;
};

// A digest (32 hex digits) of the Message-ID and Subject fields of a header
// block, which survive where UIDs do not; empty when it has no Message-ID.
std::string MessageFingerprint(std::string_view headerBlock);

// A read-only IMAP session for the Status check: connect, secure and log in,
// examine one mailbox, fetch the header fields of its messages, log out. It
// never stores a flag: the mailbox is opened with EXAMINE and headers are
// fetched with BODY.PEEK.
class TImapSession : public TIdTCPClient {
 public:
  // Port 143; connecting may take 30 s and each wait for a reply 120 s.
  explicit TImapSession(TComponent* owner = nullptr);
  ~TImapSession() override;
  std::string ClassName() const override { return "TImapSession"; }

  std::string UserId;
  // The password, or for XOAUTH2 and OAUTHBEARER the access token; wiped
  // when the session goes.
  std::string Password;
  // After a refused token: the server's challenge as sent (base64 of a JSON
  // object; RFC 7628 puts the status and the authorization server's
  // "openid-configuration" there), else empty.
  std::string TokenChallenge;
  bool ImplicitTLS = false;
  TImapTLSUse UseTLS = itAuto;
  std::string CAFile;
  std::string Pin;
  TIdPOP3AuthType AuthType = atAuto;
  // Tells whether a numeric address is a loopback address; tests on loopback
  // replace it to stand for a server elsewhere.
  std::function<bool(const std::string&)> IsLoopback = IsLoopbackAddress;
  // The mailbox to examine, in UTF-8.
  std::string Folder = "INBOX";
  // The header fields fetched for every message.
  std::string HeaderFields = "SUBJECT";

  // Connects, reads the greeting, learns the capabilities and secures the
  // connection as ImplicitTLS and UseTLS ask. A failure closes the session.
  void Connect();
  // Connect, then the login (unless the greeting was PREAUTH).
  void Open() override;
  // Sends LOGOUT without waiting for the reply (nothing after a failed TLS
  // start), then closes the connection.
  void Close() override;

  // EXAMINE Folder: the number of messages (EXISTS). UidValidity is then known.
  int32_t Examine();
  uint32_t UidValidity() const { return FUidValidity; }
  // The UID of every message, by "FETCH 1:* (UID)"; with `fingerprints`
  // the same FETCH brings each message's Message-ID and Subject as well.
  std::vector<TImapUid> Uids(bool fingerprints = false);
  // The UIDNEXT that EXAMINE reported, 0 when the server gave none.
  uint32_t UidNext() const { return FUidNext; }
  // The message count as the latest EXISTS (less the EXPUNGEs since) gave it.
  int64_t Exists() const { return FExists; }
  // Whether an EXISTS since the last call said the mailbox grew; an EXPUNGE
  // or a flag change says nothing of the kind. Clears what it gives.
  bool TakeNews();

  // IDLE (RFC 2177): sends IDLE and waits, within the reply limit, for the
  // server's "+". A NO or BAD raises EImapRefused.
  void Idle();
  // While idling: waits at most `waitMs` for the server to say something,
  // then reads every response that has come, each whole within the reply
  // limit; gives TakeNews(). A BYE raises EImapSessionEnded.
  bool ReadIdle(int32_t waitMs);
  // Ends IDLE: sends DONE and waits, within the reply limit, for the tagged
  // OK; gives TakeNews().
  bool Done();
  // NOOP, for a server without IDLE; gives TakeNews().
  bool Noop();
  // The first halves of Done and Noop: each sends its command and returns
  // at once. Finish then reads the reply, once there is some to read.
  void SendDone();
  void SendNoop();
  // Waits, within the reply limit, for the tagged OK of what SendDone or
  // SendNoop sent; gives TakeNews().
  bool Finish();
  // Whether bytes of a response are held already, so that the socket may
  // not become readable for them.
  bool InputPending();

  // Called for each message that UID FETCH brought, with its number and UID.
  using TUidHeaderHandler = std::function<void(int32_t number, uint32_t uid, TIdMessage& header)>;
  // "UID FETCH after+1:*" of the header fields: hands over each message
  // whose UID is above `after`, once. A server answers with its last message
  // even when it holds no UID that high, so that one is skipped.
  void FetchHeadersAfter(uint32_t after, TIdMessage& message, const TUidHeaderHandler& onHeader);

  // Called for each message whose header arrived and mapped.
  using THeaderHandler = std::function<void(int32_t number, TIdMessage& header)>;
  // Fetches the header fields of messages 1 to `count` with one FETCH, and
  // of the numbers given (ascending) with as few as the command length allows.
  // A message that is not asked for, or whose header is too large or cannot
  // be mapped, is skipped; a lost connection, a BYE or a NO/BAD ends the scan
  // by raising after the messages handled before.
  void FetchHeaders(int32_t count, TIdMessage& message, const THeaderHandler& onHeader);
  void FetchHeaders(const std::vector<int32_t>& numbers, TIdMessage& message, const THeaderHandler& onHeader);

  bool Encrypted() const;
  bool PreAuthenticated() const { return FPreAuth; }
  const std::string& Greeting() const { return FGreeting; }
  // The latest capabilities, as the server wrote them.
  const std::vector<std::string>& Capabilities() const { return FCapabilities; }
  bool HasCapability(std::string_view name) const;
  const TTLSPeerInfo& TLSInfo() const { return FTLS->PeerInfo(); }

 private:
  using TUntaggedHandler = std::function<void(const TImapResponse&)>;
  // Sends one command with a new tag and reads up to its tagged reply; every
  // untagged response goes to `onUntagged` after the session's own handling.
  // A NO or BAD raises EImapRefused naming `name`.
  void Command(const std::string& command, const std::string& name, const TUntaggedHandler& onUntagged = {});
  // Sends `command` (which names no secret) and gives its tag.
  std::string Send(const std::string& command);
  // Reads responses up to the one tagged `tag`, and checks it.
  void Await(const std::string& tag, const std::string& name, const TUntaggedHandler& onUntagged,
             const std::function<void(const TImapResponse&)>& onContinuation = {});
  // Reads responses up to the server's "+" for the command tagged `tag`; a
  // NO or BAD for it raises EImapRefused naming `name`.
  void AwaitContinuation(const std::string& tag, const std::string& name);
  // What every untagged response may change: capabilities, UIDVALIDITY, a BYE.
  void Note(const TImapResponse& response);
  void TakeCapabilities(std::string_view words);
  void AskCapabilities();
  void StartTLS();
  void Login();
  void LoginWithPassword();
  void Authenticate(TIdPOP3AuthType authType);
  void FetchRange(const std::string& set, const std::function<bool(int64_t)>& asked, TIdMessage& message,
                  const THeaderHandler& onHeader);
  // Reads a FETCH response's header into `message`; its UID too, when
  // `uid` is given and the response names one (0 otherwise).
  bool ReadFetchedHeader(const TImapResponse& response, int64_t& number, TIdMessage& message,
                         uint32_t* uid = nullptr);
  template <class TStep>
  void CloseOnFailure(TStep step);
  // The string argument `text` of a command: quoted, or a literal.
  std::string StringArgument(const std::string& text);

  int32_t FNextTag = 1;
  bool FTLSBegun = false;
  bool FPreAuth = false;
  bool FEnded = false;
  uint32_t FUidValidity = 0;
  uint32_t FUidNext = 0;
  int64_t FExists = 0;
  bool FNews = false;
  // The tag of the IDLE command while one runs.
  std::string FIdleTag;
  // The command (IDLE ended by DONE, or NOOP) whose tagged reply is still
  // to be read, and its name for errors.
  std::string FPendingTag;
  std::string FPendingName;
  std::string FGreeting;
  std::vector<std::string> FCapabilities;
  TImapResponse FResponse;
  std::unique_ptr<TTLSIntercept> FTLS;
};
