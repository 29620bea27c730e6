#pragma once

#include <string>

// A line as it may go to any output, in UTF-8 or the ANSI code page: a tab
// becomes a blank, every other C0 control and DEL a "?", so that text from
// outside (a subject, a server's reply, a certificate's name) can neither
// break it into lines that look like the program's own nor steer a reader.
std::string OneLineText(const std::string& line);
// A line (ANSI code page) as it may go to a terminal: OneLineText's rule, and
// the bytes that map to C1 controls become "?". Subjects and server replies
// are outside input, and escape sequences in them could rewrite the screen or
// the terminal's settings.
std::string TerminalSafeText(const std::string& line);
// A UTF-8 line as it may go to a terminal: the same, and the C1 controls
// U+0080 to U+009F and the bidirectional overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which could make a subject show other text than
// it holds, become "?", as does a malformed byte.
std::string TerminalSafeUtf8(const std::string& line);
