#include "check/new_messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"

const char NoUniqueIdsText[] = "The server does not give unique ids (UIDL); --new cannot work here.";
const char NoLastingIdsText[] =
    "the server gives no UIDVALIDITY, so new messages cannot be told from old ones: listing every bug report";

namespace {

const char kFormat[] = "tallyfen-uids 1";

// Server and user texts as one word each: bytes outside printable ASCII, and
// "%", written as %XX.
std::string Word(const std::string& text) {
  std::string word;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || b == '%') {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", b);
      word += escape;
    } else {
      word += c;
    }
  }
  return word.empty() ? "%" : word;
}

[[noreturn]] void RaiseSystem(const std::string& what, const std::string& path, int error) {
  throw Exception(what + " " + path + ": " + std::strerror(error));
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What follows FILE in the name of its temporary file: mkostemp puts six
// letters or digits in place of the X's.
const char kTemporarySuffix[] = ".tmp-XXXXXX";

bool IsTemporaryName(const std::string& name, const std::string& base) {
  const std::string_view prefix(kTemporarySuffix, sizeof kTemporarySuffix - 1 - 6);
  if (name.size() != base.size() + sizeof kTemporarySuffix - 1 || name.compare(0, base.size(), base) != 0 ||
      name.compare(base.size(), prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// What another user may change, or put in place, says nothing about what
// this user saw: a file or folder of the state that someone else owns, or
// that its group or others may write to, is refused.
void RefuseIfOthersCanChange(const struct stat& info, const std::string& path) {
  if (info.st_uid != geteuid()) throw Exception(path + " belongs to another user; tallyfen does not use it");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw Exception(path + " can be written by other users (mode " + mode + "); tallyfen does not use it");
  }
}

void RefuseFolderIfOthersCanChange(const std::string& folder) {
  struct stat info {};
  // A missing folder fails where the file is opened, naming the file.
  if (stat(folder.c_str(), &info) == 0) RefuseIfOthersCanChange(info, folder);
}

// Opens `path` unless it is a symbolic link or not a plain file (a FIFO
// planted there would hold the check up), or other users could change it;
// -1 with errno when it cannot.
int OpenPlainFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) throw Exception(path + " is a symbolic link; tallyfen does not follow one here");
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw Exception(path + " is not a plain file");
  }
  try {
    RefuseIfOthersCanChange(info, path);
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

// A digest as MessageFingerprint writes it: 32 lower-case hex digits.
bool IsDigestText(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

TUidStateFile::TUidStateFile(std::string path, std::string server, std::string user)
    : FPath(std::move(path)), FServer(std::move(server)), FUser(std::move(user)) {}

TUidStateFile::~TUidStateFile() {
  if (FLockFd >= 0) close(FLockFd);
}

std::string TUidStateFile::FormatLine(const std::string& server, const std::string& user) {
  return std::string(kFormat) + " " + Word(server) + " " + Word(user);
}

void TUidStateFile::Lock(std::chrono::milliseconds wait) {
  const std::string lockPath = FPath + ".lock";
  RefuseFolderIfOthersCanChange(Directory(FPath));
  FLockFd = OpenPlainFile(lockPath, O_RDWR | O_CREAT);
  if (FLockFd < 0) RaiseSystem("Cannot open the lock file", lockPath, errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) RaiseSystem("Cannot lock", lockPath, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(wait).count();
      std::ostringstream text;
      text << FPath << " is in use by another tallyfen run; gave up waiting after " << seconds << " s";
      throw Exception(text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TUidStateFile::Load() {
  FKnown.clear();
  FKnownDigests.clear();
  const int fd = OpenPlainFile(FPath, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return;
    RaiseSystem("Cannot read", FPath, errno);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      RaiseSystem("Cannot read", FPath, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  auto corrupt = [this](size_t lineNumber, const std::string& what) {
    throw Exception(FPath + ":" + std::to_string(lineNumber) + ": " + what);
  };
  if (!text.empty() && text.back() != '\n') {
    corrupt(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1, "the line is cut off");
  }
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (line.compare(0, sizeof kFormat - 1, kFormat) != 0 || line.size() == sizeof kFormat - 1 ||
          line[sizeof kFormat - 1] != ' ') {
        corrupt(1, "not a file of unique ids written by tallyfen --new");
      }
      if (line != FormatLine(FServer, FUser)) {
        corrupt(1, "written for another server or user (" + line.substr(sizeof kFormat) + "), not for " +
                       Word(FServer) + " " + Word(FUser) + "; give each mailbox a file of its own");
      }
      continue;
    }
    // An id holds no blank, so a line is an id alone, as files written before
    // digests were kept have them all, or an id, a blank and a digest.
    const size_t blank = line.find(' ');
    const std::string uid = line.substr(0, blank);
    if (!IsUniqueIdText(uid)) corrupt(lineNumber, "not a unique id");
    if (blank != std::string::npos) {
      const std::string digest = line.substr(blank + 1);
      if (!IsDigestText(digest)) corrupt(lineNumber, "not a unique id");
      FKnownDigests.insert(digest);
    }
    FKnown.insert(uid);
  }
  if (lineNumber == 0) corrupt(1, "not a file of unique ids written by tallyfen --new");
}

void TUidStateFile::Save(const std::vector<TSeenUid>& uids) const {
  // mkostemp makes the file with O_EXCL (never through a link) and mode 0600,
  // at a name of its own choosing, so leftovers cannot block it.
  std::string temporary = FPath + kTemporarySuffix;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) RaiseSystem("Cannot create a file beside", FPath, errno);
  // Written a piece at a time, so that a long list is not held twice.
  int error = 0;
  std::string text = FormatLine(FServer, FUser) + "\n";
  const auto flush = [fd, &text, &error] {
    size_t written = 0;
    while (written < text.size() && error == 0) {
      const ssize_t n = write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno != EINTR) error = errno;
      if (n > 0) written += static_cast<size_t>(n);
    }
    text.clear();
  };
  constexpr size_t kPiece = 64 * 1024;
  for (const TSeenUid& uid : uids) {
    text.append(uid.Uid);
    if (!uid.Digest.empty()) text.append(" ").append(uid.Digest);
    text += '\n';
    if (text.size() >= kPiece) flush();
  }
  flush();
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), FPath.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    RaiseSystem("Cannot write", FPath, error);
  }
  // The rename itself is on disk only once the folder is. Under the lock, a
  // temporary file of ours still there is a crashed run's.
  const int folder = open(Directory(FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  fsync(folder);
  const std::string base = BaseName(FPath);
  if (DIR* dir = fdopendir(dup(folder))) {
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir)) {
      if (IsTemporaryName(entry->d_name, base)) leftovers.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : leftovers) unlinkat(folder, name.c_str(), 0);
  }
  close(folder);
}

std::vector<int32_t> TNewMessages::Select(TCheckSession& session, int32_t count) {
  try {
    FIds = session.UniqueIds();
  } catch (const EIdProtocolReplyError&) {
    throw Exception(NoUniqueIdsText);
  }
  FIdsLast = session.UniqueIdsLast();
  // A server may renew every id at once (RFC 3501 allows a new UIDVALIDITY
  // in every session); the messages seen are then known by their digests.
  const std::string epoch = session.UniqueIdsEpoch();
  const bool renewed = FIdsLast && !epoch.empty() && !FKnown.empty() &&
                       std::none_of(FKnown.begin(), FKnown.end(),
                                    [&epoch](const std::string& uid) { return uid.rfind(epoch, 0) == 0; });
  FJudged.assign(FIds.size() + 1, false);
  // Only the numbers the count announced are ever asked for, each once.
  const auto mismatch = [&session, count](const std::string& what) {
    throw Exception("The server's unique ids (" + session.UniqueIdsName() + ") do not match its " +
                    std::to_string(count) + " messages (" + session.CountName() + "): " + what);
  };
  const auto message = [](int64_t number) { return "message " + std::to_string(number); };
  const auto byNumber = [](const TCheckedUid& id, int32_t number) { return id.Number < number; };
  // Checked without a table as large as the count, which costs the server
  // nothing to claim: the ids before each one are in ascending order, so a
  // repeat is found by searching them, and once all are, each message has
  // an id exactly when the i-th id is message i's.
  std::vector<int32_t> numbers;
  for (size_t i = 0; i < FIds.size(); ++i) {
    const TCheckedUid& id = FIds[i];
    if (id.Number < 1 || id.Number > count) mismatch(message(id.Number) + " is not one of them");
    if (i > 0 && id.Number <= FIds[i - 1].Number) {
      const auto before = FIds.begin() + static_cast<std::ptrdiff_t>(i);
      const auto found = std::lower_bound(FIds.begin(), before, id.Number, byNumber);
      if (found != before && found->Number == id.Number) mismatch(message(id.Number) + " is listed twice");
      mismatch(message(id.Number) + " comes after " + message(FIds[i - 1].Number));
    }
    if (renewed && !id.Digest.empty() && FKnownDigests.count(id.Digest) != 0) {
      if (static_cast<size_t>(id.Number) < FJudged.size()) FJudged[id.Number] = true;
    } else if (!FIdsLast || FKnown.count(id.Uid) == 0) {
      numbers.push_back(id.Number);
    }
  }
  for (size_t i = 0; i < FIds.size(); ++i) {
    if (FIds[i].Number != static_cast<int64_t>(i) + 1)
      mismatch(message(static_cast<int64_t>(i) + 1) + " has no id");
  }
  if (FIds.size() < static_cast<size_t>(std::max(count, 0)))
    mismatch(message(static_cast<int64_t>(FIds.size()) + 1) + " has no id");
  if (!FIdsLast) FWarnings << "tallyfen: " << NoLastingIdsText << "\n" << std::flush;
  return numbers;
}

void TNewMessages::Judged(int32_t number) {
  if (number > 0 && static_cast<size_t>(number) < FJudged.size()) FJudged[number] = true;
}

std::string TNewMessages::UidOf(int32_t number) const {
  if (!FIdsLast) return {};
  const auto found = std::lower_bound(FIds.begin(), FIds.end(), number,
                                      [](const TCheckedUid& id, int32_t n) { return id.Number < n; });
  return found == FIds.end() || found->Number != number ? std::string() : found->Uid;
}

std::vector<TSeenUid> TNewMessages::SeenUids() const {
  std::vector<TSeenUid> uids;
  uids.reserve(FIds.size());
  for (const TCheckedUid& id : FIds) {
    const bool judged = static_cast<size_t>(id.Number) < FJudged.size() && FJudged[id.Number];
    if (judged || FKnown.count(id.Uid) != 0) uids.push_back({id.Uid, id.Digest});
  }
  return uids;
}

const std::unordered_set<std::string>& TNewMessages::NoDigests() {
  static const std::unordered_set<std::string> none;
  return none;
}
