#include "watch/watcher.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "check/imap_check_session.h"
#include "check/new_messages.h"
#include "check/password_command.h"
#include "check/pop3_check_session.h"
#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "check/server_text.h"
#include "imap/imap_session.h"
#include "message/message.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "signin/sign_in.h"
#include "watch/exec_hooks.h"

// One thread serves every account. The sockets are blocking, as everywhere
// in the program, so the loop (sd-event: it also brings the bus for the
// sleep signal, the notify protocol's watchdog and child processes, which a
// bare epoll loop would each need by hand) waits on each idling session's
// socket, on timers and on the answer to an IDLE renewal or a NOOP; once a
// socket is readable, the whole response is read with the usual reply limit.
// Connecting, signing in and catching up are done inline, bounded by the
// connect and reply limits: while one account does that, the others wait at
// most that long.

namespace {

using std::chrono::seconds;

constexpr seconds kFirstBackoff{1};
constexpr seconds kLongestBackoff{5 * 60};
constexpr seconds kRefusedBackoff{15 * 60};
// How long logging out may take when the watcher ends.
constexpr int32_t kLogoutLimit = 5000;
// How often the clocks are compared, and the jump that counts as a sleep.
constexpr seconds kClockCheck{60};
constexpr int64_t kClockJumpUsec = 10 * 1000 * 1000;
// TCP keepalive on idle sessions: a path that died is noticed within two
// minutes (60 s, then 3 probes 10 s apart).
constexpr int kKeepIdle = 60;
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 3;

uint64_t Usec(std::chrono::microseconds span) {
  return static_cast<uint64_t>(span.count());
}

uint64_t ClockUsec(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// "1 h 2 min", "3 min 4 s", "5 s".
std::string Lasted(uint64_t usec) {
  const uint64_t total = usec / 1000000;
  if (total >= 3600) return std::to_string(total / 3600) + " h " + std::to_string(total % 3600 / 60) + " min";
  if (total >= 60) return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s";
  return std::to_string(total) + " s";
}

// A failure's text as one safe line.
std::string WhyText(const std::exception_ptr& failure) {
  std::string why;
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    why = e.Message();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  for (char& c : why)
    if (c == '\r' || c == '\n') c = ' ';
  return OneLineText(why);
}

void SayLine(const std::string& line) {
  std::cerr << line << "\n" << std::flush;
}

class TWatcher;

// The check's view for a catch-up: only the bug reports matter.
class TCatchUpView : public TStatusCheckView {
 public:
  explicit TCatchUpView(std::function<void(const TListedMessage&)> onListed)
      : FOnListed(std::move(onListed)) {}
  std::string PostserverText() override { return {}; }
  std::string BrukernavnText() override { return {}; }
  std::string PassordText() override { return {}; }
  void AppendLogLine(const std::string&) override {}
  void SetBusyCursor(bool) override {}
  void AppendCount(int32_t, int64_t) override {}
  void AppendListed(const TListedMessage& listed) override { FOnListed(listed); }

 private:
  std::function<void(const TListedMessage&)> FOnListed;
};

// The IMAP check session of a watch: it notes a refused sign-in, turns
// keepalive on, and stays open after the catch-up for IDLE.
class TKeptImapCheckSession : public TImapCheckSession {
 public:
  TKeptImapCheckSession(TImapSession& session, TIdMessage& message, bool& refused)
      : TImapCheckSession(session, message), FImap(session), FRefused(refused) {}
  void Open() override {
    try {
      TImapCheckSession::Open();
    } catch (const EImapRefused& e) {
      FRefused = e.Message().find("refused LOGIN") != std::string::npos ||
                 e.Message().find("refused AUTHENTICATE") != std::string::npos;
      throw;
    }
    const int fd = static_cast<int>(FImap.SocketHandle()->SocketId());
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  }
  void Close() override {}

 private:
  TImapSession& FImap;
  bool& FRefused;
};

// The POP3 check session of a watch: it notes a refused sign-in.
class TWatchedPop3Session : public TPop3CheckSession {
 public:
  TWatchedPop3Session(TIdPOP3& client, TIdMessage& message, bool& refused)
      : TPop3CheckSession(client, message), FClient(client), FRefused(refused) {}
  void Open() override {
    try {
      TPop3CheckSession::Open();
    } catch (const EIdProtocolReplyError&) {
      // An -ERR after the greeting, which is an answer to the sign-in.
      FRefused = !FClient.Greeting().empty();
      throw;
    }
  }

 private:
  TIdPOP3& FClient;
  bool& FRefused;
};

class TAccountWatch {
 public:
  TAccountWatch(TWatcher& owner, TWatchAccount account);
  ~TAccountWatch();

  // Takes the state file's lock and reads it; raises Exception when it cannot.
  void Begin();
  // Closes any session and connects anew at once.
  void ConnectNow();
  // Closes the session and waits for ConnectNow.
  void Sleep();
  // Ends IDLE and logs out within a short limit, and keeps the state.
  void Stop();

 private:
  enum TStage { sDown, sIdle, sPoll, sAnswering, sAsleep };

  void Connect();
  // Connects, signs in, catches up and idles (or waits to poll); raises on
  // a failure, with `refused` set when the server refused the sign-in.
  void Open(bool& refused);
  void CatchUp(TCheckSession& session);
  void AfterImapCatchUp();
  void IdleOrPoll();
  void FetchNew();
  void Announce(const TListedMessage& listed);
  void Save();
  void Failed(const std::exception_ptr& failure, bool refused);
  void Back();
  void CloseSession();
  void ScheduleIn(std::chrono::microseconds wait, TStage stage);
  void CancelTimer();
  void SetUp(TIdPOP3& client, const std::string& password) const;
  void OnTimer();
  // After SendDone or SendNoop: waits for the answer in the loop.
  void AwaitAnswer();
  void OnReadable();
  static int TimerThunk(sd_event_source*, uint64_t, void* data);
  static int IoThunk(sd_event_source*, int, uint32_t, void* data);

  TWatcher& FOwner;
  TWatchAccount FAccount;
  TServerAddress FServer;
  std::unique_ptr<TUidStateFile> FState;
  std::unordered_set<std::string> FKnown;
  // The digests that name seen messages when UIDVALIDITY changes (--new's
  // rule), by id, and all of them for the next catch-up's selection.
  std::unordered_map<std::string, std::string> FDigests;
  std::unordered_set<std::string> FKnownDigests;
  bool FDirty = false;
  TIdMessage FMessage;
  std::unique_ptr<TImapSession> FImap;
  uint32_t FLastUid = 0;
  bool FIdleRefused = false;
  TStage FStage = sDown;
  sd_event_source* FTimer = nullptr;
  sd_event_source* FIo = nullptr;
  bool FDown = false;
  uint64_t FDownSince = 0;
  bool FSaidRefused = false;
  int FFailures = 0;
  // The next sign-in asks for a new access token: the server refused the
  // last one, or ended the session because it ran out.
  bool FRenewToken = false;
};

class TWatcher {
 public:
  TWatcher(sd_event* event, TWatchOutput& output);
  ~TWatcher();

  sd_event* Event() const { return FEvent; }
  TWatchOutput& Output() { return FOutput; }
  TExecHooks& Hooks() { return *FHooks; }
  uint64_t Now() const {
    uint64_t now = 0;
    sd_event_now(FEvent, CLOCK_MONOTONIC, &now);
    return now;
  }
  std::mt19937& Random() { return FRandom; }
  // A failure that ends the watch (standard output lost): exit status 1.
  void Abort(const std::string& why) {
    SayLine("tallyfen: " + why);
    FAborted = true;
    sd_event_exit(FEvent, 1);
  }
  bool Aborted() const { return FAborted; }

  int Run(std::vector<TWatchAccount> accounts);

 private:
  void ListenForSleep();
  void CheckClocks();
  void Resume();
  void Sleep();
  static int OnSignal(sd_event_source*, const signalfd_siginfo* info, void* data);
  static int OnPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*);
  static int OnClockTimer(sd_event_source* source, uint64_t now, void* data);

  sd_event* FEvent;
  // Each source holds the loop: all are let go with the watcher, so that the
  // loop itself is freed.
  std::vector<sd_event_source*> FSignals;
  TWatchOutput& FOutput;
  std::unique_ptr<TExecHooks> FHooks;
  std::vector<std::unique_ptr<TAccountWatch>> FAccounts;
  sd_bus* FBus = nullptr;
  sd_bus_slot* FSleepSlot = nullptr;
  sd_event_source* FClockTimer = nullptr;
  int64_t FBootOffset = 0;
  int64_t FRealOffset = 0;
  std::mt19937 FRandom{std::random_device{}()};
  bool FAborted = false;
};

TAccountWatch::TAccountWatch(TWatcher& owner, TWatchAccount account)
    : FOwner(owner), FAccount(std::move(account)), FServer(SplitServerText(FAccount.Line.Server)) {}

TAccountWatch::~TAccountWatch() {
  FTimer = sd_event_source_disable_unref(FTimer);
  CloseSession();
  WipeSecret(FAccount.Password);
  WipeSecret(FAccount.ProxyPassword);
}

void TAccountWatch::Begin() {
  const TCommandLine& line = FAccount.Line;
  // The same state, and the same rules, as --new: one state per mailbox.
  const std::string folder = FServer.Imap && line.Folder != "INBOX" ? "/" + line.Folder : "";
  FState = std::make_unique<TUidStateFile>(
      line.NewFile, FServer.Host + ":" + std::to_string(FServer.Port) + folder, line.User);
  // Held for the whole watch: a second watcher, or a check with the same
  // file, would announce the same reports again.
  FState->Lock(std::chrono::milliseconds(0));
  FState->Load();
  FKnown = FState->Known();
  FKnownDigests = FState->KnownDigests();
}

void TAccountWatch::SetUp(TIdPOP3& client, const std::string& password) const {
  const TCommandLine& line = FAccount.Line;
  client.Host = FServer.Host;
  client.Port = FServer.Port;
  client.ImplicitTLS = FServer.ImplicitTLS;
  client.UserId = line.User;
  client.Password = password;
  client.AuthType = line.Auth;
  client.UseTLS = line.TLS;
  client.CAFile = line.CAFile;
  client.Pin = line.Pin;
  client.Pipelining = line.Pipelining;
  if (line.TimeoutSeconds >= 0) {
    client.ConnectTimeout = line.TimeoutSeconds * 1000;
    client.ReadTimeout = line.TimeoutSeconds * 1000;
  }
  TSocksInfo* socks = client.SocksInfo();
  socks->Version = line.Proxy.Version;
  socks->Host = line.Proxy.Host;
  socks->Port = line.Proxy.Port;
  if (line.Proxy.HaveUser) {
    socks->Authentication = saUsernamePassword;
    socks->UserID = line.Proxy.User;
    socks->Password = FAccount.ProxyPassword;
  }
}

void TAccountWatch::ConnectNow() {
  CancelTimer();
  CloseSession();
  Connect();
}

void TAccountWatch::Connect() {
  for (;;) {
    bool refused = false;
    try {
      Open(refused);
      FRenewToken = false;
      Back();
      return;
    } catch (...) {
      // A token the server refuses (it ran out early, or was revoked) is
      // renewed once, at once; a refusal of the renewed one is the user's.
      const bool refusedToken = FAccount.OAuth && IsRefusedToken(WhyText(std::current_exception()));
      if (refusedToken && !FRenewToken) {
        FRenewToken = true;
        continue;
      }
      Failed(std::current_exception(), refused);
      return;
    }
  }
}

void TAccountWatch::Open(bool& refused) {
  std::string password;
  TSecretWiper wiper;
  wiper.Add(password);
  if (FAccount.Line.HavePasswordCommand)
    password = RunPasswordCommand(FAccount.Line.PasswordCommand);
  else if (FAccount.Secret)
    password = FAccount.Secret(FRenewToken);
  else
    password = FAccount.Password;
  TIdPOP3 client(nullptr);
  // Declared after the client, so that it wipes the client's copies before
  // the client is gone.
  TSecretWiper clientWiper;
  clientWiper.Add(client.Password);
  clientWiper.Add(client.SocksInfo()->Password);
  SetUp(client, password);
  if (FServer.Imap) {
    FImap = std::make_unique<TImapSession>();
    TakeConnectionSettings(*FImap, client);
    FImap->Folder = FAccount.Line.Folder;
    TKeptImapCheckSession session(*FImap, FMessage, refused);
    CatchUp(session);
    // The session stays open: its secret is not needed any more.
    WipeSecret(FImap->Password);
    FImap->SocksInfo()->Password.clear();
    AfterImapCatchUp();
  } else {
    TWatchedPop3Session session(client, FMessage, refused);
    CatchUp(session);
    ScheduleIn(seconds(FAccount.Line.IntervalSeconds), sPoll);
  }
}

void TAccountWatch::CatchUp(TCheckSession& session) {
  TCatchUpView view([this](const TListedMessage& listed) { Announce(listed); });
  TNewMessages selection(FKnown, FKnownDigests);
  try {
    RunMailboxCheck(view, session, &selection);
  } catch (...) {
    // What was announced before the failure stays announced.
    if (FDirty) Save();
    throw;
  }
  if (!selection.KeepsState()) return;
  std::unordered_set<std::string> next;
  std::unordered_map<std::string, std::string> digests;
  for (const TSeenUid& seen : selection.SeenUids()) {
    next.emplace(seen.Uid);
    if (!seen.Digest.empty()) digests.emplace(seen.Uid, seen.Digest);
  }
  FKnown.swap(next);
  FDigests.swap(digests);
  FKnownDigests.clear();
  for (const auto& [id, digest] : FDigests) FKnownDigests.insert(digest);
  Save();
}

void TAccountWatch::AfterImapCatchUp() {
  const std::string prefix = std::to_string(FImap->UidValidity()) + ".";
  FLastUid = FImap->UidNext() > 0 ? FImap->UidNext() - 1 : 0;
  if (FImap->UidNext() == 0) {
    // Without UIDNEXT, the highest UID seen of this UIDVALIDITY.
    for (const std::string& id : FKnown)
      if (id.compare(0, prefix.size(), prefix) == 0)
        FLastUid = std::max<uint32_t>(
            FLastUid, static_cast<uint32_t>(std::strtoul(id.c_str() + prefix.size(), nullptr, 10)));
  }
  // Mail that came during the catch-up.
  if (FImap->TakeNews()) FetchNew();
  IdleOrPoll();
}

void TAccountWatch::IdleOrPoll() {
  if (!FImap->HasCapability("IDLE") || FIdleRefused) {
    ScheduleIn(seconds(FAccount.Line.IntervalSeconds), sPoll);
    return;
  }
  // Mail that came in between may be told before the server's "+", or
  // right after it in the same packet, which the socket then does not show.
  for (;;) {
    try {
      FImap->Idle();
    } catch (const EImapRefused&) {
      // A server that lists IDLE and refuses it is asked with NOOP instead,
      // on the same session.
      FIdleRefused = true;
      ScheduleIn(seconds(FAccount.Line.IntervalSeconds), sPoll);
      return;
    }
    bool news = FImap->TakeNews();
    if (FImap->InputPending()) news = FImap->ReadIdle(0) || news;
    if (!news) break;
    FImap->Done();
    FetchNew();
  }
  if (!FIo)
    sd_event_add_io(FOwner.Event(), &FIo, static_cast<int>(FImap->SocketHandle()->SocketId()), EPOLLIN,
                    IoThunk, this);
  ScheduleIn(seconds(FAccount.Line.IdleRenewSeconds), sIdle);
}

void TAccountWatch::FetchNew() {
  const std::string prefix = std::to_string(FImap->UidValidity()) + ".";
  FImap->FetchHeadersAfter(FLastUid, FMessage, [&](int32_t number, uint32_t uid, TIdMessage& header) {
    FLastUid = std::max(FLastUid, uid);
    const std::string id = prefix + std::to_string(uid);
    if (FKnown.count(id) != 0) return;
    FKnown.insert(id);
    FDirty = true;
    TListedMessage listed;
    if (!ListBugReport(number, header, listed)) return;
    listed.Uid = id;
    Announce(listed);
  });
  if (FDirty) Save();
}

void TAccountWatch::Announce(const TListedMessage& listed) {
  if (FOwner.Aborted()) return;
  if (!listed.Uid.empty()) FKnown.insert(listed.Uid);
  FDirty = true;
  try {
    FOwner.Output().Announce(FAccount, listed);
  } catch (const Exception& e) {
    FOwner.Abort(e.Message());
    return;
  }
  if (FAccount.Line.Exec.empty()) return;
  THookRun run;
  run.Argv = FAccount.Line.Exec;
  run.Input = FOwner.Output().JsonObject(FAccount, listed) + "\n";
  run.Account = FAccount.Name;
  run.Environment = {"TALLYFEN_ACCOUNT=" + FAccount.Name,
                     "TALLYFEN_SUBJECT=" + OneLineText(listed.UnicodeSubject),
                     "TALLYFEN_NUMBER=" + std::to_string(listed.Number), "TALLYFEN_UID=" + listed.Uid};
  FOwner.Hooks().Run(std::move(run));
}

void TAccountWatch::Save() {
  std::vector<TSeenUid> ids;
  ids.reserve(FKnown.size());
  for (const std::string& id : FKnown) {
    const auto digest = FDigests.find(id);
    ids.emplace_back(id, digest == FDigests.end() ? std::string_view() : std::string_view(digest->second));
  }
  std::sort(ids.begin(), ids.end(), [](const TSeenUid& a, const TSeenUid& b) { return a.Uid < b.Uid; });
  try {
    FState->Save(ids);
    FDirty = false;
  } catch (const Exception& e) {
    SayLine("tallyfen: " + FAccount.Name + ": " + OneLineText(e.Message()));
  }
}

void TAccountWatch::Failed(const std::exception_ptr& failure, bool refused) {
  CloseSession();
  const std::string why = WhyText(failure);
  bool needsUser = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ESignInNeeded&) {
    needsUser = true;
  } catch (...) {
  }
  // A session the server ended because its token ran out (a BYE during
  // IDLE, which providers send when the hour is up) comes back at once with
  // a new one, as the sign-in after a refusal does: no outage, unless that
  // fails too.
  if (FAccount.OAuth && !refused && IsRefusedToken(why)) {
    if (!FDown && !FRenewToken) {
      FRenewToken = true;
      ScheduleIn(std::chrono::microseconds(0), sDown);
      return;
    }
    FRenewToken = true;
  }
  const std::string name = "tallyfen: " + FAccount.Name + ": ";
  if (!FDown) {
    FDown = true;
    FDownSince = FOwner.Now();
    if (!refused && !needsUser) SayLine(name + "cannot watch the mailbox: " + why + "; trying again");
  }
  if (refused && !needsUser) {
    if (!FSaidRefused)
      SayLine(name + "the server refused the sign-in: " + why + "; trying again every 15 minutes");
    FSaidRefused = true;
    ScheduleIn(kRefusedBackoff, sDown);
    return;
  }
  // What the user must do is said once; the tries go on as after any
  // failure, so that the watch is back soon after it is done.
  if (needsUser && !FSaidRefused)
    SayLine(name + (why.empty() || why.back() != '.' ? why : why.substr(0, why.size() - 1)) +
            "; trying again");
  FSaidRefused = FSaidRefused || needsUser;
  // 1, 2, 4 ... seconds up to five minutes, each between half and all of
  // that, so that many watchers do not come back at the same moment.
  const int64_t full =
      std::min<int64_t>(Usec(kLongestBackoff), Usec(kFirstBackoff) << std::min(FFailures, 20));
  ++FFailures;
  std::uniform_int_distribution<int64_t> jitter(full / 2, full);
  ScheduleIn(std::chrono::microseconds(jitter(FOwner.Random())), sDown);
}

