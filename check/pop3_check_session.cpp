#include "check/pop3_check_session.h"

#include "pop3/pop3.h"

TPop3CheckSession::TPop3CheckSession(TIdPOP3& client, TIdMessage& message)
    : FClient(client), FScan(client, message) {}

void TPop3CheckSession::Open() {
  FClient.Open();
  // A server that lists PIPELINING gets a window of TOP commands at a time;
  // every other server one at a time.
  FScan.Pipelined = FClient.NegotiatePipelining();
}

int32_t TPop3CheckSession::CountMessages() {
  return FClient.CountMessages();
}

std::vector<TCheckedUid> TPop3CheckSession::UniqueIds() {
  std::vector<TIdUniqueId> ids = FClient.UniqueIds();
  std::vector<TCheckedUid> uids;
  uids.reserve(ids.size());
  for (TIdUniqueId& id : ids) uids.push_back({id.Number, std::move(id.Uid), {}});
  return uids;
}

void TPop3CheckSession::ScanHeaders(int32_t count, const THeaderHandler& onHeader) {
  FScan.Run(count, onHeader);
}

void TPop3CheckSession::ScanHeaders(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) {
  FScan.Run(numbers, onHeader);
}

void TPop3CheckSession::Close() {
  FClient.Close();
}
