/*
 * Status texts come from fixed patterns whose "%s" slots are filled in order. Each TIdComponent
 * holds the shared socket stack from construction to destruction. Work progress is counted
 * separately for receive and send. Nested StartWork/FinishWork spans mean only the outermost span
 * resets the count and raises the begin and end events.
 */
#include "net/component.h"

#include "net/stack.h"

namespace {

const char* StatusPattern(TIdStatus status) {
  switch (status) {
    case stResolving:
      return "Resolving hostname %s.";
    case stConnecting:
      return "Connecting to %s.";
    case stConnected:
      return "Connected.";
    case stDisconnecting:
      return "Disconnecting from %s.";
    case stDisconnected:
      return "Not connected.";
    case stText:
      return "%s";
  }
  // A value outside the listed kinds gives an empty pattern, so StatusText returns an empty text.
  return "";
}

}  // namespace

std::string StatusText(TIdStatus status, const std::vector<std::string>& arguments) {
  std::string pattern = StatusPattern(status);
  std::string text;
  auto next = arguments.begin();
  size_t start = 0;
  // Each "%s" takes the next argument. For example, stConnecting with {"host"} gives "Connecting
  // to host.". Extra arguments are ignored, and missing ones leave the slot empty.
  for (size_t at = pattern.find("%s"); at != std::string::npos; at = pattern.find("%s", start)) {
    text.append(pattern, start, at - start);
    if (next != arguments.end()) text += *next++;
    start = at + 2;
  }
  text.append(pattern, start, std::string::npos);
  return text;
}

TIdComponent::TIdComponent(TComponent* owner) : TIdBaseComponent(owner) {
  AcquireSharedStack();
}

TIdComponent::~TIdComponent() {
  ReleaseSharedStack();
}

void TIdComponent::StartWork(TWorkMode workMode, int32_t workCountMax) {
  TIdWorkInfo& info = FWorkInfos[workMode];
  ++info.Nesting;
  // An inner span only deepens the nesting and keeps the outer span's count and maximum.
  if (info.Nesting != 1) return;
  info.WorkCountMax = workCountMax;
  info.WorkCount = 0;
  if (OnWorkBegin) OnWorkBegin(this, workMode, workCountMax);
}

void TIdComponent::AddWork(TWorkMode workMode, int32_t count) {
  TIdWorkInfo& info = FWorkInfos[workMode];
  if (info.Nesting <= 0) return;
  info.WorkCount += count;
  if (OnWork) OnWork(this, workMode, info.WorkCount);
}

void TIdComponent::FinishWork(TWorkMode workMode) {
  TIdWorkInfo& info = FWorkInfos[workMode];
  // Nesting is tested before it drops, so OnWorkEnd fires as the outermost span closes.
  if (info.Nesting == 1 && OnWorkEnd) OnWorkEnd(this, workMode);
  --info.Nesting;
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<std::string> arguments) {
  if (!OnStatus) return;
  OnStatus(this, status, StatusText(status, std::vector<std::string>(arguments)));
}
