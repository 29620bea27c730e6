/*
 * Runs a private Dovecot mail server on the loopback for tests, from a temporary folder that holds
 * its configuration, log, mail home and password file. The constructor lays out the folder and
 * picks the user to serve mail as. Start writes the configuration, launches the master in the
 * foreground and waits for a POP3 greeting, so any settings such as EnableTls must be made before
 * it. Ports are drawn free on both loopback addresses and drawn again if the server cannot bind
 * them. Stop ends the master with TERM, Kill ends it and its children at once, and the destructor
 * stops and deletes the folder.
 */
#include "tests/harness/dovecot_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/harness/child_process.h"
#include "tests/harness/loopback.h"
#include "tests/harness/whole_file.h"

namespace {

// Its value, with the process id, makes each server's instance name differ from other servers run
// by tests at the same time.
std::atomic<int> instanceCounter{0};

// nftw callbacks take no user data, so Start sets these just before its walk.
uid_t chownUid;
gid_t chownGid;

// lchown changes links themselves rather than their targets; -1 stops the walk at the first
// failure.
int ChownEntry(const char* path, const struct stat*, int, FTW*) {
  return lchown(path, chownUid, chownGid) == 0 ? 0 : -1;
}

// Failures are ignored so the walk removes all it can.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

bool ProcessGone(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  // ECHILD counts as gone: the process was already reaped or is not our child.
  return r == pid || (r < 0 && errno == ECHILD);
}

// Connects, reads the first line and says QUIT. True when that line begins
// with "+OK".
bool GreetsWithOk(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = LoopbackAddress(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string line;
    char c;
    pollfd pfd{fd, POLLIN, 0};
    while (line.size() < 512 && poll(&pfd, 1, 5000) > 0 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    ok = line.rfind("+OK", 0) == 0;
    if (ok) send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  }
  close(fd);
  return ok;
}

}  // namespace

namespace {

// Whether `port` (0: any) can be bound on ::1; with `port` 0, false when the
// machine has no IPv6 loopback.
bool BindsOnIPv6Loopback(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Confines the socket to IPv6 so the probe does not depend on the IPv4 side.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

}  // namespace

bool IPv6LoopbackAvailable() {
  // Probed once per process and reused by every later call.
  static const bool available = BindsOnIPv6Loopback(0);
  return available;
}

int FreeLoopbackPort() {
  // A server of the tests may listen on both loopback addresses: the port
  // must be free on both.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    // The kernel picks an unused IPv4 loopback port. It is released before use, so another program
    // may take it before the server binds; Start retries for that.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd);
      throw std::runtime_error("cannot bind a loopback port");
    }
    close(fd);
    const int port = ntohs(address.sin_port);
    // When ::1 exists the port must also bind there, since the server listens on both; otherwise
    // another port is tried, up to 20 times.
    if (!IPv6LoopbackAvailable() || BindsOnIPv6Loopback(port)) return port;
  }
  throw std::runtime_error("no port is free on both loopback addresses");
}

DovecotServer::DovecotServer(std::string user, std::string password)
    : FUser(std::move(user)), FIPv6(IPv6LoopbackAvailable()) {
  char pattern[] = "/tmp/tallyfen-dovecot-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  FFolder = pattern;
  FConfig = FFolder + "/dovecot.conf";
  FLog = FFolder + "/dovecot.log";
  // The server's own users must reach the password file and the mail home.
  chmod(FFolder.c_str(), 0755);

  FMailUid = getuid();
  FMailGid = getgid();
  // When the tests run as root, the mailbox is served as the system "mail" user rather than as
  // root.
  if (FMailUid == 0) {
    const passwd* mail = getpwnam("mail");
    if (!mail) throw std::runtime_error("no system user \"mail\" to serve the mailbox as");
    FMailUid = mail->pw_uid;
    FMailGid = mail->pw_gid;
  }
  for (const char* dir :
       {"/home", "/home/Maildir", "/home/Maildir/cur", "/home/Maildir/new", "/home/Maildir/tmp", "/state"}) {
    // Results are not checked; a failed mkdir shows up when Start's chown walk fails.
    mkdir((FFolder + dir).c_str(), 0700);
  }

  std::string passwdPath = FFolder + "/passwd";
  // One passwd-file line: the user, the password with the PLAIN scheme, then six empty fields.
  WriteWholeFile(passwdPath, FUser + ":{PLAIN}" + password + "::::::\n", 0600);
  if (getuid() == 0) {
    // The authentication process reads the file as the "dovecot" group.
    if (const group* dovecot = getgrnam("dovecot")) {
      if (chown(passwdPath.c_str(), 0, dovecot->gr_gid) == 0) chmod(passwdPath.c_str(), 0640);
    }
  }
}

