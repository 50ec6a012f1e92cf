/*
 * Checks the value classes Boolean and Integer through their Object interface, and the parsers
 * parseBoolean and parseInt. Both parsers report bad text by throwing an Exception, whose message
 * is compared in full. They differ in what they tolerate: parseBoolean ignores case and strips
 * blanks and tabs at both ends, while parseInt skips leading spaces and nothing else.
 */
#include "base/Values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/Exception.h"

namespace {

TEST(ValuesTest, InstanceOfIsExactAndAcceptsObject) {
  const String text("x");
  const Boolean flag(false);
  const Integer number(3);
  struct Case {
    // The rows refer to the three objects above without copying them, so those objects must
    // outlive the table.
    const Object& object;
    const char* className;
    bool expected;
  };
  const Case cases[] = {
      {text, "String", true},    {text, "Object", true},     {text, "Boolean", false},
      {flag, "Boolean", true},   {flag, "Object", true},     {flag, "boolean", false},
      {flag, "Integer", false},  {flag, "String", false},    {flag, "", false},
      {number, "Integer", true}, {number, "Object", true},   {number, "integer", false},
      {number, "Int", false},    {number, "Boolean", false}, {number, "object", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.object.instanceOf(c.className), c.expected)
        << c.object.toString().str() << " instanceOf " << c.className;
  }
}

TEST(ValuesTest, ToString) {
  struct Case {
    String text;
    const char* expected;
  };
  const Case cases[] = {
      {Boolean(true).toString(), "true"},
      {Boolean(false).toString(), "false"},
      {Integer(0).toString(), "0"},
      {Integer(-7).toString(), "-7"},
      {Integer(INT32_MIN).toString(), "-2147483648"},
      {Integer(INT32_MAX).toString(), "2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text.str(), c.expected);
  EXPECT_TRUE(Boolean(true).booleanValue());
  EXPECT_EQ(Integer(-7).intValue(), -7);
}

TEST(ValuesTest, ParseBooleanAccepts) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Blanks and tabs may be mixed around the word, as in "\t \ttrue \t", and upper and lower case
  // may be mixed within it.
  const Case cases[] = {
      {"1", true},        {"on", true},           {" On ", true}, {"TRUE", true},
      {"True", true},     {"\t \ttrue \t", true}, {"0", false},   {"off", false},
      {"\tOFF\t", false}, {"False", false},       {"  0", false}, {"fAlSe\t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseBoolean(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(ValuesTest, ParseBooleanRefuses) {
  // The whole remaining word must match: "01" is refused although its number would be 1, and
  // "on\n" fails because a newline is not stripped.
  const char* const cases[] = {
      "yes", "no", "2", "", " ", "\t", "o n", "truex", "tru", "01", "00", "on\n", "\"on\"",
  };
  for (const char* text : cases) {
    try {
      parseBoolean(text);
      ADD_FAILURE() << "\"" << text << "\" accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.getMessage().str(), "invalid boolean") << "\"" << text << "\"";
    }
  }
}

TEST(ValuesTest, ParseIntAccepts) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // The wrapped rows follow from arithmetic modulo 2^32: 4294967297 is 2^32 + 1 and leaves 1,
  // while 2147483648 sets just the top bit and reads as INT32_MIN.
  const Case cases[] = {
      {"42", 42},
      {"  42", 42},
      {"-7", -7},
      {"   -12", -12},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      // No overflow check: the 32-bit accumulator wraps.
      {"4294967297", 1},
      {"2147483648", INT32_MIN},
      {"4294967296", 0},
      // Nothing to read gives 0.
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"  -", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInt(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(ValuesTest, ParseIntRefusesWithTheTextUnchanged) {
  // Tabs are refused even in front, and so is a blank after the digits. One minus directly before
  // the digits is the only sign accepted.
  const char* const cases[] = {
      "+5",    "42 ", "\t42", " \t42", "4a2", "--5", "- 5", "0x10", "12.5", "1,000", "abc",
      "  7x",   // the leading blanks stay in the message
      "5%s%n",  // never read as a format
  };
  for (const char* text : cases) {
    try {
      parseInt(text);
      ADD_FAILURE() << "\"" << text << "\" accepted";
    } catch (const Exception& e) {
      // The message must hold the caller's text between the angle brackets exactly, so a "%s" in
      // it has to come through as plain characters.
      EXPECT_EQ(e.getMessage().str(), "invalid integer <" + std::string(text) + ">");
    }
  }
}

}  // namespace
