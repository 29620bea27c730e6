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

std::string ListingLine(int number, const std::string& subject) {
  const std::string cut = subject.substr(0, kSubjectCut);
  if (cut.find(BugReportMarker) == std::string::npos) return {};
  return "#" + IntToStr(number) + "  " + cut;
}

void RunStatusCheck(TStatusCheckView& view, TIdPOP3& client, TIdMessage& message) {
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
    const int count = client.CountMessages();
    view.AppendLogLine(CountLine(view.CurrentDateTimeText(), count));
    // A message whose header cannot be had is skipped; a lost connection
    // ends the check with its failure after the lines already listed.
    TIdHeaderScan scan(client, message);
    scan.Run(count, [&view](int32_t number, TIdMessage& header) {
      const std::string line = ListingLine(number, header.Subject);
      if (!line.empty()) view.AppendLogLine(line);
    });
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