DovecotServer::~DovecotServer() {
  try {
    Stop();
  } catch (...) {
  }
  // FTW_DEPTH visits contents before their folder, so each folder is empty when removed; FTW_PHYS
  // does not follow links out of the folder.
  nftw(FFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string DovecotServer::LogText() const {
  std::ifstream in(FLog);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> DovecotServer::Logins(size_t count, const std::string& protocol) const {
  const std::string mark = protocol + "-login: Info: Login: ";
  std::vector<std::string> logins;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Re-reads the whole log every 50 ms for up to ten seconds until `count` login lines appear, and
  // returns however many were found, possibly fewer.
  do {
    logins.clear();
    const std::string log = LogText();
    size_t at = 0;
    while ((at = log.find(mark, at)) != std::string::npos) {
      const size_t end = log.find('\n', at);
      // Each entry runs from the mark to the end of its line; a last line without a newline is
      // taken whole, after which the search ends.
      logins.push_back(log.substr(at, end - at));
      at = end;
    }
    if (logins.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return logins;
}

std::string DovecotServer::Describe(const std::string& problem) const {
  return "Dovecot test server: " + problem + "\n--- its log ---\n" + LogText();
}

void DovecotServer::EnableTls(const std::string& certificateFile, const std::string& keyFile) {
  FTlsCertificate = certificateFile;
  FTlsKey = keyFile;
}

void DovecotServer::WriteConfiguration() {
  std::string uid = std::to_string(FMailUid), gid = std::to_string(FMailGid);
  // Without root the server cannot lock its helpers into empty directories.
  std::string chroot = getuid() == 0 ? "" : "  chroot =\n";
  // Token logins go to the introspection endpoint first; the password file
  // serves the rest.
  const bool oauth2 = !FIntrospectionUrl.empty();
  std::string oauth2Passdb;
  if (oauth2) {
    const std::string file = FFolder + "/oauth2.conf";
    WriteWholeFile(file,
                   "introspection_mode = post\nintrospection_url = " + FIntrospectionUrl +
                       (FOpenIdSettings.empty() ? "\nusername_attribute = username\n"
                                                : "\nusername_attribute = sub\n" + FOpenIdSettings) +
                       "active_attribute = active\nactive_value = true\n",
                   0644);
    // This passdb is written before the password file's, so the token mechanisms reach it first;
    // the password file is then limited to plain and login.
    oauth2Passdb =
        "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + file + "\n}\n";
  }
  const std::string addresses = FIPv6 ? "127.0.0.1, ::1" : "127.0.0.1";
  std::ostringstream c;
  c << "instance_name = tallyfen-test-" << getpid() << "-" << instanceCounter++ << "\n"
    << "base_dir = " << FFolder << "/run\n"
    << "state_dir = " << FFolder << "/state\n"
    << "log_path = " << FLog << "\n"
    << "protocols = pop3" << (FImap ? " imap" : "") << "\n"
    << "listen = " << addresses << "\n"
    << (FTlsCertificate.empty() ? std::string("ssl = no\n")
                                : "ssl = yes\nssl_cert = <" + FTlsCertificate + "\nssl_key = <" + FTlsKey +
                                      "\nssl_min_protocol = TLSv1.2\n")
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = plain login" << (oauth2 ? " xoauth2 oauthbearer" : "") << "\n"
    << "first_valid_uid = " << uid << "\nlast_valid_uid = " << uid << "\n"
    << "first_valid_gid = " << gid << "\nlast_valid_gid = " << gid << "\n"
    << "mail_location = maildir:" << MaildirPath() << "\n"
    << oauth2Passdb << "passdb {\n  driver = passwd-file\n"
    << (oauth2 ? "  mechanisms = plain login\n" : "") << "  args = scheme=PLAIN username_format=%u "
    << FFolder << "/passwd\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << FFolder
    << "/home\n}\n"
    << "service pop3-login {\n"
    << chroot << "  inet_listener pop3 {\n    address = " << addresses << "\n    port = " << FPort
    << "\n  }\n  inet_listener pop3s {\n"
    << (FTlsCertificate.empty()
            ? std::string("    port = 0\n")
            : "    address = " + addresses + "\n    port = " + std::to_string(FTlsPort) + "\n    ssl = yes\n")
    << "  }\n}\n";
  if (FImap) {
    // One user may watch the same mailbox from many accounts at once.
    c << "protocol imap {\n  mail_max_userip_connections = 100\n"
      << (FNoIdle ? "  imap_capability = IMAP4rev1 LITERAL+ SASL-IR UIDPLUS\n" : "") << "}\n";
    c << "service imap-login {\n"
      << chroot << "  inet_listener imap {\n    address = " << addresses << "\n    port = " << FImapPort
      << "\n  }\n  inet_listener imaps {\n"
      << (FTlsCertificate.empty() ? std::string("    port = 0\n")
                                  : "    address = " + addresses +
                                        "\n    port = " + std::to_string(FImapsPort) + "\n    ssl = yes\n")
      << "  }\n}\n";
  }
  // Without root, the server's internal and login processes run as the current user and group,
  // which are looked up by name.
  if (getuid() != 0) {
    const passwd* me = getpwuid(getuid());
    const group* myGroup = getgrgid(getgid());
    if (!me || !myGroup) throw std::runtime_error("cannot name the current user and group");
    c << "default_internal_user = " << me->pw_name << "\n"
      << "default_internal_group = " << myGroup->gr_name << "\n"
      << "default_login_user = " << me->pw_name << "\n"
      << "service anvil {\n"
      << chroot << "}\n";
  }
  WriteWholeFile(FConfig, c.str(), 0644);
}

bool DovecotServer::WaitForGreeting(pid_t master, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Retried every 20 ms until the deadline. It gives up early once the master has exited, since
    // no greeting can then come.
    if (GreetsWithOk(FPort)) return true;
    int status = 0;
    if (waitpid(master, &status, WNOHANG) == master) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void DovecotServer::Start() {
  // A running server is left as it is, so Start can be called twice.
  if (FMaster > 0) return;
  std::string dovecot = FindProgram("dovecot");
  if (dovecot.empty()) {
    throw std::runtime_error(
        "Dovecot is not installed (no dovecot program; scripts/deps --demo installs it)");
  }
  chownUid = FMailUid;
  chownGid = FMailGid;
  // Hands the mail home to the serving user on every start.
  if (nftw((FFolder + "/home").c_str(), ChownEntry, 16, FTW_PHYS) != 0) {
    throw std::runtime_error(Describe("cannot hand the mail home to the serving user"));
  }
  // Another program may take the port between our probe and the server's
  // bind: then try again on a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A server started again keeps its address, as a restarted one would.
    if (attempt > 0 || FPort == 0) {
      FPort = FreeLoopbackPort();
      if (!FTlsCertificate.empty()) {
        do {
          FTlsPort = FreeLoopbackPort();
        } while (FTlsPort == FPort);
      }
      if (FImap) {
        do {
          FImapPort = FreeLoopbackPort();
        } while (FImapPort == FPort || FImapPort == FTlsPort);
        if (!FTlsCertificate.empty()) {
          do {
            FImapsPort = FreeLoopbackPort();
          } while (FImapsPort == FPort || FImapsPort == FTlsPort || FImapsPort == FImapPort);
        }
      }
    }
    WriteConfiguration();
    // In the foreground the master stays our child, so its end can be awaited.
    pid_t master = StartProcess({dovecot, "-F", "-c", FConfig}, FLog);
    if (WaitForGreeting(master, 30)) {
      FMaster = master;
      return;
    }
    // A master that neither greeted nor exited is killed and reaped before the next attempt.
    if (!ProcessGone(master)) {
      kill(master, SIGKILL);
      waitpid(master, nullptr, 0);
    }
    // Only a bind conflict is worth retrying; any other failure ends the loop and throws with the
    // log.
    if (LogText().find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error(Describe("did not come up on 127.0.0.1:" + std::to_string(FPort)));
}

void DovecotServer::Stop() {
  if (FMaster <= 0) return;
  pid_t master = FMaster;
  // Cleared first, so a second Stop or the destructor does nothing.
  FMaster = -1;
  // The master stops its children and exits on TERM; "dovecot stop" sends the
  // same signal but then idles for seconds before it returns.
  kill(master, SIGTERM);
  // A master still running 20 seconds after TERM is killed and reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ProcessGone(master)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(master, SIGKILL);
      waitpid(master, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// What /proc/PID/stat holds after the program's name (state, parent, ...),
// or "" when the process is gone.
std::string StatFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may itself hold spaces or ')', so the last ')' is used. For example,
  // "42 (dovecot) S 40 …" gives " S 40 …".
  const size_t end = text.rfind(')');
  return end == std::string::npos ? "" : text.substr(end + 1);
}

}  // namespace

void DovecotServer::Kill() {
  if (FMaster <= 0) return;
  const pid_t master = FMaster;
  FMaster = -1;
  // Every Dovecot process is a child of the master.
  std::vector<pid_t> children;
  // Children are found before the master dies, while their parent is still the master's pid.
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      // atoi gives 0 for non-numeric entries such as "self", which the pid > 0 test skips.
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      char state = 0;
      int parent = 0;
      if (pid > 0 && std::sscanf(StatFields(pid).c_str(), " %c %d", &state, &parent) == 2 && parent == master)
        children.push_back(pid);
    }
    closedir(proc);
  }
  kill(master, SIGKILL);
  for (pid_t child : children) kill(child, SIGKILL);
  waitpid(master, nullptr, 0);
  // The children now belong to init, which may leave them as zombies: gone
  // is dead or a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t child : children) {
    // Waits until the child's stat file is gone or its state is Z, checking every 10 ms.
    for (std::string fields; !(fields = StatFields(child)).empty() && fields.compare(0, 2, " Z") != 0 &&
                             std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