void TAccountWatch::Back() {
  if (FDown) SayLine("tallyfen: " + FAccount.Name + ": back after " + Lasted(FOwner.Now() - FDownSince));
  FDown = false;
  FSaidRefused = false;
  FFailures = 0;
}

void TAccountWatch::CloseSession() {
  FIo = sd_event_source_disable_unref(FIo);
  if (!FImap) return;
  try {
    if (FImap->SocketHandle()->SocketOpen()) FImap->Close();
  } catch (...) {
  }
  FImap.reset();
}

void TAccountWatch::Sleep() {
  CloseSession();
  // Should the wake-up go unheard, the monotonic clock, which stands still
  // while the machine sleeps, still brings the session back soon after.
  ScheduleIn(kClockCheck, sAsleep);
}

void TAccountWatch::Stop() {
  CancelTimer();
  FIo = sd_event_source_disable_unref(FIo);
  if (FImap && FImap->SocketHandle()->SocketOpen()) {
    try {
      FImap->ReadTimeout = kLogoutLimit;
      FImap->Done();
    } catch (...) {
    }
  }
  CloseSession();
  if (FDirty) Save();
}

void TAccountWatch::ScheduleIn(std::chrono::microseconds wait, TStage stage) {
  FStage = stage;
  const uint64_t at = FOwner.Now() + Usec(wait);
  if (FTimer) {
    sd_event_source_set_time(FTimer, at);
    sd_event_source_set_enabled(FTimer, SD_EVENT_ONESHOT);
  } else {
    sd_event_add_time(FOwner.Event(), &FTimer, CLOCK_MONOTONIC, at, 0, TimerThunk, this);
  }
}

