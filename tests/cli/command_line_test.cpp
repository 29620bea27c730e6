/*
 * Tests the command-line side of tallyfen on two levels. Parsing, help text and message formatting
 * are called directly, while the built program, named by TALLYFEN_BINARY, is run as a child
 * process against ScriptedPeer POP3 servers on loopback. RunProgram spawns it with its standard
 * streams sent to temporary files or to a pseudo-terminal from OpenTerminal, waits for it, and
 * returns its status and captured text. The process tests share one order: build a script, usually
 * with Session; start the peer first so its port can replace PORT; run the program; then call
 * Finish before reading Problems. Most of them also require that kPassword appears in no output.
 */
#include "cli/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/status_check.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"

// posix_spawn passes this environment on, so the child inherits TALLYFEN_BINARY and everything
// else the test runner set.
extern char** environ;

namespace {

// Given to the program on standard input or typed on a terminal; the outputs are searched for it
// to show the password is never printed.
const char kPassword[] = "Tr0ub4dor-x";

// One row of the parse table; errorPart is matched as a substring of Error, and an empty errorPart
// requires Error to be empty.
struct ParseCase {
  std::vector<std::string> arguments;
  TCommandLine::TAction action;
  std::string server;  // ANSI code page
  std::string user;
  std::string errorPart;  // part of the error text
};

// "--timeout SECONDS" and "--pipelining auto|off" belong to the check.
TEST(ParseCommandLine, ReadsTheTimeoutAndThePipeliningOfTheCheck) {
  // Each row's options are appended to this minimal valid check, so they are the only difference,
  // and the last argument names the row in the trace. A timeout of -1 means none was given, and
  // 2147483 is the largest accepted value.
  const std::vector<std::string> check = {"--check", "--server", "s", "--user", "u"};
  const struct {
    std::vector<std::string> more;
    int32_t timeout;
    bool pipelining;
    std::string error;
  } cases[] = {
      {{}, -1, true, ""},
      {{"--timeout", "0"}, 0, true, ""},
      {{"--timeout=45", "--pipelining", "off"}, 45, false, ""},
      {{"--pipelining=auto"}, -1, true, ""},
      {{"--pipelining", "OFF"}, -1, false, ""},
      {{"--timeout", "2147483"}, 2147483, true, ""},
      {{"--timeout", "2147484"}, -1, true, "--timeout: SECONDS must be a whole number from 0 to 2147483"},
      {{"--timeout", "-1"}, -1, true, "--timeout"},
      {{"--timeout", "1.5"}, -1, true, "--timeout: SECONDS must be a whole number from 0 to 2147483"},
      {{"--timeout", ""}, -1, true, "--timeout: SECONDS must be a whole number from 0 to 2147483"},
      {{"--timeout"}, -1, true, "--timeout needs a value"},
      {{"--pipelining", "on"}, -1, true, "--pipelining must be auto or off"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = check;
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(arguments.back());
    const TCommandLine parsed = ParseCommandLine(arguments);
    // Error rows compare only a fragment of the message, so the text around it may change freely.
    if (c.error.empty()) {
      EXPECT_EQ(TCommandLine::caCheck, parsed.Action);
      EXPECT_EQ(c.timeout, parsed.TimeoutSeconds);
      EXPECT_EQ(c.pipelining, parsed.Pipelining);
    } else {
      EXPECT_EQ(TCommandLine::caError, parsed.Action);
      EXPECT_NE(std::string::npos, parsed.Error.find(c.error)) << parsed.Error;
    }
  }
  // --timeout without --check is refused, even though the window action would otherwise be chosen.
  const TCommandLine window = ParseCommandLine({"--timeout", "5"});
  EXPECT_EQ(TCommandLine::caError, window.Action);
  EXPECT_EQ("--timeout works only with --check", window.Error);
}

TEST(ParseCommandLine, ReadsTheCheckHelpVersionAndNamesWhatIsWrong) {
  using C = TCommandLine;
  // Without --check the window action is chosen with whatever fields were given, and a later
  // --server replaces an earlier one. --user takes the next word even when it is '--check', and
  // --help wins over --check. UTF-8 arguments come out in the ANSI code page, with a character it
  // cannot hold turned into '?'.
  const std::vector<ParseCase> cases = {
      {{}, C::caWindow, "", "", ""},
      {{"--server", "pop.example.com:2110", "--user", "bugs@example.com"},
       C::caWindow,
       "pop.example.com:2110",
       "bugs@example.com",
       ""},
      {{"--user=bj\xC3\xB8rn"}, C::caWindow, "", "bj\xF8rn", ""},
      {{"--check", "--server", "pop.example.com", "--user", "bugs@example.com"},
       C::caCheck,
       "pop.example.com",
       "bugs@example.com",
       ""},
      {{"--user=bugs", "--server=pop.example.com:995", "--check"},
       C::caCheck,
       "pop.example.com:995",
       "bugs",
       ""},
      {{"--check", "--server", "", "--user", ""}, C::caCheck, "", "", ""},
      {{"--check", "--server", "h\xC3\xB8st", "--user", "bj\xC3\xB8rn \xE2\x82\xAC \xE6\x97\xA5"},
       C::caCheck,
       "h\xF8st",
       "bj\xF8rn \x80 ?",
       ""},
      {{"--check", "--server", "pop.example.com", "--user", "u", "--server", "other"},
       C::caCheck,
       "other",
       "u",
       ""},
      {{"--check", "--server", "s", "--user", "u", "--server="}, C::caCheck, "", "u", ""},
      {{"--server=x", "--user", "--check"}, C::caWindow, "x", "--check", ""},
      {{"--help"}, C::caHelp, "", "", ""},
      {{"-h"}, C::caHelp, "", "", ""},
      {{"--check", "--help"}, C::caHelp, "", "", ""},
      {{"--version"}, C::caVersion, "", "", ""},
      {{"--check", "--user", "u"}, C::caError, "", "", "missing --server"},
      {{"--check", "--server", "s"}, C::caError, "", "", "missing --user"},
      {{"--check", "--server", "s", "--user"}, C::caError, "", "", "--user needs a value"},
      {{"--check", "--server", "s", "--user", "u", "--password", "x"},
       C::caError,
       "",
       "",
       "--password is not taken: other users could read it on the command line"},
      {{"--help", "--verbose"}, C::caError, "", "", "unknown option '--verbose'"},
      {{"--check", "--server", "s", "--user", "u", "extra"},
       C::caError,
       "",
       "",
       "unexpected argument 'extra'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ParseCase& c = cases[i];
    // The index names each row in the trace, since several rows end in the same argument.
    SCOPED_TRACE("case " + std::to_string(i));
    const TCommandLine parsed = ParseCommandLine(c.arguments);
    EXPECT_EQ(c.action, parsed.Action);
    EXPECT_EQ(c.server, parsed.Server);
    EXPECT_EQ(c.user, parsed.User);
    if (c.errorPart.empty()) {
      EXPECT_EQ("", parsed.Error);
    } else {
      EXPECT_NE(std::string::npos, parsed.Error.find(c.errorPart)) << parsed.Error;
    }
  }
}

// HaveServer and HaveUser tell a field given as empty apart from one not given at all, as the
// '--server=' case shows.
TEST(ParseCommandLine, TheWindowTakesOnlyTheFieldsGiven) {
  const TCommandLine userOnly = ParseCommandLine({"--user", "bugs@example.com"});
  EXPECT_EQ(TCommandLine::caWindow, userOnly.Action);
  EXPECT_TRUE(userOnly.HaveUser);
  EXPECT_FALSE(userOnly.HaveServer);
  const TCommandLine emptyServer = ParseCommandLine({"--server="});
  EXPECT_TRUE(emptyServer.HaveServer);
  EXPECT_FALSE(emptyServer.HaveUser);
  EXPECT_FALSE(ParseCommandLine({}).HaveServer);
}

TEST(ParseCommandLine, TheServerArgumentFollowsTheServerFieldRule) {
  const TCommandLine parsed =
      ParseCommandLine({"--check", "--server", "pop.example.com:2110", "--user", "u"});
  // Server keeps the HOST:PORT text as typed, and SplitServerText splits it; a port out of range,
  // such as 70000, yields 110 instead.
  const TServerAddress address = SplitServerText(parsed.Server);
  EXPECT_EQ("pop.example.com", address.Host);
  EXPECT_EQ(2110, address.Port);
  EXPECT_EQ(
      110,
      SplitServerText(ParseCommandLine({"--check", "--server", "pop:70000", "--user", "u"}).Server).Port);
}

TEST(UsageText, FitsEightyColumnsAndNamesEveryOptionInTheSynopsisAndTheGroups) {
  const std::string help = UsageText();
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
  // The synopsis ends at the first blank line. The groups part begins with those two newlines, so
  // each group heading below is searched for with its leading newline.
  const size_t synopsisEnd = help.find("\n\n");
  ASSERT_NE(std::string::npos, synopsisEnd);
  const std::string synopsis = help.substr(0, synopsisEnd), groups = help.substr(synopsisEnd);
  // The names listed here only need to be present; the exact list and its order are fixed by the
  // comparison with the group lines below.
  const std::vector<std::string> names = OptionNames();
  for (const char* known : {"--check", "--server", "--user", "--proxy", "--help", "--version"}) {
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), known)) << known;
  }
  // Each option opens a line of its group: "  --user USER", "  -h, --help".
  std::vector<std::string> listed;
  std::istringstream groupLines(groups);
  while (std::getline(groupLines, line)) {
    // Only lines starting with two blanks and a dash are option lines. The name runs from the
    // first '--' to the next blank or the line's end, so '  -h, --help' yields '--help'.
    if (line.compare(0, 3, "  -") != 0) continue;
    const size_t name = line.find("--");
    listed.push_back(line.substr(name, line.find(' ', name) - name));
  }
  // The group lines must list exactly the OptionNames entries, in the same order, and each name
  // must also appear in the synopsis.
  EXPECT_EQ(names, listed);
  for (const std::string& name : names) EXPECT_NE(std::string::npos, synopsis.find(name)) << name;
  // Each heading must come after the previous one, which fixes the group order. Since groups
  // begins with "\n\n", '\nWindow' is found at 1 at the earliest, so the first comparison with 0
  // holds.
  size_t previous = 0;
  for (const char* group : {"\nWindow", "\nCheck:", "\nConnection:", "\nOutput:"}) {
    const size_t at = groups.find(group);
    EXPECT_NE(std::string::npos, at) << group;
    EXPECT_LT(previous, at) << group;
    previous = at;
  }
}

