#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A token introspection endpoint (RFC 7662, over plain HTTP) on a free
// 127.0.0.1 port, for a mail server that checks OAuth 2 tokens. It answers
// every POST whose form field "token" is `goodToken` with
// {"active": true, "username": <username>} and every other one with
// {"active": false}, and records the tokens it was asked about.
class IntrospectionEndpoint {
 public:
  IntrospectionEndpoint(std::string goodToken, std::string username);
  // Stops serving and waits for the thread.
  ~IntrospectionEndpoint();
  IntrospectionEndpoint(const IntrospectionEndpoint&) = delete;
  IntrospectionEndpoint& operator=(const IntrospectionEndpoint&) = delete;

  // http://127.0.0.1:PORT/introspect
  std::string Url() const;
  // The tokens asked about so far, in order.
  std::vector<std::string> Tokens();

 private:
  void Serve();
  void Answer(int connection);

  std::string FGoodToken;
  std::string FUsername;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FTokens;
  std::thread FThread;
};

// Decodes an application/x-www-form-urlencoded value ("+" is a blank, "%XX"
// a byte).
std::string FormDecode(const std::string& text);
