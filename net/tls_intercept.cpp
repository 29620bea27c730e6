#include "net/tls_intercept.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "net/line_connection.h"
#include "net/socket_handle.h"
#include "net/stack.h"
#include "platform/rtl/text.h"

namespace {

constexpr char kPinPrefix[] = "sha256//";
constexpr size_t kPinBase64Length = 44;  // 32 bytes in base64, with one "="
constexpr int kChunk = 16384;

std::string Base64(const unsigned char* bytes, size_t count) {
  std::string text(4 * ((count + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(count));
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return text;
}

std::string PinOf(X509* certificate) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  unsigned char* der = nullptr;
  const int length = key != nullptr ? i2d_X509_PUBKEY(key, &der) : -1;
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return hashed ? kPinPrefix + Base64(digest, digestLength) : std::string();
}

std::string NameText(const X509_NAME* name) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(std::max(length, 0L)));
  BIO_free(out);
  return text;
}

// "2026-01-02", or with the time of day "2026-01-02 10:00:00 UTC".
std::string TimeText(const ASN1_TIME* time, bool withTimeOfDay) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, withTimeOfDay ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%d", &parts);
  return text;
}

// The names a certificate is for: its DNS and IP subject alternative names
// (its common name is never taken for one), empty when it has none.
std::string CertificateNames(X509* certificate) {
  std::vector<std::string> names;
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        names.push_back(IntToStr(b[0]) + "." + IntToStr(b[1]) + "." + IntToStr(b[2]) + "." + IntToStr(b[3]));
      } else if (ASN1_STRING_length(ip) == 16) {
        char text[8 * 5];
        std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3],
                      b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
                      b[12] << 8 | b[13], b[14] << 8 | b[15]);
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(alternatives);
  if (names.empty()) return {};
  std::string text = names.front();
  for (size_t i = 1; i < names.size(); ++i) text += ", " + names[i];
  return text;
}

// Why a certificate is not for `serverName`: the names it is for, or that it
// names none where they count.
std::string NameMismatch(X509* certificate, const std::string& serverName) {
  const std::string names = CertificateNames(certificate);
  if (!names.empty()) return "The server's certificate is for " + names + ", not " + serverName + ".";
  char common[256] = "";
  const bool hasCommonName = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                                       common, sizeof common) > 0;
  return "The server's certificate has no subject alternative name" +
         (hasCommonName ? " (its common name " + std::string(common) + " is not used)" : std::string()) +
         ", so it is not for " + serverName + ".";
}

// OpenSSL's reason for the latest failure, or `fallback`.
std::string OpenSSLReason(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// The pins of a ";" list; an empty piece makes the whole list empty.
std::vector<std::string> SplitPins(const std::string& pins) {
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    const size_t end = pins.find(';', start);
    std::string one = pins.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (one.empty()) return {};
    result.push_back(std::move(one));
    if (end == std::string::npos) return result;
    start = end + 1;
  }
}

}  // namespace

bool IsValidPin(const std::string& pin) {
  const std::vector<std::string> pins = SplitPins(pin);
  if (pins.empty()) return false;
  for (const std::string& one : pins) {
    const size_t prefix = sizeof kPinPrefix - 1;
    if (one.size() != prefix + kPinBase64Length || one.compare(0, prefix, kPinPrefix) != 0) return false;
    const std::string base64 = one.substr(prefix);
    // 32 bytes end in exactly one "=".
    if (base64[kPinBase64Length - 1] != '=' || base64[kPinBase64Length - 2] == '=') return false;
    unsigned char decoded[kPinBase64Length];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()),
                        static_cast<int>(kPinBase64Length)) < 0)
      return false;
  }
  return true;
}

// One TLS session: the context, the connection object and its two memory
// buffers, and what the certificate check met first.
struct TTLSIntercept::TSession {
  SSL_CTX* Context = nullptr;
  SSL* Connection = nullptr;
  BIO* Incoming = nullptr;  // ciphertext from the server, owned by Connection
  BIO* Outgoing = nullptr;  // ciphertext for the server, owned by Connection
  int VerifyError = X509_V_OK;
  int VerifyDepth = 0;
  X509* VerifyCertificate = nullptr;  // the certificate the first error was about
  bool PeerEnded = false;             // the server sent its close_notify
  bool Broken = false;                // a fatal error: nothing more can pass

