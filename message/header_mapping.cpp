/*
 * Maps the header lines held in a message's RawHeaders onto its typed fields. ApplyHeaders looks
 * up each known header by name, with folded lines joined, and decodes encoded words for Subject,
 * From, To and Cc. It hands Newsgroups to SplitCommaList, Date to InternetDateToLocal and the
 * priority headers to ParsePriority.
 */
#include "message/header_mapping.h"

#include "message/comma_list.h"
#include "message/encoded_header.h"
#include "message/internet_date.h"
#include "platform/text/text_helpers.h"
#include "platform/rtl/text.h"

TIdMessagePriority ParsePriority(std::string_view text) {
  std::string lower = LowerCase(text);
  if (TextPosition("urgent", lower) > 0) return mpHigh;
  if (TextPosition("non-priority", lower) > 0) return mpLow;
  std::string rest = Trim(text);
  // Only the text before the first space counts: "3 (Normal)" gives 3, and 3 - 1 = 2 is mpNormal,
  // while "1" gives mpHighest.
  std::string token = Trim(CutToken(rest, " ", true));
  int number = 0;
  // An empty value also lands here, as when neither priority header is present, so it gives
  // mpNormal.
  if (!TryStrToInt(token, number)) number = 3;
  // Numbers outside 1 to 5 wrap into the 8 bits instead of being refused.
  return static_cast<TIdMessagePriority>(static_cast<uint8_t>(static_cast<uint32_t>(number) - 1u));
}

void SplitCommaList(TStrings& list, std::string_view text) {
  list.Clear();
  for (const std::string& item : CommaListItems(text)) list.Add(item);
}

void TIdMessage::ApplyHeaders() {
  const TIdHeaderList& headers = *FRawHeaders;
  ContentType = headers.ValueOf("Content-Type");
  ContentTransferEncoding = headers.ValueOf("Content-Transfer-Encoding");
  const std::string subject = headers.ValueOf("Subject");
  Subject = DecodeHeaderText(subject);
  // The same raw subject is decoded twice, leniently into ANSI and strictly into UTF-8, so the two
  // fields can differ when a word is malformed.
  UnicodeSubject = DecodeHeaderTextUtf8(subject);
  FFrom->SetText(DecodeHeaderText(headers.ValueOf("From")));
  MessageId = headers.ValueOf("Message-Id");
  SplitCommaList(*FNewsGroups, headers.ValueOf("Newsgroups"));
  FRecipients->ParseAddressList(DecodeHeaderText(headers.ValueOf("To")));
  FCCList->ParseAddressList(DecodeHeaderText(headers.ValueOf("Cc")));
  Organization = headers.ValueOf("Organization");
  FReceiptRecipient->SetText(headers.ValueOf("Disposition-Notification-To"));
  if (FReceiptRecipient->Text().empty()) FReceiptRecipient->SetText(headers.ValueOf("Return-Receipt-To"));
  References = headers.ValueOf("References");
  FReplyTo->ParseAddressList(headers.ValueOf("Reply-To"));
  Date = InternetDateToLocal(headers.ValueOf("Date"));
  FSender->SetText(headers.ValueOf("Sender"));
  std::string priority = headers.ValueOf("Priority");
  if (priority.empty()) priority = headers.ValueOf("X-Priority");
  Priority = ParsePriority(priority);
}
