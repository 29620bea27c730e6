#include "net/line_connection.h"

void TIdTCPClient::NegotiateSocks() {
  throw EIdException("SOCKS proxy negotiation is not built yet.");
}