  ~TSession() {
    X509_free(VerifyCertificate);
    SSL_free(Connection);
    SSL_CTX_free(Context);
  }

  // Remembers the first failure of the chain or name check and lets the
  // handshake go on, so that it can be named afterwards (or pardoned by a pin).
  static int Verify(int preverified, X509_STORE_CTX* store) {
    auto* connection =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = static_cast<TSession*>(SSL_get_app_data(connection));
    if (!preverified && session != nullptr && session->VerifyError == X509_V_OK) {
      session->VerifyError = X509_STORE_CTX_get_error(store);
      session->VerifyDepth = X509_STORE_CTX_get_error_depth(store);
      if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
        X509_up_ref(certificate);
        session->VerifyCertificate = certificate;
      }
    }
    return 1;
  }
};

TTLSIntercept::TTLSIntercept(TComponent* owner) : TIdConnectionIntercept(owner) {}

TTLSIntercept::~TTLSIntercept() = default;

void TTLSIntercept::EndSession() {
  FSession.reset();
  FActive = false;
  TakesOverReceive = false;
  TakesOverSend = false;
}

void TTLSIntercept::HookDisconnect() {
  EndSession();
  TIdConnectionIntercept::HookDisconnect();
}

void TTLSIntercept::StartTLS(const TTLSSettings& settings) {
  EndSession();
  FPeerInfo = TTLSPeerInfo{};
  if (HookedHandle == nullptr || !HookedHandle->SocketOpen()) throw EIdConnClosedGracefully();
  ERR_clear_error();
  FSession = std::make_unique<TSession>();
  TSession& s = *FSession;
  s.Context = SSL_CTX_new(TLS_client_method());
  if (s.Context == nullptr) throw EIdTLSError("TLS cannot start: " + OpenSSLReason("out of memory") + ".");
  SSL_CTX_set_min_proto_version(s.Context, TLS1_2_VERSION);
  SSL_CTX_set_options(s.Context, SSL_OP_NO_RENEGOTIATION);
  if (settings.CAFile.empty()) {
    SSL_CTX_set_default_verify_paths(s.Context);
  } else {
    // OpenSSL says only "system lib" of a file it cannot open.
    const int fd = open(settings.CAFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw EIdTLSError("Cannot read the certificates in " + settings.CAFile + ": " + std::strerror(errno) +
                        ".");
    close(fd);
    if (SSL_CTX_load_verify_locations(s.Context, settings.CAFile.c_str(), nullptr) != 1) {
      throw EIdTLSError("Cannot read the certificates in " + settings.CAFile + ": " +
                        OpenSSLReason("no certificate found") + ".");
    }
  }
  SSL_CTX_set_verify(s.Context, SSL_VERIFY_PEER, &TSession::Verify);
  s.Connection = SSL_new(s.Context);
  s.Incoming = BIO_new(BIO_s_mem());
  s.Outgoing = BIO_new(BIO_s_mem());
  if (s.Connection == nullptr || s.Incoming == nullptr || s.Outgoing == nullptr) {
    BIO_free(s.Incoming);
    BIO_free(s.Outgoing);
    throw EIdTLSError("TLS cannot start: " + OpenSSLReason("out of memory") + ".");
  }
  SSL_set_bio(s.Connection, s.Incoming, s.Outgoing);
  SSL_set_app_data(s.Connection, &s);
  SSL_set_connect_state(s.Connection);
  // An address is checked as an address and never sent as SNI; a name is both.
  X509_VERIFY_PARAM* check = SSL_get0_param(s.Connection);
  // Names are checked as browsers check them: only the subject alternative
  // names count, and a wildcard stands for a whole label or for nothing.
  X509_VERIFY_PARAM_set_hostflags(check,
                                  X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(check, settings.ServerName.c_str()) != 1) {
    SSL_set_tlsext_host_name(s.Connection, settings.ServerName.c_str());
    SSL_set1_host(s.Connection, settings.ServerName.c_str());
  }
  Handshake(settings);
  // Only a finished handshake proves that the certificate came from the peer
  // that holds its key: nothing is judged, nor taken over, before.
  if (!SSL_is_init_finished(s.Connection)) throw EIdTLSError("TLS handshake failed: it did not finish.");
  CheckPeer(settings);
  FActive = true;
  TakesOverReceive = true;
  TakesOverSend = true;
}

void TTLSIntercept::Handshake(const TTLSSettings& settings) {
  TSession& s = *FSession;
  const int32_t timeOut = settings.HandshakeTimeOut;
  // Whichever ends first, the handshake's own limit or the session's
  // deadline, ends the wait; neither: the wait is unlimited.
  const auto now = std::chrono::steady_clock::now();
  const auto timeOutEnd =
      timeOut > 0 ? now + std::chrono::milliseconds(timeOut) : std::chrono::steady_clock::time_point::max();
  const bool byDeadline = settings.Deadline < timeOutEnd;
  const auto end = std::min(settings.Deadline, timeOutEnd);
  const bool limited = end != std::chrono::steady_clock::time_point::max();
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    const int result = SSL_do_handshake(s.Connection);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.Connection, result);
    // Whatever was produced goes out first: a handshake message, or the
    // alert that tells the server why the handshake ends.
    if (!FlushOutgoing() && error != SSL_ERROR_SSL) SharedStack->CheckSocketResult(IdSocketError);
    if (result == 1) return;
    // A handshake that failed proves nothing about the certificate it
    // carried, whatever that was: the failure itself is the reason given.
    if (error != SSL_ERROR_WANT_READ)
      throw EIdTLSError("TLS handshake failed: " + OpenSSLReason("the connection broke") + ".");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int32_t wait =
        limited ? static_cast<int32_t>(std::clamp<int64_t>(left.count(), 0, INT32_MAX - 1)) : InfiniteTimeOut;
    if ((limited && wait == 0) || !HookedHandle->WaitReadable(wait)) {
      if (!limited) throw EIdTLSError("TLS handshake failed: the connection broke.");
      if (byDeadline) throw EIdDeadlineReached();
      throw EIdTLSError("TLS handshake failed: the server did not answer within " +
                        (timeOut == 1000       ? std::string("1 second.")
                         : timeOut % 1000 == 0 ? IntToStr(timeOut / 1000) + " seconds."
                                               : IntToStr(timeOut) + " ms."));
    }
    const int32_t n = HookedHandle->ReceiveBytes(chunk.data(), static_cast<int32_t>(chunk.size()), 0);
    if (n == 0) throw EIdTLSError("TLS handshake failed: the server closed the connection.");
    SharedStack->CheckSocketResult(n);
    BIO_write(s.Incoming, chunk.data(), n);
  }
}

