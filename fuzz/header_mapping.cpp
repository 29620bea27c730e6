#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "message/message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  return 0;
}

// Any block of header lines maps onto a message without raising; one message
// is cleared and reused between blocks as the mailbox check does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TIdMessage* message = new TIdMessage(nullptr);
  message->ClearMessage();
  message->RawHeaders().SetText(std::string(reinterpret_cast<const char*>(data), size));
  message->ApplyHeaders();
  return 0;
}
