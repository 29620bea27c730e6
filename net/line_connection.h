#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/component.h"
#include "net/exceptions.h"
#include "net/intercept.h"
#include "net/socket_handle.h"
#include "net/socks_info.h"
#include "platform/rtl/memory_stream.h"
#include "platform/rtl/strings.h"

// A growable block of bytes with a size and a position, that can also drop
// bytes from its front. Dropping is cheap: the live bytes move to the front of
// the block only when the dead front has grown as large as they are, so
// consuming a buffer piece by piece costs time linear in its size.
class TIdBuffer : public TStream {
 public:
  TIdBuffer() = default;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(FSize); }
  // Grows (new bytes are undefined) or shrinks the content; the position is
  // kept within it.
  void SetSize(int64_t size);
  void Clear();
  uint8_t* Memory() { return FData.get() + FStart; }
  const uint8_t* Memory() const { return FData.get() + FStart; }
  std::string ToString() const { return std::string(reinterpret_cast<const char*>(Memory()), FSize); }

  // Adds bytes at the end; the position moves to the end.
  void Append(const void* bytes, size_t count);
  // Room for `count` more bytes after the content, to be filled in place and
  // then added with CommitTail.
  uint8_t* Tail(size_t count);
  void CommitTail(size_t count);
  // Drops the first `count` bytes; the rest is then at the front. Raises
  // EIdNotEnoughDataInBuffer when the buffer holds fewer.
  void RemoveFront(int64_t count);

 private:
  void Reserve(size_t extra);

  struct TFree {
    void operator()(uint8_t* data) const { std::free(data); }
  };
  std::unique_ptr<uint8_t, TFree> FData;
  size_t FCapacity = 0;
  size_t FStart = 0;  // bytes before FStart were removed from the front
  size_t FSize = 0;
  size_t FPosition = 0;
};

// Stands for an exception class: raises an exception of that class with the
// given message.
using TIdExceptionClass = std::function<void(const std::string& message)>;

template <class E>
TIdExceptionClass ExceptionClass() {
  return [](const std::string& message) { throw E(message); };
}

