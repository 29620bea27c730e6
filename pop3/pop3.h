#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "message/message.h"
#include "message/message_client.h"
#include "net/exceptions.h"
#include "net/tls_intercept.h"
#include "pop3/capabilities.h"
#include "pop3/sasl.h"

// A reply that cannot belong to the command it should answer: the message
// names the line received.
class EIdReplyOutOfStep : public EIdException {
 public:
  explicit EIdReplyOutOfStep(const std::string& line)
      : EIdException("The server's replies are out of step with the commands sent; received: " + line) {}
};

// A reply to "TOP" read one at a time whose header ended in a "." line
// without the empty line after it, so that its end never came.
class EIdHeaderUnended : public EIdReadTimeout {
 public:
  explicit EIdHeaderUnended(const std::string& command)
      : EIdReadTimeout("The server's reply to " + command + " has no empty line after the header.") {}
};

// When a session uses TLS besides implicit TLS (ImplicitTLS):
// tuAuto upgrades with STLS when the server's CAPA reply lists it; without
// STLS it logs in in plain text only to a server on this machine (a loopback
// address), and fails before the login elsewhere (NoTLSOffered); tuRequired
// fails before the login unless the connection is encrypted; tuOff sends
// neither CAPA nor STLS and logs in as it always did.
enum TTLSUse { tuAuto, tuRequired, tuOff };

// Why tuAuto logs in nowhere but on this machine without TLS.
extern const char NoTLSOffered[];

// One line of the "UIDL" listing: a message number and its unique id.
struct TIdUniqueId {
  int32_t Number = 0;
  std::string Uid;
};

// A unique id as the protocol allows it: 1 to 70 printable ASCII characters.
bool IsUniqueIdText(const std::string& text);

// A POP3 client session: log in, count the messages, fetch message headers,
// and log out. It never retrieves bodies and never changes the mailbox.
class TIdPOP3 : public TIdMessageClient {
 public:
  // Port is 110; connecting may take 30 s and each wait for a reply 120 s.
  explicit TIdPOP3(TComponent* owner = nullptr);
  ~TIdPOP3() override;
  std::string ClassName() const override { return "TIdPOP3"; }

  // Sent with "USER ".
  std::string UserId;
  // Sent with "PASS ", or the secret of AUTH: a password, or for XOAUTH2 and
  // OAUTHBEARER an OAuth 2 access token.
  std::string Password;
  // After a refused token: the server's challenge as sent (base64 of a JSON
  // object; RFC 7628 puts the status and the authorization server's
  // "openid-configuration" there), else empty.
  std::string TokenChallenge;
  // TLS from the first byte (pop3s), before the greeting.
  bool ImplicitTLS = false;
  TTLSUse UseTLS = tuAuto;
  // Certificate checks (see TTLSSettings); the server's name is Host.
  std::string CAFile;
  std::string Pin;
  // How to log in. PLAIN, XOAUTH2 and OAUTHBEARER are sent only over an
  // encrypted connection, or to a server on this machine (ServerIsLocal).
  TIdPOP3AuthType AuthType = atAuto;
  // Tells whether a numeric address is a loopback address; tests on loopback
  // replace it to stand for a server elsewhere.
  std::function<bool(const std::string&)> IsLoopback = IsLoopbackAddress;
  // Whether the header scan may keep several "TOP" commands outstanding when
  // the server lists PIPELINING (see NegotiatePipelining).
  bool Pipelining = true;

  // Sends "Quit" without reading a reply, then closes the connection; a
  // failure to send is passed on after the connection is closed.
  void Close() override;
  // Connects to Host:Port, reads the greeting and logs in, then sends "UTF8"
  // when the server's CAPA lists it (whatever it answers). When the greeting
  // or the login fails, the session is closed and that failure passed on.
  void Open() override;
  // Everything Open does before the login: connects, reads the greeting and
  // secures the connection as ImplicitTLS and UseTLS ask (CAPA, STLS, CAPA
  // again over TLS). A failure closes the session and is passed on. TLS
  // failures are EIdTLSError with a message that names the cause.
  void Connect();

  // Sends "CAPA" and keeps the lines of a "+OK" reply; a server that answers
  // otherwise lists nothing. True for "+OK". A list of more than 1,000 lines
  // raises EIdCaptureTooLarge saying so.
  bool Capa();
  // The latest CAPA reply of this session; empty before the first, and
  // forgotten when TLS starts.
  const TPOP3Capabilities& Capabilities() const { return FCapabilities; }
  // Once logged in: asks "CAPA" again, since some servers list PIPELINING
  // only after the login. Nothing is sent when Pipelining is off or the
  // server did not answer "CAPA" with "+OK" before the login (or was not
  // asked). True when the header scan may pipeline its commands; a "-ERR"
  // means it may not.
  bool NegotiatePipelining();
  // Whether the session runs over TLS with an accepted certificate.
  bool Encrypted() const;
  // Whether the open connection reaches the server without leaving this
  // machine: straight to a loopback address, or through a proxy on a loopback
  // address to a loopback address (or "localhost") of the proxy's.
  bool ServerIsLocal() const;
  // The greeting line of the session.
  const std::string& Greeting() const { return FGreeting; }
  // What the last TLS handshake found out (also when the certificate was not
  // accepted).
  const TTLSPeerInfo& TLSInfo() const { return FTLS->PeerInfo(); }

