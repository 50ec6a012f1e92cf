#pragma once
// Typed configuration values and the text rules that produce them.

#include <cstdint>

#include "base/Object.h"
#include "base/String.h"

class Boolean : public Object {
 public:
  explicit Boolean(bool value) : value_(value) {}
  bool instanceOf(const char* className) const override;
  String toString() const override { return String(value_ ? "true" : "false"); }
  bool booleanValue() const { return value_; }

 private:
  bool value_;
};

class Integer : public Object {
 public:
  explicit Integer(int32_t value) : value_(value) {}
  bool instanceOf(const char* className) const override;
  String toString() const override { return String::valueOf(value_); }
  int32_t intValue() const { return value_; }

 private:
  int32_t value_;
};

// "1", "on", "true" / "0", "off", "false" in any case, blanks and tabs around them ignored;
// anything else throws "invalid boolean".
bool parseBoolean(const char* text);

// Leading blanks (not tabs), an optional "-", then decimal digits only. The value wraps
// modulo 2^32 like the 32-bit accumulator that configuration files were written against; an
// empty text, blanks only, or a lone "-" is 0. Anything else throws "invalid integer <text>".
int32_t parseInt(const char* text);
