#include "signin/loopback_redirect.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "signin/http_client.h"

namespace {

// A browser's request line and headers fit in this; anything longer is no
// redirect of ours.
constexpr size_t kMaxRequest = 16 * 1024;
// How long the browser has to send its request once connected.
constexpr int kRequestMilliseconds = 10000;

// Gives the value of one hex digit of either case, or -1. PercentDecode uses -1 to leave a
// malformed escape as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and "%41"-style escapes become their byte. A '%' without two hex digits
// after it is copied literally, so "100%" and "%4z" stay as they are.
std::string PercentDecode(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The request's head (up to the empty line), or what came within the limits.
std::string ReadRequest(int connection) {
  std::string request;
  char buffer[2048];
  // Stops at the blank line ending the head, once 16 KiB has arrived, or on a timeout, error or
  // close, and returns what came so far. The size check runs before each read, so the result can
  // pass kMaxRequest by up to one buffer. Each poll gets its own 10 seconds, so a slow sender can
  // stretch the total.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    pollfd wait{connection, POLLIN, 0};
    if (poll(&wait, 1, kRequestMilliseconds) <= 0) break;
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

// Builds a complete HTTP/1.1 response with an exact Content-Length. The text goes into the HTML
// unescaped; the callers shown pass fixed sentences. Any status other than 200 is labelled Bad
// Request.
void Answer(int connection, int status, const std::string& text) {
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>tallyfen</title></head><body><p>" + text +
      "</p></body></html>";
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
      "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
  size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a browser that has already hung up from raising SIGPIPE; a failed send
    // just ends the loop.
    const ssize_t put = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    sent += static_cast<size_t>(put);
  }
}

}  // namespace

// Looks at the query between '?' and '#', splits it on '&' and returns the first pair whose
// decoded name equals name. A pair with no '=' counts as present with an empty value. For
// "/?a=1&state=x%2By" and "state", value becomes "x+y". value is written only on a match. The
// bound start <= size lets an empty query or a trailing '&' be checked as an empty pair.
bool QueryValue(const std::string& target, const std::string& name, std::string& value) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return false;
  std::string query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (PercentDecode(pair.substr(0, equals)) == name) {
      value = equals == std::string::npos ? std::string() : PercentDecode(pair.substr(equals + 1));
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Port 0 makes the kernel pick a free port, and getsockname reads back which one it chose. errno
// is saved before close can change it.
TLoopbackRedirect::TLoopbackRedirect() {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListener, 4) != 0 ||
      getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (FListener >= 0) close(FListener);
    throw EOAuthError(std::string("Cannot listen on 127.0.0.1 for the sign-in's redirect: ") +
                      std::strerror(error));
  }
  FPort = ntohs(address.sin_port);
}

TLoopbackRedirect::~TLoopbackRedirect() {
  if (FListener >= 0) close(FListener);
}

std::string TLoopbackRedirect::RedirectUri() const {
  return "http://127.0.0.1:" + std::to_string(FPort) + "/";
}

// poll on the listener makes the timeout cover the browser's arrival. An EINTR retries with the
// full timeout again.
std::string TLoopbackRedirect::AwaitCode(const std::string& state, std::chrono::seconds timeout) {
  if (FListener < 0) throw EOAuthError("The sign-in's redirect was taken already.");
  pollfd wait{FListener, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    throw EOAuthError("The sign-in did not come back from the browser within " +
                      std::to_string(timeout.count()) + " seconds.");
  const int connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  // One request only: whatever comes after it finds the port closed.
  close(FListener);
  FListener = -1;
  if (connection < 0) throw EOAuthError("The sign-in's redirect could not be taken.");
  // Declared before the wiper, which must go first.
  std::string request, line, target, code, gotState, error;
  TSecretWiper wiper;
  for (std::string* secret : {&request, &line, &target, &code}) wiper.Add(*secret);
  request = ReadRequest(connection);
  line = request.substr(0, request.find("\r\n"));
  // Only a GET line is taken. The target runs from after "GET " to the next space, so "GET
  // /?code=c&state=s HTTP/1.1" gives "/?code=c&state=s". Anything else leaves the target empty,
  // which fails the state check.
  if (line.compare(0, 4, "GET ") == 0) target = line.substr(4, line.find(' ', 4) - 4);
  const bool haveState = QueryValue(target, "state", gotState);
  // State is checked before error or code, so a request without this sign-in's state is refused
  // even if it carries a code.
  if (target.empty() || !haveState || gotState != state) {
    Answer(connection, 400, "This is not the answer to tallyfen's sign-in. Nothing was signed in.");
    close(connection);
    throw EOAuthError(
        "The sign-in's redirect did not carry the state tallyfen sent (another page or program called it); "
        "nothing was signed in.");
  }
  if (QueryValue(target, "error", error)) {
    std::string description;
    QueryValue(target, "error_description", description);
    Answer(connection, 400, "The sign-in was refused. You may close this page.");
    close(connection);
    // The server's error and description reach the message cut to one line, at 100 and 200
    // characters.
    const std::string shown = OneLineText(description).substr(0, 200);
    throw EOAuthError("The authorization server refused the sign-in: " + OneLineText(error).substr(0, 100) +
                      (shown.empty() ? "" : ": " + shown));
  }
  if (!QueryValue(target, "code", code) || code.empty()) {
    Answer(connection, 400, "The answer carries no authorization code. Nothing was signed in.");
    close(connection);
    throw EOAuthError("The sign-in's redirect carried no authorization code.");
  }
  Answer(connection, 200, "tallyfen is signed in. You may close this page.");
  close(connection);
  // The code is copied out because the wiper clears code when the function returns.
  std::string result = code;
  return result;
}
