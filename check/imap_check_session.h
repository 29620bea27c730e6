#pragma once

#include "check/check_session.h"

class TImapSession;
class TIdPOP3;

// The Status check over IMAP: EXAMINE counts (EXISTS), the ids are
// UIDVALIDITY and UID ("V.U"), with a digest of each message's Message-ID
// and subject from the same FETCH, by which a message is known again when the
// UIDVALIDITY changed; one FETCH brings the header fields of every message. Without a
// UIDVALIDITY a server may give a UID again to another message, so its ids
// do not last (RFC 3501 section 6.3.1).
class TImapCheckSession : public TCheckSession {
 public:
  TImapCheckSession(TImapSession& session, TIdMessage& message) : FSession(session), FMessage(message) {}

  void Open() override;
  int32_t CountMessages() override;
  std::vector<TCheckedUid> UniqueIds() override;
  bool UniqueIdsLast() const override;
  std::string UniqueIdsEpoch() const override;
  std::string CountName() const override { return "EXISTS"; }
  std::string UniqueIdsName() const override { return "UID"; }
  void ScanHeaders(int32_t count, const THeaderHandler& onHeader) override;
  void ScanHeaders(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) override;
  void Close() override;

 private:
  TImapSession& FSession;
  TIdMessage& FMessage;
};

// Gives `session` the connection settings of `client` (proxy, time limits,
// TLS, sign-in, the status hook), which the window and the command line set
// up on the POP3 client, its server and secret included.
void TakeConnectionSettings(TImapSession& session, const TIdPOP3& client);
