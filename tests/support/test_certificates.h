#pragma once

#include <string>

// Certificates made for one test run with OpenSSL, as PEM files in a fresh
// temporary folder that is removed with the object: a certificate authority,
// and server certificates with their keys.
class TestCertificates {
 public:
  struct Server {
    std::string Certificate;  // path of the certificate's PEM file
    std::string Key;          // path of the private key's PEM file
  };

  // Makes all of them; throws std::runtime_error when OpenSSL fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate: the file to trust.
  const std::string& CAFile() const { return FCAFile; }
  // For localhost and 127.0.0.1, signed by the authority, valid now.
  const Server& Valid() const { return FValid; }
  // For localhost and 127.0.0.1, signed by its own key.
  const Server& SelfSigned() const { return FSelfSigned; }
  // For localhost and 127.0.0.1, signed by the authority, expired on the day
  // ExpiredOn gives ("YYYY-MM-DD", UTC).
  const Server& Expired() const { return FExpired; }
  const std::string& ExpiredOn() const { return FExpiredOn; }
  // For localhost and 127.0.0.1, signed by the authority, valid only from the
  // day NotYetValidFrom gives ("YYYY-MM-DD", UTC), a month from now.
  const Server& NotYetValid() const { return FNotYetValid; }
  const std::string& NotYetValidFrom() const { return FNotYetValidFrom; }
  // For mail.example.org only, signed by the authority.
  const Server& OtherName() const { return FOtherName; }
  // Named localhost only in its common name (no subject alternative name),
  // signed by the authority.
  const Server& CommonNameOnly() const { return FCommonNameOnly; }
  // For *.example.com, and for the partial wildcard m*.example.com, signed
  // by the authority; both have the common name mail.example.com.
  const Server& Wildcard() const { return FWildcard; }
  const Server& PartialWildcard() const { return FPartialWildcard; }

  // The "sha256//BASE64" pin of a certificate's public key, worked out by the
  // openssl program (the way its manual shows), not by the code under test.
  static std::string PinByOpenSSLProgram(const std::string& certificateFile);

 private:
  std::string FFolder;
  std::string FCAFile;
  Server FValid, FSelfSigned, FExpired, FNotYetValid, FOtherName, FCommonNameOnly, FWildcard,
      FPartialWildcard;
  std::string FExpiredOn, FNotYetValidFrom;
};
