#pragma once
// The one failure type of the program: a message shown to the user, logged or sent in an
// ERR reply, and a hint (a help page path or an HTML fragment) that the configuration
// checks fill. Thrown by value, caught by const reference.
//
// Only formats written into the program go to the printf-style constructor; the compiler
// checks them. Text from outside always goes through the String constructors, so a "%" in
// a client's line or a tool's output is never interpreted.

#include <concepts>
#include <exception>

#include "base/String.h"

class Exception : public std::exception {
 public:
  // The formatted message is cut to 4095 characters.
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  explicit Exception(String message) : message_(std::move(message)) {}
  // The message must already be a String: with a C string first, Exception("open %s", path)
  // would be ambiguous with the format constructor.
  template <std::same_as<String> Message>
  Exception(Message message, String hint) : message_(std::move(message)), hint_(std::move(hint)) {}

  const String& getMessage() const { return message_; }
  const String& getHint() const { return hint_; }
  const char* what() const noexcept override { return message_.cstr(); }

 private:
  String message_;
  String hint_;
};

// Thrown by StringTokenizer::nextToken when no token is left.
class NoSuchElementException : public std::exception {
 public:
  const char* what() const noexcept override { return "NoSuchElementException"; }
};
