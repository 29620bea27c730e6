/*
 * Receives a message header block: raw lines go into RawHeaders, and ApplyHeaders then maps them
 * to fields.
 */
#include "message/message_client.h"

TIdMessageClient::TIdMessageClient(TComponent* owner) : TIdTCPClient(owner) {}

TIdMessageClient::~TIdMessageClient() = default;

void TIdMessageClient::ReadMessageHeader(TIdMessage& message, const std::string& delimiter) {
  ReadLinesUntil(static_cast<TStrings*>(&message.RawHeaders()), delimiter, true);
  message.ApplyHeaders();
}
