#pragma once

#include <QString>
#include <string>

// Texts cross the layer as bytes in the ANSI code page (Windows-1252); the
// toolkit holds them as Unicode.
QString ToQString(const std::string& ansi);
// A character without a Windows-1252 form becomes "?".
std::string FromQString(const QString& text);
