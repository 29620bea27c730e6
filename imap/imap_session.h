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
};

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
  // The UID of every message, by "FETCH 1:* (UID)".
  std::vector<TImapUid> Uids();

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
  // Sends `text` and its line break from a copy that is wiped after.
  void WriteSecretLine(const std::string& text);
  // Sends `command` (which names no secret) and gives its tag.
  std::string Send(const std::string& command);
  // Reads responses up to the one tagged `tag`, and checks it.
  void Await(const std::string& tag, const std::string& name, const TUntaggedHandler& onUntagged,
             const std::function<void(const TImapResponse&)>& onContinuation = {});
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
  bool ReadFetchedHeader(const TImapResponse& response, int64_t& number, TIdMessage& message);
  template <class TStep>
  void CloseOnFailure(TStep step);
  // The string argument `text` of a command: quoted, or a literal.
  std::string StringArgument(const std::string& text);

  int32_t FNextTag = 1;
  bool FTLSBegun = false;
  bool FPreAuth = false;
  bool FEnded = false;
  uint32_t FUidValidity = 0;
  int64_t FExists = 0;
  std::string FGreeting;
  std::vector<std::string> FCapabilities;
  TImapResponse FResponse;
  std::unique_ptr<TTLSIntercept> FTLS;
};
