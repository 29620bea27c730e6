#include "net/line_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "net/anti_freeze.h"
#include "net/secret_text.h"
#include "net/stack.h"
#include "platform/locale/compare.h"
#include "platform/rtl/text.h"

int64_t TIdBuffer::Read(void* buffer, int64_t count) {
  if (count <= 0 || FPosition >= FSize) return 0;
  size_t n = std::min(static_cast<size_t>(count), FSize - FPosition);
  std::memcpy(buffer, Memory() + FPosition, n);
  FPosition += n;
  return static_cast<int64_t>(n);
}

int64_t TIdBuffer::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t n = static_cast<size_t>(count);
  size_t end = FPosition + n;
  if (end > FSize) {
    Reserve(end - FSize);
    FSize = end;
  }
  std::memcpy(Memory() + FPosition, buffer, n);
  FPosition = end;
  return count;
}

int64_t TIdBuffer::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0
                 : origin == soCurrent ? static_cast<int64_t>(FPosition)
                                       : static_cast<int64_t>(FSize);
  int64_t target = std::max<int64_t>(base + offset, 0);
  FPosition = static_cast<size_t>(target);
  return target;
}

void TIdBuffer::SetSize(int64_t size) {
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  if (n > FSize) Reserve(n - FSize);
  FSize = n;
  if (FSize == 0) FStart = 0;
  FPosition = std::min(FPosition, FSize);
}

void TIdBuffer::Clear() {
  FData.reset();
  FCapacity = FStart = FSize = FPosition = 0;
}

void TIdBuffer::Append(const void* bytes, size_t count) {
  if (count == 0) return;
  Reserve(count);
  std::memcpy(Memory() + FSize, bytes, count);
  FSize += count;
  FPosition = FSize;
}

uint8_t* TIdBuffer::Tail(size_t count) {
  Reserve(count);
  return Memory() + FSize;
}

void TIdBuffer::CommitTail(size_t count) {
  FSize += count;
  FPosition = FSize;
}

void TIdBuffer::RemoveFront(int64_t count) {
  if (count <= 0) return;
  if (static_cast<uint64_t>(count) > FSize) throw EIdNotEnoughDataInBuffer();
  size_t n = static_cast<size_t>(count);
  FStart += n;
  FSize -= n;
  FPosition = FPosition > n ? FPosition - n : 0;
  if (FSize == 0) FStart = 0;
}

void TIdBuffer::Reserve(size_t extra) {
  if (FStart + FSize + extra <= FCapacity) return;
  // Moving the content to the front is paid for by the bytes removed before it.
  if (FStart > 0 && (FStart >= FSize || FSize + extra > FCapacity)) {
    std::memmove(FData.get(), FData.get() + FStart, FSize);
    FStart = 0;
  }
  if (FStart + FSize + extra <= FCapacity) return;
  // realloc can grow a large block by remapping its pages instead of copying
  // them, which keeps a very long line from being copied at every doubling.
  size_t capacity = std::max({FSize + extra, FCapacity * 2, size_t{64}});
  void* data = std::realloc(FData.get(), capacity);
  if (data == nullptr) throw std::bad_alloc();
  (void)FData.release();
  FData.reset(static_cast<uint8_t*>(data));
  FCapacity = capacity;
}

TIdTCPConnection::TIdTCPConnection(TComponent* owner)
    : TIdComponent(owner),
      FSocketHandle(std::make_unique<TIdSocketHandle>(nullptr)),
      FInBuffer(std::make_unique<TIdBuffer>()),
      FRecvScratch(std::make_unique<TIdBuffer>()) {
  FRecvScratch->SetSize(32768);
}

TIdTCPConnection::~TIdTCPConnection() {
  if (FIntercept != nullptr) FIntercept->RemoveFreeNotification(this);
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  if (value != FIntercept) {
    if (FIntercept != nullptr) FIntercept->RemoveFreeNotification(this);
    FIntercept = value;
    if (FIntercept != nullptr) FIntercept->FreeNotification(this);
  }
  // Also when there was none before: InterceptEnabled may have been set
  // without one while loading.
  if (FIntercept == nullptr) FInterceptEnabled = false;
}

