#include "imap/imap_response.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/line_connection.h"
#include "platform/rtl/exception.h"

// Any bytes from a server read as responses, one after another, until the
// bytes run out or cannot be IMAP, without a crash, a hang or a read past
// them; what was read holds together: a response over the cap keeps no
// literal and no more than its first line, every other response stays within
// the cap, and its items read to the end or raise.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kLineCap = 512;
  constexpr int64_t kResponseCap = 4096;
  TIdTCPConnection connection;
  connection.MaxLineLength = kLineCap;
  connection.MaxCaptureLength = kResponseCap;
  connection.InBuffer()->Append(data, size);
  TImapResponse response;
  for (;;) {
    try {
      ReadImapResponse(connection, response);
    } catch (const Exception&) {
      break;
    }
    size_t literalBytes = 0;
    for (const std::string& literal : response.Literals) literalBytes += literal.size();
    if (response.Oversized && (!response.Literals.empty() || response.Text.size() > kLineCap))
      __builtin_trap();
    if (!response.Oversized && static_cast<int64_t>(response.Text.size() + literalBytes) > kResponseCap)
      __builtin_trap();
    if (response.Tag.empty()) __builtin_trap();
    try {
      TImapTokens tokens(response);
      size_t previous = 0;
      while (tokens.Next() != TImapTokens::tkEnd) {
        if (tokens.Position() <= previous && previous != 0) __builtin_trap();
        previous = tokens.Position();
      }
    } catch (const Exception&) {
    }
    (void)ImapWords(ResponseCode(response.Text));
    (void)ImapNumber(response.Tag);
  }
  return 0;
}
