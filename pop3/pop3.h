#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "message/message.h"
#include "message/message_client.h"
#include "net/exceptions.h"

// A reply that cannot belong to the command it should answer: the message
// names the line received.
class EIdReplyOutOfStep : public EIdException {
 public:
  explicit EIdReplyOutOfStep(const std::string& line)
      : EIdException("The server's replies are out of step with the commands sent; received: " + line) {}
};

// A POP3 client session: log in, count the messages, fetch message headers,
// and log out. It never retrieves bodies and never changes the mailbox.
class TIdPOP3 : public TIdMessageClient {
 public:
  // Port is 110; connecting may take 30 s and each wait for a reply 120 s.
  explicit TIdPOP3(TComponent* owner = nullptr);
  ~TIdPOP3() override;
  std::string ClassName() const override { return "TIdPOP3"; }

  // Sent with "USER ".
  std::string UserId;
  // Sent with "PASS ".
  std::string Password;

  // Sends "Quit" without reading a reply, then closes the connection; a
  // failure to send is passed on after the connection is closed.
  void Close() override;
  // Connects to Host:Port, reads the greeting and logs in. When the greeting
  // or the login fails, the session is closed and that failure passed on.
  void Open() override;

  // The message count of the "STAT" reply. Raises EIdProtocolReplyError,
  // connection failures, and EConvertError for a count that is not an integer.
  int32_t CountMessages();
  // Fetches the header of message `number` into `message` (not cleared
  // first). True only when the reply ended as expected; raises nothing but
  // EAbort, with which the program gives up the work in progress.
  bool FetchHeader(int32_t number, TIdMessage& message);
  // The same, except that a failure which leaves no usable connection
  // (closed, reset, timed out) closes the socket and raises; every other
  // failure of the message gives false.
  bool FetchHeaderUnlessLost(int32_t number, TIdMessage& message);

  // Reads the reply to a "TOP n 0" that was sent already: true when the
  // header arrived and mapped, false for "-ERR" or a header that could not be
  // read whole (the rest of that reply is then abandoned). Every other failure
  // raises. With `statusDue`, a first line that is neither "+OK" nor "-ERR"
  // raises EIdReplyOutOfStep, since the replies no longer match the commands.
  bool ReadHeaderReply(TIdMessage& message, bool statusDue);
  // Passes on a failure that ends the session (a lost connection, whose
  // socket is closed first, or replies out of step); returns for any other.
  void RaiseIfFatal(const std::exception_ptr& failure);
  // Reads and drops what is left of an abandoned "TOP" reply, line by line,
  // so that the next reply read is that of the next command. Raises only when
  // the connection is lost on the way.
  void FinishAbandonedReply();

 private:
  // Reads and drops what is left of a "TOP" reply that a failed FetchHeader
  // abandoned, so that the next command is answered by its own reply.
  void SkipAbandonedReply();

  bool FReplyAbandoned = false;
};
