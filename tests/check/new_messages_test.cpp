// --new FILE: the file of unique ids, and tallyfen --check --new against
// scripted peers and against a Dovecot of its own.
#include "check/new_messages.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/support/check_script.h"
#include "tests/support/idle_listener.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

using namespace script;
using check_script::Then;

namespace {

// Password the child runs get on stdin, the one the scripted logins expect after "PASS ", and the
// one ServerUids logs in to Dovecot with.
const char kPassword[] = "uidl-pw-31";

// Reads in binary mode so every byte, including a stray \r, comes back as written; if the file
// cannot be opened the range is empty and the result is "".
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder, removed with what it holds.
class TFolder {
 public:
  // mkdtemp fills in the XXXXXX in the local buffer, and FPath copies it before the buffer goes
  // out of scope.
  TFolder() {
    char name[] = "/tmp/tallyfen_new_XXXXXX";
    FPath = mkdtemp(name);
  }
  // Unlinks each entry that Entries lists, then removes the folder, which is empty by then; tests
  // that change the folder's mode set it back to 0700 before this runs.
  ~TFolder() {
    for (const std::string& entry : Entries()) unlink((FPath + "/" + entry).c_str());
    rmdir(FPath.c_str());
  }
  const std::string& Path() const { return FPath; }
  // Sorted so tests can compare against a fixed vector; "." and ".." are skipped, and a folder
  // that cannot be opened gives an empty list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(FPath.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string FPath;
};

// Built with the same FormatLine that the code under test writes with, so the expectations follow
// its format; the defaults match the server and user most unit tests open the file with.
std::string Header(const std::string& server = "pop.example.com:110", const std::string& user = "bugs") {
  return TUidStateFile::FormatLine(server, user) + "\n";
}

// Lock comes before Load and Save in every test that does both, and a zero wait succeeds at once
// when nobody else holds the lock.
TEST(UidStateFile, AMissingFileIsAFirstRunAndWhatIsSavedLoadsBack) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  TUidStateFile state(path, "pop.example.com:110", "bugs");
  state.Lock(std::chrono::milliseconds(0));
  state.Load();
  // A file that does not exist yet loads as an empty set, not as an error.
  EXPECT_TRUE(state.Known().empty());
  // Each entry is an id with an optional digest; ids holding ':' or punctuation are written as
  // they are, one per line below the header.
  state.Save({{"a1"}, {"QhdPYR:00WBw1Ph7x7"}, {"~!#$"}});
  EXPECT_EQ(Header() + "a1\nQhdPYR:00WBw1Ph7x7\n~!#$\n", ReadWholeFile(path));
  struct stat info {};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(0600u, info.st_mode & 0777) << "the ids are nobody else's business";
  // The lock file ids.lock stays beside the file after Save, and nothing else is left in the
  // folder.
  EXPECT_EQ((std::vector<std::string>{"ids", "ids.lock"}), folder.Entries()) << "no temporary file is left";
  // A second Load on the same object reads back what was saved: three ids, looked up as a set.
  state.Load();
  EXPECT_EQ(3u, state.Known().size());
  EXPECT_EQ(1u, state.Known().count("QhdPYR:00WBw1Ph7x7"));
  // Blanks and bytes outside ASCII in the server or user name stay one word.
  EXPECT_EQ("tallyfen-uids 1 h%C3%B8st:110 bj%F8rn%20%25x",
            TUidStateFile::FormatLine("h\xC3\xB8st:110", "bj\xF8rn %x"));
}

// An IMAP message's line adds its digest after a blank; a file written before
// digests were kept (ids alone) still reads, and lines of both kinds mix.
TEST(UidStateFile, DigestsFollowTheirIdsAndOldFilesStillRead) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  const std::string digest(32, 'a');
  TUidStateFile state(path, "pop.example.com:110", "bugs");
  state.Lock(std::chrono::milliseconds(0));
  state.Save({{"7.1", digest}, {"7.2"}});
  // The digest follows its id after one blank, and an id saved without one is written alone.
  EXPECT_EQ(Header() + "7.1 " + digest + "\n7.2\n", ReadWholeFile(path));
  state.Load();
  EXPECT_EQ((std::unordered_set<std::string>{"7.1", "7.2"}), state.Known());
  EXPECT_EQ((std::unordered_set<std::string>{digest}), state.KnownDigests());
  // Overwrites the file with ids alone; the Load below shows Load replaces the earlier sets rather
  // than adding to them, so 7.1 and its digest are gone.
  WriteWholeFile(path, Header() + "6.1\n6.2\n");
  state.Load();
  EXPECT_EQ((std::unordered_set<std::string>{"6.1", "6.2"}), state.Known());
  EXPECT_TRUE(state.KnownDigests().empty());
}