void TAccountWatch::CancelTimer() {
  if (FTimer) sd_event_source_set_enabled(FTimer, SD_EVENT_OFF);
}

void TAccountWatch::OnTimer() {
  try {
    switch (FStage) {
      case sDown:
      case sAsleep:
        Connect();
        return;
      case sIdle:
        // The renewal: DONE must be answered within the reply limit, which
        // is also how a session that died quietly is noticed.
        FImap->SendDone();
        AwaitAnswer();
        return;
      case sPoll:
        if (!FImap) {
          Connect();
          return;
        }
        FImap->SendNoop();
        AwaitAnswer();
        return;
      case sAnswering:
        throw EIdReadTimeout();
    }
  } catch (...) {
    Failed(std::current_exception(), false);
  }
}

void TAccountWatch::AwaitAnswer() {
  // The answer is waited for in the loop, so that a dead session holds no
  // other account back; it must come within the reply limit.
  if (FImap->InputPending()) {
    FStage = sAnswering;
    OnReadable();
    return;
  }
  if (!FIo)
    sd_event_add_io(FOwner.Event(), &FIo, static_cast<int>(FImap->SocketHandle()->SocketId()), EPOLLIN,
                    IoThunk, this);
  if (FImap->ReadTimeout > 0) {
    ScheduleIn(std::chrono::milliseconds(FImap->ReadTimeout), sAnswering);
  } else {
    CancelTimer();
    FStage = sAnswering;
  }
}

