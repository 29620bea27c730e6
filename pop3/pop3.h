#pragma once

#include <cstdint>
#include <string>

#include "message/message.h"
#include "message/message_client.h"

// A POP3 client session: log in, count the messages, fetch message headers,
// and log out. It never retrieves bodies and never changes the mailbox.
class TIdPOP3 : public TIdMessageClient {
 public:
  // Port is 110.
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
  // first). True only when the reply ended as expected; never raises.
  bool FetchHeader(int32_t number, TIdMessage& message);

 private:
  // Reads and drops what is left of a "TOP" reply that a failed FetchHeader
  // abandoned, so that the next command is answered by its own reply.
  void SkipAbandonedReply();

  bool FReplyAbandoned = false;
};