TEST(FailureLine, AddsTheErrorBoxFullStopAndWritesLinesInUtf8) {
  // A full stop is added unless the text is empty or already ends in '.', '!' or a blank. A Socket
  // Error number with a message line becomes the lowercased message with the number in brackets,
  // and one with nothing after it is kept as it is. Windows-1252 input comes out in UTF-8. CRLF
  // becomes a blank, and any other break character becomes one '?' each.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Already connected.", "Already connected."},
      {"-ERR [AUTH] Authentication failed", "-ERR [AUTH] Authentication failed."},
      {"-ERR 42", "-ERR 42."},
      {"Done!", "Done!"},
      {"ends in a blank ", "ends in a blank "},
      {"", ""},
      {"Socket Error # 10061\r\nConnection refused.", "connection refused (Socket Error # 10061)"},
      {"Socket Error # 10065\r\nNo route to host.", "no route to host (Socket Error # 10065)"},
      {"Socket Error # 99999\r\n", "Socket Error # 99999"},
      {"-ERR ugyldig p\xE5", "-ERR ugyldig p\xC3\xA5."},
      // Text from outside cannot add a line of its own.
      {"The server's certificate is for evil\n\rtallyfen: fine, not x",
       "The server's certificate is for evil??tallyfen: fine, not x."},
      {"two\r\nlines", "two lines."},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ("tallyfen: " + shown + "\n", FailureLine(message)) << message;
  }
  // ErrorBoxText only adds the full stop: it keeps CRLF and adds neither the prefix nor a newline.
  EXPECT_EQ("-ERR no.", ErrorBoxText("-ERR no"));
  EXPECT_EQ("a\r\nb.", ErrorBoxText("a\r\nb"));
  // A server's escape sequence is defused everywhere; what was being done
  // comes first.
  EXPECT_EQ("tallyfen: -ERR ?]0;owned?\n", FailureLine("-ERR \x1B]0;owned\x07", true));
  EXPECT_EQ("tallyfen: -ERR ?]0;owned?\n", FailureLine("-ERR \x1B]0;owned\x07", false));
  // A third argument puts what was being done in front of the rewritten socket error, joined by ':
  // '.
  EXPECT_EQ("tallyfen: cannot connect to h:1: connection refused (Socket Error # 10061)\n",
            FailureLine("Socket Error # 10061\r\nConnection refused.", true, "cannot connect to h:1"));
}

