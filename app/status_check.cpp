/*
 * Turns the server text into host, port, implicit TLS and protocol, then runs one mailbox check
 * through a POP3 or IMAP session. RunStatusCheck copies the view's fields into the POP3 client,
 * picks the session by protocol and hands it to RunMailboxCheck. RunMailboxCheck opens the
 * session, counts the messages and lets an optional selection narrow them. It then lists the
 * scanned headers whose subject carries BugReportMarker, and closes. Listing lines are built in
 * UTF-8 and converted to the ANSI code page for views that log in it.
 */
#include "app/status_check.h"

#include <arpa/inet.h>

#include <string_view>

#include "app/imap_check_session.h"
#include "app/pop3_check_session.h"
#include "imap/imap_session.h"
#include "message/message.h"
#include "message/unicode_text.h"
#include "platform/locale/code_page.h"
#include "platform/locale/compare.h"
#include "platform/locale/date_time.h"
#include "platform/rtl/text.h"
#include "pop3/pop3.h"

// A subject becomes a listing line only when its cut prefix contains this text, compared byte for
// byte.
const char BugReportMarker[] = "BUG REPORT: ";

namespace {
// Five digits reach 99999, so PortText still checks against kMaxPort; refusing longer texts first
// also keeps the sum within int32_t.
constexpr size_t kMaxPortDigits = 5;
constexpr int32_t kMaxPort = 65535;
}  // namespace

std::string TStatusCheckView::CurrentDateTimeText() {
  return DateTimeToStr(Now());
}

// The second argument, the selected count or -1, is not shown by this base view; only the total
// goes into the line.
void TStatusCheckView::AppendCount(int32_t count, int64_t) {
  AppendLogLine(CountLine(CurrentDateTimeText(), count));
}

void TStatusCheckView::AppendListed(const TListedMessage& listed) {
  AppendLogLineUtf8(listed.UnicodeLine);
}

