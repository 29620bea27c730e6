#pragma once

#include <string>

#include "platform/rtl/collection.h"

// One e-mail address: the mailbox address and the display name or comment.
// It may belong to a TIdEMailAddressList or stand alone.
class TIdEMailAddressItem : public TCollectionItem {
 public:
  explicit TIdEMailAddressItem(TCollection* collection = nullptr) : TCollectionItem(collection) {}
  std::string ClassName() const override { return "TIdEMailAddressItem"; }

  std::string Address;
  std::string Name;

  // «Name <Address>», or Address alone when there is no name or the name is
  // the address upper-cased. Empty exactly when both fields are empty.
  std::string Text() const;
  // Replaces both fields from «Name <Address>», «Address (Name)» or a bare
  // address; a text that fits none of these never raises.
  void SetText(const std::string& value);

  void Assign(const TPersistent* source) override;
};

// The addresses of one address header, owned by the message that holds it.
class TIdEMailAddressList : public TOwnedCollection {
 public:
  explicit TIdEMailAddressList(TPersistent* owner);
  std::string ClassName() const override { return "TIdEMailAddressList"; }

  TIdEMailAddressItem* Add();
  // Raises EListError "List index out of bounds (%d)" outside 0..Count()-1.
  TIdEMailAddressItem* Items(int index) const;
  // Clears the list, then adds one item per comma-separated entry.
  void ParseAddressList(const std::string& text);
};
