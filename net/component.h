#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/rtl/component.h"

// Kinds of status notification, each with its own text pattern.
enum TIdStatus : uint8_t { stResolving, stConnecting, stConnected, stDisconnecting, stDisconnected, stText };

// Direction of the work being counted.
enum TWorkMode : uint8_t { wkReceive, wkSend };

// Events take the component that raises them first. Empty means unassigned.
using TNotifyEvent = std::function<void(TComponent* Sender)>;
using TIdStatusEvent =
    std::function<void(TComponent* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkBeginEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int32_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;

// The text pattern of a status kind, formatted with `arguments`: each "%s"
// takes the next argument (an empty text when the arguments run out).
std::string StatusText(TIdStatus status, const std::vector<std::string>& arguments);

// Root of every network component and of the message.
class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TIdBaseComponent"; }
};

// Progress of one work mode. Nesting counts the spans that are open.
struct TIdWorkInfo {
  int32_t WorkCount = 0;
  int32_t WorkCountMax = 0;
  int32_t Nesting = 0;
};

// Root of every component that talks to the network. While at least one
// exists, the shared socket stack exists: the first one creates it (and may
// raise the stack's start-up failures), the last one frees it.
class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TComponent* owner = nullptr);
  ~TIdComponent() override;
  std::string ClassName() const override { return "TIdComponent"; }

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Opens a span for `workMode`; only the outermost one resets the count and
  // raises OnWorkBegin.
  virtual void StartWork(TWorkMode workMode, int32_t workCountMax);
  // Adds `count` to the open span and raises OnWork with the running total;
  // outside a span nothing is counted.
  virtual void AddWork(TWorkMode workMode, int32_t count);
  // Closes a span; only the outermost one raises OnWorkEnd.
  virtual void FinishWork(TWorkMode workMode);

  // Raises OnStatus with the kind's text; without a handler nothing is built.
  void ReportStatus(TIdStatus status, std::initializer_list<std::string> arguments = {});

  const TIdWorkInfo& WorkInfo(TWorkMode workMode) const { return FWorkInfos[workMode]; }

 private:
  TIdWorkInfo FWorkInfos[2];
};