void TAccountWatch::OnReadable() {
  try {
    if (FStage == sAnswering) {
      if (FImap->Finish()) FetchNew();
      IdleOrPoll();
      return;
    }
    if (!FImap->ReadIdle(0)) return;
    FImap->Done();
    FetchNew();
    IdleOrPoll();
  } catch (...) {
    Failed(std::current_exception(), false);
  }
}

int TAccountWatch::TimerThunk(sd_event_source*, uint64_t, void* data) {
  static_cast<TAccountWatch*>(data)->OnTimer();
  return 0;
}

int TAccountWatch::IoThunk(sd_event_source*, int, uint32_t, void* data) {
  static_cast<TAccountWatch*>(data)->OnReadable();
  return 0;
}

TWatcher::TWatcher(sd_event* event, TWatchOutput& output) : FEvent(sd_event_ref(event)), FOutput(output) {
  std::chrono::milliseconds limit = seconds(60);
  if (const char* test = std::getenv("TALLYFEN_TEST_EXEC_LIMIT"))
    limit = seconds(std::max(1L, std::strtol(test, nullptr, 10)));
  FHooks = std::make_unique<TExecHooks>(event, SayLine, 4, limit);
}

TWatcher::~TWatcher() {
  FAccounts.clear();
  FHooks.reset();
  sd_bus_slot_unref(FSleepSlot);
  if (FBus) {
    sd_bus_detach_event(FBus);
    sd_bus_flush_close_unref(FBus);
  }
  sd_event_source_disable_unref(FClockTimer);
  for (sd_event_source* source : FSignals) sd_event_source_disable_unref(source);
  sd_event_unref(FEvent);
}