void TIdTCPConnection::SetInterceptEnabled(bool value) {
  CheckInterceptEnabled(*this, FIntercept, value);
  FInterceptEnabled = value;
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == opRemove && component != nullptr && component == FIntercept) {
    FIntercept = nullptr;
    FInterceptEnabled = false;
  }
}

void TIdTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::ResetState() {
  FSocketHandle->ClearBinding(true);
  FInBuffer->Clear();
  PeerClosed = false;
}

std::string TIdTCPConnection::ReadAll() {
  std::string result;
  StartWork(wkReceive, 0);
  try {
    while (IsConnected()) result += ReadAvailable();
  } catch (...) {
    FinishWork(wkReceive);
    throw;
  }
  FinishWork(wkReceive);
  return result;
}

void TIdTCPConnection::CheckClosed(bool raiseIfClosed, bool ignoreBuffer) {
  if (!PeerClosed && FSocketHandle->SocketOpen()) return;
  if (FSocketHandle->SocketOpen()) DropSocket();
  if (raiseIfClosed && (ignoreBuffer || FInBuffer->Size() == 0)) throw EIdConnClosedGracefully();
}

int32_t TIdTCPConnection::ProbeClosed(bool raiseIfClosed) {
  return FillInputBuffer(raiseIfClosed, 1);
}

int16_t TIdTCPConnection::CheckReply(int16_t code, const std::vector<int16_t>& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) RaiseReplyError();
  return code;
}

bool TIdTCPConnection::IsConnected() {
  CheckClosed(false, false);
  return FSocketHandle->SocketOpen();
}

void TIdTCPConnection::Close() {
  DropSocket();
}

void TIdTCPConnection::DropSocket() {
  if (FSocketHandle->SocketOpen()) {
    ReportStatus(stDisconnecting, {FSocketHandle->RemoteIP()});
    FSocketHandle->ReleaseSocket(true);
    PeerClosed = true;
    ReportStatus(stDisconnected, {FSocketHandle->RemoteIP()});
    NotifyDisconnected();
  }
  if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->HookDisconnect();
}

std::string TIdTCPConnection::TakeInput(int64_t count) {
  if (count > InputSize()) throw EIdNotEnoughDataInBuffer();
  count = std::max<int64_t>(count, 0);
  std::string bytes(reinterpret_cast<const char*>(FInBuffer->Memory()), static_cast<size_t>(count));
  DiscardInput(count);
  return bytes;
}

void TIdTCPConnection::DiscardInput(int64_t count) {
  count = std::max<int64_t>(count, 0);
  FInBuffer->RemoveFront(count);
  // The work counter is 32-bit: a count beyond its range is added in parts.
  constexpr int64_t kPart = INT32_MAX;
  for (; count > kPart; count -= kPart) AddWork(wkReceive, static_cast<int32_t>(kPart));
  AddWork(wkReceive, static_cast<int32_t>(count));
}

int16_t TIdTCPConnection::ReadReply(const std::vector<int16_t>& allowed) {
  TReplyClock clock(*this);
  ReplyLines.Clear();
  std::string line = ReadNonEmptyLine();
  ReplyLines.Add(line);
  if (line.size() > 3 && line[3] == '-') {
    std::string endMarker = line.substr(0, 3) + " ";
    int64_t stored = static_cast<int64_t>(line.size());
    do {
      line = ReadNonEmptyLine();
      stored += static_cast<int64_t>(line.size());
      // A peer that never sends the final line would otherwise fill the
      // memory with this one reply.
      if ((MaxReplyLines > 0 && ReplyLines.Count() >= MaxReplyLines) ||
          (MaxCaptureLength > 0 && stored > MaxCaptureLength)) {
        ReplyLines.Clear();
        throw EIdReplyUnended();
      }
      ReplyLines.Add(line);
    } while (line.size() >= 4 && !SameText(std::string_view(line).substr(0, 4), endMarker));
  }
  std::string_view last = ReplyLines[ReplyLines.Count() - 1];
  if (SameText(last.substr(0, 3), "+OK")) {
    ReplyCode = ReplyOk;
  } else if (SameText(last.substr(0, 4), "-ERR")) {
    ReplyCode = ReplyError;
  } else {
    ReplyCode = static_cast<int16_t>(StrToIntDef(last.substr(0, 3), 0));
  }
  return CheckReply(ReplyCode, allowed);
}

