/*
 * Sends the sign-in's HTTP requests through libcurl and percent-encodes form values. Curl loads
 * libcurl on first use and keeps the function table for the rest of the process. HttpRequest first
 * checks the address with IsAllowedOAuthUrl, which uses SplitUrl and IsLoopbackHost. It then
 * drives one easy handle whose handle and header list are freed by unique_ptrs on every way out.
 * Collect writes the body into the response through a TBodySink that stops the transfer once the
 * body passes the limit.
 */
#include "signin/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "check/safe_text.h"
#include "platform/rtl/text.h"

namespace {

// libcurl and what it pulls in (its TLS, HTTP/2, IDN, LDAP, SSH and Kerberos
// libraries) would add tens of milliseconds and megabytes to every start of
// the program, also for --version and for checks with a password. So it is
// loaded with dlopen only when a token must be fetched, and only the few
// calls used here are taken from it; its header gives the constants and
// types, which libcurl keeps stable across its ABI version 4.
struct TCurl {
  CURL* (*EasyInit)();
  CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
  CURLcode (*EasyPerform)(CURL*);
  CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
  void (*EasyCleanup)(CURL*);
  const char* (*EasyStrerror)(CURLcode);
  curl_slist* (*SlistAppend)(curl_slist*, const char*);
  void (*SlistFreeAll)(curl_slist*);
};

// Looks up one symbol and casts it to the member's function pointer type. A missing symbol becomes
// EOAuthError, which Curl's loader catches and keeps as its failure.
template <typename T>
void Take(void* library, const char* name, T& function) {
  function = reinterpret_cast<T>(dlsym(library, name));
  if (function == nullptr) throw EOAuthError(std::string("libcurl.so.4 lacks ") + name + ".");
}

// Loads the library once per process under std::call_once and keeps the outcome in statics: either
// the table or a failure message. Every later call returns the same table or throws the same
// message without trying dlopen again. The handle is not closed here, so the pointers stay usable.
const TCurl& Curl() {
  static std::once_flag once;
  static TCurl curl{};
  static std::string failure;
  std::call_once(once, [] {
    // RTLD_NOW resolves libcurl's symbols at load, so a broken install fails here rather than
    // during a request. RTLD_LOCAL keeps those symbols out of the global namespace.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      failure = "Cannot load libcurl.so.4 (Debian package libcurl4), which signing in with OAuth needs.";
      return;
    }
    try {
      Take(library, "curl_easy_init", curl.EasyInit);
      Take(library, "curl_easy_setopt", curl.EasySetopt);
      Take(library, "curl_easy_perform", curl.EasyPerform);
      Take(library, "curl_easy_getinfo", curl.EasyGetinfo);
      Take(library, "curl_easy_cleanup", curl.EasyCleanup);
      Take(library, "curl_easy_strerror", curl.EasyStrerror);
      Take(library, "curl_slist_append", curl.SlistAppend);
      Take(library, "curl_slist_free_all", curl.SlistFreeAll);
    } catch (const EOAuthError& e) {
      failure = e.Message();
    }
  });
  if (!failure.empty()) throw EOAuthError(failure);
  return curl;
}

struct TUrlParts {
  std::string Scheme;
  std::string Host;
};

TUrlParts SplitUrl(const std::string& url) {
  TUrlParts parts;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return parts;
  parts.Scheme = LowerCase(url.substr(0, schemeEnd));
  std::string authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    parts.Host = authority.substr(1, authority.find(']') - 1);
  } else {
    parts.Host = authority.substr(0, authority.find(':'));
  }
  return parts;
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return LowerCase(host) == "localhost";
}

struct TBodySink {
  std::string* Body;
  size_t Limit;
  bool Overflowed = false;
};

// libcurl's write callback. Returning fewer bytes than given makes curl abort the transfer, so
// returning 0 past the limit stops reading and keeps the body at most Limit bytes. Overflowed
// tells HttpRequest why the transfer failed.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TBodySink*>(user);
  const size_t bytes = size * count;
  if (sink->Body->size() + bytes > sink->Limit) {
    sink->Overflowed = true;
    return 0;
  }
  sink->Body->append(data, bytes);
  return bytes;
}

}  // namespace

