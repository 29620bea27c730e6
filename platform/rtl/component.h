#pragma once

#include <string>
#include <vector>

#include "platform/rtl/persistent.h"

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag : unsigned { csLoading = 1, csDesigning = 2, csDestroying = 4 };

// A component created with an owner is destroyed by that owner. A component
// may also be destroyed on its own (delete, or as a unique_ptr member): it then
// leaves its owner's list first.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }

  std::string Name;

  unsigned ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag flag) const { return (FComponentState & flag) != 0; }
  // Loading: set while a stored description is being read; Loaded clears it.
  void BeginLoading() { FComponentState |= csLoading; }
  virtual void Loaded() { FComponentState &= ~static_cast<unsigned>(csLoading); }
  void SetDesigning(bool value);

  // Asks to be told (Notification with opRemove) when `component` is destroyed.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

 protected:
  // Told when an owned component is inserted or removed, and when a component
  // that asked for FreeNotification is destroyed.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void RemoveNotifier(TComponent* component);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  unsigned FComponentState = 0;
};