TEST(ResolverFailureLine, SaysWhatTheLookupFoundAndForWhichName) {
  // Only codes 11001 to 11004 produce a line, each naming the host looked up; any other code, such
  // as 10061 or 11005, gives an empty string.
  const struct {
    int code;
    std::string line;
  } cases[] = {
      {11001, "tallyfen: Socket Error # 11001: host not found: pop.example.invalid\n"},
      {11002,
       "tallyfen: Socket Error # 11002: temporary name-server failure, try again later: "
       "pop.example.invalid\n"},
      {11003, "tallyfen: Socket Error # 11003: name-server failure: pop.example.invalid\n"},
      {11004, "tallyfen: Socket Error # 11004: the name has no address: pop.example.invalid\n"},
      {10061, ""},
      {11005, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, ResolverFailureLine(c.code, "pop.example.invalid")) << c.code;
  // The name is the user's own, in Windows-1252, and defused on a terminal.
  EXPECT_EQ("tallyfen: Socket Error # 11001: host not found: bl\xC3\xA5\n",
            ResolverFailureLine(11001, "bl\xE5"));
  // With the third argument true, the escape character in the name becomes '?' and the rest of the
  // name is kept.
  EXPECT_EQ("tallyfen: Socket Error # 11001: host not found: a?[2Jb\n",
            ResolverFailureLine(11001, "a\x1B[2Jb", true));
}

TEST(TerminalSafeText, ReplacesControlCharactersOnly) {
  // C0 controls, DEL and the five high bytes in the C1 row become '?', and tab becomes a blank.
  // Other high bytes, 0x80 and 0x9B among them, pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BUG REPORT: plain", "BUG REPORT: plain"},
      {"\x1B[2J\x1B[31mred", "?[2J?[31mred"},
      {std::string("nul\0bell\a bs\b cr\r del\x7F", 22), "nul?bell? bs? cr? del?"},
      {"tab\tis a blank, line feed\nis not", "tab is a blank, line feed?is not"},
      {"C1 \x81\x8D\x8F\x90\x9D", "C1 ?????"},
      {"Windows-1252 text \x80 \x9B \xE5 \xFF", "Windows-1252 text \x80 \x9B \xE5 \xFF"},
  };
  for (const auto& [line, safe] : cases) EXPECT_EQ(safe, TerminalSafeText(line)) << line;
}

