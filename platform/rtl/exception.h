#pragma once

#include <exception>
#include <string>

// Base of every failure raised by the program. The message is a byte string in
// the ANSI code page.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Raised by the integer conversions and by a failed TPersistent::Assign.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Raised by TStrings / collections for a bad index.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// The silent failure: it unwinds like any other, and the application's error
// box says nothing about it.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// The text the default error box shows for a failure's message: "." is added
// when the message is not empty and its last byte sorts after ".".
std::string ErrorBoxText(const std::string& message);

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
