#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"

// Root of every failure the network and message components raise.
class EIdException : public Exception {
 public:
  using Exception::Exception;
};

#define TALLYFEN_EXCEPTION(Name, Parent) \
  class Name : public Parent {           \
   public:                               \
    using Parent::Parent;                \
  }

// Exceptions that carry a fixed message.
#define TALLYFEN_FIXED_EXCEPTION(Name, Parent, Text)                   \
  class Name : public Parent {                                         \
   public:                                                             \
    Name() : Parent(Text) {}                                           \
    explicit Name(std::string message) : Parent(std::move(message)) {} \
  }

TALLYFEN_EXCEPTION(EIdSilentException, EIdException);
TALLYFEN_EXCEPTION(EIdTCPConnectionError, EIdException);
// A server that should speak first said nothing, or began a TLS record.
TALLYFEN_EXCEPTION(EIdNoGreeting, EIdTCPConnectionError);
TALLYFEN_EXCEPTION(EIdStackError, EIdException);
TALLYFEN_EXCEPTION(EIdSocketHandleError, EIdException);

TALLYFEN_FIXED_EXCEPTION(EIdAlreadyConnected, EIdException, "Already connected.");
TALLYFEN_FIXED_EXCEPTION(EIdConnClosedGracefully, EIdSilentException, "Connection Closed Gracefully.");
TALLYFEN_FIXED_EXCEPTION(EIdNotEnoughDataInBuffer, EIdTCPConnectionError, "Not enough data in buffer.");
TALLYFEN_FIXED_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError, "Object type not supported.");
TALLYFEN_FIXED_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError, "No data to read.");
TALLYFEN_FIXED_EXCEPTION(EIdInterceptPropIsNil, EIdTCPConnectionError,
                         "InterceptEnabled cannot be set to true when Intercept is nil.");
TALLYFEN_FIXED_EXCEPTION(EIdReadTimeout, EIdTCPConnectionError, "Read timed out.");
TALLYFEN_FIXED_EXCEPTION(EIdMaxLineLengthExceeded, EIdTCPConnectionError, "Max line length exceeded.");
TALLYFEN_FIXED_EXCEPTION(EIdCaptureTooLarge, EIdTCPConnectionError, "Reply too large.");
// A block of lines with more lines than the connection keeps.
TALLYFEN_FIXED_EXCEPTION(EIdCaptureTooManyLines, EIdCaptureTooLarge, "Reply has too many lines.");
// A status reply of the multi-line form whose final status line does not come
// within the limits: the rest of the input cannot be told apart from it.
TALLYFEN_FIXED_EXCEPTION(EIdReplyUnended, EIdTCPConnectionError,
                         "The server's reply does not end: no final status line within its size limit.");
// The time allowed for the whole session (Deadline) ran out.
TALLYFEN_FIXED_EXCEPTION(EIdDeadlineReached, EIdReadTimeout, "The time allowed for the session ran out.");
TALLYFEN_FIXED_EXCEPTION(EIdInvalidSocket, EIdException, "Cannot allocate socket.");
TALLYFEN_FIXED_EXCEPTION(EIdStackInitializationFailed, EIdStackError, "Winsock Initialization Error.");
TALLYFEN_FIXED_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError, "Set Size Exceeded.");
TALLYFEN_FIXED_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError,
                         "Could not bind socket. Address and port are already in use.");
TALLYFEN_FIXED_EXCEPTION(EIdMoreThanOneTIdAntiFreeze, EIdException,
                         "Only one TIdAntiFreeze can exist per application.");

// "%s is not a valid service."
class EIdInvalidServiceName : public EIdException {
 public:
  explicit EIdInvalidServiceName(const std::string& service)
      : EIdException(service + " is not a valid service.") {}
};

// "%s could not be loaded." with the library's name.
class EIdStackCanNotLoadWinsock : public EIdException {
 public:
  explicit EIdStackCanNotLoadWinsock(const std::string& library)
      : EIdException(library + " could not be loaded.") {}
};

// A failed socket call: the message is the stack's text for the code.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int32_t code, std::string message) : EIdException(std::move(message)), FCode(code) {}
  int32_t SocketErrorCode() const { return FCode; }

 private:
  int32_t FCode;
};

// A reply whose code was not allowed: the message is the reply's last line.
class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(int32_t code, std::string message)
      : EIdException(std::move(message)), FReplyErrorCode(code) {}
  int32_t ReplyErrorCode() const { return FReplyErrorCode; }

 private:
  int32_t FReplyErrorCode;
};