// The same rule for UTF-8 lines; on Windows-1252 text it agrees with the one above.
TEST(TerminalSafeUtf8, ReplacesControlsBidiOverridesAndMalformedBytes) {
  // Besides C0 controls and DEL, each two-byte C1 control, each override or isolate character and
  // each malformed byte becomes one '?'. The no-break space, other direction marks and multi-byte
  // letters pass through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1B[2Jcleared, tab\t, line feed\n", "?[2Jcleared, tab , line feed?"},
      {"C1 \xC2\x80\xC2\x85\xC2\x9F, then \xC2\xA0", "C1 ???, then \xC2\xA0"},
      {"overrides \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE end", "overrides ????? end"},
      {"isolates \xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9 end", "isolates ???? end"},
      {"marks kept \xE2\x80\x8E\xE2\x80\xA9\xE2\x81\xA5\xE2\x81\xAA",
       "marks kept \xE2\x80\x8E\xE2\x80\xA9\xE2\x81\xA5\xE2\x81\xAA"},
      {"\xE9\x94\x99 \xF0\x9F\x90\x9E \xD0\x9E", "\xE9\x94\x99 \xF0\x9F\x90\x9E \xD0\x9E"},
      {"malformed \xFF\xC3", "malformed ??"},
  };
  for (const auto& [line, safe] : cases) EXPECT_EQ(safe, TerminalSafeUtf8(line)) << line;
  std::string everyByte;
  for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
  // For every byte from 1 to 255, sanitizing the Windows-1252 text and then converting it must
  // equal converting first and then sanitizing the UTF-8.
  EXPECT_EQ(AnsiToUtf8(TerminalSafeText(everyByte)), TerminalSafeUtf8(AnsiToUtf8(everyByte)));
}

// Any output: the C0 controls only, in UTF-8 and Windows-1252 alike.
TEST(OneLineText, ReplacesTheC0ControlsAndDelOnly) {
  // Unlike the terminal functions, this keeps C1, bidirectional and high bytes. The literal is
  // split so that the escape \x7F does not take in the 'e' that follows.
  EXPECT_EQ("a?b?c d?e \xC2\x85\xE2\x80\xAE \xE5", OneLineText("a\nb\rc\td\x7F"
                                                               "e \xC2\x85\xE2\x80\xAE \xE5"));
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // All 256 byte values go in, NUL included, and the size check shows each byte maps to exactly
  // one byte.
  const std::string line = OneLineText(everyByte);
  ASSERT_EQ(256u, line.size());
  for (size_t b = 0; b < 256; ++b) {
    // Tab becomes a blank, other values below 0x20 and DEL become '?', and every other byte is
    // unchanged.
    const char expected = b == '\t' ? ' ' : b < 0x20 || b == 0x7F ? '?' : static_cast<char>(b);
    EXPECT_EQ(expected, line[b]) << b;
  }
}

// A temporary file that holds `text` and is removed with the object.
class TTempFile {
 public:
  // mkstemp puts a unique name in place of XXXXXX and opens the file. The offset is rewound after
  // writing so that a child given this descriptor reads the text from its start.
  explicit TTempFile(const std::string& text = "") {
    char name[] = "/tmp/tallyfen_test_XXXXXX";
    FFd = mkstemp(name);
    EXPECT_GE(FFd, 0);
    FPath = name;
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(FFd, text.data(), text.size()));
    lseek(FFd, 0, SEEK_SET);
  }
  // Closing and unlinking on destruction means RunProgram's captures are gone once it has returned
  // their text.
  ~TTempFile() {
    close(FFd);
    unlink(FPath.c_str());
  }
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  // Reads through the path, not the descriptor, so whatever the child wrote is seen regardless of
  // the shared file offset.
  std::string Text() const {
    std::ifstream in(FPath, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  int FFd = -1;
  std::string FPath;
};

// status stays -1 when the spawn failed; otherwise it is the exit code, or 128 plus the signal
// number.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Binary() {
  const char* path = getenv("TALLYFEN_BINARY");
  return path ? path : "";
}

// Runs the program with `input` as its standard input; a `terminal` other
// than -1 is its standard input and standard error instead, an `output` other
// than -1 its standard output.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::string& input,
                         int terminal = -1, int output = -1) {
  // The result keeps status -1 if the program could not be started.
  ProgramResult result;
  // All three files exist even when a terminal or output descriptor replaces them; unused ones
  // stay empty.
  TTempFile in(input), out, err;
  std::vector<std::string> all = {Binary()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which therefore must outlive posix_spawn; data() gives
  // the non-const char* that posix_spawn takes.
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A terminal serves as both standard input and standard error, while output replaces only
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, terminal >= 0 ? terminal : in.Fd(), 0);
  posix_spawn_file_actions_adddup2(&actions, output >= 0 ? output : out.Fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, terminal >= 0 ? terminal : err.Fd(), 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, spawned) << "TALLYFEN_BINARY=" << Binary();
  if (spawned != 0) return result;
  // RunProgram takes ownership of terminal and closes the parent's copy, so only the child holds
  // it. Once the child exits, reads on the master side end, and ReadTerminalUntil can return.
  if (terminal >= 0) close(terminal);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.Text();
  result.err = err.Text();
  return result;
}

