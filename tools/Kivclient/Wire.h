#pragma once
// The command protocol's text forms, as a client writes and reads them: arguments escaped as
// the server decodes them from protocol version 4 on, names in replies decoded, and a reply
// line taken apart into its kind, code, writer slot and text.

#include <string>
#include <string_view>

// The protocol version this client speaks: numbered lines carry the writer slot ("W<n> ").
constexpr int kProtocolVersion = 5;

// One argument: a blank and "%" as "%20" and "%25", the characters of a UTF-8 text as their
// bytes, bytes that are not UTF-8 as "%XX" of the byte; control characters, which the server
// refuses (and ends the session for), become "_".
std::string encodeArgument(std::string_view text);

// Whether encodeArgument had to replace something in text.
bool needsReplacement(std::string_view text);

// A name the server sent encoded ("%XX", "%uXXXX"), as UTF-8.
std::string decodeName(std::string_view text);

// Appends the UTF-8 bytes of the code point code (at most 0x10FFFF).
void appendUtf8(std::string& out, unsigned code);

struct Reply {
  enum class Kind { kOk, kErr, kInfo, kHint, kNumbered, kOther };
  Kind kind = Kind::kOther;
  int code = 0;      // numbered lines
  int slot = -1;     // numbered lines with "W<n> ": the writer slot
  std::string name;  // first word (INFO, HINT, CDRECORD, 901, ...)
  std::string text;  // what follows the first blank (and the slot)

  bool final() const { return kind == Kind::kOk || kind == Kind::kErr; }
};

Reply parseReply(std::string_view line);
