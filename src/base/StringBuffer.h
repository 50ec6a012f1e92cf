#pragma once
// A growable run of byte characters. Capacity grows in fixed increments, as the log excerpt
// and the accounts reader size their buffers by it. Index errors throw Exception with fixed
// texts: they are programming errors that end the current command, not the process.
//
// Counters: every construction counts towards a process-wide total and a live count. When
// the live count passes the report threshold (100, then 200, ...), one line goes to the
// reporter the log installs at start-up; before that the line is dropped.

#include <cstdint>
#include <string>
#include <string_view>

class String;

class StringBuffer {
 public:
  explicit StringBuffer(int capacity = 0, int increment = 16);
  explicit StringBuffer(std::string_view text);
  StringBuffer(const StringBuffer& other);
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other);
  StringBuffer& operator=(StringBuffer&& other) noexcept;
  ~StringBuffer();

  int length() const { return static_cast<int>(chars_.size()); }
  int capacity() const { return capacity_; }
  int increment() const { return increment_; }
  std::string_view view() const { return chars_; }
  const std::string& str() const { return chars_; }
  // NUL-terminated bytes; characters past an embedded NUL are invisible to C callers.
  const char* c_str() const { return chars_.c_str(); }

  char charAt(int i) const;
  void setCharAt(int i, char c);
  StringBuffer substring(int begin, int end) const;

  StringBuffer& insert(int i, char c);
  StringBuffer& insert(int i, const char* s);
  StringBuffer& insert(int i, const char* bytes, int count);
  StringBuffer& insert(int i, std::string_view s);
  StringBuffer& insert(int i, int32_t n);
  StringBuffer& insert(int i, int64_t n);

  StringBuffer& append(char c) { return insert(length(), c); }
  StringBuffer& append(std::string_view s) { return insert(length(), s); }
  StringBuffer& append(int32_t n) { return insert(length(), n); }
  StringBuffer& append(int64_t n) { return insert(length(), n); }

  // Removes characters begin..end-1; an end beyond the length removes to the end.
  void remove(int begin, int end);
  void clear() { chars_.clear(); }

  int indexOf(std::string_view s, int from = 0) const;
  int lastIndexOf(std::string_view s) const;
  bool startsWith(std::string_view s) const;
  bool endsWith(std::string_view s) const;
  bool equals(std::string_view s) const { return chars_ == s; }
  bool equalsIgnoreCase(std::string_view s) const;
  StringBuffer toLowerCase() const;

  // Process-wide counters.
  static int64_t totalCount();
  static int64_t liveCount();
  using Reporter = void (*)(const String& line);
  // Installed by the daemon once its log exists; nullptr drops the counter line.
  static void setReporter(Reporter reporter);

 private:
  void ensureRoom(int n);
  void outOfRange(const char* op, int index) const;
  static void countConstruction();

  std::string chars_;
  int capacity_;
  int increment_;
};
