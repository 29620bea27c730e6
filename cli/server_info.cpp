#include "cli/server_info.h"

#include "cli/text_view.h"
#include "imap/imap_session.h"
#include "platform/locale/code_page.h"
#include "pop3/pop3.h"

namespace {

const char kNotTrusted[] = "The server's certificate is not trusted";

// One line about the server, with what came from outside made harmless: a
// value in the ANSI code page (what the user typed, what the server said).
std::string Line(const std::string& label, const std::string& value) {
  return label + ": " + AnsiToUtf8(TerminalSafeText(value)) + "\n";
}

// The same for a value in UTF-8 (what the certificate holds).
std::string LineUtf8(const std::string& label, const std::string& value) {
  return label + ": " + TerminalSafeUtf8(value) + "\n";
}

// What both protocols show: the capabilities come as lines of text.
std::string InfoText(const std::string& serverText, const TIdTCPClient& client, bool implicitTLS,
                     const std::string& greeting, const std::vector<std::string>& capabilities,
                     const char* capabilityCommand, const TTLSPeerInfo& tls, bool complete) {
  std::string text = Line("Server", serverText);
  text += Line("Address", client.Host + " port " + std::to_string(client.Port) +
                              (implicitTLS ? ", TLS from the first byte" : ""));
  if (!greeting.empty()) text += Line("Greeting", greeting);
  if (!capabilities.empty()) {
    text += "Capabilities:\n";
    for (const std::string& line : capabilities) text += "  " + AnsiToUtf8(TerminalSafeText(line)) + "\n";
  } else if (complete) {
    text += std::string("Capabilities: none (the server does not answer ") + capabilityCommand + ")\n";
  }
  if (!tls.Protocol.empty() || !tls.Pin.empty()) {
    text += LineUtf8("TLS", tls.Protocol + ", " + tls.Cipher);
    text += LineUtf8("Certificate subject", tls.Subject);
    text += LineUtf8("Certificate issuer", tls.Issuer);
    text += LineUtf8("Valid from", tls.NotBefore);
    text += LineUtf8("Valid until", tls.NotAfter);
    text += LineUtf8("Public key pin", tls.Pin);
    if (!tls.Problem.empty()) {
      text += LineUtf8("Not accepted", tls.Problem);
      // The two ways to reach a server whose authority is not the system's.
      if (tls.Problem.rfind(kNotTrusted, 0) == 0 && !tls.Pin.empty())
        text += LineUtf8("To accept it",
                         "--cafile FILE (its authority's certificate, or this one if it is "
                         "self-signed), or --pin " +
                             tls.Pin);
    }
  } else if (complete) {
    text += "TLS: none (the connection is not encrypted)\n";
  }
  return text;
}

}  // namespace

std::string ServerInfoText(const std::string& serverText, const TIdPOP3& client, bool complete) {
  std::vector<std::string> capabilities;
  for (const TPOP3Capabilities::TEntry& entry : client.Capabilities().Entries()) {
    std::string line = entry.Name;
    for (const std::string& argument : entry.Arguments) line += " " + argument;
    capabilities.push_back(line);
  }
  return InfoText(serverText, client, client.ImplicitTLS, client.Greeting(), capabilities, "CAPA",
                  client.TLSInfo(), complete);
}

std::string ServerInfoText(const std::string& serverText, const TImapSession& session, bool complete) {
  return InfoText(serverText, session, session.ImplicitTLS, session.Greeting(), session.Capabilities(),
                  "CAPABILITY", session.TLSInfo(), complete);
}
