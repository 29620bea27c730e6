#pragma once

#include <cstddef>
#include <string>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"

// A request to an authorization server failed: it could not be reached, it
// broke a limit, or its answer was not one to take. The message is one plain
// line without a secret.
TALLYFEN_EXCEPTION(EOAuthError, Exception);

// How requests to an authorization server are bounded.
struct THttpLimits {
  // The whole request, connecting included; the settings' `timeout`.
  long TimeoutSeconds = 30;
  // The most of a response body that is read; a longer one fails.
  size_t MaxBodyBytes = 1 << 20;
  // Certificates to trust instead of the system's (oauth-cafile).
  std::string CAFile;
};

struct THttpResponse {
  long Status = 0;
  std::string Body;
};

// Whether `url` may be asked at all: https://, or http:// to this machine's
// loopback (127.0.0.0/8, [::1], localhost), where nothing crosses a network.
bool IsAllowedOAuthUrl(const std::string& url);

// POSTs `form` (application/x-www-form-urlencoded) to `url`, or GETs `url`
// when `post` is false. Redirects are not followed: an authorization server
// that moves its endpoints says so in its metadata. Raises EOAuthError when
// the URL is not allowed, on a network or TLS failure, a timeout, or a body
// over the limit; any HTTP status is returned.
THttpResponse HttpRequest(const std::string& url, bool post, const std::string& form,
                          const std::string& contentType, const THttpLimits& limits);

// application/x-www-form-urlencoded encoding of one value.
std::string FormEncode(const std::string& value);
