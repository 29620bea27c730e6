/*
 * Writes the command-line view's lines and the failure lines, keeping what came from outside off a
 * terminal's controls. ANSI lines are filtered byte by byte and then converted; UTF-8 lines are
 * filtered per decoded code point. A file or pipe gets the bytes unchanged. Every write is
 * flushed.
 */
#include "app/text_view.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"

// Whether standard output is a terminal is decided once, when the view is made.
TTextView::TTextView(const std::string& server, const std::string& user, const std::string& password)
    : TCommandLineView(server, user, password), FToTerminal(isatty(STDOUT_FILENO) == 1) {}

void TTextView::AppendLogLine(const std::string& line) {
  // A file or a pipe gets the lines byte for byte; a terminal gets them
  // without control characters.
  WriteOutput(AnsiToUtf8(FToTerminal ? TerminalSafeText(line) : line) + "\n");
}

void TTextView::AppendLogLineUtf8(const std::string& line) {
  WriteOutput((FToTerminal ? TerminalSafeUtf8(line) : line) + "\n");
}

void WriteOutput(const std::string& text) {
  // Flushing after each write makes a failed write show at once, as an Exception carrying errno's
  // text.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw Exception(std::string("Cannot write to standard output: ") + std::strerror(errno));
  }
}

std::string FailureLine(const std::string& message, bool toTerminal) {
  const std::string text = ErrorBoxText(message);
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CR LF pair is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays and
    // turns into "?" on a terminal.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return "tallyfen: " + AnsiToUtf8(toTerminal ? TerminalSafeText(lines) : lines) + "\n";
}

std::string ResolverFailureLine(int code, const std::string& host, bool toTerminal) {
  const char* what = nullptr;
  switch (code) {
    case 11001:
      what = "host not found";
      break;
    case 11002:
      what = "temporary name-server failure, try again later";
      break;
    case 11003:
      what = "name-server failure";
      break;
    case 11004:
      what = "the name has no address";
      break;
    // Any other code gives an empty string, which RunCheck takes as the cue to print FailureLine
    // instead.
    default:
      return {};
  }
  const std::string text = "Socket Error # " + std::to_string(code) + ": " + what + ": " + host;
  return "tallyfen: " + AnsiToUtf8(toTerminal ? TerminalSafeText(text) : text) + "\n";
}

std::string TerminalSafeText(const std::string& line) {
  std::string safe = line;
  for (char& c : safe) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Works byte by byte, so the length never changes; DEL counts as a control.
    const bool control = (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
    // The five bytes Windows-1252 leaves undefined map to C1 controls.
    const bool c1 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
    if (control || c1) c = '?';
  }
  return safe;
}

std::string TerminalSafeUtf8(const std::string& line) {
  std::string safe;
  safe.reserve(line.size());
  for (size_t pos = 0; pos < line.size();) {
    const size_t start = pos;
    char32_t ch = 0;
    // The loop needs DecodeUtf8 to move pos past what it read. An invalid sequence becomes one
    // "?". The bidi ranges are the embedding, override and isolate controls that can reorder
    // displayed text.
    const bool valid = DecodeUtf8(line, pos, ch);
    const bool control = (ch < 0x20 && ch != '\t' && ch != '\n') || (ch >= 0x7F && ch <= 0x9F);
    const bool bidi = (ch >= 0x202A && ch <= 0x202E) || (ch >= 0x2066 && ch <= 0x2069);
    if (!valid || control || bidi) {
      safe += '?';
    } else {
      safe.append(line, start, pos - start);
    }
  }
  return safe;
}
