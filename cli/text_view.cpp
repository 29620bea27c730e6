#include "cli/text_view.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/locale/code_page.h"
#include "platform/locale/compare.h"
#include "platform/rtl/exception.h"

TTextView::TTextView(const std::string& server, const std::string& user, const std::string& password)
    : TCommandLineView(server, user, password), FToTerminal(isatty(STDOUT_FILENO) == 1) {}

void TTextView::AppendLogLine(const std::string& line) {
  // Every output gets one line per line, without C0 controls; a terminal
  // gets the text without the other controls too.
  WriteOutput(AnsiToUtf8(FToTerminal ? TerminalSafeText(line) : OneLineText(line)) + "\n");
}

void TTextView::AppendLogLineUtf8(const std::string& line) {
  WriteOutput((FToTerminal ? TerminalSafeUtf8(line) : OneLineText(line)) + "\n");
}

void TTextView::AppendCount(int32_t count, int64_t newCount) {
  std::string line = CountLine(CurrentDateTimeText(), count);
  if (newCount >= 0) line += ", " + std::to_string(newCount) + " new";
  AppendLogLine(line);
}

void WriteOutput(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw Exception(std::string("Cannot write to standard output: ") + std::strerror(errno));
  }
}

namespace {

const char kSocketError[] = "Socket Error # ";

// A socket error's two lines ("Socket Error # 10061", CR LF, "Connection
// refused.") as one: "connection refused (Socket Error # 10061)", the code
// kept for searching. Other messages as they are.
std::string ReadableText(const std::string& message) {
  const size_t lineEnd = message.find("\r\n");
  if (message.rfind(kSocketError, 0) != 0 || lineEnd == std::string::npos) return message;
  std::string what = message.substr(lineEnd + 2);
  if (!what.empty() && what.back() == '.') what.pop_back();
  if (what.empty()) return message.substr(0, lineEnd);
  // Only the first word's capital goes: the rest may be a name.
  if (what.size() > 1 && what[0] >= 'A' && what[0] <= 'Z' && !(what[1] >= 'A' && what[1] <= 'Z')) {
    what[0] = static_cast<char>(what[0] - 'A' + 'a');
  }
  return what + " (" + message.substr(0, lineEnd) + ")";
}

// What a failure line says after "tallyfen: ": one line, made safe.
std::string FailureText(const std::string& text, bool toTerminal) {
  return AnsiToUtf8(toTerminal ? TerminalSafeText(text) : OneLineText(text));
}

}  // namespace

std::string FailureLine(const std::string& message, bool toTerminal, const std::string& context) {
  std::string text = message.rfind(kSocketError, 0) == 0 ? ReadableText(message) : ErrorBoxText(message);
  // Lines of a message from elsewhere stay apart, on one line.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  return "tallyfen: " + FailureText((context.empty() ? "" : context + ": ") + text, toTerminal) + "\n";
}

std::string NotAReplyText(const std::string& reply) {
  return "the server's reply is not a POP3 reply: \"" + reply + "\"";
}

bool IsStatusReply(const std::string& reply) {
  return SameText(std::string_view(reply).substr(0, 3), "+OK") ||
         SameText(std::string_view(reply).substr(0, 4), "-ERR");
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
    default:
      return {};
  }
  const std::string text = kSocketError + std::to_string(code) + ": " + what + ": " + host;
  return "tallyfen: " + FailureText(text, toTerminal) + "\n";
}
