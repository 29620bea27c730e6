#include "app/server_info.h"

#include "app/text_view.h"
#include "platform/locale/code_page.h"
#include "pop3/pop3.h"

namespace {

// One line about the server, with what came from outside made harmless: a
// value in the ANSI code page (what the user typed, what the server said).
std::string Line(const std::string& label, const std::string& value) {
  return label + ": " + AnsiToUtf8(TerminalSafeText(value)) + "\n";
}

// The same for a value in UTF-8 (what the certificate holds).
std::string LineUtf8(const std::string& label, const std::string& value) {
  return label + ": " + TerminalSafeUtf8(value) + "\n";
}

}  // namespace

std::string ServerInfoText(const std::string& serverText, const TIdPOP3& client, bool complete) {
  std::string text = Line("Server", serverText);
  text += Line("Address", client.Host + " port " + std::to_string(client.Port) +
                              (client.ImplicitTLS ? ", TLS from the first byte" : ""));
  if (!client.Greeting().empty()) text += Line("Greeting", client.Greeting());
  const TPOP3Capabilities& capabilities = client.Capabilities();
  if (!capabilities.Empty()) {
    text += "Capabilities:\n";
    for (const TPOP3Capabilities::TEntry& entry : capabilities.Entries()) {
      std::string line = entry.Name;
      for (const std::string& argument : entry.Arguments) line += " " + argument;
      text += "  " + AnsiToUtf8(TerminalSafeText(line)) + "\n";
    }
  } else if (complete) {
    text += "Capabilities: none (the server does not answer CAPA)\n";
  }
  const TTLSPeerInfo& tls = client.TLSInfo();
  if (!tls.Protocol.empty() || !tls.Pin.empty()) {
    text += LineUtf8("TLS", tls.Protocol + ", " + tls.Cipher);
    text += LineUtf8("Certificate subject", tls.Subject);
    text += LineUtf8("Certificate issuer", tls.Issuer);
    text += LineUtf8("Valid from", tls.NotBefore);
    text += LineUtf8("Valid until", tls.NotAfter);
    text += LineUtf8("Public key pin", tls.Pin);
    if (!tls.Problem.empty()) text += LineUtf8("Not accepted", tls.Problem);
  } else if (complete) {
    text += "TLS: none (the connection is not encrypted)\n";
  }
  return text;
}