void TTLSIntercept::CheckPeer(const TTLSSettings& settings) {
  TSession& s = *FSession;
  X509* peer = SSL_get0_peer_certificate(s.Connection);
  if (peer != nullptr) {
    FPeerInfo.Subject = NameText(X509_get_subject_name(peer));
    FPeerInfo.Issuer = NameText(X509_get_issuer_name(peer));
    FPeerInfo.NotBefore = TimeText(X509_get0_notBefore(peer), true);
    FPeerInfo.NotAfter = TimeText(X509_get0_notAfter(peer), true);
    FPeerInfo.Pin = PinOf(peer);
  }
  if (SSL_is_init_finished(s.Connection)) {
    FPeerInfo.Protocol = SSL_get_version(s.Connection);
    FPeerInfo.Cipher = SSL_get_cipher_name(s.Connection);
  }
  std::string problem;
  if (peer == nullptr) {
    problem = "The server sent no certificate.";
  } else if (!settings.Pin.empty()) {
    const std::vector<std::string> pins = SplitPins(settings.Pin);
    if (std::find(pins.begin(), pins.end(), FPeerInfo.Pin) == pins.end())
      problem = "The server's public key " + FPeerInfo.Pin + " does not match the pinned key.";
  } else if (s.VerifyError != X509_V_OK) {
    X509* about = s.VerifyCertificate != nullptr ? s.VerifyCertificate : peer;
    const std::string whose = s.VerifyDepth == 0
                                  ? "The server's certificate"
                                  : "The certificate of " + NameText(X509_get_subject_name(about));
    switch (s.VerifyError) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        problem = NameMismatch(peer, settings.ServerName);
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        problem = whose + " expired on " + TimeText(X509_get0_notAfter(about), false) + ".";
        break;
      case X509_V_ERR_CERT_NOT_YET_VALID:
        problem = whose + " is not valid before " + TimeText(X509_get0_notBefore(about), false) + ".";
        break;
      default:
        problem = "The server's certificate is not trusted (" +
                  std::string(X509_verify_cert_error_string(s.VerifyError)) + "): " + settings.ServerName +
                  ".";
        break;
    }
  }
  if (!problem.empty()) {
    FPeerInfo.Problem = problem;
    throw EIdTLSError(problem);
  }
}

