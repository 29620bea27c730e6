/*
 * Tests TIdMessage's own state: defaults, ClearMessage, the tie between Date and UseNowForDate,
 * owned lists, ownership by a TComponent, and the part collection with TIdText, TIdAttachment and
 * their header-backed content properties. Snapshot renders every field as text keyed by name, so
 * fresh, filled and cleared messages compare field by field. FillEveryField gives each snapshotted
 * field a non-default value.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/rtl/exception.h"

namespace {

std::string Join(const TStrings& lines) {
  return lines.Text();
}

// Each address ends with ";", so an empty list gives an empty string and one address gives
// "text;".
std::string Join(const TIdEMailAddressList& list) {
  std::string texts;
  for (int i = 0; i < list.Count(); ++i) texts += list.Items(i)->Text() + ";";
  return texts;
}

// An empty item renders as "|".
std::string Fields(const TIdEMailAddressItem& item) {
  return item.Address + "|" + item.Name;
}

// Every field of the message as text, so that two states compare field by field.
std::map<std::string, std::string> Snapshot(TIdMessage& m) {
  // A field added here must also be set in FillEveryField, or the fill check flags it as not
  // filled.
  return {
      {"BccList", Join(m.BccList())},
      {"Body", Join(m.Body())},
      {"CharSet", m.CharSet},
      {"CCList", Join(m.CCList())},
      {"ContentType", m.ContentType},
      {"ContentTransferEncoding", m.ContentTransferEncoding},
      {"Date", std::to_string(m.Date)},
      {"ExtraHeaders", Join(m.ExtraHeaders())},
      {"From", Fields(m.From())},
      {"RawHeaders", Join(m.RawHeaders())},
      {"Parts", std::to_string(m.Parts().Count())},
      {"MessageId", m.MessageId},
      {"NewsGroups", Join(m.NewsGroups())},
      {"NoDecode", std::to_string(m.NoDecode)},
      {"Organization", m.Organization},
      {"Priority", std::to_string(m.Priority)},
      {"Subject", m.Subject},
      {"ReceiptRecipient", Fields(m.ReceiptRecipient())},
      {"Recipients", Join(m.Recipients())},
      {"References", m.References},
      {"ReplyTo", Join(m.ReplyTo())},
      {"Sender", Fields(m.Sender())},
      {"UseNowForDate", std::to_string(m.UseNowForDate())},
  };
}

// Parts join the collection just by being constructed with it, giving a count of 2. A Date of
// 38000.5 is nonzero, so UseNowForDate turns false as well.
void FillEveryField(TIdMessage& m) {
  m.BccList().Add()->SetText("bcc <box1>");
  m.Body().Add("body line");
  m.CharSet = "ISO-8859-1";
  m.CCList().Add()->SetText("box2");
  m.ContentType = "text/plain";
  m.ContentTransferEncoding = "8bit";
  m.Date = 38000.5;
  m.ExtraHeaders().Add("X-Extra: 1");
  m.From().SetText("Bob <box3>");
  m.RawHeaders().Add("Subject: s");
  new TIdText(&m.Parts());
  new TIdAttachment(&m.Parts(), "a.txt");
  m.MessageId = "<id@host>";
  m.NewsGroups().Add("alpha");
  m.NoDecode = true;
  m.Organization = "Org";
  m.Priority = mpLowest;
  m.Subject = "BUG REPORT: x";
  m.ReceiptRecipient().SetText("box4");
  m.Recipients().Add()->SetText("box5");
  m.References = "<ref@host>";
  m.ReplyTo().Add()->SetText("box6");
  m.Sender().SetText("box7 (Sender)");
}

TEST(Message, StartsEmptyWithNormalPriorityAndNoDate) {
  TIdMessage m;
  EXPECT_EQ(m.Priority, mpNormal);
  EXPECT_EQ(m.Date, 0.0);
  EXPECT_TRUE(m.UseNowForDate());
  EXPECT_FALSE(m.NoDecode);
  std::map<std::string, std::string> state = Snapshot(m);
  for (const char* empty : {"BccList", "Body", "CharSet", "CCList", "ContentType", "ContentTransferEncoding",
                            "ExtraHeaders", "RawHeaders", "MessageId", "NewsGroups", "Organization",
                            "Subject", "Recipients", "References", "ReplyTo"}) {
    EXPECT_EQ(state[empty], "") << empty;
  }
  for (const char* item : {"From", "ReceiptRecipient", "Sender"}) EXPECT_EQ(state[item], "|") << item;
  EXPECT_EQ(state["Parts"], "0");
  EXPECT_EQ(m.ClassName(), "TIdMessage");
}

// ClearMessage resets every field but MessageId and NoDecode. It clears the owned objects in
// place, so pointers taken earlier to From and Recipients stay valid.
TEST(Message, ClearMessageRestoresEveryFieldButMessageIdAndNoDecode) {
  TIdMessage fresh;
  std::map<std::string, std::string> initial = Snapshot(fresh);

  TIdMessage m;
  TIdEMailAddressItem* from = &m.From();
  TIdEMailAddressList* recipients = &m.Recipients();
  FillEveryField(m);
  std::map<std::string, std::string> filled = Snapshot(m);
  // A field left at its default here would make its clear check prove nothing.
  for (const auto& [field, value] : initial) EXPECT_NE(filled[field], value) << field << " was not filled";

  m.ClearMessage();
  std::map<std::string, std::string> cleared = Snapshot(m);
  for (const auto& [field, value] : initial) {
    if (field == "MessageId" || field == "NoDecode") {
      EXPECT_EQ(cleared[field], filled[field]) << field;
    } else {
      EXPECT_EQ(cleared[field], value) << field;
    }
  }
  EXPECT_EQ(&m.From(), from);
  EXPECT_EQ(&m.Recipients(), recipients);
}

// UseNowForDate is true exactly when Date is 0, and a negative date counts as set. Setting it
// false leaves Date as it is; setting it true zeroes Date.
TEST(Message, UseNowForDateFollowsDate) {
  TIdMessage m;
  m.Date = 38000.25;
  EXPECT_FALSE(m.UseNowForDate());
  m.SetUseNowForDate(false);
  EXPECT_EQ(m.Date, 38000.25);
  m.SetUseNowForDate(true);
  EXPECT_EQ(m.Date, 0.0);
  EXPECT_TRUE(m.UseNowForDate());
  m.Date = -1.5;
  EXPECT_FALSE(m.UseNowForDate());
  m.Date = 0;
  EXPECT_TRUE(m.UseNowForDate());
}

// The setters copy lines into the message's own lists, keeping the same list objects, so later
// changes to the source do not show. Address lists and Parts report the message as owner, while
// From is a lone item outside any collection.
TEST(Message, OwnedListsCopyLinesAndListsKnowTheMessage) {
  TIdMessage m;
  TStringList lines;
  lines.Add("one");
  lines.Add("two");
  TStringList* body = &m.Body();
  m.SetBody(lines);
  m.SetNewsGroups(lines);
  m.SetExtraHeaders(lines);
  lines.Add("three");
  EXPECT_EQ(&m.Body(), body);
  EXPECT_EQ(m.Body().Count(), 2);
  EXPECT_EQ(m.NewsGroups().Count(), 2);
  EXPECT_EQ(m.ExtraHeaders().Count(), 2);
  for (TIdEMailAddressList* list : {&m.BccList(), &m.CCList(), &m.Recipients(), &m.ReplyTo()}) {
    EXPECT_EQ(list->GetOwner(), &m);
  }
  EXPECT_EQ(m.Parts().GetOwner(), &m);
  EXPECT_EQ(m.From().Collection(), nullptr);
}

// The message registers with its owner, so resetting the owner frees it along with its parts.
TEST(Message, IsDestroyedByItsOwnerWithItsParts) {
  auto owner = std::make_unique<TComponent>();
  auto* m = new TIdMessage(owner.get());
  new TIdText(&m->Parts());
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(m->Owner(), owner.get());
  owner.reset();  // the sanitizer build sees a leak or a double free here
}

TEST(MessageParts, TextAndAttachmentJoinTheCollectionAndBarePartsAreRefused) {
  TIdMessage m;
  TStringList lines;
  for (const char* line : {"a", "b", "c"}) lines.Add(line);
  auto* text = new TIdText(&m.Parts(), &lines);
  lines.Put(0, "changed");
  auto* attachment = new TIdAttachment(&m.Parts(), "report.txt");
  auto* empty = new TIdText(&m.Parts());

  ASSERT_EQ(m.Parts().Count(), 3);
  EXPECT_EQ(m.Parts().Items(0), text);
  EXPECT_EQ(m.Parts().Items(1), attachment);
  EXPECT_EQ(text->Body().Lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(empty->Body().Count(), 0);
  EXPECT_EQ(attachment->FileName, "report.txt");

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        TIdMessagePart bare(&m.Parts());
      } else {
        m.Parts().Add();
      }
      FAIL() << "a bare part was created";
    } catch (const EIdCanNotCreateMessagePart& e) {
      EXPECT_EQ(e.Message(), "TIdMessagePart can not be created.  Use descendant classes. ");
      EXPECT_NE(dynamic_cast<const EIdMessageException*>(&e), nullptr);
    }
    EXPECT_EQ(m.Parts().Count(), 3);
  }

  delete empty;
  EXPECT_EQ(m.Parts().Count(), 2);
  m.Parts().Clear();
  EXPECT_EQ(m.Parts().Count(), 0);
}

// Content properties are stored as part headers. Setting one again replaces it in place, so
// Content-Type stays at index 0. A long value folds onto a continuation line that starts with a
// space, which gives 4 lines. Setting an empty value removes the header together with its
// continuation.
TEST(MessageParts, ContentPropertiesLiveInPartHeaders) {
  TIdMessage m;
  auto* attachment = new TIdAttachment(&m.Parts(), "a.bin");
  attachment->SetContentType("text/plain");
  attachment->SetContentType("application/octet-stream; name=\"" + std::string(80, 'n') + ".bin\"");
  attachment->SetContentTransfer("base64");
  attachment->SetContentDisposition("attachment");
  EXPECT_EQ(attachment->ContentType(), "application/octet-stream; name=\"" + std::string(80, 'n') + ".bin\"");
  EXPECT_EQ(attachment->PartHeaders().ValueOf("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(attachment->ContentDisposition(), "attachment");
  const TIdHeaderList& headers = attachment->PartHeaders();
  EXPECT_EQ(headers.IndexOfHeader("Content-Type"), 0);
  EXPECT_EQ(headers[1][0], ' ');  // the long value was folded
  EXPECT_EQ(headers.IndexOfHeader("Content-Transfer-Encoding"), 2);
  EXPECT_EQ(headers.Count(), 4);

  attachment->SetContentType("");
  EXPECT_EQ(attachment->ContentType(), "");
  EXPECT_EQ(headers.Lines(), (std::vector<std::string>{"Content-Transfer-Encoding: base64",
                                                       "Content-Disposition: attachment"}));
}

// Assign copies within one class. A text copies type, transfer, extra headers and body; an
// attachment also copies FileName. The source's empty transfer overwrites "base64". Across
// classes, Assign raises EConvertError naming both classes and leaves the target unchanged.
TEST(MessageParts, AssignCopiesWithinAClassAndFailsAcrossClasses) {
  TIdMessage m;
  TStringList lines;
  lines.Add("hello");
  auto* text = new TIdText(&m.Parts(), &lines);
  text->SetContentType("text/plain");
  text->SetContentTransfer("7bit");
  text->ExtraHeaders().Add("X-A: 1");
  auto* copy = new TIdText(&m.Parts());
  copy->SetContentTransfer("stale");
  copy->Assign(text);
  EXPECT_EQ(copy->ContentType(), "text/plain");
  EXPECT_EQ(copy->ContentTransfer(), "7bit");
  EXPECT_EQ(copy->ExtraHeaders().Lines(), text->ExtraHeaders().Lines());
  EXPECT_EQ(copy->Body().Lines(), text->Body().Lines());

  auto* attachment = new TIdAttachment(&m.Parts(), "a.txt");
  attachment->SetContentDisposition("attachment");
  attachment->SetContentType("image/png");
  auto* other = new TIdAttachment(&m.Parts(), "b.txt");
  other->SetContentTransfer("base64");
  other->Assign(attachment);
  EXPECT_EQ(other->FileName, "a.txt");
  EXPECT_EQ(other->ContentDisposition(), "attachment");
  EXPECT_EQ(other->ContentType(), "image/png");
  EXPECT_EQ(other->ContentTransfer(), "");

  const struct {
    TIdMessagePart* target;
    const TPersistent* source;
    const char* message;
  } failures[] = {
      {text, attachment, "Cannot assign a TIdAttachment to a TIdText"},
      {attachment, text, "Cannot assign a TIdText to a TIdAttachment"},
      {text, &lines, "Cannot assign a TStringList to a TIdText"},
  };
  for (const auto& f : failures) {
    try {
      f.target->Assign(f.source);
      FAIL() << f.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), f.message);
    }
  }
  EXPECT_EQ(text->ContentType(), "text/plain");
  EXPECT_EQ(attachment->FileName, "a.txt");
}

// The exception also derives from EIdMessageException, so handlers for that base catch it.
TEST(MessageExceptions, CarryTheirMessages) {
  EIdTextInvalidCount invalidCount;
  EXPECT_EQ(invalidCount.Message(), "Invalid Text count. TIdText must be greater than 1");
  const EIdException& asBase = invalidCount;
  EXPECT_NE(dynamic_cast<const EIdMessageException*>(&asBase), nullptr);
}

}  // namespace