namespace {

// The port of a ":PORT" ending: 1 to 5 digits giving 1 to 65535; 0 for any
// other text.
int32_t PortText(std::string_view text) {
  // "995" gives 995; "0" and "65536" give 0, so port 0 is never accepted; "" and "+12" give 0
  // because every byte must be a digit.
  if (text.empty() || text.size() > kMaxPortDigits) return 0;
  int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= kMaxPort ? port : 0;
}

bool IsIPv6Address(const std::string& text) {
  in6_addr address;
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

namespace {

// SERVER with `defaultPort` when no valid port is given.
TServerAddress SplitHostAndPort(const std::string& text, int32_t defaultPort) {
  // "2001:db8::1" stays whole with the default port; "[2001:db8::1]:995" gives host "2001:db8::1"
  // and port 995; "mail.example.org:70000" has no valid port, so the whole text is the host.
  TServerAddress address{text, defaultPort};
  // An IPv6 address is the host as a whole: its last group is no port.
  if (IsIPv6Address(text)) return address;
  // A bracketed text whose inside is not IPv6, such as "[mail]:110", falls through to the colon
  // split below and keeps its brackets in the host.
  if (text.size() > 2 && text[0] == '[') {
    const size_t close = text.find(']');
    // An opening bracket without its closing one leaves the text whole.
    if (close == std::string::npos) return address;
    const std::string inside = text.substr(1, close - 1);
    if (IsIPv6Address(inside)) {
      const std::string_view rest = std::string_view(text).substr(close + 1);
      if (rest.empty()) return {inside, defaultPort};
      if (rest[0] == ':' && PortText(rest.substr(1)) != 0) return {inside, PortText(rest.substr(1))};
      return address;
    }
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return address;
  const int32_t port = PortText(std::string_view(text).substr(colon + 1));
  if (port == 0) return address;
  address.Host = text.substr(0, colon);
  address.Port = port;
  return address;
}

// Takes a leading "scheme://" (any case) off `text`, and a "/" ending it.
bool TakeScheme(std::string& text, std::string_view scheme) {
  if (text.size() < scheme.size() || !SameText(std::string_view(text).substr(0, scheme.size()), scheme))
    return false;
  text.erase(0, scheme.size());
  if (!text.empty() && text.back() == '/') text.pop_back();
  return true;
}

constexpr int32_t kPop3Port = 110;
constexpr int32_t kPop3sPort = 995;
constexpr int32_t kImapPort = 143;
constexpr int32_t kImapsPort = 993;

}  // namespace

TServerAddress SplitServerText(const std::string& text) {
  std::string rest = text;
  if (TakeScheme(rest, "pop3s://")) {
    TServerAddress address = SplitHostAndPort(rest, kPop3sPort);
    address.ImplicitTLS = true;
    return address;
  }
  if (TakeScheme(rest, "pop3://")) return SplitHostAndPort(rest, kPop3Port);
  const bool implicitTLS = TakeScheme(rest, "imaps://");
  if (implicitTLS || TakeScheme(rest, "imap://")) {
    TServerAddress address = SplitHostAndPort(rest, implicitTLS ? kImapsPort : kImapPort);
    address.ImplicitTLS = implicitTLS;
    address.Imap = true;
    return address;
  }
  // Without a scheme the port decides: "host" is plain POP3 on 110, "host:995" POP3 with implicit
  // TLS, "host:993" IMAP with implicit TLS, and "host:143" stays POP3.
  TServerAddress address = SplitHostAndPort(text, kPop3Port);
  address.ImplicitTLS = address.Port == kPop3sPort || address.Port == kImapsPort;
  address.Imap = address.Port == kImapsPort;
  return address;
}

std::string CountLine(const std::string& dateTimeText, int count) {
  return dateTimeText + " " + IntToStr(count) + " meldinger p\xE5 server";
}

void TStatusCheckView::AppendLogLineUtf8(const std::string& line) {
  AppendLogLine(Utf8ToAnsi(line));
}

// A byte cut; a subject shorter than ListedTextCut comes back whole.
std::string ListedSubject(const std::string& subject) {
  return subject.substr(0, ListedTextCut);
}

std::string ListingLine(int number, const std::string& subject) {
  // Every Windows-1252 byte is one character, and comes back as it was.
  return Utf8ToAnsi(UnicodeListingLine(number, AnsiToUtf8(subject)));
}

std::string UnicodeListingLine(int number, const std::string& utf8Subject) {
  // The marker is looked for only in the cut prefix, so one lying past the cut gives an empty
  // line; number 7 with "BUG REPORT: crash" gives "#7  BUG REPORT: crash".
  const std::string_view cut = Utf8Prefix(utf8Subject, ListedTextCut);
  if (cut.find(BugReportMarker) == std::string_view::npos) return {};
  return "#" + IntToStr(number) + "  " + std::string(cut);
}

void RunStatusCheck(TStatusCheckView& view, TIdPOP3& client, TIdMessage& message,
                    TMessageSelection* selection) {
  const std::string password = view.PassordText();
  // An empty password ends here: no connection is made and the busy cursor is never set.
  if (password.empty()) return;
  const TServerAddress server = SplitServerText(view.PostserverText());
  client.Host = server.Host;
  client.Port = server.Port;
  client.ImplicitTLS = server.ImplicitTLS;
  client.Password = password;
  client.UserId = view.BrukernavnText();
  if (!server.Imap) {
    TPop3CheckSession session(client, message);
    RunMailboxCheck(view, session, selection);
    return;
  }
  TImapSession imap;
  TakeConnectionSettings(imap, client);
  imap.Folder = view.FolderText();
  // The extra header fields are asked for only when the view shows message details; otherwise
  // HeaderFields keeps whatever the session had.
  if (view.ShowsMessageDetails()) imap.HeaderFields = "SUBJECT FROM DATE MESSAGE-ID";
  TImapCheckSession session(imap, message);
  RunMailboxCheck(view, session, selection);
}

void RunMailboxCheck(TStatusCheckView& view, TCheckSession& session, TMessageSelection* selection) {
  // The busy cursor is cleared on both exits; on a failure this happens before the rethrow.
  view.SetBusyCursor(true);
  bool opened = false;
  try {
    session.Open();
    opened = true;
    const int32_t count = session.CountMessages();
    std::vector<int32_t> selected;
    if (selection) selected = selection->Select(session, count);
    // Without a selection, -1 stands for the selected count, so views can tell "not narrowed" from
    // "none selected".
    view.AppendCount(count, selection ? static_cast<int64_t>(selected.size()) : -1);
    // A message whose header cannot be had is skipped; a lost connection
    // ends the check with its failure after the lines already listed.
    const auto list = [&view, selection](int32_t number, TIdMessage& header) {
      // Every scanned message is reported as judged before the marker test, whether or not it is
      // listed.
      if (selection) selection->Judged(number);
      TListedMessage listed;
      listed.UnicodeLine = UnicodeListingLine(number, header.UnicodeSubject);
      if (listed.UnicodeLine.empty()) return;
      listed.Line = Utf8ToAnsi(listed.UnicodeLine);
      listed.Number = number;
      if (selection) listed.Uid = selection->UidOf(number);
      listed.UnicodeSubject = std::string(Utf8Prefix(header.UnicodeSubject, ListedTextCut));
      listed.Subject = Utf8ToAnsi(listed.UnicodeSubject);
      listed.Message = &header;
      view.AppendListed(listed);
    };
    if (selection) {
      session.ScanHeaders(selected, list);
    } else {
      session.ScanHeaders(count, list);
    }
    // Close closes the socket even when it fails, so it is never run twice.
    opened = false;
    session.Close();
  } catch (...) {
    if (opened) {
      // The earlier failure names the cause; a failing Close must not hide it.
      try {
        session.Close();
      } catch (...) {
      }
    }
    view.SetBusyCursor(false);
    throw;
  }
  view.SetBusyCursor(false);
}
