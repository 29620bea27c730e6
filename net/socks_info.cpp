/*
 * Copies every proxy setting from another TSocksInfo and hands any other source to the base class
 * assignment.
 */
#include "net/socks_info.h"

void TSocksInfo::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TSocksInfo*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  Authentication = other->Authentication;
  Host = other->Host;
  Password = other->Password;
  Port = other->Port;
  UserID = other->UserID;
  Version = other->Version;
}
