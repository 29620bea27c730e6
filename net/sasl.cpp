/*
 * Builds and reads the parts of a SASL login. Command-line names map to auth types and auth types
 * to mechanism names. Base64 goes through OpenSSL's EVP block routines. The PLAIN, XOAUTH2 and
 * OAUTHBEARER responses are assembled in a buffer reserved up front, and their clear text is wiped
 * once encoded. The status is pulled out of the JSON challenge a server sends when it refuses a
 * token.
 */
#include "net/sasl.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "net/secret_text.h"
#include "platform/rtl/text.h"

namespace {
// A status is a short code; anything longer is not shown.
constexpr size_t kMaxStatusLength = 40;
}  // namespace

std::optional<TIdPOP3AuthType> AuthTypeFromName(std::string_view name) {
  // Matching ignores case, so "PLAIN" and "Plain" both give atPlain.
  const std::string lower = LowerCase(std::string(name));
  if (lower == "auto") return atAuto;
  if (lower == "user") return atUserPass;
  if (lower == "plain") return atPlain;
  if (lower == "xoauth2") return atXOAuth2;
  if (lower == "oauthbearer") return atOAuthBearer;
  if (lower == "oauth") return atOAuth;
  return std::nullopt;
}

std::string MechanismName(TIdPOP3AuthType authType) {
  switch (authType) {
    case atPlain:
      return "PLAIN";
    case atXOAuth2:
      return "XOAUTH2";
    case atOAuthBearer:
      return "OAUTHBEARER";
    case atOAuth:
      // atOAuth not yet narrowed by ChooseTokenMechanism is named as OAUTHBEARER.
      return "OAUTHBEARER";
    case atAuto:
    case atUserPass:
      break;
  }
  // atAuto, atUserPass and any value outside the listed cases fall through to "USER".
  return "USER";
}

TIdPOP3AuthType ChooseTokenMechanism(TIdPOP3AuthType authType, bool offersOAuthBearer) {
  if (authType != atOAuth) return authType;
  return offersOAuthBearer ? atOAuthBearer : atXOAuth2;
}

bool InitialResponseFits(std::string_view mechanism, std::string_view initialResponse) {
  constexpr size_t kAuthAndBlanks = 4 + 1 + 1;  // "AUTH", a blank after it and after the mechanism
  // For "PLAIN" (5 bytes) with a 100-byte response: 6 + 5 + 100 + 2 = 113, within 255, so it fits;
  // the longest PLAIN response that fits is 242 bytes.
  return kAuthAndBlanks + mechanism.size() + initialResponse.size() + 2 <= MaxCommandLineLength;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes; 5 bytes give 8 characters and room for 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Cuts off the NUL and any unused room.
  text.resize(static_cast<size_t>(length));
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  const std::string trimmed = Trim(std::string(text));
  // The decoder takes whole groups of four and counts padding as data.
  if (trimmed.size() % 4 != 0 || trimmed.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  // Three bytes per group of four characters: "QUJD" gives room for 3.
  std::string bytes(trimmed.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(trimmed.data()),
                                     static_cast<int>(trimmed.size()));
  // EVP_DecodeBlock gives -1 for characters outside the alphabet.
  if (length < 0) return std::nullopt;
  size_t padding = 0;
  // "QQ==" decodes to length 3 with 2 padding characters, leaving 1 byte. At most two '=' are
  // counted.
  for (size_t i = trimmed.size(); i > 0 && trimmed[i - 1] == '=' && padding < 2; --i) ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

namespace {

// The Base64 of a text that holds a secret; the text is wiped.
std::string EncodeSecret(std::string& clear) {
  // The encoded copy is made before the clear text is overwritten and emptied, so the caller's
  // buffer ends with no secret in it.
  std::string encoded = Base64Encode(clear);
  WipeSecret(clear);
  return encoded;
}

}  // namespace

std::string PlainResponse(const std::string& user, const std::string& password) {
  // Room is made first: a text that grows leaves its old bytes behind.
  std::string clear;
  // Exactly user + password + two NUL bytes, so no append reallocates.
  clear.reserve(user.size() + password.size() + 2);
  clear.append(1, '\0').append(user).append(1, '\0').append(password);
  return EncodeSecret(clear);
}

std::string XOAuth2Response(const std::string& user, const std::string& token) {
  std::string clear;
  // The fixed text is "user=", one ^A, "auth=Bearer " and two ^A: 20 bytes, within the 32
  // reserved.
  clear.reserve(user.size() + token.size() + 32);
  clear.append("user=").append(user).append("\x01").append("auth=Bearer ").append(token).append("\x01\x01");
  return EncodeSecret(clear);
}

std::string OAuthBearerResponse(const std::string& user, const std::string& host, int32_t port,
                                const std::string& token) {
  std::string name;
  // Escapes the user name so it cannot end the comma-separated header early: "a=b,c" becomes
  // "a=3Db=2Cc".
  for (char c : user) {
    if (c == ',') {
      name += "=2C";
    } else if (c == '=') {
      name += "=3D";
    } else {
      name += c;
    }
  }
  std::string clear;
  // The fixed texts take 32 bytes, and an int32 port at most 11 more: 43, within the 64 reserved.
  clear.reserve(name.size() + host.size() + token.size() + 64);
  clear.append("n,a=").append(name).append(",\x01host=").append(host).append("\x01port=");
  clear.append(IntToStr(port)).append("\x01").append("auth=Bearer ").append(token).append("\x01\x01");
  return EncodeSecret(clear);
}

std::string TokenFailureAnswer(TIdPOP3AuthType authType) {
  // Only OAUTHBEARER answers with a byte; XOAUTH2 and every other type get the empty text.
  return authType == atOAuthBearer ? Base64Encode("\x01") : std::string();
}

std::string ChallengeStatus(std::string_view challenge) {
  const std::optional<std::string> text = Base64Decode(challenge);
  if (!text) return {};
  // With exceptions off, malformed JSON gives a discarded value, and the object test below rejects
  // it.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) return {};
  const auto status = document.find("status");
  if (status == document.end()) return {};
  std::string value;
  // A string status is taken as it is, an integer one as its digits (401 gives "401"). Any other
  // kind leaves the empty text.
  if (status->is_string()) {
    value = status->get<std::string>();
  } else if (status->is_number_integer()) {
    value = std::to_string(status->get<int64_t>());
  }
  if (value.size() > kMaxStatusLength) return {};
  return value;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 of an IPv4-mapped address is the first octet of the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
