// Starts a Dovecot POP3 server on a free loopback port with a dozen sample
// messages, prints where it listens and how to log in, and stops it when its
// standard input closes or it is asked to end.

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"

namespace {

const char kUser[] = "demo@example.com";

volatile sig_atomic_t StopRequested = 0;

void RequestStop(int) {
  StopRequested = 1;
}

// A fresh password for every run, so that none is built into the program.
std::string MakePassword() {
  static const char letters[] = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw std::runtime_error("no random bytes for the demo password");
  }
  std::string password;
  for (unsigned char byte : random) password += letters[byte % (sizeof letters - 1)];
  return password;
}

void AddSampleMessages(MailboxBuilder& mailbox) {
  mailbox.Add(subjects::Plain("Welcome to the demo mailbox"));
  mailbox.Add(subjects::Plain("BUG REPORT: the count line shows the wrong date"));
  mailbox.Add(subjects::Plain("Minutes of Monday's meeting"));
  mailbox.Add(subjects::Folded({"Re: BUG REPORT: the window freezes while", "the server is slow"}));
  mailbox.Add(subjects::Plain("bug report: lower case is not a bug report"));
  mailbox.Add(
      subjects::Encoded("Sm\xC3\xB8"
                        "rbr\xC3\xB8"
                        "d p\xC3\xA5 fredag",
                        'Q', Charset::kIso88591));
  mailbox.Add(subjects::Encoded("BUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5 in the subject", 'B', Charset::kUtf8));
  mailbox.Add(subjects::Plain("BUG REPORT:missing blank, so not listed"));
  mailbox.Add(subjects::Missing());
  mailbox.Add(
      subjects::PlainThenEncoded("Fwd: ", "BUG REPORT: crash on St\xC3\xB8rre inbox", 'Q', Charset::kUtf8));
  mailbox.Add(subjects::Plain("Your invoice"));
  mailbox.Add(subjects::Folded({"Release", "notes for 1.0"}));
  mailbox.Add(
      subjects::Plain("BUG REPORT: after a wrong password the window stays grey for two seconds, and a long "
                      "line like this one "
                      "has to wrap in the log"));
}

}  // namespace

int main() {
  try {
    const std::string password = MakePassword();
    DovecotServer server(kUser, password);
    MailboxBuilder mailbox;
    AddSampleMessages(mailbox);
    mailbox.WriteMaildir(server.MaildirPath());

    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    server.Start();
    std::printf("server %s:%d\nuser %s\npassword %s\n", DovecotServer::Host().c_str(), server.Port(), kUser,
                password.c_str());
    std::fflush(stdout);

    char buffer[256];
    while (!StopRequested) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      // A signal interrupts the wait; closed input reads as end of file.
      if (poll(&input, 1, -1) < 0) continue;
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tallyfen_demo_server: %s\n", e.what());
    return 1;
  }
}
