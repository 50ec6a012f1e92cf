/*
 * Checks how Exception builds its message and hint. The constructor chosen decides the treatment:
 * a C string first is a printf format whose result is cut, while a String or an append chain is
 * outside text and is kept byte for byte.
 */
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace {

TEST(ExceptionTest, FormatConstructorFormatsLikePrintf) {
  const Exception e("cannot open %s: %d%%", "disc.iso", 13);
  EXPECT_EQ(e.getMessage().str(), "cannot open disc.iso: 13%");
  EXPECT_TRUE(e.getHint().isEmpty());
  EXPECT_STREQ(e.what(), "cannot open disc.iso: 13%");
  // One C string argument: still a format, not a message and a hint.
  const Exception one("no writer %s", "7");
  EXPECT_EQ(one.getMessage().str(), "no writer 7");
  EXPECT_TRUE(one.getHint().isEmpty());
}

TEST(ExceptionTest, FormattedMessageIsCutAt4095Characters) {
  struct Case {
    size_t length;
    size_t expected;
  };
  // The lengths lie on both sides of the limit: 4095 still fits whole, 4096 loses one character.
  const Case cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
  for (const Case& c : cases) {
    const std::string text(c.length, 'x');
    const Exception e("%s", text.c_str());
    EXPECT_EQ(e.getMessage().str(), std::string(c.expected, 'x')) << c.length;
  }
  // The cut counts the formatted text, not the format.
  const std::string tail(4090, 'y');
  // "12345:" takes six characters, so 4095 - 6 = 4089 of the 4090 y remain.
  const Exception e("%d:%s", 12345, tail.c_str());
  EXPECT_EQ(e.getMessage().str(), "12345:" + std::string(4089, 'y'));
}

TEST(ExceptionTest, TextConstructorKeepsPercentSigns) {
  // Outside text such as a tool's output line.
  const char* line = "write failed at %s: %n%d%%";
  // The braces matter: with parentheses the line would declare a function with a parameter called
  // line. Read as a format, the text's %s and %n would reach for arguments that were not passed.
  const Exception fromText{String(line)};
  EXPECT_EQ(fromText.getMessage().str(), line);
  EXPECT_TRUE(fromText.getHint().isEmpty());

  const Exception fromChain(String::tmpRoot.append("tool said: ").append(line));
  EXPECT_EQ(fromChain.getMessage().str(), std::string("tool said: ") + line);

  // Long outside text is not cut.
  const std::string longLine(5000, '%');
  EXPECT_EQ(Exception(String(longLine)).getMessage().str(), longLine);
}

TEST(ExceptionTest, MessageAndHint) {
  const Exception e(String("cdrom device not found"), String("help/devices.html"));
  EXPECT_EQ(e.getMessage().str(), "cdrom device not found");
  EXPECT_EQ(e.getHint().str(), "help/devices.html");

  // With a String in front, the second C string is the hint and not a format argument.
  const Exception built(String::tmpRoot.append("missing tool ").append("sox"), "<b>install</b>");
  EXPECT_EQ(built.getMessage().str(), "missing tool sox");
  EXPECT_EQ(built.getHint().str(), "<b>install</b>");
}

TEST(ExceptionTest, ThrownByValueCaughtAsStdException) {
  try {
    throw Exception(String("%s stays"));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "%s stays");
  }
}

}  // namespace