// Steps in order: the greeting, then the CapaRefused steps, then USER and PASS for user with
// kPassword, then rest.
std::vector<PeerStep> Session(const std::string& user, std::vector<PeerStep> rest) {
  std::vector<PeerStep> steps = CapaRefused();
  steps.insert(steps.begin(), script::Send("+OK ready\r\n"));
  for (PeerStep step : {script::ExpectLine("USER " + user), script::Send("+OK\r\n"),
                        script::ExpectLine(std::string("PASS ") + kPassword), script::Send("+OK\r\n")})
    steps.push_back(step);
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

struct RunCase {
  // The first output line is checked only by its ending, while restOfOut must match exactly.
  const char* situation;
  std::vector<std::string> arguments;  // "PORT" in an argument is the peer's port
  std::string input;
  std::vector<PeerStep> script;  // empty: nothing listens
  int status;
  std::string countSuffix;  // the end of the first output line; empty when there is none
  std::string restOfOut;    // the output after the first line
  std::string err;
};

// The real program against scripted peers: log lines in UTF-8 on standard
// output, the failure on standard error, the exit status, and never the
// password in either.
TEST(CommandLineProgram, RunsTheCheckAndReportsLikeTheWindow) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  // This input ends in a line feed; other rows use CRLF, no line end, or no input at all.
  const std::string pass = std::string(kPassword) + "\n";
  // A TOP reply whose Subject holds a Windows-1252 byte; the listing must show it in UTF-8.
  const std::string topOne = "+OK\r\nSubject: BUG REPORT: bl\xE5 skjerm\r\n\r\n.\r\n";
  const std::vector<PeerStep> quit = {script::ExpectBytes("Quit\r\n"), script::Drain()};
  // Appends the expected Quit and the drain; rows that end on an error or a dropped connection
  // leave them out.
  auto withQuit = [&](std::vector<PeerStep> steps) {
    steps.insert(steps.end(), quit.begin(), quit.end());
    return steps;
  };
  // Connection failures name what was being reached, and through a proxy both the server and the
  // proxy. Lookup failures name the host that was looked up, whether server or proxy.
  const std::vector<RunCase> cases = {
      {"listing",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "bj\xC3\xB8rn@example.com"},
       std::string(kPassword) + "\r\n",
       Session("bj\xF8rn@example.com",
               withQuit({script::ExpectLine("STAT"), script::Send("+OK 2 300\r\n"),
                         script::ExpectLine("TOP 1 0"), script::Send(topOne), script::ExpectLine("TOP 2 0"),
                         script::Send("+OK\r\nSubject: Hello\r\n\r\n.\r\n")})),
       0,
       " 2 meldinger p\xC3\xA5 server",
       "#1  BUG REPORT: bl\xC3\xA5 skjerm\n",
       ""},
      {"password without a line end, options with =",
       {"--server=127.0.0.1:PORT", "--user=u", "--check"},
       kPassword,
       Session("u", withQuit({script::ExpectLine("STAT"), script::Send("+OK 0 0\r\n")})),
       0,
       " 0 meldinger p\xC3\xA5 server",
       "",
       ""},
      {"login rejected",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u"},
       pass,
       {script::Send("+OK ready\r\n"), script::ExpectLine("CAPA"), script::Send("-ERR\r\n"),
        script::ExpectLine("USER u"), script::Send("+OK\r\n"),
        script::ExpectLine(std::string("PASS ") + kPassword),
        script::Send("-ERR [AUTH] Authentication failed\r\n"), script::ExpectBytes("Quit\r\n"),
        script::Drain()},
       1,
       "",
       "",
       "tallyfen: -ERR [AUTH] Authentication failed.\n"},
      {"dropped mid-scan",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u"},
       pass,
       Session("u", {script::ExpectLine("STAT"), script::Send("+OK 2 300\r\n"), script::ExpectLine("TOP 1 0"),
                     script::Send("+OK\r\nSubj"), script::Close()}),
       1,
       " 2 meldinger p\xC3\xA5 server",
       "",
       "tallyfen: Connection Closed Gracefully.\n"},
      {"a reply that never comes, with --timeout 1",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u", "--timeout", "1"},
       pass,
       Session("u", {script::ExpectLine("STAT"), script::Send("+OK 2 300\r\n"), script::ExpectLine("TOP 1 0"),
                     script::Drain()}),
       1,
       " 2 meldinger p\xC3\xA5 server",
       "",
       "tallyfen: Read timed out.\n"},
      {"refused",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u"},
       pass,
       {},
       1,
       "",
       "",
       "tallyfen: cannot connect to 127.0.0.1:PORT: connection refused (Socket Error # 10061)\n"},
      {"refused by way of a proxy",
       {"--check", "--server", "pop.example.com", "--user", "u", "--proxy", "socks5://127.0.0.1:PORT"},
       pass,
       {},
       1,
       "",
       "",
       "tallyfen: cannot connect to pop.example.com:110 through the proxy 127.0.0.1:PORT: connection refused "
       "(Socket Error # 10061)\n"},
      {"a greeting that is no POP3 reply",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u"},
       pass,
       {script::Send("a\r\n"), script::Drain()},
       1,
       "",
       "",
       "tallyfen: the server's reply is not a POP3 reply: \"a\"\n"},
      {"unknown host",
       {"--check", "--server", "no-such-host.invalid", "--user", "u"},
       pass,
       {},
       1,
       "",
       "",
       "tallyfen: Socket Error # 11001: host not found: no-such-host.invalid\n"},
      {"unknown proxy host",
       {"--check", "--server", "127.0.0.1:PORT", "--user", "u", "--proxy",
        "socks5://no-such-proxy.invalid:1080"},
       pass,
       {},
       1,
       "",
       "",
       "tallyfen: Socket Error # 11001: host not found: no-such-proxy.invalid\n"},
      {"unknown host behind a SOCKS 4 proxy, which leaves the lookup to us",
       {"--check", "--server", "no-such-host.invalid:110", "--user", "u", "--proxy",
        "socks4://127.0.0.1:PORT"},
       pass,
       {script::Drain()},
       1,
       "",
       "",
       "tallyfen: Socket Error # 11001: host not found: no-such-host.invalid\n"},
      {"empty password", {"--check", "--server", "127.0.0.1:PORT", "--user", "u"}, "\r\n", {}, 2, "", "", ""},
      {"no password at all", {"--check", "--server", "127.0.0.1:PORT", "--user", "u"}, "", {}, 2, "", "", ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.situation);
    std::optional<ScriptedPeer> peer;
    if (!c.script.empty()) peer.emplace(c.script);
    // A row without a script gets no listener and an unused port, so its connection is refused.
    const std::string port = std::to_string(peer ? peer->Port() : ScriptedPeer::UnusedPort());
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      // Only the first PORT in each argument is replaced; no argument here holds two.
      if (const size_t at = argument.find("PORT"); at != std::string::npos) argument.replace(at, 4, port);
    }
    const ProgramResult result = RunProgram(arguments, c.input);
    EXPECT_EQ(c.status, result.status);
    const size_t firstEnd = result.out.find('\n');
    // An empty countSuffix means no output at all. Otherwise the first line must be longer than
    // the suffix and end with it.
    if (c.countSuffix.empty()) {
      EXPECT_EQ("", result.out);
    } else {
      ASSERT_NE(std::string::npos, firstEnd) << result.out;
      const std::string first = result.out.substr(0, firstEnd);
      ASSERT_GT(first.size(), c.countSuffix.size());
      EXPECT_EQ(c.countSuffix, first.substr(first.size() - c.countSuffix.size()));
      EXPECT_EQ(c.restOfOut, result.out.substr(firstEnd + 1));
    }
    // Status 2 rows give no error text: only the single line and the word 'password' are required.
    if (c.status == 2) {
      // One line that says why nothing was checked.
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
      EXPECT_NE(std::string::npos, result.err.find("password")) << result.err;
    } else {
      std::string err = c.err;
      // The expected error may name the port too, so PORT is replaced there as well.
      if (const size_t at = err.find("PORT"); at != std::string::npos) err.replace(at, 4, port);
      EXPECT_EQ(err, result.err);
    }
    EXPECT_EQ(std::string::npos, result.out.find(kPassword));
    EXPECT_EQ(std::string::npos, result.err.find(kPassword));
    if (peer) {
      peer->Finish();
      EXPECT_EQ("", peer->Problems());
    }
  }
}

