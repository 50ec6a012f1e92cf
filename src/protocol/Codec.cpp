#include "protocol/Codec.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The value of one hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of `digits` hex digits at text[pos], or -1 when they are missing or not hex.
// Only plain digits count: no sign, no blank, no "0x".
int32_t hexCode(std::string_view text, size_t pos, int digits) {
  if (text.size() - pos < static_cast<size_t>(digits)) return -1;
  int32_t code = 0;
  for (int k = 0; k < digits; ++k) {
    const int v = hexValue(text[pos + k]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

void appendCode(std::string& out, int32_t code, bool utf8FileNames) {
  // Code 0 must not reach a file name, and without UTF-8 names a code above 255 has no byte.
  if (code == 0 || (!utf8FileNames && code > 255)) {
    out += '_';
  } else if (code <= 127 || !utf8FileNames) {
    out += static_cast<char>(code);
  } else {
    // Codes come from at most four hex digits, so three bytes always suffice.
    if (code <= 2047) {
      out += static_cast<char>(0xC0 | (code >> 6));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void decodePercent(std::string& text, bool utf8FileNames) {
  const std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '%') {
      out += in[i++];
      continue;
    }
    ++i;
    if (i == in.size()) break;  // a lone "%" at the end ends the text
    int digits = 2;
    if (in[i] == 'u') {
      digits = 4;
      ++i;
      if (i == in.size()) break;  // so does "%u"
    }
    const int32_t code = hexCode(in, i, digits);
    if (code < 0) {
      // A broken escape swallows only the character after "%" or "%u"; what follows it is
      // read again as ordinary text, so "%zz" leaves one "z".
      out += '_';
      ++i;
      continue;
    }
    appendCode(out, code, utf8FileNames);
    i += digits;
  }
  text = std::move(out);
}

void decodeBackslash(std::string& text) {
  const std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    ++i;
    if (i == in.size()) break;  // a trailing backslash ends the text
    // Old clients could not send a blank inside an argument; "\_" stands for one.
    out += in[i] == '_' ? ' ' : in[i];
  }
  text = std::move(out);
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of a well-formed two- or three-byte UTF-8 sequence at name[pos] and its
// length in `size`; -1 for anything else (ASCII, stray or overlong bytes, surrogates,
// four-byte sequences, a sequence cut short).
int32_t utf8Code(std::string_view name, size_t pos, size_t& size) {
  const auto b0 = static_cast<unsigned char>(name[pos]);
  const size_t left = name.size() - pos;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2) return -1;
    const auto b1 = static_cast<unsigned char>(name[pos + 1]);
    if (!isContinuation(b1)) return -1;
    size = 2;
    return ((b0 & 0x1F) << 6) | (b1 & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return -1;
    const auto b1 = static_cast<unsigned char>(name[pos + 1]);
    const auto b2 = static_cast<unsigned char>(name[pos + 2]);
    if (!isContinuation(b1) || !isContinuation(b2)) return -1;
    if (b0 == 0xE0 && b1 < 0xA0) return -1;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return -1;  // surrogate
    size = 3;
    return ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  }
  return -1;
}

void appendHex(String& out, int32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.append(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void decodeArgument(std::string& text, int protocolVersion, bool utf8FileNames) {
  if (protocolVersion >= 4) {
    decodePercent(text, utf8FileNames);
  } else {
    decodeBackslash(text);
  }
}

bool hasControlBytes(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 1 && b <= 31) || b == 127) return true;
  }
  return false;
}

String encodeName(std::string_view name) {
  String out;
  size_t i = 0;
  while (i < name.size()) {
    size_t size = 1;
    int32_t code = utf8Code(name, i, size);
    if (code < 0) code = static_cast<unsigned char>(name[i]);
    i += size;
    if (code >= 33 && code <= 126 && code != '%') {
      out.append(static_cast<char>(code));
    } else if (code <= 255) {
      out.append('%');
      appendHex(out, code, 2);
    } else {
      out.append("%u");
      appendHex(out, code, 4);
    }
  }
  return out;
}

std::vector<std::string> splitWords(const std::string& line) {
  // The line is what a C string holds: a NUL byte ends it, as it ends scanf's input.
  std::string_view text(line.c_str());
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> words;
  size_t p = 0;
  while (words.size() < 5) {
    while (p < text.size() && space(text[p])) ++p;
    if (p >= text.size()) break;
    size_t start = p;
    while (p < text.size() && !space(text[p])) ++p;
    words.emplace_back(text.substr(start, p - start));
  }
  return words;
}
