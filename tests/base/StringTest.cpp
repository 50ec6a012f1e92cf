/*
 * Pins down how String builds, changes, searches and converts text. Append has two behaviours: on
 * the shared String::tmpRoot it returns a new string and leaves the root empty, on a named string
 * it extends that string and returns a reference to it. A chain begun at the root thus makes its
 * new string in the first call and goes on from there. The remaining tests cover copying, index
 * errors with their exact messages, and String seen through its base class Object.
 */
#include "base/String.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"

namespace {

TEST(StringTest, NullPointerReadsNull) {
  // A typed variable makes the calls below pass a const char*, so the overload for C strings is
  // the one that meets the null.
  const char* none = nullptr;
  EXPECT_EQ(String(none).str(), "<null>");
  EXPECT_EQ(String::tmpRoot.append(none).str(), "<null>");
  String named("name=");
  named.append(none);
  EXPECT_EQ(named.str(), "name=<null>");
}

TEST(StringTest, AppendOnTheRootMakesANewStringAndLeavesTheRootEmpty) {
  struct Case {
    const char* what;
    String made;
    const char* expected;
  };
  const int64_t big = INT64_C(-9000000000);
  // Every append here runs while the array is being filled, before the first check. Had one of
  // them changed the root, the rows after it would start with its text.
  const Case cases[] = {
      {"C string", String::tmpRoot.append("abc"), "abc"},
      {"String", String::tmpRoot.append(String("xyz")), "xyz"},
      {"char", String::tmpRoot.append('c'), "c"},
      {"char 0", String::tmpRoot.append('\0'), ""},
      {"int32 negative", String::tmpRoot.append(-42), "-42"},
      {"int32 zero", String::tmpRoot.append(0), "0"},
      {"int64", String::tmpRoot.append(big), "-9000000000"},
      {"int64 minimum", String::tmpRoot.append(INT64_MIN), "-9223372036854775808"},
      {"chain", String::tmpRoot.append("n = ").append(7).append(',').append(String(" ok")),
       "n = 7, ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.made.str(), c.expected) << c.what;
    // Length is checked apart from the text: a stored NUL counted as a character would give 1
    // instead of 0 in the "char 0" row.
    EXPECT_EQ(c.made.length(), static_cast<int>(std::string(c.expected).size())) << c.what;
  }
  EXPECT_TRUE(String::tmpRoot.isEmpty());
  EXPECT_EQ(String::tmpRoot.cstr()[0], '\0');
}

TEST(StringTest, TheRootStaysEmptyUnderManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // The threads only count mismatches, and the test thread does the one check after they have
  // ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread takes its own copy of t, because the loop goes on changing the original. Text
    // that leaked in from another thread would carry the wrong number and fail the comparison.
    threads.emplace_back([t, &wrong] {
      const std::string prefix = "thread " + std::to_string(t) + ": ";
      for (int i = 0; i < kRounds; ++i) {
        String s = String::tmpRoot.append("thread ").append(t).append(": ").append(i);
        if (s.str() != prefix + std::to_string(i)) wrong.fetch_add(1);
        if (!String::tmpRoot.isEmpty()) wrong.fetch_add(1);
      }
    });
  }
  // Joining comes before the count is read, and it is required: destroying a std::thread that is
  // still joinable terminates the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(String::tmpRoot.isEmpty());
}

TEST(StringTest, AppendOnANamedStringExtendsItInPlace) {
  String line("ERR ");
  String& result = line.append("writer ").append(2).append(' ').append(INT64_C(-1));
  EXPECT_EQ(&result, &line);
  EXPECT_EQ(line.str(), "ERR writer 2 -1");

  // Appending a string to itself doubles it.
  String twice("0123456789abcdefghij");
  // Source and target are the same buffer, so growing from 20 to 40 characters must not lose the
  // text still to be copied.
  twice.append(twice);
  EXPECT_EQ(twice.str(), "0123456789abcdefghij0123456789abcdefghij");
}

TEST(StringTest, CstrFollowsEveryChange) {
  String s("a");
  // This is a copy of the characters, since a pointer from cstr() need not stay valid once the
  // string changes.
  const std::string before = s.cstr();
  s.append("b");
  EXPECT_STREQ(s.cstr(), "ab");
  s.assign("xyz");
  EXPECT_STREQ(s.cstr(), "xyz");
  s.assign(String("q"));
  EXPECT_STREQ(s.cstr(), "q");
  EXPECT_EQ(before, "a");
}

TEST(StringTest, AssignAndAdopt) {
  String s("keep");
  // Clearing the target before reading the source would leave an empty string here.
  s.assign(s);
  EXPECT_EQ(s.str(), "keep");

  String other("other");
  s.assign(other);
  other.append("!");
  EXPECT_EQ(s.str(), "other") << "assign copies, it does not share";

  s.adopt(String::tmpRoot.append("built ").append(3));
  EXPECT_EQ(s.str(), "built 3");
}

TEST(StringTest, DerivedStringsAreNewAndLeaveTheOriginal) {
  const String s("Hello World");
  EXPECT_EQ(s.substring(6).str(), "World");
  // A begin index equal to the length, 11, is allowed and gives an empty string; one past the
  // length throws, as the next test shows.
  EXPECT_EQ(s.substring(11).str(), "");
  EXPECT_EQ(s.substring(0, 5).str(), "Hello");
  EXPECT_EQ(s.toLowerCase().str(), "hello world");
  EXPECT_EQ(s.str(), "Hello World");
  EXPECT_EQ(s.charAt(4), 'o');
  EXPECT_EQ(s.indexOf("o"), 4);
  EXPECT_EQ(s.indexOf("o", 5), 7);
  EXPECT_EQ(s.lastIndexOf("o"), 7);
  EXPECT_TRUE(s.startsWith("Hello"));
  EXPECT_TRUE(s.endsWith("World"));
  EXPECT_TRUE(s.equals("Hello World"));
  EXPECT_TRUE(s.equals(String("Hello World")));
  EXPECT_FALSE(s.equals("Hello"));
  EXPECT_TRUE(s.equalsIgnoreCase("hello world"));
}

TEST(StringTest, IndexErrorsComeFromTheBuffer) {
  const String s("hello");
  try {
    // The one-argument form uses the length as its end, which is why the message reports endIndex
    // = 5. FAIL returns from the test, so a missing exception does not reach the catch.
    s.substring(6);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage().str(),
              "StringBuffer::substring: beginIndex = 6, endIndex = 5, len = 5");
  }
  try {
    s.charAt(5);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage().str(), "StringBuffer::charAt: index = 5, len = 5");
  }
}