  // The message count of the "STAT" reply. Raises EIdProtocolReplyError,
  // connection failures, and EConvertError for a count that is not an integer.
  int32_t CountMessages();
  // The unique id of every message ("UIDL"), in the server's order. Raises
  // EIdProtocolReplyError for "-ERR", connection failures, and EIdException
  // naming a line that is not a positive message number, one blank and an
  // id of 1 to 70 printable ASCII characters; a list of more than
  // MaxCaptureLines lines or MaxCaptureLength bytes raises EIdCaptureTooLarge
  // saying so.
  std::vector<TIdUniqueId> UniqueIds();
  // Fetches the header of message `number` into `message` (not cleared
  // first). True only when the reply ended as expected; raises nothing but
  // EAbort, with which the program gives up the work in progress.
  bool FetchHeader(int32_t number, TIdMessage& message);
  // The same, except that a failure which leaves no usable connection
  // (closed, reset, timed out) closes the socket and raises; every other
  // failure of the message gives false.
  bool FetchHeaderUnlessLost(int32_t number, TIdMessage& message);

  // Reads the reply to a "TOP n 0" that was sent already: true when the
  // header arrived and mapped, false for "-ERR" or a header that could not be
  // read whole (the rest of that reply is then abandoned). Every other failure
  // raises. With `statusDue`, a first line that is neither "+OK" nor "-ERR"
  // raises EIdReplyOutOfStep, since the replies no longer match the commands,
  // and a "." line ends the reply even within the header block (so that the
  // header cannot run on into the next reply).
  bool ReadHeaderReply(TIdMessage& message, bool statusDue);
  // Passes on a failure that ends the session (a lost connection, whose
  // socket is closed first, or replies out of step); returns for any other.
  void RaiseIfFatal(const std::exception_ptr& failure);
  // Reads and drops what is left of an abandoned "TOP" reply, line by line,
  // so that the next reply read is that of the next command. Raises only when
  // the connection is lost on the way.
  void FinishAbandonedReply();

 private:
  // Reads and drops what is left of a "TOP" reply that a failed FetchHeader
  // abandoned, so that the next command is answered by its own reply.
  void SkipAbandonedReply();
  // Makes the TLS handshake on the open socket, within ConnectTimeout, and
  // takes the connection over. Bytes received already (after a proxy's reply,
  // or after the "+OK" to STLS) were put there by someone else, and would be
  // taken as the server's: they end the session before the handshake begins.
  void StartTLS();
  // Runs `step`; a failure closes the session and is passed on.
  template <class TStep>
  void CloseOnFailure(TStep step);
  // Logs in as AuthType asks. `encrypted` tells whether the connection runs
  // over TLS, `saslMechanisms` what the server's capabilities offer.
  void Login(bool encrypted, const std::vector<std::string>& saslMechanisms);
  // Whether the last reply is a "+" continuation of an AUTH exchange.
  bool IsChallenge() const;

  // Reads the status line of a reply where one must come: "+OK" or "-ERR"
  // set ReplyCode; any other line raises EIdReplyOutOfStep.
  void ReadStatusLine();
  // Reads a header block into `message` up to its empty line, or up to the
  // "." line of a reply that has no empty line (then true: the reply has
  // ended), and maps it.
  bool ReadHeaderInStep(TIdMessage& message);
  // Reads the lines of a list reply up to its "." line, each handed to
  // `onLine`; more than `maxLines` lines (or MaxCaptureLines, the smaller),
  // or more bytes than MaxCaptureLength, raise EIdCaptureTooLarge naming
  // `command`.
  void ReadList(const std::string& command, int64_t maxLines, const TLineHandler& onLine);

  bool FReplyAbandoned = false;
  // The "TOP" command sent last one at a time, for the failure of its reply.
  std::string FTopCommand;
  // Whether the latest "CAPA" of this session was answered with "+OK".
  bool FCapaAnswered = false;
  // True from the moment TLS was begun on this connection: after that no
  // plain text goes out, even when the handshake failed.
  bool FTLSBegun = false;
  TPOP3Capabilities FCapabilities;
  std::string FGreeting;
  std::unique_ptr<TTLSIntercept> FTLS;
};
