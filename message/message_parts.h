#pragma once

#include <memory>
#include <string>

#include "message/header_list.h"
#include "net/exceptions.h"
#include "platform/rtl/collection.h"

TALLYFEN_EXCEPTION(EIdMessageException, EIdException);
TALLYFEN_FIXED_EXCEPTION(EIdCanNotCreateMessagePart, EIdMessageException,
                         "TIdMessagePart can not be created.  Use descendant classes. ");
TALLYFEN_FIXED_EXCEPTION(EIdTextInvalidCount, EIdMessageException,
                         "Invalid Text count. TIdText must be greater than 1");

// One part of a message's content. Only TIdText and TIdAttachment can be
// constructed; constructing a bare part raises EIdCanNotCreateMessagePart
// before it joins the collection.
class TIdMessagePart : public TCollectionItem {
 public:
  explicit TIdMessagePart(TCollection* collection);
  std::string ClassName() const override { return "TIdMessagePart"; }

  TIdHeaderList& PartHeaders() { return *FPartHeaders; }
  const TIdHeaderList& PartHeaders() const { return *FPartHeaders; }
  TIdHeaderList& ExtraHeaders() { return *FExtraHeaders; }
  const TIdHeaderList& ExtraHeaders() const { return *FExtraHeaders; }
  void SetExtraHeaders(const TStrings& lines) { FExtraHeaders->Assign(&lines); }

  std::string ContentType() const { return FPartHeaders->ValueOf("Content-Type"); }
  void SetContentType(const std::string& value) { FPartHeaders->SetHeader("Content-Type", value); }
  std::string ContentTransfer() const { return FPartHeaders->ValueOf("Content-Transfer-Encoding"); }
  void SetContentTransfer(const std::string& value) {
    FPartHeaders->SetHeader("Content-Transfer-Encoding", value);
  }

 protected:
  struct Descendant {};
  TIdMessagePart(TCollection* collection, Descendant);
  // Copies what every part class has in common.
  void AssignPart(const TIdMessagePart& source);

 private:
  std::unique_ptr<TIdHeaderList> FPartHeaders = std::make_unique<TIdHeaderList>();
  std::unique_ptr<TIdHeaderList> FExtraHeaders = std::make_unique<TIdHeaderList>();
};

// A text part with its lines.
class TIdText : public TIdMessagePart {
 public:
  explicit TIdText(TCollection* collection, const TStrings* body = nullptr);
  std::string ClassName() const override { return "TIdText"; }

  TStringList& Body() { return *FBody; }
  const TStringList& Body() const { return *FBody; }
  void SetBody(const TStrings& lines) { FBody->Assign(&lines); }

  // From another TIdText only; any other class raises EConvertError.
  void Assign(const TPersistent* source) override;

 private:
  std::unique_ptr<TStringList> FBody = std::make_unique<TStringList>();
};

// An attached file.
class TIdAttachment : public TIdMessagePart {
 public:
  TIdAttachment(TCollection* collection, std::string fileName);
  std::string ClassName() const override { return "TIdAttachment"; }

  std::string FileName;

  std::string ContentDisposition() const { return PartHeaders().ValueOf("Content-Disposition"); }
  void SetContentDisposition(const std::string& value) {
    PartHeaders().SetHeader("Content-Disposition", value);
  }

  // From another TIdAttachment only; any other class raises EConvertError.
  void Assign(const TPersistent* source) override;
};

// The parts of a message, owned by it. Adding a part through the collection
// itself would construct a bare part, which raises.
class TIdMessageParts : public TOwnedCollection {
 public:
  explicit TIdMessageParts(TPersistent* owner);
  std::string ClassName() const override { return "TIdMessageParts"; }

  // Raises EListError "List index out of bounds (%d)" outside 0..Count()-1.
  TIdMessagePart* Items(int index) const;
};