bool IsAllowedOAuthUrl(const std::string& url) {
  const TUrlParts parts = SplitUrl(url);
  if (parts.Host.empty()) return false;
  if (parts.Scheme == "https") return true;
  return parts.Scheme == "http" && IsLoopbackHost(parts.Host);
}

THttpResponse HttpRequest(const std::string& url, bool post, const std::string& form,
                          const std::string& contentType, const THttpLimits& limits) {
  // The host is taken before the check so the messages below can name it on one line. The refused
  // URL is cut to 200 characters.
  const std::string host = OneLineText(SplitUrl(url).Host);
  if (!IsAllowedOAuthUrl(url))
    throw EOAuthError("Refusing the authorization server's address " + OneLineText(url).substr(0, 200) +
                      ": only https:// (or http:// to this machine) is used.");
  const TCurl& curl = Curl();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl.EasyInit(), curl.EasyCleanup);
  if (!handle) throw EOAuthError("Cannot start an HTTP request.");
  CURL* easy = handle.get();
  THttpResponse response;
  TBodySink sink{&response.Body, limits.MaxBodyBytes};
  curl_slist* headers = curl.SlistAppend(nullptr, "Accept: application/json");
  if (post) headers = curl.SlistAppend(headers, ("Content-Type: " + contentType).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl.SlistFreeAll);
  curl.EasySetopt(easy, CURLOPT_URL, url.c_str());
  // Only http and https may be spoken. With FOLLOWLOCATION off, a 3xx comes back as a status and
  // is refused after the transfer.
  curl.EasySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.EasySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl's timeouts from raising signals in the process.
  curl.EasySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.EasySetopt(easy, CURLOPT_TIMEOUT, limits.TimeoutSeconds);
  curl.EasySetopt(easy, CURLOPT_CONNECTTIMEOUT, limits.TimeoutSeconds);
  curl.EasySetopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl.EasySetopt(easy, CURLOPT_WRITEDATA, &sink);
  curl.EasySetopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.EasySetopt(easy, CURLOPT_USERAGENT, "tallyfen");
  if (!limits.CAFile.empty()) curl.EasySetopt(easy, CURLOPT_CAINFO, limits.CAFile.c_str());
  if (post) {
    // The explicit size saves curl a strlen. form is the caller's reference and outlives
    // EasyPerform, which reads it.
    curl.EasySetopt(easy, CURLOPT_POSTFIELDS, form.c_str());
    curl.EasySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  }
  const CURLcode code = curl.EasyPerform(easy);
  // Overflow is checked before the curl code because Collect's early 0 makes the transfer fail. A
  // body over the limit is therefore reported as too long, not as a transfer error.
  if (sink.Overflowed)
    throw EOAuthError("The authorization server at " + host + " sent more than " +
                      std::to_string(limits.MaxBodyBytes / 1024) + " KiB; nothing of it was used.");
  if (code == CURLE_OPERATION_TIMEDOUT)
    throw EOAuthError("The authorization server at " + host + " did not answer within " +
                      std::to_string(limits.TimeoutSeconds) + " seconds.");
  if (code != CURLE_OK)
    throw EOAuthError("Cannot reach the authorization server at " + host + ": " +
                      OneLineText(curl.EasyStrerror(code)) + ".");
  // 4xx and 5xx are returned normally so the caller can read the server's JSON error.
  curl.EasyGetinfo(easy, CURLINFO_RESPONSE_CODE, &response.Status);
  if (response.Status >= 300 && response.Status < 400)
    throw EOAuthError("The authorization server at " + host + " answered with a redirect (HTTP " +
                      std::to_string(response.Status) + "), which tallyfen does not follow.");
  return response;
}

// Percent-encodes every byte except A-Z, a-z, 0-9 and "-._~", spaces included. "a b/c" becomes
// "a%20b%2Fc". Bytes are read unsigned, so a UTF-8 byte such as 0xC3 gives "%C3" and stays within
// kHex.
std::string FormEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}
