#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/exceptions.h"
#include "net/intercept.h"

class TIdTCPConnection;
class TIdTCPClient;

// A TLS failure: a handshake that failed or took too long, a certificate that
// is not accepted, a broken record. The message says what went wrong in words
// a person can act on.
TALLYFEN_EXCEPTION(EIdTLSError, EIdException);

// How the server's certificate is checked.
struct TTLSSettings {
  // The server's name as the user gave it: sent as SNI and checked against the
  // certificate (an IP address is checked as an address).
  std::string ServerName;
  // A PEM file of certificates to trust instead of the system's trust store;
  // empty uses the system's (OpenSSL's default paths, so SSL_CERT_FILE and
  // SSL_CERT_DIR apply).
  std::string CAFile;
  // "sha256//BASE64" of the server's public key, or several joined by ";".
  // When one matches, the key is accepted without the chain and name checks;
  // when none does, the connection fails.
  std::string Pin;
  // Milliseconds the whole handshake may take; 0 or less: no limit.
  int32_t HandshakeTimeOut = 30000;
  // The time by which the handshake must be done whatever HandshakeTimeOut
  // says: past it the socket is closed and EIdDeadlineReached raised. The
  // default (the largest time point) sets no limit.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// What the handshake found out, for a person to read.
struct TTLSPeerInfo {
  std::string Protocol;  // "TLSv1.3"
  std::string Cipher;
  std::string Subject;  // one line, as "CN=localhost"
  std::string Issuer;
  std::string NotBefore;  // "2026-01-02 10:00:00 UTC"
  std::string NotAfter;
  std::string Pin;  // "sha256//BASE64" of the public key
  // Empty when the certificate was accepted, else the reason it was not.
  std::string Problem;
};

// Whether `pin` is one or more "sha256//" followed by the base64 of 32 bytes,
// joined by ";".
bool IsValidPin(const std::string& pin);

// TLS over the connection's socket, with OpenSSL working on memory buffers:
// the intercept takes over receiving and sending once StartTLS has made the
// handshake. A receive reads ciphertext from the socket, feeds it in and
// gives the plaintext that came out; a send encrypts and writes everything
// OpenSSL produced. Until StartTLS it only watches, like its base class.
class TTLSIntercept : public TIdConnectionIntercept {
 public:
  explicit TTLSIntercept(TComponent* owner = nullptr);
  ~TTLSIntercept() override;
  std::string ClassName() const override { return "TTLSIntercept"; }

  // Makes the handshake on HookedHandle within settings.HandshakeTimeOut and
  // before settings.Deadline and, once it has finished, checks the
  // certificate; afterwards the intercept takes over receiving and sending.
  // Raises EIdTLSError, EIdDeadlineReached, or EIdSocketError for a failing
  // socket. A handshake that fails leaves PeerInfo empty; one
  // that finished fills it, also when the certificate is not accepted.
  void StartTLS(const TTLSSettings& settings);
  // Whether a handshake completed and the session has not ended since.
  bool Active() const { return FActive; }
  const TTLSPeerInfo& PeerInfo() const { return FPeerInfo; }

  void HookDisconnect() override;
  bool HookPending() override;
  int32_t HookReceive(uint8_t* buffer, int32_t room) override;
  int32_t HookSend(const uint8_t* buffer, int32_t count) override;

 private:
  struct TSession;
  void EndSession();
  void Handshake(const TTLSSettings& settings);
  void CheckPeer(const TTLSSettings& settings);
  // Sends what OpenSSL has written; false when the socket send failed (the
  // socket's last error tells why).
  bool FlushOutgoing();
  // Plaintext that the buffered records give, up to `room`; 0 when the
  // server ended the session, InterceptReceivedNothing when more records
  // must come first.
  int32_t ReadPlaintext(uint8_t* buffer, int32_t room);
  [[noreturn]] void FailRecord(const std::string& what);

  std::unique_ptr<TSession> FSession;
  bool FActive = false;
  TTLSPeerInfo FPeerInfo;
};

// Secures `connection` with `tls`: makes the handshake (within
// settings.HandshakeTimeOut, and before the earlier of settings.Deadline and
// the connection's Deadline: past it the socket is dropped and
// EIdDeadlineReached raised) and lets `tls` take over receiving and sending.
// Any byte already received ends it with EIdTLSError before anything is
// sent: such bytes came ahead of the handshake from someone else, and would
// be taken as the server's.
void StartTLSOn(TIdTCPConnection& connection, TTLSIntercept& tls, const TTLSSettings& settings);
// The same for a client's session: the certificate is checked against the
// host it connected to (or its pin), and the handshake has the connect limit
// and the session's Deadline.
void StartTLSOn(TIdTCPClient& client, TTLSIntercept& tls, const std::string& caFile, const std::string& pin);
