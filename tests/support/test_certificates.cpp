/*
 * Builds a throwaway certificate authority and a set of server certificates with OpenSSL, for
 * tests of certificate checking. The constructor makes one self-signed authority. Then, for each
 * row of a table, it makes a fresh RSA key and a certificate whose names, validity window and
 * signer come from that row, writing the certificate and key as PEM files in a temporary folder.
 * Keys and certificates are held in unique_ptr with OpenSSL free functions, so they are released
 * on every path, including a throw from Check. PinByOpenSSLProgram computes a public-key pin
 * separately by running the openssl command.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/harness/child_process.h"

namespace {

// Seconds in a day, for validity windows relative to now.
constexpr long kDay = 24 * 60 * 60;

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;

// Turns any failing OpenSSL step into std::runtime_error naming that step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// The authority signs with EC P-256; servers have RSA keys, whose signatures
// are all of one length, so that every handshake with a server takes the same
// number of bytes.
Key NewKey(bool authority) {
  Key key(authority ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  Check(key != nullptr, "making a key");
  return key;
}

// The context names issuer and subject, which the key identifier extensions need; X509_add_ext
// stores its own copy, so the extension made here is freed after adding.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "making an extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Validity {
  time_t from;
  time_t until;
};

// A certificate for `key` named `commonName` with the subject alternative
// names `names` (none when empty), signed by `issuer` with `issuerKey`, or by
// itself when there is no issuer.
Certificate Make(EVP_PKEY* key, const char* commonName, const char* names, Validity validity, bool authority,
                 X509* issuer, EVP_PKEY* issuerKey) {
  // Static, so serial numbers keep rising across all certificates this process makes, including
  // those of later objects; no two share a number within a run.
  static long serial = 1;
  Certificate certificate(X509_new());
  X509* c = certificate.get();
  Check(c != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  time_t from = validity.from, until = validity.until;
  // An offset of 0 sets each time to the given moment exactly.
  X509_time_adj(X509_getm_notBefore(c), 0, &from);
  X509_time_adj(X509_getm_notAfter(c), 0, &until);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tallyfen tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c;
  AddExtension(c, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
  if (authority) AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(c, signer, NID_authority_key_identifier, "keyid");
  // An empty `names` leaves out the subject alternative name, so only the common name identifies
  // the server.
  if (names[0] != '\0') AddExtension(c, signer, NID_subject_alt_name, names);
  Check(X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return certificate;
}

void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "opening a PEM file");
  // Writes the certificate when one is given, otherwise the key, unencrypted (no cipher, no
  // passphrase).
  const bool ok = certificate != nullptr
                      ? PEM_write_X509(file, certificate) == 1
                      : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before Check, so a failed write does not leave it open.
  std::fclose(file);
  Check(ok, "writing a PEM file");
}

// "YYYY-MM-DD" of a moment, in UTC.
std::string DayText(time_t moment) {
  char day[16];
  std::tm parts{};
  gmtime_r(&moment, &parts);
  std::strftime(day, sizeof day, "%Y-%m-%d", &parts);
  return day;
}

}  // namespace

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/tallyfen-certificates-XXXXXX";
  Check(mkdtemp(pattern) != nullptr, "mkdtemp");
  FFolder = pattern;
  // A server run by another user (Dovecot's login processes) reads the files.
  std::filesystem::permissions(FFolder, std::filesystem::perms(0755));

  const time_t now = std::time(nullptr);
  // Windows relative to now: current runs from a day ago to a year ahead, and expired ended 30
  // days ago. notYet starts in 30 days; at now = day 1000 it runs from day 1030 to day 1400.
  const Validity current{now - kDay, now + 365 * kDay};
  const Validity expired{now - 400 * kDay, now - 30 * kDay};
  const Validity notYet{now + 30 * kDay, now + 400 * kDay};
  FExpiredOn = DayText(expired.until);
  FNotYetValidFrom = DayText(notYet.from);

  const char* local = "DNS:localhost,IP:127.0.0.1";
  Key authorityKey = NewKey(true);
  // The authority has no issuer, so it signs itself, and gets the CA constraint and the key usage
  // for signing certificates.
  Certificate authority = Make(authorityKey.get(), "Tallyfen test CA", "", current, true, nullptr, nullptr);
  FCAFile = FFolder + "/ca.pem";
  WritePem(FCAFile, authority.get(), nullptr);

  const struct {
    Server* server;
    const char* stem;
    const char* commonName;
    const char* names;
    Validity validity;
    bool selfSigned;
  } servers[] = {
      {&FValid, "valid", "localhost", local, current, false},
      {&FSelfSigned, "self-signed", "localhost", local, current, true},
      {&FExpired, "expired", "localhost", local, expired, false},
      {&FNotYetValid, "not-yet-valid", "localhost", local, notYet, false},
      {&FOtherName, "other-name", "mail.example.org", "DNS:mail.example.org", current, false},
      {&FCommonNameOnly, "common-name-only", "localhost", "", current, false},
      {&FWildcard, "wildcard", "mail.example.com", "DNS:*.example.com", current, false},
      {&FPartialWildcard, "partial-wildcard", "mail.example.com", "DNS:m*.example.com", current, false},
  };
  for (const auto& s : servers) {
    Key key = NewKey(false);
    Certificate certificate =
        Make(key.get(), s.commonName, s.names, s.validity, false, s.selfSigned ? nullptr : authority.get(),
             s.selfSigned ? nullptr : authorityKey.get());
    s.server->Certificate = FFolder + "/" + s.stem + ".pem";
    s.server->Key = FFolder + "/" + s.stem + ".key";
    WritePem(s.server->Certificate, certificate.get(), nullptr);
    WritePem(s.server->Key, nullptr, key.get());
    // The key file is made readable by all because a server running as another user loads it.
    std::filesystem::permissions(s.server->Key, std::filesystem::perms(0644));
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(FFolder, ignored);
}

std::string TestCertificates::PinByOpenSSLProgram(const std::string& certificateFile) {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty())
    throw std::runtime_error("the openssl program is not installed (scripts/deps installs it)");
  // Single quotes keep the shell from splitting the paths; the pipeline extracts the public key,
  // re-encodes it as DER, hashes it with SHA-256 and base64-encodes the digest on one line.
  const std::string pipeline = "'" + openssl + "' x509 -in '" + certificateFile + "' -pubkey -noout | '" +
                               openssl + "' pkey -pubin -outform der | '" + openssl +
                               "' dgst -sha256 -binary | '" + openssl + "' base64 -A";
  ProcessResult result = RunProcess({"/bin/sh", "-c", pipeline}, "");
  if (result.exitStatus != 0 || result.out.empty()) throw std::runtime_error("openssl failed: " + result.err);
  // Strips any trailing line end so the pin is exactly the encoded digest.
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r'))
    result.out.pop_back();
  return "sha256//" + result.out;
}
