/*
 * Reads IMAP responses from a line connection and splits their text into items. ReadImapResponse
 * reads the first line, and whenever a line ends in a literal marker it reads that many bytes and
 * then the following line. It joins the lines into Text, puts the bytes into Literals, and keeps a
 * running byte count against the capture cap. TImapTokens then walks Text, handing out the next
 * literal each time it meets a marker, so markers and Literals must stay in the same order.
 */
#include "imap/imap_response.h"

#include <algorithm>

#include "net/line_connection.h"

namespace {

// A length of a literal marker: "{" 1 to 19 digits, an optional "+", "}".
// -1 when `line` does not end in one.
int64_t LiteralAtEnd(std::string_view line) {
  if (line.empty() || line.back() != '}') return -1;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return -1;
  // This takes only what lies between the braces. For example, "FETCH {12}" gives "12" and "{5+}"
  // gives "5+", which loses its "+" below.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // At most 18 digits keeps length * 10 + 9 below the int64 limit.
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    length = length * 10 + (c - '0');
  }
  return length;
}

// Reads and drops `count` bytes a piece at a time, so that a huge literal
// never sits in memory whole.
void DropBytes(TIdTCPConnection& connection, int64_t count) {
  constexpr int64_t kPiece = 64 * 1024;
  // The buffer is sized to the smaller of count and one piece, so a short drop allocates little; a
  // count of 0 reads nothing.
  std::string scratch(static_cast<size_t>(std::min(count, kPiece)), '\0');
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min(count, kPiece));
    connection.ReadExactly(scratch.data(), piece);
    count -= piece;
  }
}

std::string ReadResponseLine(TIdTCPConnection& connection) {
  try {
    std::string line = connection.ReadLine("", InfiniteTimeOut);
    // A line cut off by the end of the connection is no line.
    if (connection.ReadLineTimedOut) {
      connection.CheckClosed(true, true);
      throw EIdConnClosedGracefully();
    }
    return line;
  } catch (const EIdMaxLineLengthExceeded&) {
    // A cap of 1048576 reads "1 MiB."; a cap of 512 reads "512 bytes."
    constexpr int64_t kMiB = 1024 * 1024;
    const int64_t cap = connection.MaxLineLength;
    throw EImapSyntaxError("The server sent a line longer than " + (cap % kMiB == 0
                                                                        ? std::to_string(cap / kMiB) + " MiB."
                                                                        : std::to_string(cap) + " bytes."));
  }
}

bool IsAtomChar(char c) {
  return c != ' ' && c != '(' && c != ')' && c != '"' && c != '{' && c != '\r' && c != '\n';
}

}  // namespace

std::string TImapResponse::Quoted(size_t limit) const {
  // Text holds only markers of literals, never their bytes.
  return (Tag + " " + Text).substr(0, limit);
}

void ReadImapResponse(TIdTCPConnection& connection, TImapResponse& response) {
  // The same response object can be reused, so every field is reset first.
  response.Tag.clear();
  response.Text.clear();
  response.Literals.clear();
  response.Oversized = false;
  std::string line = ReadResponseLine(connection);
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || blank == 0) {
    // "+" alone is a continuation with no text.
    if (line == "+") {
      response.Tag = "+";
      return;
    }
    throw EImapSyntaxError("The server's reply is not an IMAP response: " + line.substr(0, 80));
  }
  response.Tag = line.substr(0, blank);
  line.erase(0, blank + 1);
  // A cap of 0 or less means the INT32_MAX limit.
  const int64_t cap = connection.MaxCaptureLength > 0 ? connection.MaxCaptureLength : INT32_MAX;
  int64_t stored = static_cast<int64_t>(line.size());
  response.Text = std::move(line);
  // The length of the first line is remembered so that an oversized response can be cut back to
  // it.
  const size_t firstLine = response.Text.size();
  int64_t literal = LiteralAtEnd(response.Text);
  // A continuation's text is the server's to choose: it carries no literal.
  while (literal >= 0 && !response.Continuation()) {
    // Comparing literal with cap - stored avoids overflowing stored. For example, with cap 4096
    // and stored 100, a literal of 5000 exceeds 3996 and is drained. INT32_MAX bounds the int32
    // that ReadExactly takes.
    if (!response.Oversized && literal <= cap - stored && literal <= INT32_MAX) {
      std::string bytes(static_cast<size_t>(literal), '\0');
      connection.ReadExactly(bytes.data(), static_cast<int32_t>(literal));
      stored += literal;
      response.Literals.push_back(std::move(bytes));
    } else {
      response.Oversized = true;
      DropBytes(connection, literal);
    }
    // What follows a literal is the next line of the same response, which may announce another
    // literal.
    line = ReadResponseLine(connection);
    literal = LiteralAtEnd(line);
    stored += static_cast<int64_t>(line.size());
    // Once oversized, lines are still read, but not kept, so that the connection stays in step
    // with the server.
    if (stored > cap) response.Oversized = true;
    if (!response.Oversized) response.Text += line;
  }
  if (response.Oversized) {
    response.Text.resize(firstLine);
    response.Literals.clear();
  }
}

