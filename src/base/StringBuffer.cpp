/*
 * Keeps the text in a std::string next to a capacity figure of its own, which grows by fixed steps
 * and is then reserved in the string. The insert and append overloads turn their argument into a
 * view and end in the one insert that checks the index, makes room and places the characters.
 * Constructors and the destructor maintain process-wide counters, and crossing the live threshold
 * sends a line to the installed reporter. A bad index leaves as an Exception before the text is
 * changed.
 */
#include "base/StringBuffer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "base/Exception.h"
#include "base/String.h"

namespace {
// Updated from every thread; atomics keep the figures exact without a lock.
std::atomic<int64_t> total{0};
std::atomic<int64_t> live{0};
std::atomic<int64_t> threshold{100};
std::atomic<StringBuffer::Reporter> reporter{nullptr};

// tolower accepts only EOF or a value that fits an unsigned char; where char is signed, a byte
// above 127 would arrive negative without the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

// Each constructor calls this once. The 101st live buffer finds 101 > 100, moves the threshold to
// 200 and reports. The threshold never comes down, so dropping below 100 and rising again stays
// silent until 201. It moves before the report is built, so the strings made for the report don't
// report the same crossing again.
void StringBuffer::countConstruction() {
  int64_t all = total.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t alive = live.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t limit = threshold.load(std::memory_order_relaxed);
  // Only the thread that moves the threshold reports, so one crossing gives one line.
  if (alive > limit && threshold.compare_exchange_strong(limit, limit + 100)) {
    Reporter report = reporter.load();
    // Without a reporter the crossing is still used up: the threshold has already moved, and the
    // line is not sent later.
    if (report != nullptr) {
      // The report itself builds strings; they count like any other.
      report(String::tmpRoot.append("StringBuffer: no = ")
                 .append(all)
                 .append(" existing = ")
                 .append(alive));
    }
  }
}

int64_t StringBuffer::totalCount() { return total.load(); }
int64_t StringBuffer::liveCount() { return live.load(); }
void StringBuffer::setReporter(Reporter r) { reporter.store(r); }

StringBuffer::StringBuffer(int capacity, int increment)
    : capacity_(std::max(capacity, 0)), increment_(increment) {
  chars_.reserve(static_cast<size_t>(capacity_));
  countConstruction();
}

// Capacity starts at the text's size, so a 5-character text has no spare room and its first
// one-character append raises the figure to 21.
StringBuffer::StringBuffer(std::string_view text)
    : chars_(text), capacity_(static_cast<int>(text.size())), increment_(16) {
  countConstruction();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars_(other.chars_), capacity_(other.capacity_), increment_(other.increment_) {
  countConstruction();
}

StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : chars_(std::move(other.chars_)), capacity_(other.capacity_), increment_(other.increment_) {
  // A moved-from std::string has unspecified content, so it is emptied explicitly. The source
  // still runs its own destructor later, which is why the new object counts as one more live
  // buffer.
  other.chars_.clear();
  countConstruction();
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
  if (this != &other) {
    chars_ = other.chars_;
    // Assignment never lowers the capacity, and the target keeps its own increment.
    capacity_ = std::max(capacity_, other.length());
  }
  return *this;
}

StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept {
  if (this != &other) {
    chars_ = std::move(other.chars_);
    other.chars_.clear();
    capacity_ = std::max(capacity_, length());
  }
  return *this;
}

StringBuffer::~StringBuffer() { live.fetch_sub(1, std::memory_order_relaxed); }

void StringBuffer::ensureRoom(int n) {
  if (capacity_ - length() >= n) return;
  // From capacity 0 with increment 16, adding 20 characters goes to 16, then 32. An increment of
  // zero or less would never end that loop, so the capacity is then set to the exact need.
  if (increment_ > 0) {
    while (capacity_ - length() < n) capacity_ += increment_;
  } else {
    capacity_ = length() + n;
  }
  chars_.reserve(static_cast<size_t>(capacity_));
}

void StringBuffer::outOfRange(const char* op, int index) const {
  throw Exception(String::tmpRoot.append(op)
                      .append(" index = ")
                      .append(index)
                      .append(", len = ")
                      .append(length()));
}

char StringBuffer::charAt(int i) const {
  if (i < 0 || i >= length()) outOfRange("StringBuffer::charAt:", i);
  return chars_[static_cast<size_t>(i)];
}

void StringBuffer::setCharAt(int i, char c) {
  if (i < 0 || i >= length()) outOfRange("StringBuffer::setCharAt:", i);
  chars_[static_cast<size_t>(i)] = c;
}

StringBuffer StringBuffer::substring(int begin, int end) const {
  // begin equal to end gives an empty buffer; unlike in remove, an end past the length is refused.
  if (begin < 0 || begin > end || end > length()) {
    throw Exception(String::tmpRoot.append("StringBuffer::substring:")
                        .append(" beginIndex = ")
                        .append(begin)
                        .append(", endIndex = ")
                        .append(end)
                        .append(", len = ")
                        .append(length()));
  }
  return StringBuffer(std::string_view(chars_).substr(static_cast<size_t>(begin),
                                                      static_cast<size_t>(end - begin)));
}

StringBuffer& StringBuffer::insert(int i, std::string_view s) {
  // i may equal length(): that is how append adds at the end.
  if (i < 0 || i > length()) outOfRange("StringBuffer::insert:", i);
  // Growing frees the old characters; a view of this buffer's own text (s.append(s)) is
  // copied first so that it does not point into them.
  std::less_equal<const char*> notAfter;
  // std::less_equal gives a total order even for pointers into unrelated objects, which the
  // built-in <= does not promise.
  if (!s.empty() && notAfter(chars_.data(), s.data()) &&
      notAfter(s.data(), chars_.data() + chars_.size())) {
    const std::string own(s);
    return insert(i, std::string_view(own));
  }
  ensureRoom(static_cast<int>(s.size()));
  chars_.insert(static_cast<size_t>(i), s);
  return *this;
}

StringBuffer& StringBuffer::insert(int i, char c) { return insert(i, std::string_view(&c, 1)); }

StringBuffer& StringBuffer::insert(int i, const char* s) {
  return insert(i, std::string_view(s != nullptr ? s : "<null>"));
}

StringBuffer& StringBuffer::insert(int i, const char* bytes, int count) {
  return insert(i, std::string_view(bytes, static_cast<size_t>(std::max(count, 0))));
}

StringBuffer& StringBuffer::insert(int i, int32_t n) { return insert(i, static_cast<int64_t>(n)); }

StringBuffer& StringBuffer::insert(int i, int64_t n) {
  // Digits least significant first into a small buffer; unsigned so that INT64_MIN works.
  char digits[24];
  int pos = sizeof digits;
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The body runs before the test so that 0 still yields one digit.
  do {
    digits[--pos] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) digits[--pos] = '-';
  return insert(i, std::string_view(digits + pos, sizeof digits - static_cast<size_t>(pos)));
}

void StringBuffer::remove(int begin, int end) {
  if (begin < 0 || begin > length() || end < begin) {
    throw Exception(String::tmpRoot.append("StringBuffer::remove:")
                        .append(" beginIndex = ")
                        .append(begin)
                        .append(", endIndex = ")
                        .append(end)
                        .append(", len = ")
                        .append(length()));
  }
  // With length 5, remove(3, 99) erases characters 3 and 4; a begin equal to the length erases
  // nothing.
  end = std::min(end, length());
  chars_.erase(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

int StringBuffer::indexOf(std::string_view s, int from) const {
  if (from < 0) from = 0;
  // At or past the end even an empty s is not found, whereas lastIndexOf finds an empty s at
  // length().
  if (from >= length()) return -1;
  size_t found = chars_.find(s, static_cast<size_t>(from));
  return found == std::string::npos ? -1 : static_cast<int>(found);
}

int StringBuffer::lastIndexOf(std::string_view s) const {
  size_t found = chars_.rfind(s);
  return found == std::string::npos ? -1 : static_cast<int>(found);
}

bool StringBuffer::startsWith(std::string_view s) const { return view().starts_with(s); }
bool StringBuffer::endsWith(std::string_view s) const { return view().ends_with(s); }

bool StringBuffer::equalsIgnoreCase(std::string_view s) const {
  if (s.size() != chars_.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(chars_[i]) != lower(s[i])) return false;
  }
  return true;
}

StringBuffer StringBuffer::toLowerCase() const {
  StringBuffer result(view());
  for (char& c : result.chars_) c = lower(c);
  return result;
}