TEST(UidStateFile, ACorruptOrForeignFileIsAnErrorNamingFileAndLine) {
  const struct {
    std::string text;
    std::string error;  // after "PATH:"
  } cases[] = {
      {"", "1: not a file of unique ids written by tallyfen --new"},
      {"1 abc\n2 def\n", "1: not a file of unique ids written by tallyfen --new"},
      {"tallyfen-uids 10 pop.example.com:110 bugs\n",
       "1: not a file of unique ids written by tallyfen --new"},
      {Header("pop.example.com:110", "other") + "a\n",
       "1: written for another server or user (pop.example.com:110 other), not for pop.example.com:110 bugs; "
       "give each mailbox a file of its own"},
      {Header("pop.example.com:995", "bugs"),
       "1: written for another server or user (pop.example.com:995 bugs), not for pop.example.com:110 bugs; "
       "give each mailbox a file of its own"},
      {Header() + "a\nb c\n", "3: not a unique id"},
      {Header() + "a\nb " + std::string(32, 'A') + "\n", "3: not a unique id"},
      {Header() + "a\nb " + std::string(31, 'a') + "\n", "3: not a unique id"},
      {Header() + "a\n\nb\n", "3: not a unique id"},
      {Header() + "a\r\n", "2: not a unique id"},
      {Header() + std::string(71, 'x') + "\n", "2: not a unique id"},
      {Header() + "a\nb", "3: the line is cut off"},
  };
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteWholeFile(path, c.text);
    // A fresh object for each case, and Load without Lock, so each refusal comes from Load itself.
    TUidStateFile state(path, "pop.example.com:110", "bugs");
    try {
      state.Load();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(path + ":" + c.error, e.Message());
    }
    // Even after the error, the refused file keeps every byte.
    EXPECT_EQ(c.text, ReadWholeFile(path)) << "a refused file is left as it was";
  }
}

TEST(UidStateFile, ASecondUserOfTheFileWaitsUpToItsLimitThenFails) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  // Held through a unique_ptr so another thread can release the lock by destroying the object.
  auto first = std::make_unique<TUidStateFile>(path, "s:110", "u");
  first->Lock(std::chrono::milliseconds(0));
  TUidStateFile second(path, "s:110", "u");
  const auto start = std::chrono::steady_clock::now();
  try {
    // With another holder, Lock waits up to its limit and then throws; the message gives the limit
    // in seconds, 300 ms showing as "0.3 s".
    second.Lock(std::chrono::milliseconds(300));
    ADD_FAILURE() << "locked twice";
  } catch (const Exception& e) {
    EXPECT_EQ(path + " is in use by another tallyfen run; gave up waiting after 0.3 s", e.Message());
  }
  // The elapsed time is at least the limit, so the failure came after waiting, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Released while the next one waits: it goes on.
  std::thread release([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.reset();
  });
  EXPECT_NO_THROW(second.Lock(std::chrono::seconds(20)));
  release.join();
}

// In a folder others can write to, a symbolic link planted in place of the
// file or its lock is refused, and nothing is written through it.
TEST(UidStateFile, ASymbolicLinkInPlaceOfTheFileOrItsLockIsRefused) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  const std::string target = folder.Path() + "/target";
  const std::string content = Header("s:110", "u") + "a\n";
  WriteWholeFile(target, content);
  // The first pass plants the link at the file's own path, the second at its lock; whichever of
  // Lock, Load or Save meets the link must throw, naming the planted path.
  for (const std::string& planted : {path, path + ".lock"}) {
    SCOPED_TRACE(planted);
    ASSERT_EQ(0, symlink(target.c_str(), planted.c_str()));
    TUidStateFile state(path, "s:110", "u");
    try {
      state.Lock(std::chrono::milliseconds(0));
      state.Load();
      state.Save({{"b"}});
      ADD_FAILURE() << "followed the link";
    } catch (const Exception& e) {
      EXPECT_EQ(planted + " is a symbolic link; tallyfen does not follow one here", e.Message());
    }
    // The link's target is unchanged, so nothing was written through the link.
    EXPECT_EQ(content, ReadWholeFile(target));
    // Removes the link and any lock the pass created, so the next pass starts with an empty folder
    // apart from the target.
    unlink(planted.c_str());
    unlink((path + ".lock").c_str());
  }
}

