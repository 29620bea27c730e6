#pragma once

#include <string>

#include "message/message.h"
#include "net/line_connection.h"

// A TCP client that can receive a message's header block from its connection.
class TIdMessageClient : public TIdTCPClient {
 public:
  explicit TIdMessageClient(TComponent* owner = nullptr);
  ~TIdMessageClient() override;
  std::string ClassName() const override { return "TIdMessageClient"; }

  // Appends the lines up to the delimiter line (not stored), dot-unstuffed, to
  // the message's RawHeaders, then maps them to its fields. RawHeaders is not
  // emptied first. A failure of the read or of the mapping propagates.
  virtual void ReadMessageHeader(TIdMessage& message, const std::string& delimiter);
};