TEST(StringTest, CompareToIgnoreCase) {
  struct Case {
    const char* text;
    const char* other;
    int sign;
  };
  const Case cases[] = {
      {"portNo", "portno", 0}, {"portNo", "PORTNO", 0}, {"portNo", "portNo", 0}, {"abc", "ABD", -1},
      {"B", "a", 1},           {"port", "portNo", -1},  {"portNo", "port", 1},   {"", "", 0},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    const int result = String(c.text).compareToIgnoreCase(c.other);
    // Reduces the result to -1, 0 or 1, because its size is not part of the contract: -3 gives 0 -
    // 1 = -1.
    const int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << c.text << " vs " << c.other;
  }
}

TEST(StringTest, ValueOf) {
  // The braces fix the argument's type and so the overload. The minimum values matter because
  // their magnitude does not fit the same signed type, so negating them before conversion would
  // overflow.
  EXPECT_EQ(String::valueOf(int32_t{0}).str(), "0");
  EXPECT_EQ(String::valueOf(int32_t{-42}).str(), "-42");
  EXPECT_EQ(String::valueOf(INT32_MIN).str(), "-2147483648");
  EXPECT_EQ(String::valueOf(INT32_MAX).str(), "2147483647");
  EXPECT_EQ(String::valueOf(INT64_MIN).str(), "-9223372036854775808");
  EXPECT_EQ(String::valueOf(INT64_C(10000000000)).str(), "10000000000");
}

TEST(StringTest, IsAStringAndAnObject) {
  const String s("text");
  const Object& object = s;
  EXPECT_TRUE(object.instanceOf("String"));
  EXPECT_TRUE(object.instanceOf("Object"));
  EXPECT_FALSE(object.instanceOf("string"));
  EXPECT_FALSE(object.instanceOf("Integer"));
  EXPECT_FALSE(object.instanceOf(""));

  String copy = object.toString();
  EXPECT_EQ(copy.str(), "text");
  copy.append("!");
  EXPECT_EQ(s.str(), "text") << "toString gives a copy";
}

}  // namespace