// What another user owns, or may write to, could have been put there by
// them: the file, its lock and their folder are refused then, before
// anything is read or written, and the program ends before it connects.
TEST(UidStateFile, AFileOrFolderOthersCouldChangeIsRefusedAndLeftAsItWas) {
  // Owner given to the file or folder in the cases that need another user.
  const uid_t nobody = 65534;
  // An empty changed means the folder itself gets the mode and owner; the sticky 01777 folder is
  // refused like any other that others may write to, and the mode shows as four octal digits.
  const struct {
    const char* situation;
    std::string changed;  // "" for the folder, else the file name in it
    bool otherOwner;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"folder of another user", "", true, 0700, "belongs to another user"},
      {"folder its group may write to", "", false, 0770, "can be written by other users (mode 0770)"},
      {"folder all may write to, sticky", "", false, 01777, "can be written by other users (mode 1777)"},
      {"file of another user", "ids", true, 0600, "belongs to another user"},
      {"file others may write to", "ids", false, 0602, "can be written by other users (mode 0602)"},
      {"lock of another user", "ids.lock", true, 0600, "belongs to another user"},
      {"lock its group may write to", "ids.lock", false, 0620, "can be written by other users (mode 0620)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    TFolder folder;
    const std::string path = folder.Path() + "/ids";
    const std::string content = Header("s:110", "u") + "a\n";
    WriteWholeFile(path, content);
    WriteWholeFile(path + ".lock", "");
    // The path that the case alters, and also the one the expected message names.
    const std::string changed = c.changed.empty() ? folder.Path() : folder.Path() + "/" + c.changed;
    ASSERT_EQ(0, chmod(changed.c_str(), c.mode));
    if (c.otherOwner) {
      // Changing the owner needs root; if it fails, this case stops here.
      ASSERT_EQ(0, chown(changed.c_str(), nobody, nobody)) << "the test must run as root";
    }
    const std::string expected = changed + " " + c.why + "; tallyfen does not use it";
    try {
      // The object is built inside the try, so a refusal from the constructor counts as well.
      TUidStateFile state(path, "s:110", "u");
      state.Lock(std::chrono::milliseconds(0));
      state.Load();
      state.Save({{"b"}});
      ADD_FAILURE() << "used it";
    } catch (const Exception& e) {
      EXPECT_EQ(expected, e.Message());
    }
    EXPECT_EQ(content, ReadWholeFile(path));
    // No temporary file or other entry was added beside the two written above.
    EXPECT_EQ((std::vector<std::string>{"ids", "ids.lock"}), folder.Entries());
    // The program says so in one line and ends before it connects.
    IdleListener server;
    // The same situation through the program: --new path with TLS off, and the password on stdin.
    const ProcessResult result =
        RunProcess({TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(server.port),
                    "--user", "u", "--tls", "off", "--new", path},
                   std::string(kPassword) + "\n");
    EXPECT_EQ(1, result.exitStatus);
    // The program prints the same message once, after its name and with a full stop.
    EXPECT_EQ("tallyfen: " + expected + ".\n", result.err);
    EXPECT_EQ("", result.out);
    EXPECT_FALSE(server.Pending());
    EXPECT_EQ(content, ReadWholeFile(path));
    // Restores the folder's mode before TFolder's destructor empties and removes it at the end of
    // this iteration.
    chmod(folder.Path().c_str(), 0700);
  }
}

