#include "app/status_check.h"

#include "message/message.h"
#include "platform/locale/date_time.h"
#include "platform/rtl/text.h"
#include "pop3/header_scan.h"
#include "pop3/pop3.h"

const char BugReportMarker[] = "BUG REPORT: ";

namespace {
// Only the first 255 bytes of a subject are looked at and listed.
constexpr size_t kSubjectCut = 255;
constexpr size_t kMaxPortDigits = 5;
constexpr int32_t kMaxPort = 65535;
}  // namespace

std::string TStatusCheckView::CurrentDateTimeText() {
  return DateTimeToStr(Now());
}

void TStatusCheckView::AppendCount(int32_t count, int64_t) {
  AppendLogLine(CountLine(CurrentDateTimeText(), count));
}

void TStatusCheckView::AppendListed(const TListedMessage& listed) {
  AppendLogLine(listed.Line);
}

TServerAddress SplitServerText(const std::string& text) {
  TServerAddress address{text, 110};
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return address;
  const size_t digits = text.size() - colon - 1;
  if (digits == 0 || digits > kMaxPortDigits) return address;
  int32_t port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return address;
    port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > kMaxPort) return address;
  address.Host = text.substr(0, colon);
  address.Port = port;
  return address;
}

std::string CountLine(const std::string& dateTimeText, int count) {
  return dateTimeText + " " + IntToStr(count) + " meldinger p\xE5 server";
}

std::string ListedSubject(const std::string& subject) {
  return subject.substr(0, kSubjectCut);
}

std::string ListingLine(int number, const std::string& subject) {
  const std::string cut = ListedSubject(subject);
  if (cut.find(BugReportMarker) == std::string::npos) return {};
  return "#" + IntToStr(number) + "  " + cut;
}

void RunStatusCheck(TStatusCheckView& view, TIdPOP3& client, TIdMessage& message,
                    TMessageSelection* selection) {
  const std::string password = view.PassordText();
  if (password.empty()) return;
  view.SetBusyCursor(true);
  bool opened = false;
  try {
    const TServerAddress server = SplitServerText(view.PostserverText());
    client.Host = server.Host;
    client.Port = server.Port;
    client.Password = password;
    client.UserId = view.BrukernavnText();
    client.Open();
    opened = true;
    const int32_t count = client.CountMessages();
    std::vector<int32_t> selected;
    if (selection) selected = selection->Select(client, count);
    view.AppendCount(count, selection ? static_cast<int64_t>(selected.size()) : -1);
    // A message whose header cannot be had is skipped; a lost connection
    // ends the check with its failure after the lines already listed.
    TIdHeaderScan scan(client, message);
    const auto list = [&view, selection](int32_t number, TIdMessage& header) {
      TListedMessage listed;
      listed.Line = ListingLine(number, header.Subject);
      if (listed.Line.empty()) return;
      listed.Number = number;
      if (selection) listed.Uid = selection->UidOf(number);
      listed.Subject = ListedSubject(header.Subject);
      listed.Message = &header;
      view.AppendListed(listed);
    };
    if (selection) {
      scan.Run(selected, list);
    } else {
      scan.Run(count, list);
    }
    // Close closes the socket even when it fails, so it is never run twice.
    opened = false;
    client.Close();
  } catch (...) {
    if (opened) {
      // The earlier failure names the cause; a failing Close must not hide it.
      try {
        client.Close();
      } catch (...) {
      }
    }
    view.SetBusyCursor(false);
    throw;
  }
  view.SetBusyCursor(false);
}
