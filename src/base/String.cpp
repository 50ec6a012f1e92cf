/*
 * Supplies String's shared empty root, its class-name test and the null-tolerant handling of C
 * strings.
 */
#include "base/String.h"

#include <strings.h>

#include "base/NoDestructor.h"

namespace {
// Must stay above tmpRoot: statics in one source file are initialized in order of definition, and
// tmpRoot binds to this object.
NoDestructor<String> root;
}  // namespace

const String& String::tmpRoot = root.get();

String::String(const char* s) : buffer_(std::string_view(s != nullptr ? s : "<null>")) {}

bool String::instanceOf(const char* className) const {
  std::string_view name(className);
  return name == "String" || name == "Object";
}

int String::compareToIgnoreCase(const char* s) const { return strcasecmp(cstr(), s); }

void String::put(char c) {
  if (c != 0) buffer_.append(c);
}

void String::put(const char* s) { buffer_.append(std::string_view(s != nullptr ? s : "<null>")); }
