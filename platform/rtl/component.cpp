/*
 * Components form an ownership tree through FOwner and FComponents, and free-notification links
 * kept in both partners' FFreeNotifies lists. Destruction notifies the linked partners, deletes
 * the owned components, then leaves the owner.
 */
#include "platform/rtl/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) {
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Tell everyone who asked to know; they drop their references.
  while (!FFreeNotifies.empty()) {
    // Popping first and removing the back link keep the partner's own destructor from calling back
    // into this object.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->RemoveNotifier(this);
    other->Notification(this, opRemove);
  }
  // Owned components go first, last created first.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    // Inside this destructor Notification dispatches to TComponent's empty version, so derived
    // overrides hear nothing of these removals.
    delete child;  // the child's destructor removes it from FComponents
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* component) {
  component->FOwner = this;
  FComponents.push_back(component);
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it != FComponents.end()) FComponents.erase(it);
  component->FOwner = nullptr;
  Notification(component, opRemove);
}

void TComponent::SetDesigning(bool value) {
  if (value)
    FComponentState |= csDesigning;
  else
    FComponentState &= ~static_cast<unsigned>(csDesigning);
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  // A.FreeNotification(B) adds B, then B.FreeNotification(A) adds A and calls back, which finds B
  // already listed and stops.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(component);
    component->FreeNotification(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  RemoveNotifier(component);
  component->RemoveNotifier(this);
}

void TComponent::RemoveNotifier(TComponent* component) {
  auto it = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component);
  if (it != FFreeNotifies.end()) FFreeNotifies.erase(it);
}

void TComponent::Notification(TComponent*, TOperation) {}
