#include "message/email_address.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Any text parses as an address and as an address list without raising, and
// what an item composes can be parsed again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TIdEMailAddressItem item;
  item.SetText(text);
  std::string composed = item.Text();
  TIdEMailAddressItem again;
  again.SetText(composed);
  again.Text();

  TIdEMailAddressList list(nullptr);
  list.ParseAddressList(text);
  for (int i = 0; i < list.Count(); ++i) list.Items(i)->Text();
  return 0;
}
