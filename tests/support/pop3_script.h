#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/socks_info.h"
#include "tests/support/scripted_peer.h"

// A POP3 server's part of a conversation, written as the commands it expects
// and the replies it gives, together with the exact bytes the client must
// have sent when the script has run:
//   Pop3Script s;
//   s.Greeting().Login("ann", "pw").Command("STAT", "+OK 2 320").Quit();
//   ScriptedPeer peer(s.Steps());
//   ... EXPECT_EQ(peer.Received(), s.Transcript());
class Pop3Script {
 public:
  // Sends raw bytes, nothing expected.
  Pop3Script& Send(const std::string& bytes);
  // The greeting, then "CAPA" answered with "-ERR": a server that knows
  // nothing beyond the base protocol, to which the client then logs in as it
  // always did.
  Pop3Script& Greeting(const std::string& line = "+OK POP3 ready");
  // The greeting alone: one that is refused, or a client that sends no CAPA.
  Pop3Script& GreetingOnly(const std::string& line = "+OK POP3 ready");
  // Expects the command line, then answers with `reply` followed by CR LF.
  Pop3Script& Command(const std::string& line, const std::string& reply);
  // Expects the command line, then sends `replyBytes` exactly as given.
  Pop3Script& CommandRaw(const std::string& line, const std::string& replyBytes);
  Pop3Script& Login(const std::string& user, const std::string& password);
  // Expects "TOP n 0" and answers "+OK", the header lines, the empty line and
  // ".".
  Pop3Script& Top(int number, const std::vector<std::string>& headerLines);
  // Expects "Quit" and answers nothing.
  Pop3Script& Quit();
  // Closes the connection in order.
  Pop3Script& Close();
  // The server's side of a TLS handshake; the script goes on inside TLS.
  Pop3Script& StartTls(const std::string& certificateFile, const std::string& keyFile, int maxVersion = 0);
  // A SOCKS proxy's side of a granted CONNECT to `host`:`port` without a
  // login (SOCKS 4 with an empty user id and the address 127.0.0.1, 4A and 5
  // with the name), its reply followed by `appended` in the same send; the
  // script then goes on as the server behind the proxy.
  Pop3Script& SocksConnect(TSocksVersion version, const std::string& host, int port,
                           const std::string& appended = "");

  const std::vector<PeerStep>& Steps() const { return FSteps; }
  // The same script cut after the first `count` bytes that the server sends,
  // then closing the connection.
  std::vector<PeerStep> StepsCutAfter(size_t count) const;
  // How many bytes the server sends in the whole script.
  size_t ServerBytes() const;
  // Every line the client is expected to send, each with CR LF.
  const std::string& Transcript() const { return FTranscript; }

 private:
  std::vector<PeerStep> FSteps;
  std::string FTranscript;
};

// "CAPA" expected and answered with "-ERR".
std::vector<PeerStep> CapaRefused();

// A header block as a TOP reply carries it: the lines, each with CR LF, the
// empty line and ".".
std::string TopReply(const std::vector<std::string>& headerLines);
