#pragma once

#include "check/check_session.h"
#include "pop3/header_scan.h"

class TIdPOP3;

// The Status check over POP3: STAT counts, UIDL gives the ids, and TOP
// fetches the headers, pipelined when the server offers it.
class TPop3CheckSession : public TCheckSession {
 public:
  TPop3CheckSession(TIdPOP3& client, TIdMessage& message);

  void Open() override;
  int32_t CountMessages() override;
  std::vector<TCheckedUid> UniqueIds() override;
  void ScanHeaders(int32_t count, const THeaderHandler& onHeader) override;
  void ScanHeaders(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) override;
  void Close() override;

 private:
  TIdPOP3& FClient;
  TIdHeaderScan FScan;
};
