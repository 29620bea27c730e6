/*
 * Creates a message together with its owned body, address lists and items, parts and header lists.
 * It then returns every field to its empty state through ClearMessage, which the constructor
 * shares with later callers.
 */
#include "message/message.h"

// Created in this order so that the owned objects exist before ClearMessage.
TIdMessage::TIdMessage(TComponent* owner)
    : TIdBaseComponent(owner),
      FBody(std::make_unique<TStringList>()),
      FRecipients(std::make_unique<TIdEMailAddressList>(this)),
      FBccList(std::make_unique<TIdEMailAddressList>(this)),
      FCCList(std::make_unique<TIdEMailAddressList>(this)),
      FParts(std::make_unique<TIdMessageParts>(this)),
      FNewsGroups(std::make_unique<TStringList>()),
      FRawHeaders(std::make_unique<TIdHeaderList>()),
      FFrom(std::make_unique<TIdEMailAddressItem>()),
      FReplyTo(std::make_unique<TIdEMailAddressList>(this)),
      FSender(std::make_unique<TIdEMailAddressItem>()),
      FExtraHeaders(std::make_unique<TIdHeaderList>()),
      FReceiptRecipient(std::make_unique<TIdEMailAddressItem>()) {
  NoDecode = false;
  // ClearMessage is virtual, but when it is called from the constructor it runs this class's
  // version and not an override.
  ClearMessage();
}

TIdMessage::~TIdMessage() = default;

void TIdMessage::ClearMessage() {
  FCCList->Clear();
  FBccList->Clear();
  Date = 0;
  FFrom->SetText("");
  FNewsGroups->Clear();
  Organization.clear();
  References.clear();
  FReplyTo->Clear();
  Subject.clear();
  UnicodeSubject.clear();
  FRecipients->Clear();
  Priority = mpNormal;
  FReceiptRecipient->SetText("");
  ContentType.clear();
  CharSet.clear();
  ContentTransferEncoding.clear();
  FSender->SetText("");
  // RawHeaders is emptied too, so a later ReadMessageHeader starts from no lines.
  FRawHeaders->Clear();
  FExtraHeaders->Clear();
  SetUseNowForDate(true);
  FParts->Clear();
  FBody->Clear();
}
