#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check/status_check.h"
#include "pop3/pop3.h"

// A message counted as seen: its unique id, and the digest that names it when
// the ids change (empty when it has none).
struct TSeenUid {
  TSeenUid(std::string_view uid, std::string_view digest = {}) : Uid(uid), Digest(digest) {}
  std::string_view Uid;
  std::string_view Digest;
};

// The unique ids seen at the last successful check of one mailbox, kept in a
// file: a first line naming the format, the server (host:port) and the user,
// then one id a line, followed, when the message has one, by a blank and its
// digest. A lock file beside it ("FILE.lock") keeps two runs from using it
// at once.
class TUidStateFile {
 public:
  TUidStateFile(std::string path, std::string server, std::string user);
  ~TUidStateFile();
  TUidStateFile(const TUidStateFile&) = delete;
  TUidStateFile& operator=(const TUidStateFile&) = delete;

  // Takes the lock, waiting at most `wait` while another run holds it;
  // raises Exception when it cannot.
  void Lock(std::chrono::milliseconds wait);
  // Reads the ids. A missing file is a first run: no ids. A file that is not
  // one of ours, or is cut off, raises Exception naming the file and line; so
  // does a file made for another server or user.
  void Load();
  const std::unordered_set<std::string>& Known() const { return FKnown; }
  const std::unordered_set<std::string>& KnownDigests() const { return FKnownDigests; }
  // Writes the file anew with `uids`: a temporary file beside it
  // ("FILE.tmp-XXXXXX", made only if that name is free), written and flushed
  // to disk, then renamed over it, so that a reader finds the old file or the
  // new one, never a part. Temporary files a crashed run left are removed.
  // The file and its lock are never opened through a symbolic link: in a
  // folder others can write to, one could point anywhere.
  void Save(const std::vector<TSeenUid>& uids) const;

  // The first line for a server and user.
  static std::string FormatLine(const std::string& server, const std::string& user);

 private:
  std::string FPath;
  std::string FServer;
  std::string FUser;
  std::unordered_set<std::string> FKnown;
  std::unordered_set<std::string> FKnownDigests;
  int FLockFd = -1;
};

// Picks the messages whose unique id the state file does not hold, and keeps
// every id on the server for writing the file after the check. When the
// server renewed every id at once (a new UIDVALIDITY), a message whose digest
// the file holds counts as seen; one without a digest is new, so that nothing
// is lost.
class TNewMessages : public TMessageSelection {
 public:
  // What cannot be done as asked is said on `warnings`, one line.
  explicit TNewMessages(const std::unordered_set<std::string>& known, std::ostream& warnings = std::cerr)
      : TNewMessages(known, NoDigests(), warnings) {}
  TNewMessages(const std::unordered_set<std::string>& known,
               const std::unordered_set<std::string>& knownDigests, std::ostream& warnings = std::cerr)
      : FKnown(known), FKnownDigests(knownDigests), FWarnings(warnings) {}

  // Asks for the unique ids (POP3: "UIDL"). A server that refuses it raises Exception saying that only
  // new messages cannot be told apart there; so does a list that does not
  // give each of the `count` messages one id, in order. When the ids do not
  // last from one session to the next, every message is selected, and that
  // is said once on the warnings.
  std::vector<int32_t> Select(TCheckSession& session, int32_t count) override;
  std::string UidOf(int32_t number) const override;
  void Judged(int32_t number) override;
  // The ids on the server, in its order, that count as seen: those seen
  // before and those of the messages judged now. A message whose header could
  // not be had is left out, so that the next run tries it again.
  std::vector<TSeenUid> SeenUids() const;
  // Whether SeenUids may be kept for the next run: not when the server's ids
  // do not last, which leaves what was kept before as it was.
  bool KeepsState() const { return FIdsLast; }

 private:
  static const std::unordered_set<std::string>& NoDigests();

  const std::unordered_set<std::string>& FKnown;
  const std::unordered_set<std::string>& FKnownDigests;
  std::ostream& FWarnings;
  std::vector<TCheckedUid> FIds;
  bool FIdsLast = true;
  // By message number: judged now, or known again by its digest.
  std::vector<bool> FJudged;
};

// The server failed UIDL.
extern const char NoUniqueIdsText[];
// The server's unique ids do not last (IMAP without UIDVALIDITY).
extern const char NoLastingIdsText[];
