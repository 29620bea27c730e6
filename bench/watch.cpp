// `tallyfen --watch` against Dovecots of its own on loopback:
//
//   bench_watch latency [DELIVERIES] [without-mailnag]   (default 200)
//     deliveries 1 to 3 s apart, one at a time, into the Maildir of a Dovecot
//     with IMAP IDLE; the time from each delivery (the rename into new/) to
//     its line on the watcher's standard output, and, on the same Dovecot and
//     the same deliveries, to Mailnag's notification on a private session bus
//     and to the server's "* N EXISTS" in a bare IDLE session (the server's
//     share). Bars: p50 at most 100 ms, p99 at most 500 ms.
//   bench_watch idle [SECONDS] [SETTLE]                  (default 600 and 60)
//     ten accounts, ten Dovecots, one `--watch --accounts`, no mail: CPU time,
//     wake-ups and peak memory, counted after SETTLE seconds. Bars: at most one
//     wake-up a minute per account, at most 0.01% of one core.
//   bench_watch recovery [RESTARTS]                      (default 10)
//     Dovecot killed with SIGKILL and started again while a report is
//     delivered every 250 ms, outages included: every report announced once,
//     and the time from each restart until all delivered so far are announced.
//   bench_watch all
//
// Exit status 0 when every bar holds, 3 when one does not, 1 when the
// benchmark could not run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/whole_file.h"

extern char** environ;

namespace {

const char kUser[] = "bench";
const char kPython[] = "/usr/bin/python3";
constexpr double kP50Bar = 0.100;
constexpr double kP99Bar = 0.500;
constexpr double kWakeUpBar = 1.0;        // a minute per account
constexpr double kCpuShareBar = 0.0001;   // of one core
constexpr double kDeliveryEvery = 0.250;  // seconds, in the recovery run

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SleepFor(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A password made for the run, so that none is written in the source.
std::string MadePassword() {
  std::random_device random;
  return "w" + std::to_string(random()) + "-" + std::to_string(random());
}

std::string MakeFolder(const char* kind) {
  std::string pattern = std::string("/tmp/tallyfen_bench_watch_") + kind + "_XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A program started in the background: `input` on its standard input (then
// closed), standard output through a pipe (Out) or into `logPath` with
// standard error, and the environment of this process with `env` ("NAME=value")
// put over it. Killed when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
        bool pipeOut, const std::string& logPath) {
    std::vector<std::string> environment = env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
        environment.push_back(text);
    }
    std::vector<char*> args, envp;
    std::vector<std::string> argvCopy = argv;
    for (std::string& text : argvCopy) args.push_back(text.data());
    args.push_back(nullptr);
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || (pipeOut && pipe2(out, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot open " + logPath);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(in[0], 0);
      dup2(pipeOut ? out[1] : log, 1);
      dup2(log, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(log);
    if (pipeOut) {
      close(out[1]);
      FOut = out[0];
    }
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
  }
  ~Child() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return FPid; }
  int Out() const { return FOut; }
  // Whether it still runs.
  bool Running() {
    if (FPid <= 0) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return true;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FPid = -1;
    return false;
  }
  // SIGTERM, then its exit status (-1 when a signal ended it or it had to be
  // killed after 60 s).
  int Stop() {
    if (FPid <= 0) return FStatus;
    kill(FPid, SIGTERM);
    const double deadline = Now() + 60;
    while (Running() && Now() < deadline) SleepFor(0.01);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    return FStatus;
  }
  // Waits for its end; its exit status.
  int Wait() {
    int status = 0;
    if (FPid > 0 && waitpid(FPid, &status, 0) == FPid) FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FPid = -1;
    return FStatus;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = -1;
};

// Reads a pipe's lines on a thread of its own, each stamped with the
// monotonic clock the moment it arrives.
class LineReader {
 public:
  struct Line {
    std::string text;
    double at;
  };
  explicit LineReader(int fd) : FFd(fd), FThread([this] { Run(); }) {}
  ~LineReader() {
    FStop = true;
    FThread.join();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FLines;
  }
  // Waits until `done` holds for the lines so far or `seconds` passed.
  bool WaitFor(const std::function<bool(const std::vector<Line>&)>& done, double seconds) {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(FLines); });
  }

 private:
  void Run() {
    std::string partial;
    char buffer[4096];
    while (!FStop) {
      pollfd fd{FFd, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      const ssize_t got = read(FFd, buffer, sizeof buffer);
      const double at = Now();
      if (got <= 0) break;
      partial.append(buffer, static_cast<size_t>(got));
      std::lock_guard<std::mutex> lock(FMutex);
      for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
        FLines.push_back({partial.substr(0, end), at});
      FChanged.notify_all();
    }
  }

  int FFd;
  std::atomic<bool> FStop{false};
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<Line> FLines;
  std::thread FThread;
};

// Delivers a message with `subject` as a mail server does (written in tmp/,
// renamed into new/, owned as the Maildir is); the moment of the rename.
double Deliver(const std::string& maildir, const std::string& subject) {
  static int serial = 0;
  const std::string name =
      std::to_string(time(nullptr)) + ".bench" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  const std::string temporary = maildir + "/tmp/" + name;
  WriteWholeFile(temporary,
                 "From: Reporter <reporter@example.org>\r\nTo: bugs@example.org\r\nSubject: " + subject +
                     "\r\nDate: Fri, 18 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + name +
                     "@example.org>\r\n\r\nbody\r\n",
                 0600);
  struct stat owner {};
  stat(maildir.c_str(), &owner);
  if (chown(temporary.c_str(), owner.st_uid, owner.st_gid) != 0) {
  }
  const double at = Now();
  if (rename(temporary.c_str(), (maildir + "/new/" + name).c_str()) != 0)
    throw std::runtime_error("cannot deliver into " + maildir);
  return at;
}

// The number after `mark` in a line ("BUG REPORT: latency 17"), or -1.
int NumberAfter(const std::string& line, const std::string& mark) {
  const size_t at = line.find(mark);
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + mark.size());
}

// The value p (0 to 1) of the sorted `values`, by nearest rank.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

// A field "NAME:   value" of /proc/PID/status (or of a thread's), 0 when gone.
long StatusField(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

long PeakKiB(pid_t pid) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

// The process's threads.
std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> tasks;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tasks.push_back(folder + "/" + entry->d_name);
    closedir(dir);
  }
  return tasks;
}