// One blocking TCP connection with an input buffer, line reading, raw and line
// writing, command and reply exchange, and capture of line blocks.
// The codes ReadReply gives a reply that begins "+OK" and one that begins "-ERR".
inline constexpr int16_t ReplyOk = 1;
inline constexpr int16_t ReplyError = 0;

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* owner = nullptr);
  ~TIdTCPConnection() override;
  std::string ClassName() const override { return "TIdTCPConnection"; }

  // Clears the top bit of every received byte.
  bool ASCIIFilter = false;
  TNotifyEvent OnDisconnected;
  // Chunk size of SendStream.
  int32_t SendBufferSize = 32768;

  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // The connection is told when the intercept is destroyed and then forgets
  // it; setting none also turns InterceptEnabled off.
  void SetIntercept(TIdConnectionIntercept* value);
  bool InterceptEnabled() const { return FInterceptEnabled; }
  // Raises EIdInterceptPropIsNil for true without an Intercept, except while
  // loading.
  void SetInterceptEnabled(bool value);
  // The most bytes one receive asks for: the size of RecvScratch.
  int32_t RecvBufferSize() const { return static_cast<int32_t>(FRecvScratch->Size()); }
  void SetRecvBufferSize(int32_t value) { FRecvScratch->SetSize(value); }

  TIdSocketHandle* SocketHandle() const { return FSocketHandle.get(); }
  // Bytes received and not yet consumed; they leave only from the front.
  TIdBuffer* InBuffer() const { return FInBuffer.get(); }
  // Each receive made through it fills it from its start. A receive into
  // InBuffer without an enabled intercept goes straight to InBuffer's end and
  // leaves it untouched: it holds the last receive's bytes only when an
  // intercept is enabled or the receive was not into InBuffer.
  TIdBuffer* RecvScratch() const { return FRecvScratch.get(); }

  // True when the last receive or send gave 0 bytes, or the socket was dropped.
  bool PeerClosed = false;
  TStringList ReplyLines;
  int16_t ReplyCode = 0;
  // True when the last ReadLine ended without a line.
  bool ReadLineTimedOut = false;
  // The longest time, in milliseconds, that one reply may take to arrive
  // whole, for reads that have no time limit of its own: a status reply
  // (ReadReply), a block of lines (ReadLinesUntil), a line (ReadLine), or
  // whatever a TReplyClock spans. A peer that sends a byte now and then does
  // not make it last longer. When it runs out the socket is closed and
  // EIdReadTimeout raised. 0 or less: no limit.
  int32_t ReadTimeout = 0;
  // The time by which the whole session must be done: a read that would go
  // past it closes the socket and raises EIdDeadlineReached, and Open waits
  // no longer for the connection. The default (the largest time point) sets
  // no limit.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  // A line longer than this many bytes is dropped with its terminator, and
  // ReadLine raises EIdMaxLineLengthExceeded; the next line is read as usual.
  // 0 or less: no limit.
  int64_t MaxLineLength = 16 * 1024 * 1024;
  // ReadLinesUntil raises EIdCaptureTooLarge once the lines it stored hold
  // more bytes than this, leaving the rest of the block unread. 0 or less: no
  // limit.
  int64_t MaxCaptureLength = 64 * 1024 * 1024;
  // ReadLinesUntil raises EIdCaptureTooManyLines once it stored more lines
  // than this: short lines cost more to keep than they cost to send. 0 or
  // less: no limit.
  int64_t MaxCaptureLines = 1000 * 1000;
  // A status reply of the multi-line form ("+OK-", then lines up to one that
  // begins "+OK ") may have at most this many lines, and hold at most
  // MaxCaptureLength bytes, or ReadReply raises EIdReplyUnended. 0 or less:
  // no limit on the count.
  int32_t MaxReplyLines = 1000;

  // Makes the reads made while it lives one reply for ReadTimeout: the time
  // runs from the moment the first clock was made, and a clock made while
  // another lives adds nothing.
  class TReplyClock {
   public:
    explicit TReplyClock(TIdTCPConnection& connection);
    ~TReplyClock();
    TReplyClock(const TReplyClock&) = delete;
    TReplyClock& operator=(const TReplyClock&) = delete;

   private:
    TIdTCPConnection& FConnection;
    bool FOwner;
  };

  virtual void NotifyDisconnected();
  virtual void ResetState();
  virtual std::string ReadAll();
  // Only once the peer closed or the socket is gone: drops the socket, and
  // with raiseIfClosed raises EIdConnClosedGracefully unless bytes are still
  // buffered and ignoreBuffer is false.
  virtual void CheckClosed(bool raiseIfClosed, bool ignoreBuffer);
  virtual int32_t ProbeClosed(bool raiseIfClosed);
  virtual int16_t CheckReply(int16_t code, const std::vector<int16_t>& allowed);
  // Does not probe the peer: one that closed counts as connected until a
  // receive returned 0.
  virtual bool IsConnected();
  virtual void Close();
  virtual void DropSocket();
  virtual std::string TakeInput(int64_t count);
  virtual int16_t ReadReply(const std::vector<int16_t>& allowed);
  [[noreturn]] virtual void RaiseReplyError();
  [[noreturn]] virtual void RaiseReplyErrorAs(const TIdExceptionClass& exceptionClass);
  // One wait and at most one receive; gives the count received, 0 on a
  // time-out or (without raiseIfClosed) when there is no socket.
  virtual int32_t FillInputBuffer(bool raiseIfClosed, int32_t timeOut, TIdBuffer* destination = nullptr,
                                  bool intoInBuffer = true);
  // The next line without its terminator; an empty terminator means LF with
  // an optional CR before it. Gives the empty text with ReadLineTimedOut set
  // when the wait ends without a line.
  virtual std::string ReadLine(const std::string& terminator = "", int32_t timeOut = InfiniteTimeOut);
  virtual void DiscardInput(int64_t count);
  // Sends `text` as a line (unless it is the single byte 0) and reads the
  // reply; an empty `allowed` accepts every code.
  virtual int16_t SendCommand(const std::string& text, const std::vector<int16_t>& allowed);
  int16_t SendCommand(const std::string& text, std::initializer_list<int16_t> allowed) {
    return SendCommand(text, std::vector<int16_t>(allowed));
  }
  // One allowed code; -1 accepts every reply.
  int16_t SendCommand(const std::string& text, int16_t allowed);
  // Sends every byte of `text`, however long, or fails.
  virtual void WriteText(const std::string& text);
  virtual void WriteLine(const std::string& text);
  // Sends `text` and its line break from a copy that is wiped after: for a
  // line that holds a secret.
  void WriteSecretLine(const std::string& text);
  // SendCommand for a command that holds a secret; no allowed codes accept
  // every reply.
  int16_t SendSecretCommand(const std::string& text, const std::vector<int16_t>& allowed);
  virtual void SendStream(TStream* stream, bool fromStart = true, bool withCount = false);
  virtual int64_t SendFile(const std::string& fileName, bool allowFastPath = true);

  std::string ReadNonEmptyLine();
  // Lines up to the delimiter line (not stored) into a line list, into a byte
  // stream (each followed by CR LF), or nowhere. Lines are added to what the
  // list holds.
  void ReadLinesUntil(TStrings* destination, const std::string& delimiter = ".", bool unstuffDots = true);
  void ReadLinesUntil(TStream* destination, const std::string& delimiter = ".", bool unstuffDots = true);
  void ReadLinesUntil(std::nullptr_t, const std::string& delimiter = ".", bool unstuffDots = true);
  // Any persistent object other than a line list fails with
  // EIdObjectTypeNotSupported when the first line is to be stored.
  void ReadLinesUntil(TPersistent* destination, const std::string& delimiter = ".", bool unstuffDots = true);
  // Each line is handed to `onLine` as it comes instead of being stored; the
  // limits are those of a line list.
  using TLineHandler = std::function<void(std::string& line)>;
  void ReadLinesEach(const TLineHandler& onLine, const std::string& delimiter = ".", bool unstuffDots = true);
  void ReadExactly(void* buffer, int32_t count);
  std::string ReadAvailable();
  int64_t InputSize() const { return FInBuffer->Size(); }
  std::string ReplyText() const;
  void WriteRaw(const void* bytes, int32_t count);
  void WriteInt32(int32_t value, bool networkOrder = true);
  void WriteLines(const TStrings& lines);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // The intercept whose hooks are called, or none. InterceptEnabled can be
  // true without an Intercept when it was set while loading.
  TIdConnectionIntercept* ActiveIntercept() const { return FInterceptEnabled ? FIntercept : nullptr; }

 private:
  struct TLineSink;
  void ReadLinesInto(const TLineSink& sink, const std::string& delimiter, bool unstuffDots);
  int32_t Receive(uint8_t* buffer, int32_t room);
  int32_t Send(const uint8_t* buffer, int32_t count);
  // FillInputBuffer for a read without a time limit of its own: waits at most
  // what is left of the reply's ReadTimeout and of the Deadline, then closes
  // the socket and raises EIdReadTimeout or EIdDeadlineReached.
  int32_t FillWithinReadTimeout();
  [[noreturn]] void RaiseTimedOut(bool deadline);
  // Drops input up to and with the next line terminator; true once it is gone.
  bool SkipRestOfLongLine(std::string_view terminator);

  TIdConnectionIntercept* FIntercept = nullptr;
  bool FInterceptEnabled = false;
  std::unique_ptr<TIdSocketHandle> FSocketHandle;
  std::unique_ptr<TIdBuffer> FInBuffer;
  std::unique_ptr<TIdBuffer> FRecvScratch;
  // The front of the input is the rest of a line that was too long.
  bool FSkippingLongLine = false;
  // When the reply being read began, while a TReplyClock lives.
  std::chrono::steady_clock::time_point FReplyStarted;
  bool FReplyClockRunning = false;
};