int TWatcher::OnSignal(sd_event_source*, const signalfd_siginfo* info, void* data) {
  auto* watcher = static_cast<TWatcher*>(data);
  if (info->ssi_signo == SIGUSR1) {
    watcher->Resume();
    return 0;
  }
  for (auto& account : watcher->FAccounts) account->Stop();
  sd_event_exit(watcher->FEvent, watcher->FAborted ? 1 : 0);
  return 0;
}

int TWatcher::OnPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  auto* watcher = static_cast<TWatcher*>(data);
  if (sleeping) {
    watcher->Sleep();
  } else {
    watcher->Resume();
  }
  return 0;
}

int TWatcher::OnClockTimer(sd_event_source* source, uint64_t now, void* data) {
  static_cast<TWatcher*>(data)->CheckClocks();
  sd_event_source_set_time(source, now + Usec(kClockCheck));
  sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
  return 0;
}

void TWatcher::ListenForSleep() {
  if (sd_bus_open_system(&FBus) >= 0 &&
      sd_bus_match_signal(FBus, &FSleepSlot, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", OnPrepareForSleep,
                          this) >= 0 &&
      sd_bus_attach_event(FBus, FEvent, 0) >= 0) {
  } else {
    FSleepSlot = sd_bus_slot_unref(FSleepSlot);
    FBus = sd_bus_flush_close_unref(FBus);
  }
  // Where logind is missing (or says nothing), a sleep shows as the boot
  // clock or the wall clock running ahead of the monotonic clock, which
  // stands still while the machine sleeps.
  const uint64_t monotonic = ClockUsec(CLOCK_MONOTONIC);
  FBootOffset = static_cast<int64_t>(ClockUsec(CLOCK_BOOTTIME) - monotonic);
  FRealOffset = static_cast<int64_t>(ClockUsec(CLOCK_REALTIME) - monotonic);
  sd_event_add_time_relative(FEvent, &FClockTimer, CLOCK_MONOTONIC, Usec(kClockCheck), 0, OnClockTimer, this);
}