TImapTokens::TImapTokens(const TImapResponse& response, size_t start) : FResponse(response), FAt(start) {}

TImapTokens::TKind TImapTokens::Next() {
  const std::string& text = FResponse.Text;
  while (FAt < text.size() && text[FAt] == ' ') ++FAt;
  FText = {};
  if (FAt >= text.size()) return tkEnd;
  const char c = text[FAt];
  if (c == '(') {
    FText = std::string_view(text).substr(FAt++, 1);
    return tkOpen;
  }
  if (c == ')') {
    FText = std::string_view(text).substr(FAt++, 1);
    return tkClose;
  }
  if (c == '"') {
    // A backslash takes the next byte as it is. The unescaped text lives in FScratch, so FText
    // stays valid only until the next call.
    FScratch.clear();
    for (size_t at = FAt + 1; at < text.size(); ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) {
        FScratch += text[++at];
      } else if (text[at] == '"') {
        FAt = at + 1;
        FText = FScratch;
        return tkString;
      } else {
        FScratch += text[at];
      }
    }
    throw EImapSyntaxError("The server sent a quoted string without its closing quote.");
  }
  if (c == '{') {
    const size_t close = text.find('}', FAt);
    // The marker must be well formed up to its first "}", and there must be an unused literal.
    // FLiteral advances by one per marker, so the n-th marker yields the n-th literal.
    if (close == std::string::npos || LiteralAtEnd(std::string_view(text).substr(FAt, close + 1 - FAt)) < 0 ||
        FLiteral >= FResponse.Literals.size()) {
      throw EImapSyntaxError("The server sent a literal marker without its literal.");
    }
    FAt = close + 1;
    FText = FResponse.Literals[FLiteral++];
    return tkString;
  }
  const size_t start = FAt;
  // Inside brackets, blanks and parentheses belong to the atom. For example, "BODY[HEADER.FIELDS
  // (SUBJECT)]" is one atom.
  int depth = 0;
  while (FAt < text.size()) {
    const char d = text[FAt];
    if (d == '[') {
      ++depth;
    } else if (d == ']' && depth > 0) {
      --depth;
    } else if (depth == 0 && !IsAtomChar(d)) {
      break;
    }
    ++FAt;
  }
  // A byte that can start no item (a stray CR) is an atom of its own, so
  // that reading always moves on.
  if (FAt == start) ++FAt;
  FText = std::string_view(text).substr(start, FAt - start);
  return tkAtom;
}

void TImapTokens::SkipList() {
  // Depth starts at 1 for the "(" that was already read, and each nested list raises it again.
  int depth = 1;
  while (depth > 0) {
    switch (Next()) {
      case tkOpen:
        ++depth;
        break;
      case tkClose:
        --depth;
        break;
      case tkEnd:
        throw EImapSyntaxError("The server sent a list without its closing parenthesis.");
      default:
        break;
    }
  }
}

int64_t ImapNumber(std::string_view text) {
  // At most 10 digits cannot overflow int64. The bound then rejects values such as "4294967296".
  if (text.empty() || text.size() > 10) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 4294967295LL ? value : -1;
}

std::string_view ResponseCode(std::string_view text) {
  if (text.empty() || text[0] != '[') return {};
  // The first "]" ends the code. For example, "[UIDVALIDITY 3] ok" gives "UIDVALIDITY 3".
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return {};
  return text.substr(1, close - 1);
}

std::vector<std::string> ImapWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    // Runs of blanks give no empty words, so "a  b" yields "a" and "b".
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}
