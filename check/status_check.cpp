/*
 * Runs the Status check against a POP3 or IMAP server. RunStatusCheck reads the server text, user
 * and password from the view, configures the client and picks a session type. RunMailboxCheck then
 * opens the session, counts the messages, optionally narrows them to a selection, scans the
 * headers and closes the session. Each header goes through ListBugReport, which keeps a message
 * only when its subject, cut to 255 characters, holds the marker. The view receives the count line
 * and each listed message through its virtual hooks.
 */
#include "check/status_check.h"

#include <string_view>

#include "check/imap_check_session.h"
#include "check/pop3_check_session.h"
#include "imap/imap_session.h"
#include "message/message.h"
#include "message/unicode_text.h"
#include "platform/locale/code_page.h"
#include "platform/locale/date_time.h"
#include "platform/rtl/text.h"
#include "pop3/pop3.h"

const char BugReportMarker[] = "BUG REPORT: ";

std::string TStatusCheckView::CurrentDateTimeText() {
  return DateTimeToStr(Now());
}

// The new-message count is ignored; the default line shows only the total.
void TStatusCheckView::AppendCount(int32_t count, int64_t) {
  AppendLogLine(CountLine(CurrentDateTimeText(), count));
}

void TStatusCheckView::AppendListed(const TListedMessage& listed) {
  AppendLogLineUtf8(listed.UnicodeLine);
}

std::string CountLine(const std::string& dateTimeText, int count) {
  // The literal is in ANSI code page bytes, matching what AppendLogLine expects.
  return dateTimeText + " " + IntToStr(count) + " meldinger p\xE5 server";
}

void TStatusCheckView::AppendLogLineUtf8(const std::string& line) {
  AppendLogLine(Utf8ToAnsi(line));
}

std::string ListedSubject(const std::string& subject) {
  return subject.substr(0, ListedTextCut);
}

std::string ListingLine(int number, const std::string& subject) {
  // Every Windows-1252 byte is one character, and comes back as it was.
  return Utf8ToAnsi(UnicodeListingLine(number, AnsiToUtf8(subject)));
}

std::string UnicodeListingLine(int number, const std::string& utf8Subject) {
  // Only the cut is searched, so a marker that starts past character 255 is not found; for number
  // 7 and subject "BUG REPORT: crash" the line is "#7  BUG REPORT: crash".
  const std::string_view cut = Utf8Prefix(utf8Subject, ListedTextCut);
  if (cut.find(BugReportMarker) == std::string_view::npos) return {};
  return "#" + IntToStr(number) + "  " + std::string(cut);
}

bool ListBugReport(int32_t number, TIdMessage& header, TListedMessage& listed) {
  listed.UnicodeLine = UnicodeListingLine(number, header.UnicodeSubject);
  if (listed.UnicodeLine.empty()) return false;
  listed.Line = Utf8ToAnsi(listed.UnicodeLine);
  listed.Number = number;
  listed.UnicodeSubject = std::string(Utf8Prefix(header.UnicodeSubject, ListedTextCut));
  listed.Subject = Utf8ToAnsi(listed.UnicodeSubject);
  // The pointer refers to the caller's header object, not a copy.
  listed.Message = &header;
  return true;
}

void RunStatusCheck(TStatusCheckView& view, TIdPOP3& client, TIdMessage& message,
                    TMessageSelection* selection) {
  const std::string password = view.PassordText();
  // An empty password returns before the cursor or the client is touched.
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
  if (view.ShowsMessageDetails()) imap.HeaderFields = "SUBJECT FROM DATE MESSAGE-ID";
  TImapCheckSession session(imap, message);
  RunMailboxCheck(view, session, selection);
}

void RunMailboxCheck(TStatusCheckView& view, TCheckSession& session, TMessageSelection* selection) {
  view.SetBusyCursor(true);
  bool opened = false;
  try {
    session.Open();
    opened = true;
    const int32_t count = session.CountMessages();
    std::vector<int32_t> selected;
    if (selection) selected = selection->Select(session, count);
    // Without a selection the view gets -1, and every message is scanned.
    view.AppendCount(count, selection ? static_cast<int64_t>(selected.size()) : -1);
    // A message whose header cannot be had is skipped; a lost connection
    // ends the check with its failure after the lines already listed.
    const auto list = [&view, selection](int32_t number, TIdMessage& header) {
      // Judged is reported for every header read, before it is known whether the message is
      // listed.
      if (selection) selection->Judged(number);
      TListedMessage listed;
      if (!ListBugReport(number, header, listed)) return;
      // The Uid is filled in after ListBugReport, which leaves it as it was.
      if (selection) listed.Uid = selection->UidOf(number);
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
    // The cursor is restored on failure too, before the exception passes on.
    view.SetBusyCursor(false);
    throw;
  }
  view.SetBusyCursor(false);
}