void TIdTCPConnection::RaiseReplyError() {
  throw EIdProtocolReplyError(ReplyCode, ReplyText());
}

void TIdTCPConnection::RaiseReplyErrorAs(const TIdExceptionClass& exceptionClass) {
  exceptionClass(ReplyText());
  // An exception class always raises; this only guards a factory that did not.
  throw EIdException(ReplyText());
}

std::string TIdTCPConnection::ReplyText() const {
  return ReplyLines.Count() == 0 ? std::string() : ReplyLines[ReplyLines.Count() - 1];
}

namespace {

// A hook that takes over receiving or sending gives a count of at most the
// bytes it was offered, or -1 for a failure (and a receive may give
// InterceptReceivedNothing); anything else would move the buffers out of their
// bounds.
int32_t CheckedHookResult(const char* hook, int32_t result, int32_t offered, bool receiving) {
  const bool nothingYet = receiving && result == InterceptReceivedNothing;
  if ((result < -1 && !nothingYet) || result > offered) {
    throw EIdException("The intercept's " + std::string(hook) + " gave " + std::to_string(result) + " for " +
                       std::to_string(offered) + " bytes.");
  }
  return result;
}

}  // namespace

int32_t TIdTCPConnection::Receive(uint8_t* buffer, int32_t room) {
  TIdConnectionIntercept* intercept = ActiveIntercept();
  if (intercept != nullptr && intercept->TakesOverReceive)
    return CheckedHookResult("HookReceive", intercept->HookReceive(buffer, room), room, true);
  return FSocketHandle->ReceiveBytes(buffer, room, 0);
}

int32_t TIdTCPConnection::FillInputBuffer(bool raiseIfClosed, int32_t timeOut, TIdBuffer* destination,
                                          bool intoInBuffer) {
  CheckClosed(raiseIfClosed, false);
  if (!IsConnected()) return 0;
  if (destination == nullptr) destination = FRecvScratch.get();
  TIdConnectionIntercept* intercept = ActiveIntercept();
  TIdConnectionIntercept* receiver =
      intercept != nullptr && intercept->TakesOverReceive ? intercept : nullptr;
  // Without a time limit and with no idle work to run between waits, the
  // blocking receive is itself the wait: it returns as soon as bytes, the
  // peer's close or an error arrive, exactly when the wait would have. An
  // intercept that receives in our place is waited for, unless it holds bytes
  // already: its receive need not block.
  TIdAntiFreezeBase* antiFreeze = GlobalAntiFreeze;
  const bool receiveWaits =
      receiver == nullptr && timeOut == InfiniteTimeOut && (antiFreeze == nullptr || !antiFreeze->Active);
  // Without an intercept nothing else sees the bytes, so they are received
  // straight into the end of InBuffer instead of being copied there.
  const int32_t room = static_cast<int32_t>(destination->Size());
  const bool inPlace = intoInBuffer && destination == FRecvScratch.get() && intercept == nullptr;
  uint8_t* bytes = inPlace ? FInBuffer->Tail(static_cast<size_t>(std::max(room, 0))) : destination->Memory();
  // An intercept's receive may take bytes from the socket and give none yet;
  // then the wait goes on for what remains of the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeOut, 0));
  int32_t n;
  for (;;) {
    const bool pending = receiver != nullptr && receiver->HookPending();
    if (!receiveWaits && !pending) {
      int32_t wait = timeOut;
      if (timeOut != InfiniteTimeOut) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = static_cast<int32_t>(std::max<int64_t>(left.count(), 0));
      }
      if (!FSocketHandle->WaitReadable(wait)) return 0;
    }
    n = Receive(bytes, room);
    if (n != InterceptReceivedNothing || receiver == nullptr) break;
  }
  PeerClosed = n == 0;
  if (n != 0) {
    if (SharedStack->CheckSocketResult(n, {Id_WSAESHUTDOWN})) {
      n = 0;
      if (FSocketHandle->SocketOpen()) DropSocket();
      if (FInBuffer->Size() == 0) SharedStack->RaiseSocketFailure(Id_WSAESHUTDOWN);
    }
    if (ASCIIFilter) {
      for (int32_t i = 0; i < n; ++i) bytes[i] &= 0x7F;
    }
  }
  if (inPlace) {
    FInBuffer->CommitTail(static_cast<size_t>(n));
  } else if (intoInBuffer) {
    FInBuffer->Append(bytes, static_cast<size_t>(n));
  } else {
    AddWork(wkReceive, n);
  }
  if (intercept != nullptr) intercept->HookReceived(bytes, n);
  CheckClosed(raiseIfClosed, false);
  return n;
}

