/*
 * Defines the parts of a message in a collection. The one-argument TIdMessagePart constructor
 * always raises, so TIdText and TIdAttachment use the Descendant constructor instead. Each Assign
 * copies the shared content fields through AssignPart before copying its own.
 */
#include "message/message_parts.h"

namespace {

// It is declared to return a collection pointer so that its call can stand in the base's argument
// list; it never returns.
[[noreturn]] TCollection* RefuseBarePart() {
  throw EIdCanNotCreateMessagePart();
}

}  // namespace

// The refusal is evaluated before the base joins the collection, so a refused
// part never appears in it.
TIdMessagePart::TIdMessagePart(TCollection* collection)
    : TIdMessagePart((static_cast<void>(collection), RefuseBarePart()), Descendant{}) {}

TIdMessagePart::TIdMessagePart(TCollection* collection, Descendant) : TCollectionItem(collection) {}

void TIdMessagePart::AssignPart(const TIdMessagePart& source) {
  SetContentTransfer(source.ContentTransfer());
  SetContentType(source.ContentType());
  SetExtraHeaders(source.ExtraHeaders());
}

TIdText::TIdText(TCollection* collection, const TStrings* body) : TIdMessagePart(collection, Descendant{}) {
  if (body != nullptr) SetBody(*body);
}

// A text part copies the shared fields and its body, while an attachment copies its disposition
// and file name instead.
void TIdText::Assign(const TPersistent* source) {
  if (auto text = dynamic_cast<const TIdText*>(source)) {
    AssignPart(*text);
    SetBody(text->Body());
    return;
  }
  TIdMessagePart::Assign(source);
}

TIdAttachment::TIdAttachment(TCollection* collection, std::string fileName)
    : TIdMessagePart(collection, Descendant{}), FileName(std::move(fileName)) {}

void TIdAttachment::Assign(const TPersistent* source) {
  if (auto attachment = dynamic_cast<const TIdAttachment*>(source)) {
    AssignPart(*attachment);
    SetContentDisposition(attachment->ContentDisposition());
    FileName = attachment->FileName;
    return;
  }
  TIdMessagePart::Assign(source);
}

// The collection's factory uses the refusing constructor, so a part it makes this way raises
// EIdCanNotCreateMessagePart.
TIdMessageParts::TIdMessageParts(TPersistent* owner)
    : TOwnedCollection(owner,
                       [](TCollection* parts) -> TCollectionItem* { return new TIdMessagePart(parts); }) {}

TIdMessagePart* TIdMessageParts::Items(int index) const {
  return static_cast<TIdMessagePart*>(TOwnedCollection::Items(index));
}