// Temporary files a crashed run left behind block nothing and are cleared by
// the next write; files that are not ours stay.
TEST(UidStateFile, LeftoversOfACrashedRunAreRemovedOnTheNextWrite) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  // Two leftovers named like the file plus ".tmp-" and six characters, one a regular file and one
  // a dangling link; the ".tmp-notes" file and the one beside another file's name must survive.
  WriteWholeFile(path + ".tmp-Ab12Cd", "half a file");
  ASSERT_EQ(0, symlink((folder.Path() + "/nowhere").c_str(), (path + ".tmp-ZZZZZZ").c_str()));
  WriteWholeFile(path + ".tmp-notes", "mine");
  WriteWholeFile(folder.Path() + "/other.tmp-Ab12Cd", "another file's");
  TUidStateFile state(path, "s:110", "u");
  state.Lock(std::chrono::milliseconds(0));
  state.Load();
  state.Save({{"a"}});
  // Only the two six-character leftovers of this file are gone after the Save.
  EXPECT_EQ((std::vector<std::string>{"ids", "ids.lock", "ids.tmp-notes", "other.tmp-Ab12Cd"}),
            folder.Entries());
  EXPECT_EQ(Header("s:110", "u") + "a\n", ReadWholeFile(path));
  struct stat info {};
  // lstat checks the path itself: a regular file with mode 0600, not a link.
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

// Binds the shared password into the scripted login and STAT steps.
std::vector<PeerStep> LoginAndStat(int count) {
  return check_script::LoginAndStat(kPassword, count);
}

ProcessResult RunNew(int port, const std::string& user, const std::string& file, bool json = false) {
  std::vector<std::string> argv = {TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(port),
                                   "--user",       user,      "--new",    file};
  if (json) argv.push_back("--json");
  return RunProcess(argv, std::string(kPassword) + "\n");
}

