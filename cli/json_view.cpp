#include "cli/json_view.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "message/internet_date.h"
#include "message/message.h"
#include "message/unicode_text.h"
#include "platform/locale/code_page.h"
#include "platform/locale/date_time.h"

namespace {

// Keeps the members in the order written, "type" first.
using TJson = nlohmann::ordered_json;

std::string IsoText(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                    uint16_t second, int32_t offsetMinutes) {
  const int32_t away = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", unsigned{year},
                unsigned{month}, unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second},
                offsetMinutes < 0 ? '-' : '+', static_cast<int>(away / 60 % 100),
                static_cast<int>(away % 60));
  return text;
}

// A line of JSON for `object`. Bytes that are not UTF-8 become U+FFFD. For a
// terminal, the C1 controls (which some terminals obey as escape sequences)
// and the bidirectional overrides and isolates (which can make a subject
// look like other text) are written as \u escapes, which read back the same.
std::string JsonLine(const TJson& object, bool toTerminal) {
  std::string text = object.dump(-1, ' ', false, TJson::error_handler_t::replace);
  // JSON escapes every C0 control but lets DEL through: escaped too, so no
  // control character reaches any output raw.
  for (size_t at; (at = text.find('\x7F')) != std::string::npos;) text.replace(at, 1, "\\u007f");
  if (!toTerminal) return text + "\n";
  std::string safe;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char last = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    char32_t escaped = 0;
    size_t length = 0;
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escaped = next;
      length = 2;
    } else if (lead == 0xE2 && ((next == 0x80 && last >= 0xAA && last <= 0xAE) ||
                                (next == 0x81 && last >= 0xA6 && last <= 0xA9))) {
      escaped = 0x2000 + (next - 0x80) * 0x40 + (last - 0x80);
      length = 3;
    }
    if (length == 0) {
      safe += text[i];
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(escaped));
    safe += escape;
    i += length - 1;
  }
  return safe + "\n";
}

// A text from the server as a member holds it: cut as the listed subject is,
// so that no field of a message costs more than the subject.
std::string ListedText(const std::string& utf8) {
  return std::string(Utf8Prefix(utf8, ListedTextCut));
}

// The object with an "account" member after "type", when an account is named.
TJson WithAccount(const TJson& object, const std::string& account) {
  if (account.empty()) return object;
  TJson stamped;
  for (auto member = object.begin(); member != object.end(); ++member) {
    stamped[member.key()] = member.value();
    if (member.key() == "type") stamped["account"] = account;
  }
  return stamped;
}

}  // namespace

TJsonView::TJsonView(const std::string& server, const std::string& user, const std::string& password)
    : TCommandLineView(server, user, password), FToTerminal(isatty(STDOUT_FILENO) == 1) {}

void TJsonView::AppendCount(int32_t count, int64_t newCount) {
  TJson object = {{"type", "count"}, {"time", IsoLocalNow()}, {"messages", count}};
  if (newCount >= 0) object["new"] = newCount;
  WriteOutput(JsonLine(WithAccount(object, FAccount), FToTerminal));
}

void TJsonView::AppendListed(const TListedMessage& listed) {
  WriteOutput(BugReportJsonLine(listed, FAccount, FToTerminal));
}

std::string BugReportJsonLine(const TListedMessage& listed, const std::string& account, bool toTerminal) {
  TJson object = {{"type", "bug_report"}, {"number", listed.Number}};
  if (!listed.Uid.empty()) object["uid"] = ListedText(listed.Uid);
  object["subject"] = listed.UnicodeSubject;
  TIdMessage& message = *listed.Message;
  object["from"] = ListedText(AnsiToUtf8(message.From().Text()));
  object["date"] = MessageDateText(message);
  object["message_id"] = ListedText(AnsiToUtf8(message.MessageId));
  return JsonLine(WithAccount(object, account), toTerminal);
}

void TJsonView::AppendLogLine(const std::string& line) {
  WriteOutput(JsonLine(WithAccount({{"type", "log"}, {"text", AnsiToUtf8(line)}}, FAccount), FToTerminal));
}

void TJsonView::Finish() {
  WriteOutput(JsonLine(WithAccount({{"type", "done"}}, FAccount), FToTerminal));
}

std::string IsoDateTime(TDateTime local, int32_t offsetMinutes) {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(local, year, month, day);
  DecodeTime(local, hour, minute, second, msec);
  return IsoText(year, month, day, hour, minute, second, offsetMinutes);
}

std::string IsoLocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm time{};
  localtime_r(&now, &time);
  return IsoText(static_cast<uint16_t>(time.tm_year + 1900), static_cast<uint16_t>(time.tm_mon + 1),
                 static_cast<uint16_t>(time.tm_mday), static_cast<uint16_t>(time.tm_hour),
                 static_cast<uint16_t>(time.tm_min), static_cast<uint16_t>(time.tm_sec),
                 static_cast<int32_t>(time.tm_gmtoff / 60));
}

std::string MessageDateText(TIdMessage& message) {
  std::string header = message.RawHeaders().ValueOf("Date");
  if (ParseInternetDate(header) == 0) return "";
  return IsoDateTime(message.Date, static_cast<int32_t>(std::lround(LocalUtcOffset() * 24 * 60)));
}
