/*
 * Converts between ANSI bytes and QString by way of UTF-8 and the code-page conversions.
 */
#include "platform/vcl/text.h"

#include "platform/locale/code_page.h"

QString ToQString(const std::string& ansi) {
  return QString::fromStdString(AnsiToUtf8(ansi));
}

std::string FromQString(const QString& text) {
  return Utf8ToAnsi(text.toStdString());
}