namespace {

// The first occurrence of `text` in `buffer` at or after `from`; a one-byte
// text, the usual LF, goes straight to memchr.
size_t FindText(std::string_view buffer, std::string_view text, size_t from) {
  if (text.size() != 1 || from >= buffer.size()) return buffer.find(text, from);
  const void* at = std::memchr(buffer.data() + from, text[0], buffer.size() - from);
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - buffer.data());
}

}  // namespace

TIdTCPConnection::TReplyClock::TReplyClock(TIdTCPConnection& connection)
    : FConnection(connection), FOwner(!connection.FReplyClockRunning) {
  if (!FOwner) return;
  FConnection.FReplyClockRunning = true;
  FConnection.FReplyStarted = std::chrono::steady_clock::now();
}

TIdTCPConnection::TReplyClock::~TReplyClock() {
  if (FOwner) FConnection.FReplyClockRunning = false;
}

namespace {

// Milliseconds from `now` to `until`, rounded up, so that a wait does not end
// just before its time.
int64_t MillisecondsTo(std::chrono::steady_clock::time_point until,
                       std::chrono::steady_clock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
}

// Milliseconds left before `deadline`, at most `limit` (0 or less: no limit);
// -1 with neither. `byDeadline` tells whether the deadline is the nearer.
int64_t WaitBefore(std::chrono::steady_clock::time_point deadline, int64_t limit, bool& byDeadline) {
  byDeadline = false;
  if (deadline == std::chrono::steady_clock::time_point::max()) return limit > 0 ? limit : -1;
  const int64_t left = std::max<int64_t>(MillisecondsTo(deadline, std::chrono::steady_clock::now()), 0);
  if (limit > 0 && limit < left) return limit;
  byDeadline = true;
  return left;
}

}  // namespace

void TIdTCPConnection::RaiseTimedOut(bool deadline) {
  // The socket is closed: a reply that comes later would answer the wrong
  // command.
  if (SocketHandle()->SocketOpen()) DropSocket();
  if (deadline) throw EIdDeadlineReached();
  throw EIdReadTimeout();
}

int32_t TIdTCPConnection::FillWithinReadTimeout() {
  int64_t replyLeft = 0;
  if (ReadTimeout > 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto started = FReplyClockRunning ? FReplyStarted : now;
    replyLeft = std::max<int64_t>(MillisecondsTo(started + std::chrono::milliseconds(ReadTimeout), now), 0);
    if (replyLeft == 0) RaiseTimedOut(false);
  }
  bool byDeadline = false;
  const int64_t wait = WaitBefore(Deadline, replyLeft, byDeadline);
  if (wait < 0) return FillInputBuffer(true, InfiniteTimeOut);
  if (wait == 0) RaiseTimedOut(byDeadline);
  const int32_t n = FillInputBuffer(true, static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX - 1)));
  // Nothing received on an open socket means the wait ran out.
  if (n == 0 && SocketHandle()->SocketOpen()) RaiseTimedOut(byDeadline);
  return n;
}

