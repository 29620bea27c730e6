#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A Dovecot POP3 server of its own for one test: its configuration file, base
// directory, log, password file and mail home live in a fresh temporary folder,
// it listens on a free port of 127.0.0.1 and, where the machine has it, of
// ::1 (a name such as localhost may lead a client or a proxy to either), and
// nothing of the system's own mail setup is read or touched. The mailbox user has the password the test
// chose; plaintext login is allowed. As root the mail is served as the system user "mail" (the server refuses
// uid 0); otherwise everything runs as the current user.
//
// Write the mailbox into MaildirPath() before Start(): Start hands the mail
// home to the serving user.
class DovecotServer {
 public:
  DovecotServer(std::string user, std::string password);
  // Stops the server when it runs and removes the folder.
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Before Start: serve TLS with the certificate and key of the PEM files
  // (TLS 1.2 or later), on a pop3s port of its own (TlsPort) and by STLS on
  // the plain port.
  void EnableTls(const std::string& certificateFile, const std::string& keyFile);

  // Starts the server and returns once its port answers with "+OK"; started
  // again, it listens on the same ports when they are still free. Throws
  // std::runtime_error, with the server's log, when Dovecot is not installed
  // or does not come up.
  void Start();
  // Stops the server and waits until its master process is gone; idempotent.
  void Stop();
  // Kills the master and every process it started with SIGKILL, as a crash
  // of the whole server would, and waits until they are gone; idempotent.
  void Kill();
  // Before Start: also offer the XOAUTH2 and OAUTHBEARER mechanisms, whose
  // tokens the server checks with a POST to `introspectionUrl` (see
  // IntrospectionEndpoint); the password stays good for PLAIN and USER/PASS.
  void EnableOAuth2(std::string introspectionUrl) { FIntrospectionUrl = std::move(introspectionUrl); }
  // Before Start, with EnableOAuth2: the introspection endpoint is an OpenID
  // provider's, asked as the client `clientId` (over HTTPS, trusting
  // `caFile`); the user name is the token's "sub", and a refused token's
  // challenge names the provider's `openidConfigurationUrl` (RFC 7628), so
  // that a client can find where to sign in.
  void UseOpenIdProvider(const std::string& openidConfigurationUrl, const std::string& clientId,
                         const std::string& clientSecret, const std::string& caFile) {
    FOpenIdSettings = "openid_configuration_url = " + openidConfigurationUrl + "\nclient_id = " + clientId +
                      "\nclient_secret = " + clientSecret + "\ntls_ca_cert_file = " + caFile + "\n";
  }

  // Before Start: serve IMAP as well, from the same Maildir, on a port of its
  // own (ImapPort), with STARTTLS and an imaps port (ImapsPort) when TLS is
  // enabled too.
  void EnableImap() { FImap = true; }
  // Before Start: after the login the IMAP server lists no IDLE, as some
  // servers do (it still takes the command).
  void ListNoIdle() { FNoIdle = true; }

  // Before Start: listen on ::1 as well, on the same ports, also where the
  // machine seems to have no IPv6 loopback (Start then fails).
  void ListenOnIPv6() { FIPv6 = true; }

  static std::string Host() { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // The pop3s port; 0 without EnableTls.
  int TlsPort() const { return FTlsPort; }
  // The IMAP ports; 0 without EnableImap (and the imaps port without EnableTls).
  int ImapPort() const { return FImapPort; }
  int ImapsPort() const { return FImapsPort; }
  const std::string& User() const { return FUser; }
  std::string MaildirPath() const { return FFolder + "/home/Maildir"; }
  std::string LogText() const;
  // The lines of the log that record a login of `protocol` ("pop3" or
  // "imap"), once `count` are there (the log is written a moment after the
  // login), or all after 10 seconds.
  std::vector<std::string> Logins(size_t count, const std::string& protocol = "pop3") const;

 private:
  void WriteConfiguration();
  bool WaitForGreeting(pid_t master, int seconds);
  std::string Describe(const std::string& problem) const;

  std::string FUser;
  std::string FFolder;
  std::string FConfig;
  std::string FLog;
  int FPort = 0;
  std::string FIntrospectionUrl;
  std::string FOpenIdSettings;
  bool FIPv6 = false;
  int FTlsPort = 0;
  bool FImap = false;
  bool FNoIdle = false;
  int FImapPort = 0;
  int FImapsPort = 0;
  std::string FTlsCertificate;
  std::string FTlsKey;
  pid_t FMaster = -1;
  uid_t FMailUid;
  gid_t FMailGid;
};

// A loopback port that was free a moment ago, on 127.0.0.1 and (where the
// machine has it) on ::1.
int FreeLoopbackPort();
// Whether the machine has the IPv6 loopback address ::1.
bool IPv6LoopbackAvailable();
