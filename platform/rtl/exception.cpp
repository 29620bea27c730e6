/*
 * Formats message text: the wording the error box shows, and printf-style output built into a
 * std::string.
 */
#include "platform/rtl/exception.h"

#include <cstdarg>
#include <cstdio>

std::string ErrorBoxText(const std::string& message) {
  // A message whose last byte sorts above '.' gets a period. "Failed" becomes "Failed.", while
  // "Done!" is left as it is, because '!' sorts below '.'.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // A null buffer only measures the output. The copy is spent on that pass, so args is still fresh
  // for the real write.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  // A negative (error) or zero length leaves the result empty.
  if (n > 0) {
    result.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(result.data(), result.size(), format, args);
    result.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return result;
}
