/*
 * Turns JSON text into a tree of JsonValue and a tree back into text. JsonParser is a recursive
 * descent over one string, made for a single parse call: its methods share the offset at_, which
 * only moves forward, and the first fault throws with that offset. Lookups on the finished tree do
 * not throw; a miss yields one shared null value.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Wire.h"
#include "base/Exception.h"

namespace {

// Lookups return references, so the null they fall back on must outlive the call. It also lets
// lookups be chained: a missing member gives null, whose own members are null again.
const JsonValue& nullValue() {
  static const JsonValue value;
  return value;
}

void quote(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 32) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  JsonValue document() {
    JsonValue v = value(0);
    blanks();
    if (at_ != text_.size()) fault("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fault(const char* what) const {
    throw Exception("not JSON: %s at offset %zu", what, at_);
  }
  void blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips blanks first, so callers need not do so around punctuation. When c is not next, at_ is
  // left on whatever is there.
  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Does not check what follows the word: in "truex" the x is left for the caller, which faults on
  // it.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Parses one value and leaves at_ just behind it. The outermost value has depth 0 and one at
  // depth 65 is refused, which bounds the recursion and so the stack a document can use.
  JsonValue value(int depth) {
    if (depth > 64) fault("nesting too deep");
    blanks();
    if (at_ >= text_.size()) fault("end of text");
    JsonValue v;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      v.type_ = JsonValue::Type::kObject;
      // The empty object is settled here because the loop below demands a member after each comma;
      // {"a":1,} therefore faults at the closing brace.
      if (take('}')) return v;
      do {
        blanks();
        if (at_ >= text_.size() || text_[at_] != '"') fault("a member name expected");
        std::string name = string();
        if (!take(':')) fault("':' expected");
        // Members keep the document's order, and a repeated name is stored again, not replaced.
        v.members_.emplace_back(std::move(name), value(depth + 1));
      } while (take(','));
      if (!take('}')) fault("'}' expected");
    } else if (c == '[') {
      ++at_;
      v.type_ = JsonValue::Type::kArray;
      if (take(']')) return v;
      do {
        v.elements_.push_back(value(depth + 1));
      } while (take(','));
      if (!take(']')) fault("']' expected");
    } else if (c == '"') {
      v.type_ = JsonValue::Type::kString;
      v.string_ = string();
    } else if (word("true")) {
      v.type_ = JsonValue::Type::kBool;
      v.bool_ = true;
    } else if (word("false")) {
      v.type_ = JsonValue::Type::kBool;
    } else if (word("null")) {
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the longest run of number characters; when it reaches the end of the text, the huge
      // count is cut down by substr. The copy gives strtod the terminating zero that a string_view
      // lacks.
      std::string number(text_.substr(at_, text_.find_first_not_of("+-0123456789.eE", at_) - at_));
      char* end = nullptr;
      v.number_ = std::strtod(number.c_str(), &end);
      // strtod must use up the whole run: for "1-2" it stops at the minus, and that is a fault.
      if (end != number.c_str() + number.size() || number.empty()) fault("a bad number");
      at_ += number.size();
      v.type_ = JsonValue::Type::kNumber;
    } else {
      fault("a value expected");
    }
    return v;
  }

  unsigned hex4() {
    if (at_ + 4 > text_.size()) fault("a short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[at_++];
      // Each digit shifts the earlier ones up four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 =
      // 233.
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<unsigned>(h - 'A' + 10);
      else
        fault("a bad \\u escape");
    }
    return code;
  }

  // Must be called with at_ on the opening quote, which both callers have checked; returns with
  // at_ behind the closing one.
  std::string string() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) fault("an unterminated string");
      char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 32) fault("a control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fault("an unterminated string");
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            unsigned low = hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              fault("a lone surrogate");
            }
          }
          appendUtf8(out, code);
          break;
        }
        default:
          fault("a bad escape");
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Searches in document order, so the first of several equal names wins. Values that are not
// objects have no members and fall through to null.
const JsonValue& JsonValue::operator[](const std::string& name) const {
  for (const auto& [key, value] : members_) {
    if (key == name) return value;
  }
  return nullValue();
}

const JsonValue& JsonValue::at(size_t index) const {
  return index < elements_.size() ? elements_[index] : nullValue();
}

size_t JsonValue::size() const {
  return type_ == Type::kArray ? elements_.size() : type_ == Type::kObject ? members_.size() : 0;
}

std::string JsonValue::text() const {
  switch (type_) {
    case Type::kNull:
      return "";
    case Type::kBool:
      return bool_ ? "true" : "false";
    case Type::kNumber: {
      char out[32];
      // Whole numbers below 1e15 are exact in a double and print without exponent: 3.0 gives "3".
      // The rest get six significant digits, so 2.5 stays "2.5" but 1234567.5 becomes
      // "1.23457e+06".
      if (std::floor(number_) == number_ && std::fabs(number_) < 1e15) {
        std::snprintf(out, sizeof out, "%.0f", number_);
      } else {
        std::snprintf(out, sizeof out, "%g", number_);
      }
      return out;
    }
    case Type::kString:
      return string_;
    case Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) out += ",";
        // Inside an array or object a string needs its quotes and null its name, whereas text() on
        // either alone gives the bare string or nothing. Deeper levels follow by recursion through
        // text().
        const JsonValue& e = elements_[i];
        if (e.type_ == Type::kString)
          quote(out, e.string_);
        else
          out += e.isNull() ? "null" : e.text();
      }
      return out + "]";
    }
    case Type::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ",";
        quote(out, members_[i].first);
        out += ":";
        const JsonValue& e = members_[i].second;
        if (e.type_ == Type::kString)
          quote(out, e.string_);
        else
          out += e.isNull() ? "null" : e.text();
      }
      return out + "}";
    }
  }
  return "";
}

// The parser only views document, which must stay alive during the call; the returned tree holds
// its own copies.
JsonValue JsonValue::parse(std::string_view document) { return JsonParser(document).document(); }