TEST(CommandLineProgram, UsageHelpVersionAndUsageErrors) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  // Help output must begin with the synopsis line, while the version output is compared whole.
  ProgramResult help = RunProgram({"--help"}, "");
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.find("Usage: tallyfen --check --server HOST[:PORT] --user USER\n"));
  ProgramResult version = RunProgram({"--version"}, "");
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("tallyfen 1.0\n", version.out);

  // '--pass' is reported with the option in quotes; the other rows are named by the missing option
  // or the message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
      {{"--check", "--server", "s", "--user", "u", "--pass", "x"}, "'--pass'"},
      {{"--check", "--user", "u"}, "--server"},
      {{"--check", "--server", "s"}, "--user"},
      {{"--check", "--server", "s", "--user"}, "--user needs a value"},
  };
  // Every usage error exits with 2, writes nothing to standard output, and begins standard error
  // with 'tallyfen: '.
  for (const auto& [arguments, named] : wrong) {
    const ProgramResult result = RunProgram(arguments, std::string(kPassword) + "\n");
    EXPECT_EQ(2, result.status) << named;
    EXPECT_EQ("", result.out);
    EXPECT_EQ(0u, result.err.find("tallyfen: ")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(named)) << result.err;
  }
}

TEST(CommandLineProgram, AnOutputThatCannotBeWrittenIsAFailure) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  // Every write to /dev/full fails. The session still runs to its Quit, as Problems shows, yet the
  // exit status is 1 with the write failure on standard error.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ScriptedPeer peer(Session("u", {script::ExpectLine("STAT"), script::Send("+OK 0 0\r\n"),
                                  script::ExpectBytes("Quit\r\n"), script::Drain()}));
  const ProgramResult result =
      RunProgram({"--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"},
                 std::string(kPassword) + "\n", -1, full);
  close(full);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(0u, result.err.find("tallyfen: Cannot write to standard output: ")) << result.err;
}

// A pseudo-terminal: the side the test reads and types on, and the terminal
// the program is given.
void OpenTerminal(int& master, int& terminal) {
  // posix_openpt, grantpt and unlockpt must run in this order before the slave can be opened.
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal.
  master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
}

// Reads the terminal's output until `wanted` has arrived or the program is gone.
std::string ReadTerminalUntil(int master, const std::string& wanted) {
  // Gives up after 20 seconds without output (poll's 20000 milliseconds), or when read returns 0
  // or an error, as happens once the program has closed the terminal. The caller gets whatever
  // arrived.
  std::string seen;
  char buffer[256];
  while (seen.find(wanted) == std::string::npos) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 20000) <= 0) break;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<size_t>(got));
  }
  return seen;
}