bool TTLSIntercept::FlushOutgoing() {
  TSession& s = *FSession;
  uint8_t chunk[kChunk];
  int pending;
  while ((pending = BIO_read(s.Outgoing, chunk, sizeof chunk)) > 0) {
    int sent = 0;
    while (sent < pending) {
      const int32_t n = HookedHandle->SendBytes(chunk + sent, pending - sent, 0);
      if (n <= 0) {
        s.Broken = true;
        return false;
      }
      sent += n;
    }
  }
  return true;
}

bool TTLSIntercept::HookPending() {
  if (!FSession || FSession->Broken) return false;
  return FSession->PeerEnded || SSL_pending(FSession->Connection) > 0 ||
         BIO_ctrl_pending(FSession->Incoming) > 0;
}

void TTLSIntercept::FailRecord(const std::string& what) {
  FSession->Broken = true;
  throw EIdTLSError("TLS " + what + " failed: " + OpenSSLReason("the connection broke") + ".");
}

int32_t TTLSIntercept::ReadPlaintext(uint8_t* buffer, int32_t room) {
  TSession& s = *FSession;
  size_t total = 0;
  while (total < static_cast<size_t>(room) && !s.PeerEnded) {
    size_t got = 0;
    const int result = SSL_read_ex(s.Connection, buffer + total, static_cast<size_t>(room) - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    const int error = SSL_get_error(s.Connection, result);
    if (error == SSL_ERROR_ZERO_RETURN) {
      s.PeerEnded = true;
    } else if (error != SSL_ERROR_WANT_READ) {
      FailRecord("receive");
    }
    break;
  }
  // Reading may have produced an answer of its own (a key update).
  if (!FlushOutgoing()) return IdSocketError;
  if (total > 0) return static_cast<int32_t>(total);
  return s.PeerEnded ? 0 : InterceptReceivedNothing;
}

int32_t TTLSIntercept::HookReceive(uint8_t* buffer, int32_t room) {
  if (!FSession || FSession->Broken) return 0;
  if (room <= 0) return 0;
  ERR_clear_error();
  if (!HookPending()) {
    uint8_t chunk[kChunk];
    const int32_t n = HookedHandle->ReceiveBytes(chunk, sizeof chunk, 0);
    if (n <= 0) return n;
    BIO_write(FSession->Incoming, chunk, n);
  }
  return ReadPlaintext(buffer, room);
}

int32_t TTLSIntercept::HookSend(const uint8_t* buffer, int32_t count) {
  if (!FSession || FSession->Broken) return 0;
  if (count <= 0) return 0;
  ERR_clear_error();
  size_t written = 0;
  // The outgoing buffer grows as needed, so a write takes all it is given.
  if (SSL_write_ex(FSession->Connection, buffer, static_cast<size_t>(count), &written) != 1)
    FailRecord("send");
  if (!FlushOutgoing()) return IdSocketError;
  return static_cast<int32_t>(written);
}

void StartTLSOn(TIdTCPConnection& connection, TTLSIntercept& tls, const TTLSSettings& settings) {
  if (connection.InputSize() > 0) throw EIdTLSError("The server sent data ahead of the TLS handshake.");
  connection.SetIntercept(&tls);
  connection.SetInterceptEnabled(true);
  tls.HookConnect(connection.SocketHandle());
  TTLSSettings bounded = settings;
  bounded.Deadline = std::min(settings.Deadline, connection.Deadline);
  try {
    tls.StartTLS(bounded);
  } catch (const EIdDeadlineReached&) {
    // As after any read past the deadline: the session is over, and nothing
    // more may be sent on it.
    connection.DropSocket();
    throw;
  }
}

void StartTLSOn(TIdTCPClient& client, TTLSIntercept& tls, const std::string& caFile, const std::string& pin) {
  TTLSSettings settings;
  settings.ServerName = client.Host;
  settings.CAFile = caFile;
  settings.Pin = pin;
  settings.HandshakeTimeOut = client.ConnectTimeout;
  settings.Deadline = client.Deadline;
  StartTLSOn(client, tls, settings);
}