bool TIdTCPConnection::SkipRestOfLongLine(std::string_view terminator) {
  std::string_view buffered(reinterpret_cast<const char*>(FInBuffer->Memory()), FInBuffer->Size());
  const size_t found = FindText(buffered, terminator, 0);
  if (found != std::string_view::npos) {
    DiscardInput(static_cast<int64_t>(found + terminator.size()));
    FSkippingLongLine = false;
    return true;
  }
  // The last bytes may be the start of a terminator that is still coming.
  const size_t keep = std::min(buffered.size(), terminator.size() - 1);
  DiscardInput(static_cast<int64_t>(buffered.size() - keep));
  return false;
}

std::string TIdTCPConnection::ReadLine(const std::string& terminator, int32_t timeOut) {
  const std::string_view searchText =
      terminator.empty() ? std::string_view("\n") : std::string_view(terminator);
  ReadLineTimedOut = false;
  std::optional<TReplyClock> clock;
  if (timeOut == InfiniteTimeOut) clock.emplace(*this);
  auto fill = [this, timeOut] {
    return timeOut == InfiniteTimeOut ? FillWithinReadTimeout() : FillInputBuffer(true, timeOut);
  };
  while (FSkippingLongLine && !SkipRestOfLongLine(searchText)) {
    CheckClosed(true, true);
    if (fill() == 0) {
      ReadLineTimedOut = true;
      return {};
    }
  }
  const size_t maxLine =
      MaxLineLength > 0 ? static_cast<size_t>(MaxLineLength) : SIZE_MAX - searchText.size();
  // Bytes before this offset were searched already; a terminator that began in
  // them and ended in new bytes is still found.
  size_t searchFrom = 0;
  size_t found;
  for (;;) {
    std::string_view buffered(reinterpret_cast<const char*>(FInBuffer->Memory()), FInBuffer->Size());
    found = FindText(buffered, searchText, searchFrom);
    if (found != std::string_view::npos) break;
    // A line that can no longer fit is dropped as it comes, so that a peer
    // sending without end cannot fill the memory.
    if (buffered.size() > maxLine + searchText.size()) {
      FSkippingLongLine = true;
      SkipRestOfLongLine(searchText);
      throw EIdMaxLineLengthExceeded();
    }
    if (buffered.size() >= searchText.size()) searchFrom = buffered.size() - (searchText.size() - 1);
    CheckClosed(true, true);
    if (fill() == 0) {
      ReadLineTimedOut = true;
      return {};
    }
  }
  if (found > maxLine) {
    DiscardInput(static_cast<int64_t>(found + searchText.size()));
    throw EIdMaxLineLengthExceeded();
  }
  // Copying only the line and then discarding it with its terminator takes the
  // same bytes out as TakeInput would, at about half the cost per line.
  std::string line(reinterpret_cast<const char*>(FInBuffer->Memory()), found);
  DiscardInput(static_cast<int64_t>(found + searchText.size()));
  if (terminator.empty() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string TIdTCPConnection::ReadNonEmptyLine() {
  // Empty lines before it count as part of the reply's time.
  TReplyClock clock(*this);
  for (;;) {
    std::string line = Trim(ReadLine("", InfiniteTimeOut));
    if (!line.empty()) return line;
  }
}

int16_t TIdTCPConnection::SendCommand(const std::string& text, const std::vector<int16_t>& allowed) {
  if (text != std::string(1, '\0')) WriteLine(text);
  return ReadReply(allowed);
}

int16_t TIdTCPConnection::SendCommand(const std::string& text, int16_t allowed) {
  return SendCommand(text, allowed == -1 ? std::vector<int16_t>{} : std::vector<int16_t>{allowed});
}

// Where ReadLinesUntil stores a line: a line list, a byte stream, nowhere, or
// an object of a kind that cannot take lines.
struct TIdTCPConnection::TLineSink {
  TStrings* lines = nullptr;
  TStream* stream = nullptr;
  bool unsupported = false;
  const TLineHandler* handler = nullptr;

  bool Stores() const { return unsupported || lines != nullptr || stream != nullptr || handler != nullptr; }

  void Store(std::string& line) const {
    if (unsupported) throw EIdObjectTypeNotSupported();
    if (handler != nullptr) {
      (*handler)(line);
    } else if (lines != nullptr) {
      lines->Add(line);
    } else if (stream != nullptr) {
      std::string bytes = line + "\r\n";
      stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  }
};

void TIdTCPConnection::ReadLinesInto(const TLineSink& sink, const std::string& delimiter, bool unstuffDots) {
  TReplyClock clock(*this);
  StartWork(wkReceive, 0);
  try {
    int64_t stored = 0;
    int64_t storedLines = 0;
    for (;;) {
      std::string line = ReadLine("", InfiniteTimeOut);
      if (line == delimiter) break;
      if (unstuffDots && line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      if (sink.Stores()) {
        stored += static_cast<int64_t>(line.size()) + 2;
        if (MaxCaptureLength > 0 && stored > MaxCaptureLength) throw EIdCaptureTooLarge();
        if (MaxCaptureLines > 0 && ++storedLines > MaxCaptureLines) throw EIdCaptureTooManyLines();
      }
      sink.Store(line);
    }
  } catch (...) {
    FinishWork(wkReceive);
    throw;
  }
  FinishWork(wkReceive);
}

void TIdTCPConnection::ReadLinesUntil(TStrings* destination, const std::string& delimiter, bool unstuffDots) {
  ReadLinesInto(TLineSink{destination, nullptr, false}, delimiter, unstuffDots);
}

void TIdTCPConnection::ReadLinesUntil(TStream* destination, const std::string& delimiter, bool unstuffDots) {
  ReadLinesInto(TLineSink{nullptr, destination, false}, delimiter, unstuffDots);
}

void TIdTCPConnection::ReadLinesUntil(std::nullptr_t, const std::string& delimiter, bool unstuffDots) {
  ReadLinesInto(TLineSink{}, delimiter, unstuffDots);
}

void TIdTCPConnection::ReadLinesUntil(TPersistent* destination, const std::string& delimiter,
                                      bool unstuffDots) {
  auto* lines = dynamic_cast<TStrings*>(destination);
  ReadLinesInto(TLineSink{lines, nullptr, destination != nullptr && lines == nullptr}, delimiter,
                unstuffDots);
}

void TIdTCPConnection::ReadLinesEach(const TLineHandler& onLine, const std::string& delimiter,
                                     bool unstuffDots) {
  ReadLinesInto(TLineSink{nullptr, nullptr, false, &onLine}, delimiter, unstuffDots);
}

void TIdTCPConnection::ReadExactly(void* buffer, int32_t count) {
  if (count <= 0) return;
  TReplyClock clock(*this);
  while (InputSize() < count) {
    // A peer that closed before enough bytes came fails the read here;
    // without this the loop would wait for ever on a buffer that cannot grow.
    CheckClosed(true, true);
    FillWithinReadTimeout();
  }
  std::memcpy(buffer, FInBuffer->Memory(), static_cast<size_t>(count));
  DiscardInput(count);
}

std::string TIdTCPConnection::ReadAvailable() {
  if (!IsConnected()) return {};
  FillInputBuffer(false, InfiniteTimeOut);
  return TakeInput(InputSize());
}

int32_t TIdTCPConnection::Send(const uint8_t* buffer, int32_t count) {
  TIdConnectionIntercept* intercept = ActiveIntercept();
  if (intercept != nullptr && intercept->TakesOverSend)
    return CheckedHookResult("HookSend", intercept->HookSend(buffer, count), count, false);
  int32_t sent = FSocketHandle->SendBytes(buffer, count, 0);
  TIdAntiFreezeBase::RunAntiFreeze(false, false);
  return sent;
}

void TIdTCPConnection::WriteRaw(const void* bytes, int32_t count) {
  if (count <= 0 || bytes == nullptr) return;
  CheckClosed(true, true);
  const auto* rest = static_cast<const uint8_t*>(bytes);
  int32_t left = count;
  while (left > 0) {
    int32_t sent = Send(rest, left);
    PeerClosed = sent == 0;
    // A send of 0 bytes means the peer is gone, whatever is still buffered;
    // letting buffered input keep the write going would send for ever.
    CheckClosed(true, true);
    if (SharedStack->CheckSocketResult(sent, {Id_WSAESHUTDOWN})) {
      DropSocket();
      SharedStack->RaiseSocketFailure(Id_WSAESHUTDOWN);
    }
    AddWork(wkSend, sent);
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->HookSent(rest, left);
    rest += sent;
    left -= sent;
  }
}

void TIdTCPConnection::WriteText(const std::string& text) {
  // WriteRaw counts in 32 bits; a longer text goes in parts.
  constexpr size_t kPart = size_t{1} << 30;
  for (size_t at = 0; at < text.size(); at += kPart)
    WriteRaw(text.data() + at, static_cast<int32_t>(std::min(kPart, text.size() - at)));
}

void TIdTCPConnection::WriteLine(const std::string& text) {
  WriteText(text + "\r\n");
}

void TIdTCPConnection::WriteSecretLine(const std::string& text) {
  // Room is made first: a text that grows leaves its old bytes behind.
  std::string line;
  TSecretWiper wiped;
  wiped.Add(line);
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  WriteText(line);
}

int16_t TIdTCPConnection::SendSecretCommand(const std::string& text, const std::vector<int16_t>& allowed) {
  WriteSecretLine(text);
  return ReadReply(allowed);
}

void TIdTCPConnection::WriteInt32(int32_t value, bool networkOrder) {
  uint32_t bytes = static_cast<uint32_t>(value);
  if (networkOrder) bytes = SharedStack->HostToNetLong(bytes);
  WriteRaw(&bytes, 4);
}

void TIdTCPConnection::WriteLines(const TStrings& lines) {
  for (const std::string& line : lines.Lines()) WriteLine(line);
}

void TIdTCPConnection::SendStream(TStream* stream, bool fromStart, bool withCount) {
  if (fromStart) stream->SetPosition(0);
  int64_t rest = stream->Size() - stream->Position();
  if (withCount) WriteInt32(static_cast<int32_t>(rest), true);
  StartWork(wkSend, static_cast<int32_t>(rest));
  try {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::max(SendBufferSize, 0)));
    while (rest > 0) {
      int64_t want = std::min<int64_t>(rest, static_cast<int64_t>(chunk.size()));
      int64_t got = want > 0 ? stream->Read(chunk.data(), want) : 0;
      if (got <= 0) throw EIdNoDataToRead();
      WriteRaw(chunk.data(), static_cast<int32_t>(got));
      rest -= got;
    }
  } catch (...) {
    FinishWork(wkSend);
    throw;
  }
  FinishWork(wkSend);
}

int64_t TIdTCPConnection::SendFile(const std::string& fileName, bool allowFastPath) {
  if (ServeFileHook != nullptr && !FInterceptEnabled && allowFastPath)
    return ServeFileHook(FSocketHandle->SocketId(), fileName);
  TFileStream file(fileName);
  SendStream(&file, true, false);
  return file.Size();
}

TIdTCPClient::TIdTCPClient(TComponent* owner)
    : TIdTCPConnection(owner), FSocksInfo(std::make_unique<TSocksInfo>()) {}

TIdTCPClient::~TIdTCPClient() = default;

void TIdTCPClient::NotifyConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClient::Open() {
  TIdSocketHandle* handle = SocketHandle();
  if (handle->SocketOpen()) throw EIdAlreadyConnected();
  ResetState();
  try {
    const bool viaProxy = FSocksInfo->ProxyConfigured();
    const std::string& host = viaProxy ? FSocksInfo->Host : Host;
    const int32_t port = viaProxy ? FSocksInfo->Port : Port;
    if (!SharedStack->IsIPLiteral(host) && !SharedStack->IsIPv6Literal(host))
      ReportStatus(stResolving, {host});
    const std::vector<std::string> addresses = SharedStack->ResolveAddresses(host);
    // Each address is tried in turn, with a socket of its own, until one
    // answers; the last one's failure is passed on.
    for (size_t i = 0;; ++i) {
      try {
        ConnectSocketTo(addresses[i], port);
        break;
      } catch (const EIdSocketError&) {
        if (i + 1 >= addresses.size()) throw;
        handle->ReleaseSocket(true);
      }
    }
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) intercept->HookConnect(handle);
    if (viaProxy) NegotiateSocks();
  } catch (...) {
    try {
      Close();
    } catch (...) {
      // The first failure is the one passed on.
    }
    // A subclass's Close may fail before it drops the socket; it is closed
    // all the same.
    if (handle->SocketOpen()) {
      handle->ReleaseSocket(true);
      PeerClosed = true;
    }
    throw;
  }
  ReportStatus(stConnected, {handle->RemoteIP()});
  NotifyConnected();
}

void TIdTCPClient::ConnectSocketTo(const std::string& ip, int32_t port) {
  TIdSocketHandle* handle = SocketHandle();
  const int family = TIdStack::FamilyOfAddress(ip);
  handle->OpenSocket(Id_SOCK_STREAM, 0, family);
  handle->IP = BoundIP;
  handle->BindLocal();
  handle->SetRemote(ip, port);
  if (!UseNagle) {
    int32_t noDelay = 1;
    handle->SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &noDelay, sizeof noDelay);
  }
  ReportStatus(stConnecting, {handle->RemoteIP()});
  bool byDeadline = false;
  const int64_t limit = WaitBefore(Deadline, ConnectTimeout, byDeadline);
  if (byDeadline && limit == 0) throw EIdDeadlineReached();
  try {
    SharedStack->CheckSocketResult(handle->ConnectToPeerWithin(
        family, limit < 0 ? ConnectTimeout : static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX))));
  } catch (const EIdSocketError&) {
    if (byDeadline && std::chrono::steady_clock::now() >= Deadline) throw EIdDeadlineReached();
    throw;
  }
}

