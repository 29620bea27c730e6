/*
 * Items and their collection stay linked only through InsertItem, which appends, gives the next ID
 * and sets the back pointer, and RemoveItem, which undoes that; constructing, destroying and
 * moving an item all go through them. BeginUpdate and EndUpdate nest a counter that holds back
 * Update until the outermost EndUpdate.
 */
#include "platform/rtl/collection.h"

#include <algorithm>

#include "platform/rtl/exception.h"

TCollectionItem::TCollectionItem(TCollection* collection) {
  SetCollection(collection);
}

// Because of this, deleting an item is all Delete and Clear need to do.
TCollectionItem::~TCollectionItem() {
  if (FCollection != nullptr) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
  // Returning for the same collection avoids a second entry and a new ID.
  if (collection == FCollection) return;
  if (FCollection != nullptr) FCollection->RemoveItem(this);
  if (collection != nullptr) collection->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (FCollection == nullptr) return -1;
  auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::Changed(bool allItems) {
  if (FCollection != nullptr && FCollection->FUpdateCount == 0)
    FCollection->Update(allItems ? nullptr : this);
}

TCollection::TCollection(ItemFactory factory) : FFactory(std::move(factory)) {}

TCollection::~TCollection() {
  // Clear then ends at count 1, so neither it nor RemoveItem calls Update.
  FUpdateCount = 1;  // no Update calls while tearing down
  Clear();
}

TCollectionItem* TCollection::Add() {
  TCollectionItem* item = FFactory(this);
  // A factory that did not attach the item to us gets it attached here.
  if (item->FCollection != this) item->SetCollection(this);
  return item;
}

// index may equal Count to append. Add puts the new item last, so pop_back takes it out before it
// moves to index; Update has already seen it at the end.
TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) throw EListError(Format("List index out of bounds (%d)", index));
  TCollectionItem* item = Add();
  FItems.pop_back();
  FItems.insert(FItems.begin() + index, item);
  return item;
}

void TCollection::Delete(int index) {
  delete Items(index);
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) delete FItems.back();
  EndUpdate();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
  return FItems[static_cast<size_t>(index)];
}

// IDs come from FNextID, which only counts up.
TCollectionItem* TCollection::FindItemID(int id) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == id) return item;
  return nullptr;
}

void TCollection::EndUpdate() {
  // Extra EndUpdate calls at count 0 are ignored; the outermost one sends a single
  // Update(nullptr).
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Assign(const TPersistent* source) {
  if (auto* other = dynamic_cast<const TCollection*>(source)) {
    // Self-assignment returns early, since Clear would otherwise delete the very items being
    // copied.
    if (other == this) return;
    BeginUpdate();
    Clear();
    for (TCollectionItem* item : other->FItems) Add()->Assign(item);
    EndUpdate();
    return;
  }
  TPersistent::Assign(source);
}

void TCollection::InsertItem(TCollectionItem* item) {
  FItems.push_back(item);
  item->FCollection = this;
  item->FID = FNextID++;
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item) {
  auto it = std::find(FItems.begin(), FItems.end(), item);
  if (it != FItems.end()) FItems.erase(it);
  item->FCollection = nullptr;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}
