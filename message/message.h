#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "message/email_address.h"
#include "message/header_list.h"
#include "message/message_parts.h"
#include "net/component.h"
#include "platform/locale/date_time.h"
#include "platform/rtl/strings.h"

// Stored in 8 bits; the header mapping may store values outside the five names.
enum TIdMessagePriority : uint8_t { mpHighest, mpHigh, mpNormal, mpLow, mpLowest };

// One mail message: its header fields as typed values, the header lines as
// received, and its content. Owned objects are created with the message and
// changed in place, never replaced.
class TIdMessage : public TIdBaseComponent {
 public:
  explicit TIdMessage(TComponent* owner = nullptr);
  ~TIdMessage() override;
  std::string ClassName() const override { return "TIdMessage"; }

  TIdEMailAddressList& BccList() { return *FBccList; }
  TStringList& Body() { return *FBody; }
  void SetBody(const TStrings& lines) { FBody->Assign(&lines); }
  std::string CharSet;
  TIdEMailAddressList& CCList() { return *FCCList; }
  std::string ContentType;
  std::string ContentTransferEncoding;
  TDateTime Date = 0;
  TIdHeaderList& ExtraHeaders() { return *FExtraHeaders; }
  void SetExtraHeaders(const TStrings& lines) { FExtraHeaders->Assign(&lines); }
  TIdEMailAddressItem& From() { return *FFrom; }
  TIdHeaderList& RawHeaders() { return *FRawHeaders; }
  TIdMessageParts& Parts() { return *FParts; }
  std::string MessageId;
  TStringList& NewsGroups() { return *FNewsGroups; }
  void SetNewsGroups(const TStrings& lines) { FNewsGroups->Assign(&lines); }
  bool NoDecode = false;
  std::string Organization;
  TIdMessagePriority Priority = mpNormal;
  std::string Subject;
  // The subject as its sender wrote it, in UTF-8: filled by ApplyHeaders
  // beside Subject, cleared with it.
  std::string UnicodeSubject;
  TIdEMailAddressItem& ReceiptRecipient() { return *FReceiptRecipient; }
  TIdEMailAddressList& Recipients() { return *FRecipients; }
  std::string References;
  TIdEMailAddressList& ReplyTo() { return *FReplyTo; }
  TIdEMailAddressItem& Sender() { return *FSender; }

  // True exactly when Date is 0; setting it true sets Date to 0, setting it
  // false leaves Date as it is.
  bool UseNowForDate() const { return Date == 0; }
  void SetUseNowForDate(bool value) {
    if (value) Date = 0;
  }

  // Returns every header and content field to its state at creation, except
  // MessageId and NoDecode.
  virtual void ClearMessage();

  // Fills the header fields from RawHeaders: the first line of each known
  // header name, decoded where the field is shown to people or parsed as
  // addresses. Raises only EIdFailedToRetreiveTimeZoneInfo.
  void ApplyHeaders();

 private:
  std::unique_ptr<TStringList> FBody;
  std::unique_ptr<TIdEMailAddressList> FRecipients;
  std::unique_ptr<TIdEMailAddressList> FBccList;
  std::unique_ptr<TIdEMailAddressList> FCCList;
  std::unique_ptr<TIdMessageParts> FParts;
  std::unique_ptr<TStringList> FNewsGroups;
  std::unique_ptr<TIdHeaderList> FRawHeaders;
  std::unique_ptr<TIdEMailAddressItem> FFrom;
  std::unique_ptr<TIdEMailAddressList> FReplyTo;
  std::unique_ptr<TIdEMailAddressItem> FSender;
  std::unique_ptr<TIdHeaderList> FExtraHeaders;
  std::unique_ptr<TIdEMailAddressItem> FReceiptRecipient;
};