void TWatcher::CheckClocks() {
  const uint64_t monotonic = ClockUsec(CLOCK_MONOTONIC);
  const auto boot = static_cast<int64_t>(ClockUsec(CLOCK_BOOTTIME) - monotonic);
  const auto real = static_cast<int64_t>(ClockUsec(CLOCK_REALTIME) - monotonic);
  const bool jumped =
      std::llabs(boot - FBootOffset) > kClockJumpUsec || std::llabs(real - FRealOffset) > kClockJumpUsec;
  FBootOffset = boot;
  FRealOffset = real;
  if (jumped) Resume();
}

void TWatcher::Sleep() {
  for (auto& account : FAccounts) account->Sleep();
}

void TWatcher::Resume() {
  // Sockets opened before a sleep may be dead without a word; waiting for
  // them to time out would lose minutes.
  for (auto& account : FAccounts) account->ConnectNow();
}

int TWatcher::Run(std::vector<TWatchAccount> accounts) {
  for (TWatchAccount& account : accounts)
    FAccounts.push_back(std::make_unique<TAccountWatch>(*this, std::move(account)));
  try {
    for (auto& account : FAccounts) account->Begin();
  } catch (const Exception& e) {
    SayLine("tallyfen: " + OneLineText(e.Message()));
    return 1;
  }
  for (int signal : {SIGTERM, SIGINT, SIGUSR1}) {
    sd_event_source* source = nullptr;
    if (sd_event_add_signal(FEvent, &source, signal, OnSignal, this) >= 0) FSignals.push_back(source);
  }
  ListenForSleep();
  // sd-event pings the service manager's watchdog itself, from the loop.
  sd_event_set_watchdog(FEvent, 1);
  for (auto& account : FAccounts) account->ConnectNow();
  // Every account is connected or backing off.
  sd_notify(0, "READY=1");
  const int status = sd_event_loop(FEvent);
  sd_notify(0, "STOPPING=1");
  return status < 0 ? 1 : status;
}

}  // namespace

int RunWatcher(std::vector<TWatchAccount> accounts, TWatchOutput& output) {
  // The loop takes these signals through a descriptor: they are blocked
  // here, and unblocked again in the programs the watcher starts.
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) sigaddset(&mask, signal);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) {
    SayLine("tallyfen: cannot make the event loop");
    return 1;
  }
  int status = 0;
  {
    TWatcher watcher(event, output);
    status = watcher.Run(std::move(accounts));
  }
  sd_event_unref(event);
  return status;
}
