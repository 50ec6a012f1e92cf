#include "Wire.h"

#include <cctype>
#include <cstdio>

namespace {

// The code point of the UTF-8 sequence at text[at], and its length; length 0 when the bytes
// there are no well-formed sequence.
char32_t utf8At(std::string_view text, size_t at, size_t& length) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(at);
  length = 0;
  if (b < 0x80) {
    length = 1;
    return b;
  }
  size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  char32_t code = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms and surrogates are not text.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || (code >= 0xD800 && code < 0xE000) ||
      code > 0x10FFFF) {
    return 0;
  }
  length = n;
  return code;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isControl(char32_t code) { return code < 32 || code == 127; }

}  // namespace

std::string encodeArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char piece[8];
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    char32_t code = utf8At(text, at, length);
    if (length == 0) {
      // Not UTF-8: the byte goes as its own code.
      std::snprintf(piece, sizeof piece, "%%%02X", static_cast<unsigned char>(text[at]));
      out += piece;
      ++at;
      continue;
    }
    if (isControl(code)) {
      out += '_';
    } else if (code == ' ' || code == '%') {
      std::snprintf(piece, sizeof piece, "%%%02X", static_cast<unsigned>(code));
      out += piece;
    } else {
      // Other characters go as their UTF-8 bytes, which the server takes as they are: an
      // escaped code above 127 would become a Latin-1 byte on a server whose mkisofs is not
      // known to take UTF-8, and a name the user's own system spells differently.
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

bool needsReplacement(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    char32_t code = utf8At(text, at, length);
    if (length == 0) {
      ++at;
      continue;
    }
    if (isControl(code)) return true;
    at += length;
  }
  return false;
}

std::string decodeName(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    bool wide = at + 1 < text.size() && text[at + 1] == 'u';
    size_t digits = wide ? 4 : 2;
    size_t first = at + (wide ? 2 : 1);
    unsigned code = 0;
    bool valid = first + digits <= text.size();
    for (size_t i = 0; valid && i < digits; ++i) {
      int v = hexValue(text[first + i]);
      valid = v >= 0;
      code = code * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
    }
    if (!valid) {
      out += text[at];
      continue;
    }
    appendUtf8(out, code);
    at = first + digits - 1;
  }
  return out;
}

Reply parseReply(std::string_view line) {
  Reply r;
  size_t blank = line.find(' ');
  r.name = std::string(line.substr(0, blank));
  r.text = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  if (r.name == "OK") {
    r.kind = Reply::Kind::kOk;
  } else if (r.name == "ERR") {
    r.kind = Reply::Kind::kErr;
  } else if (r.name == "INFO") {
    r.kind = Reply::Kind::kInfo;
  } else if (r.name == "HINT") {
    r.kind = Reply::Kind::kHint;
  } else if (r.name.size() == 3 && std::isdigit(static_cast<unsigned char>(r.name[0])) &&
             std::isdigit(static_cast<unsigned char>(r.name[1])) &&
             std::isdigit(static_cast<unsigned char>(r.name[2]))) {
    r.kind = Reply::Kind::kNumbered;
    r.code = std::stoi(r.name);
    // "W<slot> " in front of the text: the writer slot the line is about.
    if (r.text.size() > 2 && r.text[0] == 'W' &&
        std::isdigit(static_cast<unsigned char>(r.text[1]))) {
      size_t end = r.text.find(' ');
      std::string digits = r.text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      if (digits.find_first_not_of("0123456789") == std::string::npos) {
        r.slot = std::stoi(digits);
        r.text = end == std::string::npos ? "" : r.text.substr(end + 1);
      }
    }
  }
  return r;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
