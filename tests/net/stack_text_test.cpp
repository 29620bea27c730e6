/*
 * Checks the stack's text and number helpers: error codes made into messages, the -1 rule of
 * CheckSocketResult, reading and printing dotted IPv4 addresses, byte order, host name resolution
 * and service lookup. Every socket error message has one shape: "Socket Error # ", the code, CRLF,
 * then the table text for the code, which is empty for any code not in the table. Only the
 * resolution and service tests go to the system's lookups.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/stack.h"
#include "platform/rtl/exception.h"
#include "tests/net/stack_fixture.h"

using StackTextTest = StackTest;

// Texts are compared byte for byte, so the spacing and final punctuation of each entry are part of
// the check.
TEST_F(StackTextTest, ErrorTextsFollowTheTableByteForByte) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},
      // Outside the table: an empty second line.
      {11001, ""},
      {11004, ""},
      {10000, ""},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stack->SocketErrorText(c.code), "Socket Error # " + std::to_string(c.code) + "\r\n" + c.text);
  }
}

TEST_F(StackTextTest, CheckSocketResultFailsOnlyOnMinusOne) {
  // The test loads wsock32.dll itself to set the last error directly, so each check below runs
  // against a known pending code.
  winsock::HMODULE library = winsock::LoadLibrary("wsock32.dll");
  auto setLast =
      reinterpret_cast<winsock::WSASetLastError_t>(winsock::GetProcAddress(library, "WSASetLastError"));
  setLast(10058);
  // Only -1 counts as a failure: 0, a positive count and -2 all return false even with an error
  // pending.
  EXPECT_FALSE(stack->CheckSocketResult(0));
  EXPECT_FALSE(stack->CheckSocketResult(5));
  EXPECT_FALSE(stack->CheckSocketResult(-2));
  EXPECT_FALSE(stack->CheckSocketResult(0, {10058}));
  // A -1 whose pending code is in the ignore list returns true instead of raising.
  EXPECT_TRUE(stack->CheckSocketResult(-1, {10048, 10058}));
  try {
    // With 10058 left out of the ignore list, the same result raises, carrying the pending code
    // and its text.
    stack->CheckSocketResult(-1, {10048});
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10058);
    EXPECT_EQ(e.Message(), "Socket Error # 10058\r\nCannot send or receive after socket is closed.");
  }
  setLast(10035);
  try {
    stack->CheckSocketResult(-1);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10035);
    EXPECT_EQ(e.Message(), "Socket Error # 10035\r\nOperation would block. ");
  }
  winsock::FreeLibrary(library);
}

TEST_F(StackTextTest, RaiseSocketFailureCarriesTheCode) {
  try {
    // RaiseSocketFailure raises for the code it is given, with the same message shape as
    // CheckSocketResult.
    stack->RaiseSocketFailure(10066);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10066);
    EXPECT_EQ(e.Message(), "Socket Error # 10066\r\nDirectory not empty");
  }
}

TEST_F(StackTextTest, IsIPLiteralReadsFourLenientIntegers) {
  struct Case {
    const char* text;
    bool literal;
  } cases[] = {
      {"10.0.0.1", true},        {"192.168.001.010", true},
      {"$7F.0.0.1", true},       {"+10.0.0.1", true},
      {"0x7f.x1.0.0", true},     {" 10.0.0.1", true},
      {"255.255.255.255", true}, {"10.0.0", false},
      {"10.0.0.1.5", false},     {"256.0.0.1", false},
      {"10.0.0.1 ", false},      {"-1.0.0.1", false},
      {"a.b.c.d", false},        {"", false},
      {"10..0.1", false},        {"localhost", false},
  };
  // Accepted: exactly four parts, each 0 to 255, with leading zeros, a $ or 0x hex prefix, a
  // leading + or leading spaces allowed. Refused: three or five parts, 256, a trailing space, a
  // minus sign, an empty part or letters.
  for (const Case& c : cases) EXPECT_EQ(stack->IsIPLiteral(c.text), c.literal) << "'" << c.text << "'";
}

TEST_F(StackTextTest, TextToAddressKeepsTheLowByteOfEachPart) {
  struct Case {
    const char* text;
    std::optional<TIdIPv4Address> address;  // empty: a conversion error
  } cases[] = {
      {"192.168.001.010", TIdIPv4Address{192, 168, 1, 10}},
      {"300.1.1.1", TIdIPv4Address{44, 1, 1, 1}},
      {"10.0.0.1.5", TIdIPv4Address{10, 0, 0, 1}},
      {"$7F.0.0.1", TIdIPv4Address{127, 0, 0, 1}},
      {"-1.0.0.1", TIdIPv4Address{255, 0, 0, 1}},
      {"10.0.0", std::nullopt},
      {"host.example", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.address) {
      // Each part keeps only its low byte: 300 is 256 + 44, giving 44, and -1 gives 255. A fifth
      // part is ignored; fewer than four parts, or a part that is not a number, raise
      // EConvertError.
      EXPECT_EQ(stack->TextToAddress(c.text), *c.address) << c.text;
    } else {
      EXPECT_THROW(stack->TextToAddress(c.text), EConvertError) << c.text;
    }
  }
  try {
    stack->TextToAddress("host.example");
  } catch (const EConvertError& e) {
    // The message quotes the first part that could not be read as a number, not the whole text.
    EXPECT_EQ(e.Message(), "'host' is not a valid integer value");
  }
}

TEST_F(StackTextTest, AddressToTextAndByteOrder) {
  EXPECT_EQ(stack->AddressToText({192, 168, 1, 10}), "192.168.1.10");
  EXPECT_EQ(stack->AddressToText({0, 0, 0, 0}), "0.0.0.0");
  // The expected swaps are those of a little-endian host; the conversions in both directions are
  // checked.
  EXPECT_EQ(stack->HostToNetShort(0x1234), 0x3412);
  EXPECT_EQ(stack->NetToHostShort(0x3412), 0x1234);
  EXPECT_EQ(stack->HostToNetLong(0x01020304u), 0x04030201u);
  EXPECT_EQ(stack->NetToHostLong(0x04030201u), 0x01020304u);
}

TEST_F(StackTextTest, ResolveHostNameByTheStatedRules) {
  // The name localhost is matched in any letter case.
  for (const char* name : {"LOCALHOST", "localhost", "LocalHost"})
    EXPECT_EQ(stack->ResolveHostName(name), "127.0.0.1");
  // A literal comes back as written, leading zeros kept, rather than printed again from the
  // address.
  EXPECT_EQ(stack->ResolveHostName("192.168.001.010"), "192.168.001.010");
  // Not a literal, so it goes to the name lookup, which reads it as 10.0.0.0.
  EXPECT_EQ(stack->ResolveHostName("10.0.0"), "10.0.0.0");
}

TEST_F(StackTextTest, AnUnknownHostGivesALookupCodeAndAnEmptySecondLine) {
  try {
    // A name that cannot be found raises with lookup code 11001, which is not in the table, so the
    // text after CRLF is empty.
    stack->ResolveHostName("no-such-host.invalid");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 11001);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\n");
  }
}

TEST_F(StackTextTest, ServicesAndPorts) {
  // A service given as digits is read as the port number itself.
  EXPECT_EQ(stack->ServiceToPort("8110"), 8110);
  try {
    stack->ServiceToPort("no-such-service");
    FAIL() << "no exception";
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service is not a valid service.");
  }
  // A port with no known service gives an empty list rather than raising.
  EXPECT_EQ(stack->PortToServices(65001)->Count(), 0);
}