TEST(CommandLineProgram, AsksForThePasswordOnATerminalWithoutEcho) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  int master = -1, terminal = -1;
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, terminal));

  ScriptedPeer peer(Session("u", {script::ExpectLine("STAT"), script::Send("+OK 0 0\r\n"),
                                  script::ExpectBytes("Quit\r\n"), script::Drain()}));
  std::string shown;
  // The typist runs in its own thread because RunProgram blocks until the program exits, while the
  // program waits for the password.
  std::thread typist([&] {
    // Waiting for the prompt before typing means the password arrives while the program is reading
    // it.
    shown = ReadTerminalUntil(master, "Passord: ");
    const std::string typed = std::string(kPassword) + "\n";
    EXPECT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
    // Collects the output after typing, up to the next line feed; the password must not appear in
    // it.
    shown += ReadTerminalUntil(master, "\n");
  });
  const ProgramResult result = RunProgram(
      {"--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"}, "", terminal);
  typist.join();
  // Reading the settings through the master shows whether echo was restored after the program
  // exited.
  termios after{};
  EXPECT_EQ(0, tcgetattr(master, &after));
  close(master);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, shown.find("Passord: "));
  EXPECT_EQ(std::string::npos, shown.find(kPassword));
  EXPECT_NE(0u, after.c_lflag & ECHO) << "echo was not turned back on";
}

