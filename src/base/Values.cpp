/*
 * Turns configuration text into booleans and 32-bit integers, refusing malformed text with an
 * Exception, and answers the class-name checks of Boolean and Integer through one shared helper.
 */
#include "base/Values.h"

#include <strings.h>

#include <string_view>

#include "base/Exception.h"

namespace {
bool isClass(const char* className, std::string_view own) {
  std::string_view name(className);
  return name == own || name == "Object";
}
}  // namespace

bool Boolean::instanceOf(const char* className) const { return isClass(className, "Boolean"); }
bool Integer::instanceOf(const char* className) const { return isClass(className, "Integer"); }

bool parseBoolean(const char* text) {
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  auto is = [&s](const char* word) {
    std::string_view w(word);
    // Equal lengths are required first, so a prefix such as "tru" fails and strncasecmp stays
    // within the view, which has no NUL at its trimmed end.
    return s.size() == w.size() && strncasecmp(s.data(), word, w.size()) == 0;
  };
  if (is("1") || is("on") || is("true")) return true;
  if (is("0") || is("off") || is("false")) return false;
  throw Exception("invalid boolean");
}

int32_t parseInt(const char* text) {
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  uint32_t value = 0;  // unsigned: the wrap-around is defined
  for (; *p != 0; ++p) {
    // Blanks are skipped only in front, so "12 " is refused here.
    if (*p < '0' || *p > '9') {
      throw Exception(String::tmpRoot.append("invalid integer <").append(text).append(">"));
    }
    // "4294967297" wraps to 1, and "4294967295" ends with all bits set, which the final cast reads
    // as -1.
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (negative) value = 0 - value;
  return static_cast<int32_t>(value);
}
