#include "protocol/Codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string decoded(std::string text, int protocolVersion, bool utf8FileNames) {
  decodeArgument(text, protocolVersion, utf8FileNames);
  return text;
}

// Builds the UTF-8 form of a code point below 0x10000.
std::string utf8(uint32_t code) {
  std::string s;
  if (code < 0x80) {
    s += static_cast<char>(code);
  } else if (code < 0x800) {
    s += static_cast<char>(0xC0 | (code >> 6));
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (code >> 12));
    s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  }
  return s;
}

TEST(CodecTest, PercentEscapesFromVersionFour) {
  struct Case {
    const char* in;
    const char* withUtf8;
    const char* withoutUtf8;
  };
  const Case cases[] = {
      {"a%20b%u20ACc",
       "a b\xE2\x82\xAC"
       "c",
       "a b_c"},
      {"plain", "plain", "plain"},
      {"%4a%4A%u004a", "JJJ", "JJJ"},
      {"%2541", "%41", "%41"},  // decoded once only
      {"a\\_b", "a\\_b", "a\\_b"},
      // Code 0 never reaches a file name.
      {"x%00y%u0000z", "x_y_z", "x_y_z"},
      // Where the two-byte and three-byte forms start, and where single bytes stop.
      {"%7F", "\x7F", "\x7F"},
      {"%80", "\xC2\x80", "\x80"},
      {"%FF", "\xC3\xBF", "\xFF"},
      {"%u00e9", "\xC3\xA9", "\xE9"},
      {"%u0100", "\xC4\x80", "_"},
      {"%u07FF", "\xDF\xBF", "_"},
      {"%u0800", "\xE0\xA0\x80", "_"},
      {"%uFFFF", "\xEF\xBF\xBF", "_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.in, 4, true), c.withUtf8) << c.in;
    EXPECT_EQ(decoded(c.in, 4, false), c.withoutUtf8) << c.in;
    EXPECT_EQ(decoded(c.in, 5, true), c.withUtf8) << c.in;
  }
}

TEST(CodecTest, BrokenPercentEscapeSwallowsOneCharacterAfterPercentOrU) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"%zz", "_z"},
      {"%4g", "_g"},
      {"a%4", "a_"},
      {"%u12", "_2"},
      {"%ucd", "_d"},
      {"%u12G4x", "_2G4x"},
      {"%U20AC", "_20AC"},  // only a lower-case "u" starts the long form
      {"%+1", "_1"},        // no sign, blank or "0x" in front of the digits
      {"% 1", "_1"},
      {"%u+123", "_123"},
      {"%u0x41", "_x41"},
      // The swallowed character may itself be a "%".
      {"%%41", "_41"},
      {"%4%41", "_A"},
      // A "%" or "%u" with nothing after it ends the text.
      {"ab%", "ab"},
      {"ab%u", "ab"},
      {"%", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.in, 4, true), c.expected) << c.in;
    EXPECT_EQ(decoded(c.in, 4, false), c.expected) << c.in;
  }
}

TEST(CodecTest, BackslashEscapesBeforeVersionFour) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"My\\_File", "My File"},
      {"a\\\\b", "a\\b"},
      // An escaped backslash, then a plain underscore.
      {"\\\\_", "\\_"},
      {"a\\bc", "abc"},
      {"a_b", "a_b"},
      {"a\\", "a"},
      {"a\\\\", "a\\"},
      {"%20%u20AC", "%20%u20AC"},
      {"\\%41", "%41"},
  };

  for (int version = 1; version <= 3; ++version) {
    for (const Case& c : cases) {
      EXPECT_EQ(decoded(c.in, version, true), c.expected) << "version " << version << ": " << c.in;
    }
  }
}

TEST(CodecTest, ControlBytesAreFoundAfterDecoding) {
  struct Case {
    std::string text;
    bool control;
  };
  const Case cases[] = {
      {"", false},
      {"name with blanks~", false},
      {"a\tb", true},
      {"\x01", true},
      {"x\x1F", true},
      {"\x7F", true},
      {"\x80\xFF", false},
      {std::string("a\0b", 3), false},
      {decoded("%09", 4, true), true},
      {decoded("%u007F", 4, false), true},
      {decoded("%00", 4, true), false},  // became "_"
      {decoded("\\\x01", 1, true), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasControlBytes(c.text), c.control) << testing::PrintToString(c.text);
  }
}

TEST(CodecTest, EncodeName) {
  struct Case {
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {"a \xE2\x82\xAC", "a%20%u20AC"},
      {"!azAZ09~", "!azAZ09~"},
      {"100%", "100%25"},
      {std::string("\0\x01\x1F\x7F", 4), "%00%01%1F%7F"},
      // Two-byte and three-byte code points; below 256 they take the short form.
      {"\xC2\x80", "%80"},
      {"\xC3\xA9", "%E9"},
      {"\xC4\x80", "%u0100"},
      {"\xDF\xBF", "%u07FF"},
      {"\xE0\xA0\x80", "%u0800"},
      {"\xED\x9F\xBF", "%uD7FF"},
      {"\xEF\xBF\xBF", "%uFFFF"},
      // Bytes outside a well-formed sequence stand for themselves, in upper-case hex.
      {"caf\xE9", "caf%E9"},
      {"\xAB", "%AB"},
      {"\xC3", "%C3"},
      {"\xC3"
       "A",
       "%C3A"},
      {"\xE2\x82", "%E2%82"},
      {"\xE2\x82"
       "A",
       "%E2%82A"},
      {"\xE2\xE2\x82\xAC", "%E2%u20AC"},  // a bad lead byte does not hide what follows
      {"\xC0\xAF", "%C0%AF"},             // overlong "/"
      {"\xC1\xBF", "%C1%BF"},
      {"\xE0\x80\xAF", "%E0%80%AF"},
      {"\xE0\x9F\xBF", "%E0%9F%BF"},
      {"\xED\xA0\x80", "%ED%A0%80"},  // surrogate
      {"\xED\xBF\xBF", "%ED%BF%BF"},
      // Four-byte sequences are not decoded.
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"\xF4\x8F\xBF\xBF", "%F4%8F%BF%BF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeName(c.name).str(), c.expected) << testing::PrintToString(c.name);
  }
  // A name is a view: a sequence cut off by its end is not completed by the bytes behind it.
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(encodeName(std::string_view(euro).substr(0, 2)).str(), "%E2%82");
  EXPECT_EQ(encodeName(std::string_view(euro).substr(0, 1)).str(), "%E2");
  const std::string eAcute = "\xC3\xA9";
  EXPECT_EQ(encodeName(std::string_view(eAcute).substr(0, 1)).str(), "%C3");
}

TEST(CodecTest, EncodedNamesDecodeToTheOriginalWithUtf8) {
  // Every character a client can name: each code point from 1 to 0xFFFF except the
  // surrogates, between plain text so that neighbours are checked too.
  for (uint32_t code = 1; code <= 0xFFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string name = "a" + utf8(code) + "%b";
    const String encoded = encodeName(name);
    for (const char c : encoded.view()) {
      ASSERT_TRUE(c >= 33 && c <= 126) << "code " << code << ": " << encoded.str();
    }
    ASSERT_EQ(decoded(encoded.str(), 4, true), name) << "code " << code << ": " << encoded.str();
  }
  const std::string mixed = "My File \xE2\x82\xAC 100% \xC3\xA9t\xC3\xA9\\_ \xEF\xBF\xBD";
  EXPECT_EQ(decoded(encodeName(mixed).str(), 4, true), mixed);
}

}  // namespace
