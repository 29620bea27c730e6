#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TIdMessage;
class TIdPOP3;

// Fetches the headers of many messages in turn over a logged-in session, one
// "TOP n 0" at a time, or pipelined: a window of commands outstanding, sent in
// one write and answered in order. Both give the same results message by
// message: a message whose fetch fails is skipped, a lost connection ends the
// scan by raising after the messages handled before it, and replies out of
// step end it with EIdReplyOutOfStep.
class TIdHeaderScan {
 public:
  // Called for each message whose header arrived and mapped.
  using THeaderHandler = std::function<void(int32_t number, TIdMessage& message)>;

  TIdHeaderScan(TIdPOP3& client, TIdMessage& message);

  bool Pipelined = false;
  // At most this many commands are outstanding; when no more than
  // RefillAt remain, the window is filled again in one write. The commands
  // outstanding (at most 18 bytes each) must fit in the socket's send buffer
  // while the replies are not read, or both sides could wait for ever: 256
  // are at most 4.5 KiB. Measured through a link with 10 ms each way, a
  // window of 100 took 0.8 s for 2,000 messages and 256 took 0.5 s; on
  // loopback and through a SOCKS proxy the two are alike.
  int32_t Window = 256;
  int32_t RefillAt = 64;

  // Messages 1 to `count`.
  void Run(int32_t count, const THeaderHandler& onHeader);
  // The listed messages, in the order given.
  void Run(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader);

 private:
  void Scan(int64_t total, const std::function<int32_t(int64_t)>& numberAt, const THeaderHandler& onHeader);
  void ScanPipelined(int64_t total, const std::function<int32_t(int64_t)>& numberAt,
                     const THeaderHandler& onHeader);

  TIdPOP3& FClient;
  TIdMessage& FMessage;
};
