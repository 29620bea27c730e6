#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TIdMessage;

// A message's number in the check and its unique id on the server.
struct TCheckedUid {
  int32_t Number = 0;
  std::string Uid;
  // What names the message when its id changes (see UniqueIdsEpoch): a
  // digest of its Message-ID and subject; empty when it has none.
  std::string Digest;
};

// What the Status check needs of a mailbox server, whichever protocol it
// speaks: log in, count, hand over the headers of messages, log out. The
// check, the window and the views know only this.
class TCheckSession {
 public:
  // Called for each message whose header arrived and mapped, with its number.
  using THeaderHandler = std::function<void(int32_t number, TIdMessage& header)>;

  virtual ~TCheckSession() = default;
  // Connects and logs in; a failure leaves the session closed.
  virtual void Open() = 0;
  // The number of messages in the mailbox.
  virtual int32_t CountMessages() = 0;
  // The unique id of every message. Raises EIdProtocolReplyError when the
  // server gives none.
  virtual std::vector<TCheckedUid> UniqueIds() = 0;
  // Whether the unique ids, once given, name the same messages in the next
  // session; an IMAP server without UIDVALIDITY promises nothing of the kind.
  virtual bool UniqueIdsLast() const { return true; }
  // The part every id of this session begins with, and which a server may
  // renew for all at once (IMAP's "UIDVALIDITY."); empty when there is none.
  virtual std::string UniqueIdsEpoch() const { return {}; }
  // How errors about the ids name the command that counts the messages and
  // the one that lists their ids (POP3's, unless the protocol says others).
  virtual std::string CountName() const { return "STAT"; }
  virtual std::string UniqueIdsName() const { return "UIDL"; }
  // The headers of messages 1 to `count`, or of the numbers given
  // (ascending). A message whose header cannot be had is skipped; a lost
  // connection raises after the messages handled before it.
  virtual void ScanHeaders(int32_t count, const THeaderHandler& onHeader) = 0;
  virtual void ScanHeaders(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) = 0;
  // Logs out and closes the connection, also when logging out fails.
  virtual void Close() = 0;
};
