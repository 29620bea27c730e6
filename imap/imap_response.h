#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/exceptions.h"

class TIdTCPConnection;

// A response that cannot be read as IMAP: the connection is out of step with
// the server and the session cannot go on.
TALLYFEN_EXCEPTION(EImapSyntaxError, EIdException);

// One response of an IMAP server with its literals. The lines are joined into
// Text; a literal stays there as its "{n}" (or "{n+}") marker, and its bytes
// are the next entry of Literals.
struct TImapResponse {
  // "*", "+" or the tag of a command.
  std::string Tag;
  // What follows the tag and its blank.
  std::string Text;
  std::vector<std::string> Literals;
  // The response went over the size cap: only its first line is kept in Text,
  // and Literals holds nothing; the rest was read and dropped.
  bool Oversized = false;

  bool Untagged() const { return Tag == "*"; }
  bool Continuation() const { return Tag == "+"; }
  // The response as received (tag and text, without the literals' bytes),
  // cut for an error message.
  std::string Quoted(size_t limit = 80) const;
};

// Reads the next response from `connection`: its line, and each literal a
// line announces with its continuation line. Every line must fit the
// connection's MaxLineLength (a longer one cannot be skipped without losing
// the response's structure: EImapSyntaxError), and a response's lines and
// literals together its MaxCaptureLength (a larger one is read to its end and
// kept Oversized). Connection failures pass on.
void ReadImapResponse(TIdTCPConnection& connection, TImapResponse& response);

// The items of a response's text, one at a time: atoms (numbers and NIL
// included; a bracketed section such as "BODY[HEADER.FIELDS (SUBJECT)]" is
// part of its atom), strings (quoted or literal), and parentheses.
class TImapTokens {
 public:
  enum TKind { tkEnd, tkAtom, tkString, tkOpen, tkClose };

  TImapTokens(const TImapResponse& response, size_t start = 0);

  // The next item; its text stays valid until the next call. Raises
  // EImapSyntaxError for text that is no item (an unclosed string, a literal
  // marker without its literal).
  TKind Next();
  std::string_view Text() const { return FText; }
  // Where the reading stands in the response's Text.
  size_t Position() const { return FAt; }
  // Skips a parenthesized list whose "(" was just read.
  void SkipList();

 private:
  const TImapResponse& FResponse;
  size_t FAt;
  size_t FLiteral = 0;
  std::string FScratch;
  std::string_view FText;
};

// A number of 1 to 10 digits up to 4294967295, or -1.
int64_t ImapNumber(std::string_view text);
// The text of the response code ("CAPABILITY IMAP4rev1 ...") when `text`
// starts with "[...]", else the empty text.
std::string_view ResponseCode(std::string_view text);
// The words of a text separated by blanks.
std::vector<std::string> ImapWords(std::string_view text);
