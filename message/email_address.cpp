/*
 * Reads and writes single e-mail addresses in the «Name <Address>» and «Address (Name)» forms, and
 * fills an owned list of them from a header value. ParseAddressList clears the list, lets
 * CommaListItems cut the text, and hands each piece to SetText on a newly added item. Text writes
 * the form back out, and Assign copies both fields between items of the same class.
 */
#include "message/email_address.h"

#include "message/comma_list.h"
#include "platform/text/text_helpers.h"
#include "platform/rtl/text.h"

namespace {

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

}  // namespace

std::string TIdEMailAddressItem::Text() const {
  if (Name.empty() || UpperCase(Address) == Name) return Address;
  return Name + " <" + Address + ">";
}

void TIdEMailAddressItem::SetText(const std::string& value) {
  Address.clear();
  Name.clear();
  if (value.empty()) return;
  std::string_view v = value;
  char last = v.back();
  if (last == '>' || last == ')') {
    int p = TextPosition(last == '>' ? "<" : "(", v);
    // The arithmetic reads p as one past the index of the opening bracket. When that bracket is
    // missing, both fields stay empty even though the text was not.
    if (p > 0) {
      std::string inner = Trim(v.substr(static_cast<size_t>(p), v.size() - 1 - static_cast<size_t>(p)));
      std::string before = Trim(v.substr(0, static_cast<size_t>(p - 1)));
      if (last == '>') {
        Address = std::move(inner);
        Name = std::move(before);
      } else {
        Name = std::move(inner);
        Address = std::move(before);
      }
    }
  } else {
    // A bare address is kept as given, untrimmed.
    Address = value;
  }
  // Matching outer quotes are peeled repeatedly: "'Jo'" wrapped in double quotes becomes Jo.
  while (Name.size() >= 2 && IsQuote(Name.front()) && Name.front() == Name.back()) {
    Name = Name.substr(1, Name.size() - 2);
  }
}

void TIdEMailAddressItem::Assign(const TPersistent* source) {
  if (source != nullptr && source->ClassName() == ClassName()) {
    if (auto item = dynamic_cast<const TIdEMailAddressItem*>(source)) {
      Address = item->Address;
      Name = item->Name;
      return;
    }
  }
  // Any other source, null included, goes to the base class's Assign.
  TCollectionItem::Assign(source);
}

TIdEMailAddressList::TIdEMailAddressList(TPersistent* owner)
    : TOwnedCollection(owner, [](TCollection* list) { return new TIdEMailAddressItem(list); }) {}

TIdEMailAddressItem* TIdEMailAddressList::Add() {
  return static_cast<TIdEMailAddressItem*>(TOwnedCollection::Add());
}

TIdEMailAddressItem* TIdEMailAddressList::Items(int index) const {
  return static_cast<TIdEMailAddressItem*>(TOwnedCollection::Items(index));
}

void TIdEMailAddressList::ParseAddressList(const std::string& text) {
  Clear();
  for (const std::string& entry : CommaListItems(text)) Add()->SetText(entry);
}
