/*
 * Runs a small HTTP token introspection server on a loopback port, in a thread of its own, and
 * records each token it is asked about. The constructor binds and listens before starting the
 * thread, so Url() is usable as soon as construction returns. Serve accepts one connection at a
 * time and hands each one to Answer. Answer reads the head and the body up to Content-Length,
 * pulls out the "token" field and appends it to FTokens under FLock. Tokens() reads FTokens from
 * the caller's thread under the same lock. The destructor sets FStop and joins the thread before
 * it closes the listener.
 */
#include "tests/harness/token_check_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// A request bigger than this is not one we serve.
constexpr size_t kMaxRequest = 64 * 1024;
// Serve waits this long for a connection before it checks FStop again, so the destructor's join is
// held up by at most this much while the server is idle.
constexpr int kPollMs = 100;
// Answer waits this long for each further piece of a request. A client that stays silent this long
// is dropped without a reply.
constexpr int kReadMs = 5000;

// The value of `name` in an urlencoded form body, or "".
std::string FormField(const std::string& body, const std::string& name) {
  // The loop condition is `<=` so that an empty pair after a trailing '&' is also tried. A pair
  // matches only when it starts with name followed by '=', and the first match wins. For example,
  // body "a=1&token=x%2By" with name "token" gives "x+y".
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return FormDecode(pair.substr(name.size() + 1));
    start = end + 1;
  }
  return "";
}

// The Content-Length of a request's head, or 0.
size_t ContentLength(const std::string& head) {
  // Each line is read from just after a CRLF, so the request line is skipped. The head passed in
  // ends before the blank line, so on the last header line find returns npos and substr takes the
  // rest. Header names are matched in any case. strtoul skips the blank after the colon, so
  // "Content-Length: 12" gives 12.
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") return std::strtoul(line.c_str() + colon + 1, nullptr, 10);
  }
  return 0;
}

// Only '"' and '\\' are escaped: a"b becomes "a\"b".
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

// A '%' that is not followed by two hex digits is kept as it is. For example, "a%2Bb+c" gives "a+b
// c": at i=1 the "2B" becomes '+', i moves to 3, and the loop then goes on at 'b'.
std::string FormDecode(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 &&
               isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      bytes += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

IntrospectionEndpoint::IntrospectionEndpoint(std::string goodToken, std::string username)
    : FGoodToken(std::move(goodToken)), FUsername(std::move(username)) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListener < 0) throw std::runtime_error("introspection endpoint: socket failed");
  // The zeroed address leaves sin_port at 0, so bind takes a free port, which getsockname reads
  // back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListener, 16) != 0 ||
      getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The constructor throws here, so the destructor never runs and no thread is started; the
    // listener has to be closed on this path.
    close(FListener);
    throw std::runtime_error("introspection endpoint: cannot listen on a loopback port");
  }
  FPort = ntohs(address.sin_port);
  // The thread starts last, after FListener and FPort are set.
  FThread = std::thread([this] { Serve(); });
}

IntrospectionEndpoint::~IntrospectionEndpoint() {
  // The steps are ordered. Serve sees FStop within kPollMs, or after the Answer in progress, which
  // can wait kReadMs per read. Only after the join is the listener closed, so the thread never
  // polls a closed descriptor.
  FStop = true;
  FThread.join();
  close(FListener);
}

std::string IntrospectionEndpoint::Url() const {
  return "http://127.0.0.1:" + std::to_string(FPort) + "/introspect";
}

// The result is a copy taken under the lock, because the serving thread may be appending at the
// same time.
std::vector<std::string> IntrospectionEndpoint::Tokens() {
  std::lock_guard<std::mutex> lock(FLock);
  return FTokens;
}

void IntrospectionEndpoint::Serve() {
  while (!FStop) {
    pollfd listener{FListener, POLLIN, 0};
    // A timeout and a poll error both just loop back to check FStop again.
    if (poll(&listener, 1, kPollMs) <= 0) continue;
    const int connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection);
    close(connection);
  }
}

void IntrospectionEndpoint::Answer(int connection) {
  std::string request;
  size_t headEnd = std::string::npos;
  char chunk[4096];
  for (;;) {
    if (headEnd == std::string::npos) headEnd = request.find("\r\n\r\n");
    // The request is complete once the bytes after the blank line reach Content-Length. For
    // example, headEnd 100 and a length of 11 need 100+4+11 = 115 bytes.
    if (headEnd != std::string::npos &&
        request.size() >= headEnd + 4 + ContentLength(request.substr(0, headEnd)))
      break;
    pollfd peer{connection, POLLIN, 0};
    // The size limit is checked before each read. A request that is too large or too slow gets no
    // reply at all.
    if (request.size() > kMaxRequest || poll(&peer, 1, kReadMs) <= 0) return;
    const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
    // Zero means the peer closed its side, and a negative value is a read error; either way the
    // request is dropped.
    if (n <= 0) return;
    request.append(chunk, static_cast<size_t>(n));
  }
  // A missing or empty token is recorded too, so Tokens() has one entry per request that was read
  // in full.
  const std::string token = FormField(request.substr(headEnd + 4), "token");
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTokens.push_back(token);
  }
  // An empty token is never reported active, even when FGoodToken is empty.
  const std::string body = !token.empty() && token == FGoodToken
                               ? "{\"active\": true, \"username\": " + JsonString(FUsername) + "}"
                               : std::string("{\"active\": false}");
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // MSG_NOSIGNAL makes a send to a peer that is already gone fail instead of raising SIGPIPE. The
  // result is not checked.
  send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
}
