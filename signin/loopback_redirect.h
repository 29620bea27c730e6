#pragma once

#include <chrono>
#include <string>

// The redirect of a native app's sign-in (RFC 8252 section 7.3): a listener
// on 127.0.0.1 on a port the system picks, which takes the browser's one
// request back from the authorization server.
class TLoopbackRedirect {
 public:
  TLoopbackRedirect();
  ~TLoopbackRedirect();
  TLoopbackRedirect(const TLoopbackRedirect&) = delete;
  TLoopbackRedirect& operator=(const TLoopbackRedirect&) = delete;

  // http://127.0.0.1:PORT/
  std::string RedirectUri() const;
  // Waits up to `timeout` for the request, answers it with a short page and
  // stops listening, so that no later request is taken. Gives the
  // authorization code when the request carries `state`; raises EOAuthError
  // when the state differs (the request did not come from this sign-in), the
  // server sent an error, or nothing came in time.
  std::string AwaitCode(const std::string& state, std::chrono::seconds timeout);

 private:
  int FListener = -1;
  int FPort = 0;
};

// The value of `name` in a URL's query (percent-decoded), or nothing.
bool QueryValue(const std::string& target, const std::string& name, std::string& value);