// What a process has cost so far, over all its threads.
struct Cost {
  double cpu = 0;        // user + system seconds
  long switches = 0;     // voluntary + involuntary context switches
  long long slices = 0;  // timeslices run (schedstat's third field)
};

Cost CostOf(pid_t pid) {
  Cost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  if (end != std::string::npos) {
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    char* save = nullptr;
    std::string rest = text.substr(end + 2);
    for (char* field = strtok_r(rest.data(), " ", &save); field; field = strtok_r(nullptr, " ", &save))
      fields.push_back(field);
    if (fields.size() > 12)
      cost.cpu = static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
                 static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  for (const std::string& task : Tasks(pid)) {
    cost.switches += StatusField(task + "/status", "voluntary_ctxt_switches") +
                     StatusField(task + "/status", "nonvoluntary_ctxt_switches");
    std::ifstream schedstat(task + "/schedstat");
    long long running = 0, waiting = 0, slices = 0;
    if (schedstat >> running >> waiting >> slices) cost.slices += slices;
  }
  return cost;
}

// The peak memory of a process and of every process below it, added up.
long TreePeakKiB(pid_t pid) {
  long total = PeakKiB(pid);
  for (const std::string& task : Tasks(pid)) {
    std::ifstream children(task + "/children");
    for (pid_t child; children >> child;) total += TreePeakKiB(child);
  }
  return total;
}

// This file's path with `ending` in place of ".cpp" (the compiler names the
// file relative to the build folder, where the program is).
std::string SourcePath(const std::string& ending) {
  std::string path = __FILE__;
  if (path[0] != '/') path = ExecutableDirectory() + "/" + path;
  return path.substr(0, path.rfind('.')) + ending;
}

std::string Program() {
  return ExecutableDirectory() + "/tallyfen";
}

// One Dovecot serving IMAP, with one bug report waiting, and `tallyfen
// --watch` on the plain server options (its password on standard input),
// once its first line says it has caught up.
struct Watched {
  const std::string password = MadePassword();
  const std::string folder;
  std::unique_ptr<DovecotServer> server;
  std::unique_ptr<Child> watcher;
  std::unique_ptr<LineReader> lines;

  explicit Watched(const char* kind) : folder(MakeFolder(kind)) {
    server = std::make_unique<DovecotServer>(kUser, password);
    server->EnableImap();
    WriteWholeFile(
        server->MaildirPath() + "/new/1.ready.bench",
        "From: b@example.org\r\nSubject: BUG REPORT: ready\r\nMessage-ID: <ready@example.org>\r\n\r\n"
        "body\r\n",
        0600);
    server->Start();
    watcher = std::make_unique<Child>(
        std::vector<std::string>{Program(), "--watch", "--server",
                                 "imap://127.0.0.1:" + std::to_string(server->ImapPort()), "--user", kUser,
                                 "--tls", "off", "--new", folder + "/state.uids"},
        std::vector<std::string>{}, password + "\n", true, folder + "/watch.err");
    lines = std::make_unique<LineReader>(watcher->Out());
    if (!lines->WaitFor([](const auto& l) { return !l.empty(); }, 60))
      throw std::runtime_error("the watcher did not start: " + ReadWholeFile(folder + "/watch.err"));
  }
  ~Watched() {
    lines.reset();
    watcher.reset();
    server.reset();
    RunProcess({"/bin/rm", "-rf", folder}, "");
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
};

// Mailnag on a session bus of its own, with the Secret Service it keeps
// passwords in (gnome-keyring-daemon) and a notification server that writes
// each notification's body as a line.
class Mailnag {
 public:
  // Starts it on the IMAP port of `server`; Why() says why it could not.
  Mailnag(const DovecotServer& server, const std::string& password) {
    // Mailnag and the helper need Debian's Python, with its GObject and
    // D-Bus bindings.
    const std::string mailnag = FindProgram("mailnag");
    const std::string python = access(kPython, X_OK) == 0 ? kPython : "";
    const std::string daemon = FindProgram("dbus-daemon");
    const std::string keyring = FindProgram("gnome-keyring-daemon");
    if (mailnag.empty() || python.empty() || daemon.empty() || keyring.empty()) {
      FWhy =
          "mailnag, python3, dbus-daemon or gnome-keyring-daemon is not installed (apt-get install mailnag "
          "gnome-keyring)";
      return;
    }
    FFolder = MakeFolder("mailnag");
    const std::string helper = SourcePath("_mailnag.py");
    // A bus with no service folders, so that nothing is started on demand.
    WriteWholeFile(FFolder + "/bus.conf",
                   "<busconfig><type>session</type><listen>unix:path=" + FFolder +
                       "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                       "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                       "own=\"*\"/></policy></busconfig>\n");
    FBus = std::make_unique<Child>(
        std::vector<std::string>{daemon, "--nofork", "--config-file=" + FFolder + "/bus.conf"},
        std::vector<std::string>{}, "", false, FFolder + "/bus.log");
    struct stat info {};
    for (double end = Now() + 10; stat((FFolder + "/bus").c_str(), &info) != 0 && Now() < end;)
      SleepFor(0.02);
    // Everything below sees only the private folders and bus. The network
    // monitor of GLib's base kind reports the network as up, so that
    // Mailnag's connectivity test never looks beyond loopback.
    const std::vector<std::string> env = {"HOME=" + FFolder,
                                          "XDG_CONFIG_HOME=" + FFolder + "/config",
                                          "XDG_DATA_HOME=" + FFolder + "/data",
                                          "XDG_CACHE_HOME=" + FFolder + "/cache",
                                          "XDG_RUNTIME_DIR=" + FFolder,
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + FFolder + "/bus",
                                          "GIO_USE_NETWORK_MONITOR=base",
                                          "NO_AT_BRIDGE=1"};
    FKeyring = std::make_unique<Child>(
        std::vector<std::string>{keyring, "--foreground", "--unlock", "--components=secrets"}, env,
        MadePassword() + "\n", false, FFolder + "/keyring.log");
    // The account's password into the keyring, once the keyring answers.
    bool stored = false;
    for (double end = Now() + 20; !stored && Now() < end; SleepFor(0.2)) {
      Child store({python, helper, "store", kUser, "127.0.0.1"}, env, password + "\n", false,
                  FFolder + "/store.log");
      stored = store.Wait() == 0;
    }
    if (!stored) {
      FWhy =
          "the password could not be stored in the private keyring: " + ReadWholeFile(FFolder + "/store.log");
      return;
    }
    FNotifications = std::make_unique<Child>(std::vector<std::string>{python, helper, "notifications"}, env,
                                             "", true, FFolder + "/notifications.log");
    FLines = std::make_unique<LineReader>(FNotifications->Out());
    if (!FLines->WaitFor([](const auto& lines) { return !lines.empty(); }, 20)) {
      FWhy = "the notification server did not start: " + ReadWholeFile(FFolder + "/notifications.log");
      return;
    }
    mkdir((FFolder + "/config").c_str(), 0700);
    mkdir((FFolder + "/config/mailnag").c_str(), 0700);
    // One notification per mail (mode 2), IMAP IDLE; the password is the
    // keyring's.
    WriteWholeFile(
        FFolder + "/config/mailnag/mailnag.cfg",
        "[core]\npoll_interval = 10\nimap_idle_timeout = 10\nmailbox_seen_flags = 0\nautostart = 0\n"
        "connectivity_test = networkmonitor\nenabled_plugins = libnotifyplugin\n\n"
        "[libnotifyplugin]\nnotification_mode = 2\nmax_visible_mails = 10\n\n"
        "[account1]\nenabled = 1\ntype = imap\nname = bench\nuser = " +
            std::string(kUser) + "\npassword = \nserver = 127.0.0.1\nport = " +
            std::to_string(server.ImapPort()) + "\nssl = 0\nimap = 1\nidle = 1\nfolder = []\n");
    FMailnag =
        std::make_unique<Child>(std::vector<std::string>{mailnag}, env, "", false, FFolder + "/mailnag.log");
    // Its first check notifies the report already waiting; IDLE follows.
    if (!FLines->WaitFor([](const auto& lines) { return lines.size() >= 2; }, 60)) {
      FWhy = "Mailnag gave no notification within 60 s; its log:\n" + ReadWholeFile(FFolder + "/mailnag.log");
      return;
    }
  }
  ~Mailnag() {
    FMailnag.reset();
    FLines.reset();
    FNotifications.reset();
    FKeyring.reset();
    FBus.reset();
    if (!FFolder.empty()) RunProcess({"/bin/rm", "-rf", FFolder}, "");
  }
  Mailnag(const Mailnag&) = delete;
  Mailnag& operator=(const Mailnag&) = delete;

  const std::string& Why() const { return FWhy; }
  LineReader& Notifications() { return *FLines; }
  long PeakKiB() const { return FMailnag ? TreePeakKiB(FMailnag->Pid()) : 0; }
  bool Running() { return FMailnag && FMailnag->Running(); }
  std::string Log() const { return ReadWholeFile(FFolder + "/mailnag.log"); }

 private:
  std::string FWhy;
  std::string FFolder;
  std::unique_ptr<Child> FBus, FKeyring, FNotifications, FMailnag;
  std::unique_ptr<LineReader> FLines;
};

// A bare IMAP session idling on the same mailbox, which only reads the
// server's "* N EXISTS": the share of the latency that is the server's.
class BareIdle {
 public:
  BareIdle(int port, const std::string& password) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the IMAP port");
    FLines = std::make_unique<LineReader>(FSocket);
    Command("a LOGIN " + std::string(kUser) + " \"" + password + "\"", "a OK");
    Command("b EXAMINE INBOX", "b OK");
    Command("c IDLE", "+ ");
  }
  ~BareIdle() {
    shutdown(FSocket, SHUT_RDWR);
    FLines.reset();
    close(FSocket);
  }
  BareIdle(const BareIdle&) = delete;
  BareIdle& operator=(const BareIdle&) = delete;
  LineReader& Lines() { return *FLines; }

 private:
  void Command(const std::string& command, const std::string& answer) {
    const std::string line = command + "\r\n";
    if (send(FSocket, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
        !FLines->WaitFor(
            [&](const auto& lines) {
              return std::any_of(lines.begin(), lines.end(),
                                 [&](const LineReader::Line& l) { return l.text.rfind(answer, 0) == 0; });
            },
            20))
      throw std::runtime_error("the bare IMAP session got no \"" + answer + "\"");
  }
  int FSocket = -1;
  std::unique_ptr<LineReader> FLines;
};

// Latencies from `delivered` (the delivery times by number) to the first line
// naming each number; counts what never came and what came twice.
struct Latencies {
  std::vector<double> seconds;
  size_t missing = 0, twice = 0;
};

Latencies Measure(const std::vector<double>& delivered, const std::vector<LineReader::Line>& lines,
                  const std::function<int(const std::string&)>& numberOf) {
  Latencies result;
  std::map<int, std::vector<double>> seen;
  for (const LineReader::Line& line : lines) {
    const int number = numberOf(line.text);
    if (number >= 0) seen[number].push_back(line.at);
  }
  for (size_t i = 0; i < delivered.size(); ++i) {
    const auto found = seen.find(static_cast<int>(i));
    if (found == seen.end()) {
      ++result.missing;
      continue;
    }
    result.seconds.push_back(found->second.front() - delivered[i]);
    if (found->second.size() > 1) ++result.twice;
  }
  return result;
}

// One row: the percentiles, and the peak memory where there is one.
void PrintLatencies(const char* who, const Latencies& l, long peakKiB) {
  const std::string peak = peakKiB > 0 ? "peak " + std::to_string(peakKiB) + " KiB  " : "";
  std::printf("%-32s p50 %7.1f ms  p90 %7.1f ms  p99 %7.1f ms  max %7.1f ms  %s(%zu missing, %zu twice)\n",
              who, Percentile(l.seconds, 0.5) * 1000, Percentile(l.seconds, 0.9) * 1000,
              Percentile(l.seconds, 0.99) * 1000, Percentile(l.seconds, 1) * 1000, peak.c_str(), l.missing,
              l.twice);
}

bool RunLatency(int deliveries, bool withMailnag) {
  Watched watched("latency");
  const std::string& password = watched.password;
  DovecotServer* server = watched.server.get();
  Child* watcher = watched.watcher.get();
  LineReader& lines = *watched.lines;
  std::unique_ptr<Mailnag> mailnag;
  if (withMailnag) {
    mailnag = std::make_unique<Mailnag>(*server, password);
    if (!mailnag->Why().empty()) {
      std::printf("Mailnag left out: %s\n", mailnag->Why().c_str());
      mailnag.reset();
    }
  }
  BareIdle bare(server->ImapPort(), password);
  // Every session idling before the first delivery.
  SleepFor(3);
  const std::string mark = "BUG REPORT: latency ";
  const auto reportNumber = [&](const std::string& line) { return NumberAfter(line, mark); };
  // "* N EXISTS": the ready message is 1, delivery 0 makes 2.
  const auto existsNumber = [](const std::string& line) {
    const int count = NumberAfter(line, "* ");
    return line.find(" EXISTS") != std::string::npos && count >= 2 ? count - 2 : -1;
  };
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> gap(1.0, 3.0);
  std::vector<double> delivered;
  for (int i = 0; i < deliveries; ++i) {
    SleepFor(gap(random));
    delivered.push_back(Deliver(server->MaildirPath(), mark + std::to_string(i)));
    if ((i + 1) % 20 == 0) {
      std::printf("%d deliveries\n", i + 1);
      std::fflush(stdout);
    }
  }
  const auto allCame = [&](const std::function<int(const std::string&)>& numberOf) {
    return [&, numberOf](const std::vector<LineReader::Line>& l) {
      return Measure(delivered, l, numberOf).missing == 0;
    };
  };
  lines.WaitFor(allCame(reportNumber), 30);
  bare.Lines().WaitFor(allCame(existsNumber), 5);
  if (mailnag) mailnag->Notifications().WaitFor(allCame(reportNumber), 30);
  const long watcherPeak = PeakKiB(watcher->Pid());
  const Latencies ours = Measure(delivered, lines.Lines(), reportNumber);
  const Latencies exists = Measure(delivered, bare.Lines().Lines(), existsNumber);
  const int status = watcher->Stop();

  std::printf("\n%d deliveries 1 to 3 s apart, loopback Dovecot, IMAP IDLE\n", deliveries);
  PrintLatencies("tallyfen --watch", ours, watcherPeak);
  if (mailnag) {
    const long mailnagPeak = mailnag->PeakKiB();
    PrintLatencies("Mailnag (its notification)",
                   Measure(delivered, mailnag->Notifications().Lines(), reportNumber), mailnagPeak);
    if (!mailnag->Running()) std::printf("Mailnag had ended; its log:\n%s\n", mailnag->Log().c_str());
  }
  PrintLatencies("the server's EXISTS (bare IDLE)", exists, 0);
  if (ours.missing == 0 && exists.missing == 0) {
    std::vector<double> own;
    for (size_t i = 0; i < ours.seconds.size(); ++i) own.push_back(ours.seconds[i] - exists.seconds[i]);
    std::printf(
        "tallyfen's own share (its line less the server's EXISTS): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        Percentile(own, 0.5) * 1000, Percentile(own, 0.99) * 1000, Percentile(own, 1) * 1000);
  }
  const double p50 = Percentile(ours.seconds, 0.5), p99 = Percentile(ours.seconds, 0.99);
  const bool sound = ours.missing == 0 && ours.twice == 0 && status == 0;
  std::printf("every delivery announced once, exit status 0: %s (status %d)\n", sound ? "yes" : "NO", status);
  std::printf("bar: p50 at most %.0f ms: %.1f ms, %s\n", kP50Bar * 1000, p50 * 1000,
              p50 <= kP50Bar ? "met" : "NOT met");
  std::printf("bar: p99 at most %.0f ms: %.1f ms, %s\n", kP99Bar * 1000, p99 * 1000,
              p99 <= kP99Bar ? "met" : "NOT met");
  return sound && p50 <= kP50Bar && p99 <= kP99Bar;
}

bool RunIdle(int seconds, int settle) {
  constexpr size_t kAccounts = 10;
  const std::string password = MadePassword();
  const std::string folder = MakeFolder("idle");
  std::vector<std::unique_ptr<DovecotServer>> servers;
  // The password command reads a file: the password is on no command line.
  WriteWholeFile(folder + "/password", password + "\n", 0600);
  std::string settings = "[defaults]\nuser = \"" + std::string(kUser) + "\"\npassword-command = \"cat " +
                         folder + "/password\"\ntls = \"off\"\n";
  for (size_t i = 0; i < kAccounts; ++i) {
    servers.push_back(std::make_unique<DovecotServer>(kUser, password));
    servers.back()->EnableImap();
    servers.back()->Start();
    settings += "[account.box" + std::to_string(i + 1) +
                "]\nserver = \"imap://127.0.0.1:" + std::to_string(servers.back()->ImapPort()) + "\"\n";
  }
  WriteWholeFile(folder + "/accounts.toml", settings, 0600);
  Child watcher({Program(), "--watch", "--accounts", "--config", folder + "/accounts.toml"},
                {"XDG_STATE_HOME=" + folder + "/state"}, "", true, folder + "/watch.err");
  LineReader lines(watcher.Out());
  for (const auto& server : servers) {
    if (server->Logins(1, "imap").empty()) {
      std::fprintf(stderr, "an account did not log in: %s\n", ReadWholeFile(folder + "/watch.err").c_str());
      return false;
    }
  }
  std::printf("all %zu accounts logged in; settling %d s, then counting for %d s\n", kAccounts, settle,
              seconds);
  std::fflush(stdout);
  SleepFor(settle);
  const Cost before = CostOf(watcher.Pid());
  SleepFor(seconds);
  const Cost after = CostOf(watcher.Pid());
  const long peak = PeakKiB(watcher.Pid());
  const bool running = watcher.Running();
  const int status = watcher.Stop();
  const std::string errors = ReadWholeFile(folder + "/watch.err");
  RunProcess({"/bin/rm", "-rf", folder}, "");

  const double minutes = seconds / 60.0;
  const double perAccountMinute = static_cast<double>(after.switches - before.switches) / kAccounts / minutes;
  const double slicesPerAccountMinute =
      static_cast<double>(after.slices - before.slices) / kAccounts / minutes;
  const double cpu = after.cpu - before.cpu;
  std::printf("\n%zu accounts, no mail, %d s counted after %d s\n", kAccounts, seconds, settle);
  std::printf("CPU (utime + stime)        %.2f s, %.4f%% of one core\n", cpu, cpu / seconds * 100);
  std::printf("context switches           %ld (%.2f a minute per account)\n",
              after.switches - before.switches, perAccountMinute);
  std::printf("timeslices (schedstat)     %lld (%.2f a minute per account)\n", after.slices - before.slices,
              slicesPerAccountMinute);
  std::printf("peak memory (VmHWM)        %ld KiB\n", peak);
  std::printf("lines on standard output   %zu; standard error: %s\n", lines.Lines().size(),
              errors.empty() ? "empty" : errors.c_str());
  const bool sound = running && status == 0 && errors.empty() && lines.Lines().empty();
  const bool wakeUps = std::max(perAccountMinute, slicesPerAccountMinute) <= kWakeUpBar;
  const bool quiet = cpu <= kCpuShareBar * seconds;
  std::printf("ran throughout and ended with 0: %s (status %d)\n", sound ? "yes" : "NO", status);
  std::printf("bar: at most %.0f wake-up a minute per account: %.2f, %s\n", kWakeUpBar,
              std::max(perAccountMinute, slicesPerAccountMinute), wakeUps ? "met" : "NOT met");
  std::printf("bar: CPU at most %.2f%% of one core (%.2f s): %.2f s, %s\n", kCpuShareBar * 100,
              kCpuShareBar * seconds, cpu, quiet ? "met" : "NOT met");
  return sound && wakeUps && quiet;
}

bool RunRecovery(int restarts) {
  Watched watched("recovery");
  const std::string& folder = watched.folder;
  DovecotServer* server = watched.server.get();
  Child* watcher = watched.watcher.get();
  LineReader& lines = *watched.lines;
  const std::string mark = "BUG REPORT: stream ";
  const auto reportNumber = [&](const std::string& line) { return NumberAfter(line, mark); };
  std::mutex mutex;
  std::vector<double> delivered;
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    for (int i = 0; !stop; ++i) {
      const double at = Deliver(server->MaildirPath(), mark + std::to_string(i));
      {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(at);
      }
      SleepFor(kDeliveryEvery);
    }
  });
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered.size();
  };
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> upFor(3.0, 6.0), downFor(1.0, 3.0);
  std::vector<double> catchUp;
  bool caughtUpEveryTime = true;
  for (int round = 0; round < restarts; ++round) {
    SleepFor(upFor(random));
    server->Kill();
    SleepFor(downFor(random));
    server->Start();
    const double restarted = Now();
    const size_t sofar = count();
    const bool caughtUp = lines.WaitFor(
        [&](const std::vector<LineReader::Line>& l) {
          std::vector<bool> seen(sofar);
          size_t got = 0;
          for (const LineReader::Line& line : l) {
            const int number = NumberAfter(line.text, mark);
            if (number >= 0 && static_cast<size_t>(number) < sofar && !seen[static_cast<size_t>(number)])
              seen[static_cast<size_t>(number)] = true, ++got;
          }
          return got == sofar;
        },
        120);
    caughtUpEveryTime = caughtUpEveryTime && caughtUp;
    // The moment the last of them came.
    double last = restarted;
    for (const LineReader::Line& line : lines.Lines()) {
      const int number = NumberAfter(line.text, mark);
      if (number >= 0 && static_cast<size_t>(number) < sofar) last = std::max(last, line.at);
    }
    catchUp.push_back(caughtUp ? last - restarted : NAN);
    std::printf("restart %d: %zu delivered before it, all announced %.3f s after it\n", round + 1, sofar,
                last - restarted);
    std::fflush(stdout);
  }
  SleepFor(2);
  stop = true;
  stream.join();
  std::vector<double> times;
  {
    std::lock_guard<std::mutex> lock(mutex);
    times = delivered;
  }
  lines.WaitFor([&](const auto& l) { return Measure(times, l, reportNumber).missing == 0; }, 120);
  const int status = watcher->Stop();
  const Latencies result = Measure(times, lines.Lines(), reportNumber);
  size_t announced = 0;
  for (const LineReader::Line& line : lines.Lines()) announced += NumberAfter(line.text, mark) >= 0;
  const std::string errors = ReadWholeFile(folder + "/watch.err");
  size_t outages = 0, backs = 0;
  for (size_t at = 0; (at = errors.find("cannot watch the mailbox", at)) != std::string::npos; ++at)
    ++outages;
  for (size_t at = 0; (at = errors.find("back after", at)) != std::string::npos; ++at) ++backs;

  std::printf("\n%d restarts after SIGKILL, a report delivered every %.0f ms throughout\n", restarts,
              kDeliveryEvery * 1000);
  std::printf("reports delivered %zu, announced %zu, missing %zu, announced twice %zu\n", times.size(),
              announced, result.missing, result.twice);
  std::printf("outages said on standard error %zu, returns said %zu; exit status %d\n", outages, backs,
              status);
  std::printf("from a restart until every report delivered so far is announced: median %.3f s, max %.3f s\n",
              Median(catchUp), Percentile(catchUp, 1));
  const bool exact =
      caughtUpEveryTime && result.missing == 0 && result.twice == 0 && announced == times.size();
  std::printf("bar: announced == delivered, none twice: %s\n", exact ? "met" : "NOT met");
  return exact && status == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_watch latency [DELIVERIES] [without-mailnag] | idle [SECONDS] [SETTLE] | "
               "recovery [RESTARTS] | all\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  const auto number = [&](int index, int otherwise) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : otherwise;
  };
  try {
    bool met = true;
    if (mode == "latency")
      met = RunLatency(number(2, 200), !(argc > 3 && std::string(argv[3]) == "without-mailnag"));
    else if (mode == "idle")
      met = RunIdle(number(2, 600), argc > 3 ? std::max(0, std::atoi(argv[3])) : 60);
    else if (mode == "recovery")
      met = RunRecovery(number(2, 10));
    else if (mode == "all") {
      // One after the other, each with its own servers: their CPU use would
      // blur each other's figures.
      met = RunLatency(200, true);
      met = RunIdle(600, 60) && met;
      met = RunRecovery(10) && met;
    } else
      return Usage();
    return met ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_watch: %s\n", e.what());
    return 1;
  }
}
