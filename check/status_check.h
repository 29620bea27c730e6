#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/check_session.h"
#include "check/server_text.h"

class TIdMessage;
class TIdPOP3;

// A message the check lists as a bug report.
struct TListedMessage {
  int32_t Number = 0;
  // Its unique id on the server; empty when the check did not ask for ids.
  std::string Uid;
  // The subject as listed, cut to 255 characters: in UTF-8 as its sender
  // wrote it, and in the ANSI code page ("?" for what that lacks).
  std::string UnicodeSubject;
  std::string Subject;
  // The listing line, in UTF-8 and in the ANSI code page.
  std::string UnicodeLine;
  std::string Line;
  // The header as the message model holds it.
  TIdMessage* Message = nullptr;
};

// What the Status check needs of the window it runs in. Texts are bytes in
// the ANSI code page.
class TStatusCheckView {
 public:
  virtual ~TStatusCheckView() = default;

  virtual std::string PostserverText() = 0;
  virtual std::string BrukernavnText() = 0;
  virtual std::string PassordText() = 0;
  // Appends one line at the end of the log.
  virtual void AppendLogLine(const std::string& line) = 0;
  // Appends one line given in UTF-8 (a listing line, whose subject may hold
  // any character). A view without a Unicode log gets it through
  // AppendLogLine, in the ANSI code page with "?" for what that lacks.
  virtual void AppendLogLineUtf8(const std::string& line);
  // The application-wide cursor: the busy cursor, or the default cursor.
  virtual void SetBusyCursor(bool busy) = 0;
  // The current local date and time as text (the user's short date, a blank,
  // the long time).
  virtual std::string CurrentDateTimeText();
  // The number of messages on the server, and how many of them are new when
  // the check scans only new ones (-1 otherwise). By default the count line.
  virtual void AppendCount(int32_t count, int64_t newCount);
  // A bug report found. By default its listing line, in UTF-8.
  virtual void AppendListed(const TListedMessage& listed);
  // The IMAP mailbox to check, in UTF-8: INBOX unless the view says otherwise.
  virtual std::string FolderText() { return "INBOX"; }
  // Whether a listed message's sender, date and id are shown besides its
  // subject: an IMAP server then sends those fields too.
  virtual bool ShowsMessageDetails() { return false; }
};

// Narrows a check to some of the messages once the session is open and the
// count known (only the new ones, say).
class TMessageSelection {
 public:
  virtual ~TMessageSelection() = default;
  // May ask the server more; gives the numbers of the messages to scan,
  // ascending.
  virtual std::vector<int32_t> Select(TCheckSession& session, int32_t count) = 0;
  // The unique id of message `number`, or the empty text.
  virtual std::string UidOf(int32_t number) const = 0;
  // Message `number`'s header was read and judged (listed or not).
  virtual void Judged(int32_t) {}
};

// "BUG REPORT: ": a subject that holds it marks a bug report.
extern const char BugReportMarker[];
// Only the first 255 characters of a subject are looked at and listed; every
// other text a message brings is shown cut the same way.
inline constexpr size_t ListedTextCut = 255;

// The count line: the date-time text, a blank, the count, " meldinger på server".
std::string CountLine(const std::string& dateTimeText, int count);
// The listing line of message `number` with subject `subject`, or the empty
// text when the subject, cut to 255 bytes, does not hold the marker.
std::string ListingLine(int number, const std::string& subject);
// A subject as the listing shows it: its first 255 bytes.
std::string ListedSubject(const std::string& subject);
// The listing line for a subject in UTF-8, cut to 255 characters (never
// inside one); the line is in UTF-8. For Windows-1252 text it is
// ListingLine's line in UTF-8.
std::string UnicodeListingLine(int number, const std::string& utf8Subject);

// Judges one message's header: true, with `listed` filled in (its Uid left
// as it was), when its subject marks a bug report.
bool ListBugReport(int32_t number, TIdMessage& header, TListedMessage& listed);

// The Status check: logs in to the server named by the view, appends the
// count line and a listing line per bug report, and logs out. With a
// selection, only the messages it picks are scanned. The headers are fetched
// pipelined when the client allows it (Pipelining) and the server lists
// PIPELINING once logged in, else one at a time. An empty password does
// nothing at all. A failure closes an opened session, restores the default
// cursor and passes on.
// An IMAP server text gets an IMAP session with the connection settings of
// `client` instead; the view does not know which protocol ran.
void RunStatusCheck(TStatusCheckView& view, TIdPOP3& client, TIdMessage& message,
                    TMessageSelection* selection = nullptr);
// The same check over any protocol's session, whose server and secret are
// set up already.
void RunMailboxCheck(TStatusCheckView& view, TCheckSession& session, TMessageSelection* selection = nullptr);
