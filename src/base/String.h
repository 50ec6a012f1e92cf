#pragma once
// The program's text value: byte characters, copied by value, moved cheaply.
//
// Append chains start from the shared empty root: String::tmpRoot.append(a).append(b) builds
// a new string and never touches the root (the root is const, so its append returns a
// copy). On any other string append extends it in place and returns it, so a chain on a
// named string grows that string.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Object.h"
#include "base/StringBuffer.h"

class String : public Object {
 public:
  String() = default;
  // A null pointer reads "<null>", as it does when appended.
  String(const char* s);  // NOLINT(google-explicit-constructor): texts flow as String
  String(std::string_view s) : buffer_(s) {}  // NOLINT(google-explicit-constructor)
  String(const std::string& s) : buffer_(std::string_view(s)) {}  // NOLINT
  explicit String(const StringBuffer& b) : buffer_(b) {}
  explicit String(StringBuffer&& b) : buffer_(std::move(b)) {}
  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  ~String() override = default;

  static const String& tmpRoot;

  bool instanceOf(const char* className) const override;
  String toString() const override { return *this; }

  // Appends a character (0 appends nothing), a number in decimal, a C string ("<null>" for a
  // null pointer) or another text.
  template <typename T>
  String& append(const T& x) & {
    put(x);
    return *this;
  }
  template <typename T>
  String append(const T& x) && {
    put(x);
    return std::move(*this);
  }
  template <typename T>
  String append(const T& x) const& {
    String copy(*this);
    copy.put(x);
    return copy;
  }

  void assign(const String& other) {
    if (&other != this) buffer_ = other.buffer_;
  }
  void assign(const char* s) { *this = String(s); }
  // Takes over the result of an append chain.
  void adopt(String&& tmp) { *this = std::move(tmp); }

  const char* cstr() const { return buffer_.c_str(); }
  std::string_view view() const { return buffer_.view(); }
  const std::string& str() const { return buffer_.str(); }
  const StringBuffer& buffer() const { return buffer_; }

  int length() const { return buffer_.length(); }
  bool isEmpty() const { return buffer_.length() == 0; }
  char charAt(int i) const { return buffer_.charAt(i); }
  String substring(int begin) const { return String(buffer_.substring(begin, length())); }
  String substring(int begin, int end) const { return String(buffer_.substring(begin, end)); }
  int indexOf(std::string_view s, int from = 0) const { return buffer_.indexOf(s, from); }
  int lastIndexOf(std::string_view s) const { return buffer_.lastIndexOf(s); }
  bool startsWith(std::string_view s) const { return buffer_.startsWith(s); }
  bool endsWith(std::string_view s) const { return buffer_.endsWith(s); }
  bool equals(const char* s) const { return buffer_.equals(s); }
  bool equals(std::string_view s) const { return buffer_.equals(s); }
  bool equals(const String& s) const { return buffer_.equals(s.view()); }
  bool equalsIgnoreCase(std::string_view s) const { return buffer_.equalsIgnoreCase(s); }
  String toLowerCase() const { return String(buffer_.toLowerCase()); }
  // The C library's case-insensitive comparison: negative, 0 or positive.
  int compareToIgnoreCase(const char* s) const;

  static String valueOf(int32_t n) { return String().append(n); }
  static String valueOf(int64_t n) { return String().append(n); }

  friend bool operator==(const String& a, const String& b) { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) { return a.view() == b; }

 private:
  void put(char c);
  void put(const char* s);
  void put(std::string_view s) { buffer_.append(s); }
  void put(const std::string& s) { buffer_.append(std::string_view(s)); }
  void put(const String& s) { buffer_.append(s.view()); }
  void put(const StringBuffer& b) { buffer_.append(b.view()); }
  template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>) void put(I n) {
    buffer_.append(static_cast<int64_t>(n));
  }

  StringBuffer buffer_;
};
