#pragma once

#include <optional>
#include <string>
#include <string_view>

// A mailbox name in UTF-8 as IMAP writes it (modified UTF-7, RFC 3501
// section 5.1.3): printable ASCII stands for itself ("&" as "&-"), every other
// run of characters is "&", the modified base64 of its UTF-16, and "-".
// Nothing for text that is not valid UTF-8.
std::optional<std::string> ModifiedUtf7(std::string_view utf8);

// `text` as an IMAP string: quoted when it is short 7-bit text without CR,
// LF or NUL (with "\" before each quote and backslash); otherwise nothing,
// and it must go as a literal.
std::optional<std::string> ImapQuoted(std::string_view text);
// The same into `quoted`, which is made large enough before the first byte
// goes in (for a secret that is wiped after); false and the empty text for a
// literal.
bool ImapQuoted(std::string_view text, std::string& quoted);