// A connection that opens itself to Host:Port, directly or through a SOCKS
// proxy.
class TIdTCPClient : public TIdTCPConnection {
 public:
  explicit TIdTCPClient(TComponent* owner = nullptr);
  ~TIdTCPClient() override;
  std::string ClassName() const override { return "TIdTCPClient"; }

  // Local address to bind before connecting; empty binds to any.
  std::string BoundIP;
  // Server name, dotted IPv4 address or IPv6 address (without brackets). A
  // name is tried at each of its addresses in turn.
  std::string Host;
  TNotifyEvent OnConnected;
  int32_t Port = 0;
  // False turns the TCP no-delay option on.
  bool UseNagle = true;
  // The longest wait for a connection to be made, in milliseconds; 0 or less
  // waits as long as the system does.
  int32_t ConnectTimeout = 0;

  TSocksInfo* SocksInfo() const { return FSocksInfo.get(); }
  // Copies the fields of `value`; the client keeps its own object.
  void SetSocksInfo(const TSocksInfo* value) { FSocksInfo->Assign(value); }

  virtual void NotifyConnected();
  // Raises EIdAlreadyConnected while a socket is open. A failure after the
  // socket was created closes the connection and passes the first failure on.
  virtual void Open();
  // Open, ReadAll, then Close (also when ReadAll fails).
  virtual std::string OpenAndReadAll();
  // Waits for the first bytes of a server that speaks first, at most
  // GreetingTimeout (or ReadTimeout when smaller, and within the Deadline).
  // When none come, or they begin a TLS record, the port most likely speaks
  // TLS from the first byte and waits for the client's hello: the socket is
  // closed and EIdNoGreeting names `secureScheme` as the way to reach it.
  void AwaitGreeting(const std::string& secureScheme);
  // How long AwaitGreeting waits, in milliseconds.
  int32_t GreetingTimeout = 10 * 1000;

 private:
  // Opens a socket for `ip` (IPv4 or IPv6), binds it to BoundIP and connects
  // it within ConnectTimeout.
  void ConnectSocketTo(const std::string& ip, int32_t port);
  // Asks the proxy named by SocksInfo, to which the socket is connected, to
  // connect on to Host:Port.
  void NegotiateSocks();

  std::unique_ptr<TSocksInfo> FSocksInfo;
};
