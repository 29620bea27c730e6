/*
 * Builds a POP3 server's script step by step. Each builder adds PeerSteps to FSteps, and for every
 * step the client must satisfy it also adds the exact client bytes to FTranscript, so after a run
 * the peer's record can be compared with Transcript() as a whole. Replies go only into FSteps,
 * while commands and SOCKS requests go into both. StepsCutAfter and ServerBytes read the finished
 * steps back to derive shortened versions of the same conversation.
 */
#include "tests/support/pop3_script.h"

#include <algorithm>
#include <initializer_list>

namespace {
// Bytes written as numbers, so that zero bytes are easy to write.
std::string Bytes(std::initializer_list<int> values) {
  // Each value is cut to one char, and std::string keeps zero bytes, so Bytes({5, 0}) is two bytes
  // long.
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}
}  // namespace

std::string TopReply(const std::vector<std::string>& headerLines) {
  std::string reply = "+OK\r\n";
  for (const std::string& line : headerLines) reply += line + "\r\n";
  // Each header line ends with CR LF, then come the empty line and the dot: {"Subject: a"} gives
  // "+OK", "Subject: a", "" and ".", each followed by CR LF.
  return reply + "\r\n.\r\n";
}

Pop3Script& Pop3Script::Send(const std::string& bytes) {
  FSteps.push_back(script::Send(bytes));
  return *this;
}

std::vector<PeerStep> CapaRefused() {
  return {script::ExpectLine("CAPA"), script::Send("-ERR unknown command\r\n")};
}

Pop3Script& Pop3Script::GreetingOnly(const std::string& line) {
  return Send(line + "\r\n");
}

Pop3Script& Pop3Script::Greeting(const std::string& line) {
  return GreetingOnly(line).Command("CAPA", "-ERR unknown command");
}

Pop3Script& Pop3Script::CommandRaw(const std::string& line, const std::string& replyBytes) {
  FSteps.push_back(script::ExpectLine(line));
  FTranscript += line + "\r\n";
  return Send(replyBytes);
}

Pop3Script& Pop3Script::Command(const std::string& line, const std::string& reply) {
  return CommandRaw(line, reply + "\r\n");
}

Pop3Script& Pop3Script::Login(const std::string& user, const std::string& password) {
  return Command("USER " + user, "+OK").Command("PASS " + password, "+OK Logged in.");
}

Pop3Script& Pop3Script::Top(int number, const std::vector<std::string>& headerLines) {
  return CommandRaw("TOP " + std::to_string(number) + " 0", TopReply(headerLines));
}

Pop3Script& Pop3Script::Quit() {
  FSteps.push_back(script::ExpectLine("Quit"));
  FTranscript += "Quit\r\n";
  return *this;
}

Pop3Script& Pop3Script::StartTls(const std::string& certificateFile, const std::string& keyFile,
                                 int maxVersion) {
  FSteps.push_back(script::StartTls(certificateFile, keyFile, maxVersion));
  return *this;
}

Pop3Script& Pop3Script::SocksConnect(TSocksVersion version, const std::string& host, int port,
                                     const std::string& appended) {
  // The port goes high byte first: 8080 gives the bytes 31 and 144.
  const std::string portBytes = Bytes({port >> 8, port & 0xFF});
  std::string request, reply;
  // SOCKS 5 takes two rounds (the method offer and its answer, then the request and reply); 4 and
  // 4A take one round each.
  if (version == svSocks5) {
    // No login offered, none asked for.
    const std::string methods = Bytes({5, 1, 0});
    FSteps.push_back(script::ExpectBytes(methods));
    FTranscript += methods;
    FSteps.push_back(script::Send(Bytes({5, 0})));
    request = Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + portBytes;
    reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + portBytes;
  } else if (version == svSocks4A) {
    request = Bytes({4, 1}) + portBytes + Bytes({0, 0, 0, 1, 0}) + host + Bytes({0});
    reply = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
  } else {
    request = Bytes({4, 1}) + portBytes + Bytes({127, 0, 0, 1, 0});
    reply = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
  }
  FSteps.push_back(script::ExpectBytes(request));
  FTranscript += request;
  // Appending `appended` to the reply sends both in one write, so the client must split the
  // proxy's reply from the server's first bytes itself.
  return Send(reply + appended);
}

Pop3Script& Pop3Script::Close() {
  FSteps.push_back(script::Close());
  return *this;
}

size_t Pop3Script::ServerBytes() const {
  size_t total = 0;
  // Only Send steps count, so bytes inside TLS count as plaintext and the handshake counts for
  // nothing.
  for (const PeerStep& step : FSteps)
    if (step.kind == PeerStep::kSend) total += step.bytes.size();
  return total;
}

std::vector<PeerStep> Pop3Script::StepsCutAfter(size_t count) const {
  std::vector<PeerStep> steps;
  for (const PeerStep& step : FSteps) {
    if (step.kind == PeerStep::kSend) {
      // Worked: with sends of 5 and 10 bytes and count 8, the first send stays whole and count
      // drops to 3; then 3 bytes of the second send are kept and the loop stops. A count equal to
      // a send's size keeps that send whole and drops every later step.
      if (step.bytes.size() >= count) {
        steps.push_back(script::Send(step.bytes.substr(0, count)));
        break;
      }
      count -= step.bytes.size();
    }
    if (step.kind == PeerStep::kClose) break;
    steps.push_back(step);
  }
  steps.push_back(script::Close());
  return steps;
}