std::string TIdTCPClient::OpenAndReadAll() {
  Open();
  std::string result;
  try {
    result = ReadAll();
  } catch (...) {
    Close();
    throw;
  }
  Close();
  return result;
}

void TIdTCPClient::AwaitGreeting(const std::string& secureScheme) {
  int64_t limit = GreetingTimeout;
  if (ReadTimeout > 0) limit = std::min<int64_t>(limit, ReadTimeout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  while (InputSize() == 0 && SocketHandle()->SocketOpen()) {
    const auto now = std::chrono::steady_clock::now();
    const auto end = std::min(until, Deadline);
    if (now >= end) break;
    FillInputBuffer(true, static_cast<int32_t>(std::min<int64_t>(MillisecondsTo(end, now), INT32_MAX - 1)));
  }
  // A deadline that ran out is said as such by the read that follows.
  if (InputSize() == 0 && std::chrono::steady_clock::now() >= Deadline) return;
  const uint8_t* bytes = InBuffer()->Memory();
  const bool tlsRecord = InputSize() > 0 && bytes[0] == 0x16 && (InputSize() < 2 || bytes[1] == 0x03);
  if (InputSize() > 0 && !tlsRecord) return;
  if (SocketHandle()->SocketOpen()) DropSocket();
  const std::string address =
      (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
  throw EIdNoGreeting("No greeting from " + address + ". If this port speaks TLS from the first byte, use " +
                      secureScheme + "://" + address + ".");
}