// Against scripted peers: only the new messages are fetched; a refused UIDL
// and a check that fails midway leave the file as it was.
TEST(NewOption, FetchesOnlyNewMessagesAndKeepsTheFileWhenTheCheckFails) {
  TFolder folder;
  const std::string path = folder.Path() + "/ids";
  const std::string before = Header("127.0.0.1:PORT", "u") + "uid-1\nuid-3\nuid-gone\n";
  const std::vector<PeerStep> uidl = {ExpectLine("UIDL"),
                                      Send("+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n4 uid-4\r\n.\r\n")};
  // The file knows uid-1 and uid-3, so with the server listing uid-1 to uid-4, only messages 2 and
  // 4 get a TOP. Of these only the BUG REPORT subject is printed, and after success the file holds
  // exactly the server's four ids, uid-gone dropped. A refused UIDL or a connection closed midway
  // exits 1 and leaves the file as it was, though a report printed before the drop stays on
  // stdout.
  const struct {
    const char* situation;
    std::vector<PeerStep> script;
    int status;
    std::string out;  // after the count line
    std::string err;
    std::string after;  // the file afterwards; empty: unchanged
  } cases[] = {
      {"two new messages, one a bug report",
       Then(LoginAndStat(4),
            Then(uidl, {ExpectLine("TOP 2 0"), Send("+OK\r\nSubject: BUG REPORT: two\r\n\r\n.\r\n"),
                        ExpectLine("TOP 4 0"), Send("+OK\r\nSubject: four\r\n\r\n.\r\n"),
                        ExpectBytes("Quit\r\n"), Drain()})),
       0, "#2  BUG REPORT: two\n", "", Header("127.0.0.1:PORT", "u") + "uid-1\nuid-2\nuid-3\nuid-4\n"},
      {"no UIDL",
       Then(LoginAndStat(4),
            {ExpectLine("UIDL"), Send("-ERR Unknown command\r\n"), ExpectBytes("Quit\r\n"), Drain()}),
       1, "", std::string("tallyfen: ") + NoUniqueIdsText + "\n", ""},
      {"dropped mid-scan",
       Then(LoginAndStat(4),
            Then(uidl, {ExpectLine("TOP 2 0"), Send("+OK\r\nSubject: BUG REPORT: two\r\n\r\n.\r\n"),
                        ExpectLine("TOP 4 0"), Send("+OK\r\nSubj"), Close()})),
       1, "#2  BUG REPORT: two\n", "tallyfen: Connection Closed Gracefully.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer(c.script);
    const std::string port = std::to_string(peer.Port());
    auto withPort = [&port](std::string text) { return std::regex_replace(text, std::regex("PORT"), port); };
    WriteWholeFile(path, withPort(before));
    const ProcessResult result = RunNew(peer.Port(), "u", path);
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(c.status, result.exitStatus);
    EXPECT_EQ(c.err, result.err);
    // The count line is checked only for runs that got as far as printing; the rest of stdout must
    // match exactly.
    if (c.status == 0 || !c.out.empty()) {
      const size_t firstEnd = result.out.find('\n');
      ASSERT_NE(std::string::npos, firstEnd) << result.out;
      // The count line must mention four messages.
      EXPECT_NE(std::string::npos, result.out.substr(0, firstEnd).find(" 4 meldinger p\xC3\xA5 server"));
      EXPECT_EQ(c.out, result.out.substr(firstEnd + 1));
    }
    EXPECT_EQ(c.after.empty() ? withPort(before) : withPort(c.after), ReadWholeFile(path));
  }
}

// A message whose header could not be had is not seen: the next run tries it
// again. Run 1 fails message 2 in one of the ways a fetch fails; run 2 lists it.
TEST(NewOption, AMessageWhoseHeaderFailedIsFetchedAgainNextRun) {
  // Three messages, none known on the first run, since no file exists yet.
  const std::vector<PeerStep> uidl = {ExpectLine("UIDL"),
                                      Send("+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n")};
  const std::string one = "+OK\r\nSubject: one\r\n\r\n.\r\n";
  const std::string three = "+OK\r\nSubject: BUG REPORT: three\r\n\r\n.\r\n";
  const std::string capa = "+OK\r\nTOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n";
  const std::vector<PeerStep> pipelinedLogin = {
      Send("+OK ready\r\n"), ExpectLine("CAPA"),    Send(capa),
      ExpectLine("USER u"),  Send("+OK\r\n"),       ExpectLine(std::string("PASS ") + kPassword),
      Send("+OK\r\n"),       ExpectLine("CAPA"),    Send(capa),
      ExpectLine("STAT"),    Send("+OK 3 1000\r\n")};
  const struct {
    const char* failure;
    std::string reply;
    bool pipelined;
  } cases[] = {
      {"TOP refused", "-ERR no such message\r\n", false},
      {"a header that does not map", "+OK\r\nSubject: BUG REPORT: two\r\n\r\nbody text\r\n.\r\n", false},
      {"a line over the cap", "+OK\r\nSubject: BUG REPORT: " + std::string(17u << 20, 'x') + "\r\n\r\n.\r\n",
       false},
      {"TOP refused in a pipelined scan", "-ERR no such message\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    TFolder folder;
    const std::string path = folder.Path() + "/ids";
    const std::vector<PeerStep> tops =
        c.pipelined
            ? std::vector<PeerStep>{ExpectBytes("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n"),
                                    Send(one + c.reply + three)}
            : std::vector<PeerStep>{ExpectLine("TOP 1 0"), Send(one),  ExpectLine("TOP 2 0"), Send(c.reply),
                                    ExpectLine("TOP 3 0"), Send(three)};
    ScriptedPeer first(Then(c.pipelined ? pipelinedLogin : LoginAndStat(3),
                            Then(uidl, Then(tops, {ExpectBytes("Quit\r\n"), Drain()}))));
    const ProcessResult run1 = RunNew(first.Port(), "u", path);
    first.Finish();
    EXPECT_EQ("", first.Problems());
    // A failed header does not fail the run: the exit status is 0 and message 3 is still reported.
    EXPECT_EQ(0, run1.exitStatus) << run1.err;
    EXPECT_NE(std::string::npos, run1.out.find("\n#3  BUG REPORT: three\n")) << run1.out;
    const std::string server = "127.0.0.1:" + std::to_string(first.Port());
    // uid-2 is left out of the file, so the next run treats message 2 as new.
    EXPECT_EQ(Header(server, "u") + "uid-1\nuid-3\n", ReadWholeFile(path));

    // Only TOP 2 is expected: uid-1 and uid-3 are known now.
    ScriptedPeer second(
        Then(LoginAndStat(3),
             Then(uidl, {ExpectLine("TOP 2 0"), Send("+OK\r\nSubject: BUG REPORT: two\r\n\r\n.\r\n"),
                         ExpectBytes("Quit\r\n"), Drain()})));
    // The file names the server by its port, which the second peer must share.
    const std::string other = "127.0.0.1:" + std::to_string(second.Port());
    // The header is rewritten with the second peer's port, or the file would be refused as written
    // for another server.
    WriteWholeFile(path, Header(other, "u") + "uid-1\nuid-3\n");
    const ProcessResult run2 = RunNew(second.Port(), "u", path);
    second.Finish();
    EXPECT_EQ("", second.Problems());
    EXPECT_EQ(0, run2.exitStatus) << run2.err;
    EXPECT_NE(std::string::npos, run2.out.find("\n#2  BUG REPORT: two\n")) << run2.out;
    // After the retry succeeds, all three ids are kept, in the server's order.
    EXPECT_EQ(Header(other, "u") + "uid-1\nuid-2\nuid-3\n", ReadWholeFile(path));
  }
}

// A UIDL list that does not fit the count STAT gave ends the check before any
// TOP, and the file stays as it was.
TEST(NewOption, AUniqueIdListThatDoesNotMatchTheCountEndsTheCheck) {
  // Each list is checked against STAT's count of 3: a number beyond it, one number listed twice,
  // numbers out of order, or a missing number.
  const std::string prefix = "tallyfen: The server's unique ids (UIDL) do not match its 3 messages (STAT): ";
  const struct {
    const char* list;
    std::string error;
  } cases[] = {
      {"1 a\r\n2 b\r\n4 d\r\n", "message 4 is not one of them.\n"},
      {"1 a\r\n2 b\r\n2 x\r\n3 c\r\n", "message 2 is listed twice.\n"},
      {"1 a\r\n3 c\r\n2 b\r\n", "message 2 comes after message 3.\n"},
      {"1 a\r\n2 b\r\n", "message 3 has no id.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    TFolder folder;
    const std::string path = folder.Path() + "/ids";
    // No TOP follows the refused list, only Quit.
    ScriptedPeer peer(
        Then(LoginAndStat(3), {ExpectLine("UIDL"), Send(std::string("+OK\r\n") + c.list + ".\r\n"),
                               ExpectBytes("Quit\r\n"), Drain()}));
    const std::string before = Header("127.0.0.1:" + std::to_string(peer.Port()), "u") + "a\n";
    WriteWholeFile(path, before);
    const ProcessResult result = RunNew(peer.Port(), "u", path);
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(1, result.exitStatus);
    // The check ends before the count line, so stdout stays empty.
    EXPECT_EQ("", result.out);
    EXPECT_EQ(prefix + c.error, result.err);
    EXPECT_EQ(before, ReadWholeFile(path));
  }
}

// The unique ids Dovecot gives now, in its order.
std::vector<std::string> ServerUids(const DovecotServer& server) {
  // Asks Dovecot directly through the POP3 client, logging in as the server's user, and keeps the
  // ids in the order UniqueIds returns them.
  TIdPOP3 client;
  client.Host = server.Host();
  client.Port = server.Port();
  client.UserId = server.User();
  client.Password = kPassword;
  client.Open();
  std::vector<std::string> uids;
  for (const TIdUniqueId& id : client.UniqueIds()) uids.push_back(id.Uid);
  client.Close();
  return uids;
}

// Text after the last '\n' is dropped: "x\ny\n" gives {"x", "y"}, while "a\nb" gives {"a"} and ""
// gives nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(NewOption, AgainstDovecotListsEachBugReportOnceAndFollowsTheMailbox) {
  MailboxBuilder mailbox(7);
  // Five messages, with the bug reports at numbers 2 and 4.
  for (const char* subject : {"Hello", "BUG REPORT: first", "Lunch", "BUG REPORT: second", "Re: Lunch"}) {
    mailbox.Add(subjects::Plain(subject));
  }
  DovecotServer server("bugs", kPassword);
  // The Maildir is written before the server starts.
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();
  TFolder folder;
  const std::string path = folder.Path() + "/bugs.ids";

  // First run: everything is new.
  ProcessResult first = RunNew(server.Port(), "bugs", path);
  EXPECT_EQ(0, first.exitStatus) << first.err;
  std::vector<std::string> lines = Lines(first.out);
  // A count line, then one line for each bug report, since all five messages are new.
  ASSERT_EQ(3u, lines.size()) << first.out;
  EXPECT_NE(std::string::npos, lines[0].find(" 5 meldinger p\xC3\xA5 server"));
  EXPECT_EQ("#2  BUG REPORT: first", lines[1]);
  EXPECT_EQ("#4  BUG REPORT: second", lines[2]);

  // Second run: nothing new, the count still there.
  ProcessResult second = RunNew(server.Port(), "bugs", path);
  EXPECT_EQ(0, second.exitStatus) << second.err;
  lines = Lines(second.out);
  // Every id is known now, so only the count line is printed.
  ASSERT_EQ(1u, lines.size()) << second.out;
  EXPECT_NE(std::string::npos, lines[0].find(" 5 meldinger p\xC3\xA5 server"));

  // Two messages arrive (one a bug report) and the first bug report goes.
  mailbox.Add(subjects::Plain("BUG REPORT: third"));
  mailbox.Add(subjects::Plain("Weekly news"));
  // Owned like the rest of the Maildir, which the server may serve as
  // another user.
  struct stat owner {};
  ASSERT_EQ(0, stat(server.MaildirPath().c_str(), &owner));
  // Writes messages 6 and 7 into the Maildir and gives them the Maildir's owner and group.
  for (size_t number : {6, 7}) {
    ASSERT_EQ(0,
              chown(mailbox.WriteMessage(server.MaildirPath(), number).c_str(), owner.st_uid, owner.st_gid));
  }
  // Unlinks each file in cur whose name starts with the prefix; removed tells whether the last
  // such unlink succeeded.
  bool removed = false;
  if (DIR* dir = opendir((server.MaildirPath() + "/cur").c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(std::to_string(1600000000 + 2) + ".", 0) == 0) {
        removed = unlink((server.MaildirPath() + "/cur/" + name).c_str()) == 0;
      }
    }
    closedir(dir);
  }
  ASSERT_TRUE(removed);
  const std::vector<std::string> uids = ServerUids(server);
  // 5 + 2 − 1 = 6 messages on the server now.
  ASSERT_EQ(6u, uids.size());

  ProcessResult third = RunNew(server.Port(), "bugs", path, true);
  EXPECT_EQ(0, third.exitStatus) << third.err;
  lines = Lines(third.out);
  ASSERT_EQ(3u, lines.size()) << third.out;
  // In JSON each output line is a separate object: the count, then the single new bug report, then
  // a "done" line.
  const nlohmann::json count = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(6, count["messages"]);
  EXPECT_EQ(2, count["new"]);
  const nlohmann::json report = nlohmann::json::parse(lines[1]);
  // With the first bug report gone, as the comment above says, the new report's number and uids[4]
  // (0-based) point to the same message.
  EXPECT_EQ(5, report["number"]);
  EXPECT_EQ(uids[4], report["uid"]);
  EXPECT_EQ("BUG REPORT: third", report["subject"]);
  EXPECT_EQ("done", nlohmann::json::parse(lines[2])["type"]);
  // The saved file is the header plus exactly the six ids the server gives now, in its order; the
  // removed message's id is gone.
  std::string expected =
      TUidStateFile::FormatLine("127.0.0.1:" + std::to_string(server.Port()), "bugs") + "\n";
  for (const std::string& uid : uids) expected += uid + "\n";
  EXPECT_EQ(expected, ReadWholeFile(path)) << "exactly the ids on the server";

  // Two runs started together: each waits its turn, and the file stays whole.
  ProcessResult together[2];
  // Two runs at the same time against one file; each must succeed with only the count line, and
  // the file must end as it was.
  std::thread other([&] { together[1] = RunNew(server.Port(), "bugs", path); });
  together[0] = RunNew(server.Port(), "bugs", path);
  other.join();
  for (const ProcessResult& result : together) {
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_EQ(1u, Lines(result.out).size()) << result.out;
  }
  EXPECT_EQ(expected, ReadWholeFile(path));

  // The file belongs to this user: another user's check refuses it.
  ProcessResult foreign = RunNew(server.Port(), "someone", path);
  EXPECT_EQ(1, foreign.exitStatus);
  EXPECT_EQ("", foreign.out);
  // The error must begin with this text, and the file stays unchanged.
  EXPECT_EQ(0u, foreign.err.find("tallyfen: " + path + ":1: written for another server or user"))
      << foreign.err;
  EXPECT_EQ(expected, ReadWholeFile(path));
}

}  // namespace
