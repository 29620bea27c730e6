/*
 * Fetches the headers of a sequence of messages through TIdPOP3, reusing one TIdMessage that is
 * cleared before each fetch, so a handler must copy whatever it keeps. Both Run overloads reduce
 * to Scan with a function from index to message number. Scan then chooses one-at-a-time fetches or
 * the pipelined loop.
 */
#include "pop3/header_scan.h"

#include <algorithm>
#include <exception>
#include <string>

#include "message/message.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"
#include "pop3/pop3.h"

TIdHeaderScan::TIdHeaderScan(TIdPOP3& client, TIdMessage& message) : FClient(client), FMessage(message) {}

void TIdHeaderScan::Run(int32_t count, const THeaderHandler& onHeader) {
  // A negative count scans nothing. Index 0 maps to message 1.
  Scan(
      std::max<int64_t>(count, 0), [](int64_t index) { return static_cast<int32_t>(index + 1); }, onHeader);
}

void TIdHeaderScan::Run(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) {
  Scan(
      static_cast<int64_t>(numbers.size()),
      [&numbers](int64_t index) { return numbers[static_cast<size_t>(index)]; }, onHeader);
}

void TIdHeaderScan::Scan(int64_t total, const std::function<int32_t(int64_t)>& numberAt,
                         const THeaderHandler& onHeader) {
  if (Pipelined) {
    ScanPipelined(total, numberAt, onHeader);
    return;
  }
  for (int64_t i = 0; i < total; ++i) {
    const int32_t number = numberAt(i);
    FMessage.ClearMessage();
    // FetchHeaderUnlessLost returns false for a failure that leaves the session usable, so that
    // message is skipped. A fatal failure raises out of the loop.
    if (FClient.FetchHeaderUnlessLost(number, FMessage)) onHeader(number, FMessage);
  }
}

void TIdHeaderScan::ScanPipelined(int64_t total, const std::function<int32_t(int64_t)>& numberAt,
                                  const THeaderHandler& onHeader) {
  // A Window below 1 is taken as 1, and refillAt is kept below the window. With 256 and 64, the
  // first write sends 256 commands. Once 192 replies are read, 64 remain outstanding, so the next
  // write sends 192 more.
  const int64_t window = std::max(Window, 1);
  const int64_t refillAt = std::clamp<int64_t>(RefillAt, 0, window - 1);
  // A reply left half read by an earlier fetch is drained first, so the first reply read here
  // answers the first command sent.
  FClient.FinishAbandonedReply();
  int64_t sent = 0;
  // A send that failed: the replies that arrived before it are still read,
  // then the failure ends the scan.
  std::exception_ptr sendFailure;
  std::string commands;
  for (int64_t read = 0; read < total; ++read) {
    if (!sendFailure && sent < total && sent - read <= refillAt) {
      commands.clear();
      for (; sent < total && sent - read < window; ++sent)
        commands += "TOP " + IntToStr(numberAt(sent)) + " 0\r\n";
      try {
        FClient.WriteText(commands);
      } catch (const EAbort&) {
        throw;
      } catch (...) {
        sendFailure = std::current_exception();
      }
    }
    // Once a send has failed no more commands go out, and the loop ends when reads catch up with
    // the commands counted as sent.
    if (read == sent) break;
    const int32_t number = numberAt(read);
    FMessage.ClearMessage();
    bool mapped = false;
    try {
      // Passing true reads the status line strictly: a line that is neither "+OK" nor "-ERR"
      // raises EIdReplyOutOfStep.
      mapped = FClient.ReadHeaderReply(FMessage, true);
    } catch (...) {
      FClient.RaiseIfFatal(std::current_exception());
    }
    if (mapped) {
      onHeader(number, FMessage);
    } else {
      // A reply that began but did not map is read to its "." line, so the next reply pairs with
      // the next message.
      FClient.FinishAbandonedReply();
    }
  }
  if (sendFailure) {
    // Messages are left unscanned: whatever made the send fail ends the scan.
    FClient.RaiseIfFatal(sendFailure);
    std::rethrow_exception(sendFailure);
  }
}