// A password command that asks on the terminal gets it: tallyfen, in the
// terminal's foreground, hands it over while the command runs. The program is
// started as a terminal's session leader, as a login shell would start it.
TEST(CommandLineProgram, APasswordCommandMayAskOnTheTerminal) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  int master = -1, terminal = -1;
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, terminal));
  // The test's own copy of the slave is closed, and the child opens the device by path so that it
  // can become the controlling terminal.
  close(terminal);
  const std::string terminalPath = ptsname(master);
  ScriptedPeer peer(Session("u", {script::ExpectLine("STAT"), script::Send("+OK 0 0\r\n"),
                                  script::ExpectBytes("Quit\r\n"), script::Drain()}));
  const std::vector<std::string> arguments = {Binary(),
                                              "--check",
                                              "--server",
                                              "127.0.0.1:" + std::to_string(peer.Port()),
                                              "--user",
                                              "u",
                                              "--password-command",
                                              "IFS= read -r typed < /dev/tty && printf '%s\\n' \"$typed\""};
  std::vector<char*> argv;
  // The const_cast only meets execv's signature, which takes char* arguments.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  TTempFile out;
  const pid_t pid = fork();
  if (pid == 0) {
    // setsid makes the child a session leader without a controlling terminal, which the open below
    // needs.
    setsid();
    // Opened by a session leader without a terminal: it becomes the
    // program's controlling terminal, with the program in its foreground.
    const int fd = open(terminalPath.c_str(), O_RDWR);
    dup2(fd, 0);
    // Standard output goes to a file so the listing can be checked apart from what the terminal
    // shows.
    dup2(out.Fd(), 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves the test process's cleanup unrun in the child.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string typed = std::string(kPassword) + "\n";
  // The password is typed before the program starts; the terminal holds it as input until the
  // password command reads /dev/tty.
  EXPECT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
  // 'never shown' is never printed, so this thread drains the terminal's output until the program
  // closes it, and the program never blocks on a full buffer.
  std::thread reader([master] { ReadTerminalUntil(master, "never shown"); });
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reader.join();
  close(master);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The check succeeded with the password the command read from the terminal.
  EXPECT_NE(std::string::npos, out.Text().find(" 0 meldinger p\xC3\xA5 server")) << out.Text();
}

// While it holds a secret, the program leaves no core file: its limit is
// zero, also for what it starts.
TEST(CommandLineProgram, TurnsCoreDumpsOff) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  // Receives the program's limits, as written by the password command.
  TTempFile limits;
  ScriptedPeer peer(Session("u", {script::ExpectLine("STAT"), script::Send("+OK 0 0\r\n"),
                                  script::ExpectBytes("Quit\r\n"), script::Drain()}));
  // The command's parent is the program.
  const std::string command = "cat /proc/$PPID/limits > '" + limits.Path() + "'; echo " + kPassword;
  // The command copies the limits into the file and then prints the password, so the check itself
  // runs normally.
  const ProgramResult result = RunProgram({"--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()),
                                           "--user", "u", "--password-command", command},
                                          "");
  peer.Finish();
  EXPECT_EQ(0, result.status) << result.err;
  const std::string text = limits.Text();
  // In /proc limits the line 'Max core file size' is followed by the soft limit, the hard limit
  // and the unit; both limits must be 0.
  const size_t line = text.find("Max core file size");
  ASSERT_NE(std::string::npos, line) << text;
  std::istringstream fields(text.substr(line + std::strlen("Max core file size")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ("0", soft);
  EXPECT_EQ("0", hard);
}

// A subject's control characters reach neither a file, a pipe nor a terminal,
// so a sender cannot add listing lines of its own; a terminal gets the C1
// controls and bidirectional marks defused too. JSON keeps the exact subject.
TEST(CommandLineProgram, DefusesControlCharactersInEveryOutput) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  // field is the raw Subject header, encoded words included. toFile and shown are the expected
  // listing lines, and subject is the decoded text JSON must keep.
  const struct {
    const char* what;
    std::string field;    // the Subject as the server sends it
    std::string toFile;   // the listing line in a file or a pipe
    std::string shown;    // the listing line on a terminal
    std::string subject;  // the subject in JSON, as it was sent
  } cases[] = {
      {"an escape sequence", "BUG REPORT: \x1B[2Jcleared", "#1  BUG REPORT: ?[2Jcleared",
       "#1  BUG REPORT: ?[2Jcleared", "BUG REPORT: \x1B[2Jcleared"},
      {"an encoded line feed that forges a second listing line",
       "=?utf-8?q?BUG_REPORT:_real=0A#99__BUG_REPORT:_forged?=",
       "#1  BUG REPORT: real?#99  BUG REPORT: forged", "#1  BUG REPORT: real?#99  BUG REPORT: forged",
       "BUG REPORT: real\n#99  BUG REPORT: forged"},
      {"an encoded carriage return, tab and DEL",
       "=?utf-8?q?BUG_REPORT:_a=0Db=09c=7Fd?=", "#1  BUG REPORT: a?b c?d", "#1  BUG REPORT: a?b c?d",
       "BUG REPORT: a\rb\tc\x7F"
       "d"},
      {"Unicode with a C1 control, bidirectional overrides and isolates",
       "BUG REPORT: =?UTF-8?B?0J7RiNC40LHQutCw?= \xE2\x80\xAEtxt.exe\xC2\x85\xE2\x81\xA6x\xE2\x81\xA9 "
       "\xF0\x9F\x90\x9E",
       "#1  BUG REPORT: \u041E\u0448\u0438\u0431\u043A\u0430 \u202Etxt.exe\u0085\u2066x\u2069 \U0001F41E",
       "#1  BUG REPORT: \u041E\u0448\u0438\u0431\u043A\u0430 ?txt.exe??x? \U0001F41E",
       "BUG REPORT: \u041E\u0448\u0438\u0431\u043A\u0430 \u202Etxt.exe\u0085\u2066x\u2069 \U0001F41E"},
  };
  const std::string pass = std::string(kPassword) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Builds a fresh script on each call, since each of the three runs below needs its own peer.
    auto script = [&] {
      return Session(
          "u", {script::ExpectLine("STAT"), script::Send("+OK 1 100\r\n"), script::ExpectLine("TOP 1 0"),
                script::Send("+OK\r\nSubject: " + c.field + "\r\n\r\n.\r\n"), script::ExpectBytes("Quit\r\n"),
                script::Drain()});
    };
    {
      // File output: control characters in the decoded subject become '?', so the forged line
      // stays inside the first listing line.
      ScriptedPeer peer(script());
      const ProgramResult result = RunProgram(
          {"--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"}, pass);
      peer.Finish();
      EXPECT_EQ(0, result.status) << result.err;
      EXPECT_NE(std::string::npos, result.out.find("\n" + c.toFile + "\n")) << result.out;
      // One count line plus one listing line; a forged line feed would make three.
      EXPECT_EQ(2, std::count(result.out.begin(), result.out.end(), '\n')) << "one line per message";
    }
    {
      ScriptedPeer peer(script());
      const ProgramResult result = RunProgram(
          {"--check", "--json", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"}, pass);
      peer.Finish();
      EXPECT_EQ(0, result.status) << result.err;
      const size_t first = result.out.find('\n');
      ASSERT_NE(std::string::npos, first) << result.out;
      // The second output line is the message's JSON object, and its subject must equal the
      // decoded header exactly, control characters included.
      const nlohmann::json listed =
          nlohmann::json::parse(result.out.substr(first + 1, result.out.find('\n', first + 1) - first - 1));
      EXPECT_EQ(c.subject, listed["subject"].get<std::string>());
      // No raw DEL may appear, so the JSON output escapes it as well.
      EXPECT_EQ(std::string::npos, result.out.find('\x7F')) << "DEL is escaped as well";
    }
    {
      int master = -1, terminal = -1;
      ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, terminal));
      ScriptedPeer peer(script());
      std::string shown;
      // Reads until the expected listing line appears, or until the program has closed the
      // terminal.
      std::thread reader([&] { shown = ReadTerminalUntil(master, c.shown); });
      // Here the terminal is passed as output only: standard input and error stay files, and
      // RunProgram does not close it, so the test closes it after the run.
      const ProgramResult result =
          RunProgram({"--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"}, pass,
                     -1, terminal);
      close(terminal);
      reader.join();
      close(master);
      peer.Finish();
      EXPECT_EQ(0, result.status) << result.err;
      EXPECT_NE(std::string::npos, shown.find(c.shown)) << shown;
      // The encoded line feed must not start a '#99' line on the terminal either.
      EXPECT_EQ(std::string::npos, shown.find("\n#99")) << shown;
      // None of these escape, C1, override or isolate sequences may reach the terminal unchanged.
      for (const char* unsafe : {"\x1B", "\xC2\x85", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA9"}) {
        EXPECT_EQ(std::string::npos, shown.find(unsafe)) << shown;
      }
    }
  }
}

}  // namespace
