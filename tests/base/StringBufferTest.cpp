/*
 * Tests StringBuffer in two parts. The first runs tables of cases over access, editing, searching,
 * comparing and growth, mostly on a fresh buffer for each case that changes it, so that no case
 * depends on the one before. The second covers the process-wide counters and the line reported
 * when the number of live buffers crosses a threshold. These counters are shared by the whole test
 * program, so the tests compare with values taken at their start, or run in a process of their
 * own.
 */
#include "base/StringBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"

namespace {

using namespace std::string_literals;

// The message of the Exception that call throws, or a marker when it throws none.
std::string messageOf(const std::function<void()>& call) {
  // An exception of another type is not caught here and fails the test that made the call.
  try {
    call();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.getHint().isEmpty());
    return e.getMessage().str();
  }
  return "<no exception>";
}

TEST(StringBufferTest, IndexErrorsCarryTheComposedText) {
  struct Case {
    const char* what;
    std::function<void(StringBuffer&)> call;
    const char* message;
  };
  // The bounds differ by method: index 5 is already outside for charAt and setCharAt on "hello",
  // whereas substring accepts 5 as its end and refuses 6.
  const Case cases[] = {
      {"charAt past the end", [](StringBuffer& b) { b.charAt(5); },
       "StringBuffer::charAt: index = 5, len = 5"},
      {"charAt negative", [](StringBuffer& b) { b.charAt(-1); },
       "StringBuffer::charAt: index = -1, len = 5"},
      {"setCharAt past the end", [](StringBuffer& b) { b.setCharAt(5, 'x'); },
       "StringBuffer::setCharAt: index = 5, len = 5"},
      {"setCharAt negative", [](StringBuffer& b) { b.setCharAt(-3, 'x'); },
       "StringBuffer::setCharAt: index = -3, len = 5"},
      {"substring begin after end", [](StringBuffer& b) { b.substring(3, 2); },
       "StringBuffer::substring: beginIndex = 3, endIndex = 2, len = 5"},
      {"substring negative begin", [](StringBuffer& b) { b.substring(-1, 2); },
       "StringBuffer::substring: beginIndex = -1, endIndex = 2, len = 5"},
      {"substring end past the length", [](StringBuffer& b) { b.substring(0, 6); },
       "StringBuffer::substring: beginIndex = 0, endIndex = 6, len = 5"},
  };
  for (const Case& c : cases) {
    StringBuffer buffer("hello");
    EXPECT_EQ(messageOf([&] { c.call(buffer); }), c.message) << c.what;
    // A refused call must leave the content as it was.
    EXPECT_EQ(buffer.view(), "hello") << c.what;
  }
  // The empty buffer has no character at all.
  StringBuffer empty;
  EXPECT_EQ(messageOf([&] { empty.charAt(0); }), "StringBuffer::charAt: index = 0, len = 0");
}

TEST(StringBufferTest, CharAccessInsideTheBounds) {
  // 0 and 4 are the outermost valid indices of five characters.
  StringBuffer buffer("hello");
  EXPECT_EQ(buffer.charAt(0), 'h');
  EXPECT_EQ(buffer.charAt(4), 'o');
  buffer.setCharAt(0, 'j');
  buffer.setCharAt(4, 'y');
  EXPECT_EQ(buffer.view(), "jelly");
}

TEST(StringBufferTest, SubstringTakesBeginToEndMinusOne) {
  const StringBuffer buffer("hello");
  struct Case {
    int begin, end;
    const char* expected;
  };
  // Begin may equal the length as long as end does too: 5..5 gives the empty text and no
  // exception.
  const Case cases[] = {{2, 2, ""}, {0, 0, ""}, {5, 5, ""}, {1, 3, "el"}, {0, 5, "hello"}};
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.substring(c.begin, c.end).view(), c.expected) << c.begin << ".." << c.end;
  }
  EXPECT_EQ(buffer.view(), "hello");
}

TEST(StringBufferTest, InsertPutsEachKindAtThePosition) {
  struct Case {
    const char* what;
    std::function<void(StringBuffer&)> insert;
    std::string expected;
  };
  // Position 4, the length of "abcd", is allowed and appends. The expected texts are std::string
  // because one holds a NUL, which the s suffix keeps and a C string would end at. The two minimum
  // values have no positive counterpart in their type, so a conversion that merely negates the
  // number would fail on them.
  const Case cases[] = {
      {"char at the start", [](StringBuffer& b) { b.insert(0, '>'); }, ">abcd"},
      {"char at the end", [](StringBuffer& b) { b.insert(4, '<'); }, "abcd<"},
      {"C string in the middle", [](StringBuffer& b) { b.insert(2, "XY"); }, "abXYcd"},
      {"empty C string", [](StringBuffer& b) { b.insert(2, ""); }, "abcd"},
      {"byte run stops at the count", [](StringBuffer& b) { b.insert(1, "xyz", 2); }, "axybcd"},
      {"byte run carries a NUL", [](StringBuffer& b) { b.insert(1, "x\0y", 3); }, "ax\0ybcd"s},
      {"int32 negative", [](StringBuffer& b) { b.insert(2, int32_t{-42}); }, "ab-42cd"},
      {"int32 zero", [](StringBuffer& b) { b.insert(2, int32_t{0}); }, "ab0cd"},
      {"int32 many digits", [](StringBuffer& b) { b.insert(2, int32_t{1234567}); }, "ab1234567cd"},
      {"int32 minimum", [](StringBuffer& b) { b.insert(4, INT32_MIN); }, "abcd-2147483648"},
      {"int64 zero", [](StringBuffer& b) { b.insert(0, int64_t{0}); }, "0abcd"},
      {"int64 negative", [](StringBuffer& b) { b.insert(0, int64_t{-10000000000}); },
       "-10000000000abcd"},
      {"int64 maximum", [](StringBuffer& b) { b.insert(4, INT64_MAX); }, "abcd9223372036854775807"},
      {"int64 minimum", [](StringBuffer& b) { b.insert(2, INT64_MIN); },
       "ab-9223372036854775808cd"},
  };
  for (const Case& c : cases) {
    StringBuffer buffer("abcd");
    c.insert(buffer);
    EXPECT_EQ(buffer.view(), c.expected) << c.what;
  }
}

TEST(StringBufferTest, InsertOfItsOwnCharacters) {
  // A buffer that grows while inserting a view of its own content must not read freed memory.
  StringBuffer shortText("ab");
  // The view is "ab" at the time of the call, so the result is "a" + "ab" + "b".
  shortText.insert(1, shortText.view());
  EXPECT_EQ(shortText.view(), "aabb");

  StringBuffer longText("0123456789abcdefghij");
  // Twenty characters are appended to themselves; an append that read its source while the length
  // was already changing would not give exactly forty.
  longText.append(longText.view());
  EXPECT_EQ(longText.view(), "0123456789abcdefghij0123456789abcdefghij");
}

TEST(StringBufferTest, RemoveTakesBeginToEndMinusOne) {
  struct Case {
    int begin, end;
    const char* expected;
  };
  // Unlike substring, remove accepts an end beyond the length and stops at the last character:
  // 2..100 leaves "he". An empty range changes nothing, even at the very end.
  const Case cases[] = {
      {1, 3, "hlo"}, {0, 5, ""}, {2, 100, "he"}, {0, 6, ""}, {5, 5, "hello"}, {2, 2, "hello"},
  };
  for (const Case& c : cases) {
    StringBuffer buffer("hello");
    buffer.remove(c.begin, c.end);
    EXPECT_EQ(buffer.view(), c.expected) << c.begin << ".." << c.end;
  }
}

TEST(StringBufferTest, IndexOf) {
  const StringBuffer buffer("abcabc");
  struct Case {
    const char* pattern;
    int from;
    int expected;
  };
  // The search includes the start position: from 1 "bc" is found at 1, from 2 only the second one
  // at 4 is left, and from 5 the single "c" is too short for a match.
  const Case cases[] = {
      {"bc", 0, 1},
      {"bc", 1, 1},
      {"bc", 2, 4},
      {"bc", 5, -1},
      {"abc", 0, 0},
      {"abc", 1, 3},
      {"abcd", 0, -1},
      {"x", 0, -1},
      {"c", 5, 5},
      // An empty pattern is found where the search starts, as long as that is inside.
      {"", 0, 0},
      {"", 3, 3},
      {"", 5, 5},
      {"", 6, -1},
      {"", 7, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.indexOf(c.pattern, c.from), c.expected)
        << "\"" << c.pattern << "\" from " << c.from;
  }
  // An empty buffer has no position inside it, so even the empty pattern is not found.
  EXPECT_EQ(StringBuffer().indexOf("", 0), -1);
  EXPECT_EQ(StringBuffer().indexOf("a", 0), -1);
}

TEST(StringBufferTest, LastIndexOf) {
  const StringBuffer buffer("abcabc");
  // The result is the index where the last match begins, counted from the front of the buffer.
  EXPECT_EQ(buffer.lastIndexOf("bc"), 4);
  EXPECT_EQ(buffer.lastIndexOf("abc"), 3);
  EXPECT_EQ(buffer.lastIndexOf("abcabc"), 0);
  EXPECT_EQ(buffer.lastIndexOf("a"), 3);
  EXPECT_EQ(buffer.lastIndexOf("x"), -1);
  // A pattern one character longer than the buffer must give -1 and not a negative start position
  // to compare from.
  EXPECT_EQ(buffer.lastIndexOf("abcabcd"), -1);
}

TEST(StringBufferTest, StartsAndEndsWithCompareBytes) {
  const StringBuffer buffer("Disk.iso");
  struct Case {
    const char* text;
    bool starts, ends;
  };
  // The whole text is both its own start and its own end. "Disk.iso!" is one byte longer than the
  // buffer, so it can be neither.
  const Case cases[] = {
      {"", true, true},         {"Disk", true, false},       {".iso", false, true},
      {"Disk.iso", true, true}, {"Disk.iso!", false, false}, {"disk", false, false},
      {".ISO", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.startsWith(c.text), c.starts) << c.text;
    EXPECT_EQ(buffer.endsWith(c.text), c.ends) << c.text;
  }
}

TEST(StringBufferTest, EqualsAndEqualsIgnoreCase) {
  const StringBuffer buffer("PortNo-1");
  struct Case {
    const char* text;
    bool equals, equalsIgnoreCase;
  };
  // Texts one character shorter or longer than the buffer make sure that the lengths are compared
  // and not just the common part.
  const Case cases[] = {
      {"PortNo-1", true, true},  {"portno-1", false, true},   {"PORTNO-1", false, true},
      {"PortNo-", false, false}, {"PortNo-1 ", false, false}, {"PortNo_1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer.equals(c.text), c.equals) << c.text;
    EXPECT_EQ(buffer.equalsIgnoreCase(c.text), c.equalsIgnoreCase) << c.text;
  }
  // The C locale folds only the ASCII letters; Latin-1 upper and lower case stay different.
  EXPECT_FALSE(StringBuffer("\xC4").equalsIgnoreCase("\xE4"));
  EXPECT_TRUE(StringBuffer().equalsIgnoreCase(""));
}

TEST(StringBufferTest, ToLowerCaseMakesANewBuffer) {
  const StringBuffer buffer("MiXeD 123 \xC4-Z");
  // Byte 0xC4 stays as it is, since only ASCII letters are folded; the hyphen after it also ends
  // the hex escape in the literal.
  EXPECT_EQ(buffer.toLowerCase().view(), "mixed 123 \xC4-z");
  EXPECT_EQ(buffer.view(), "MiXeD 123 \xC4-Z");
}

TEST(StringBufferTest, CapacityGrowsByTheIncrement) {
  struct Case {
    int capacity, increment;
    std::vector<int> inserts;  // characters inserted, one insert each
    int expected;
  };
  // Growth adds whole increments to the present capacity until the text fits: 17 characters from 0
  // in steps of 16 need 32, and 40 need 48. With capacity 10 and increment 4, 3 + 10 = 13
  // characters give 10 + 4 = 14, so the capacity need not be a multiple of the increment. Filling
  // a buffer exactly does not grow it.
  const Case cases[] = {
      {0, 16, {}, 0},
      {0, 16, {1}, 16},
      {0, 16, {16}, 16},
      {0, 16, {17}, 32},
      {0, 16, {40}, 48},
      {0, 16, {10, 6}, 16},
      {0, 16, {10, 6, 1}, 32},
      {32, 16, {32}, 32},
      {32, 16, {33}, 48},
      {10, 4, {3, 10}, 14},
      {8192, 8192, {8192, 1}, 16384},
  };
  for (const Case& c : cases) {
    StringBuffer buffer(c.capacity, c.increment);
    // Each number is an append of its own, so that {10, 6, 1} passes through a full buffer of 16
    // before the last character makes it 32.
    for (int n : c.inserts) buffer.append(std::string(static_cast<size_t>(n), 'x'));
    EXPECT_EQ(buffer.capacity(), c.expected)
        << "capacity " << c.capacity << ", increment " << c.increment << ", " << c.inserts.size()
        << " inserts";
  }
}

TEST(StringBufferTest, CountsFollowConstructionAndDestruction) {
  // Other buffers may exist or have existed in this process, so only the differences from here on
  // are checked.
  const int64_t live = StringBuffer::liveCount();
  const int64_t total = StringBuffer::totalCount();
  {
    StringBuffer a;
    StringBuffer b(a);
    StringBuffer c(std::move(b));
    const String s("text");  // a String holds one buffer
    // The four are a, b, c and the buffer inside s: a moved-from buffer still counts as alive
    // until it is destroyed.
    EXPECT_EQ(StringBuffer::liveCount(), live + 4);
    EXPECT_EQ(StringBuffer::totalCount(), total + 4);
  }
  EXPECT_EQ(StringBuffer::liveCount(), live);
  // Destruction lowers the live count but not the total, which only ever counts constructions.
  EXPECT_EQ(StringBuffer::totalCount(), total + 4);
}

// The reporter is a plain function without access to the fixture, so the lines are collected in a
// static list that every test here shares.
std::vector<std::string>& reports() {
  static std::vector<std::string> lines;
  return lines;
}

void record(const String& line) { reports().push_back(line.str()); }

class CounterLineTest : public ::testing::Test {
 protected:
  // The list is emptied first, as it outlives the single test.
  void SetUp() override {
    reports().clear();
    StringBuffer::setReporter(record);
  }
  // Without this, buffers made by later tests would go on adding lines to the list.
  void TearDown() override { StringBuffer::setReporter(nullptr); }

  // Constructs one more buffer (a deque never moves the ones it holds) and returns the
  // counter line that buffer should produce if it crosses the threshold.
  std::string addOne() {
    // The text is composed before the buffer exists, hence the + 1 on both counts.
    std::string line = "StringBuffer: no = " + std::to_string(StringBuffer::totalCount() + 1) +
                       " existing = " + std::to_string(StringBuffer::liveCount() + 1);
    held_.emplace_back();
    return line;
  }

  std::deque<StringBuffer> held_;
};

TEST_F(CounterLineTest, OneLineEachTimeAHundredMoreAreAlive) {
  // Earlier tests may have moved the threshold; it never lies beyond the highest live count
  // the process has seen plus 100, so this loop ends long before its bound.
  std::string expected;
  while (reports().empty() && held_.size() < 100000) expected = addOne();
  // ASSERT and not EXPECT, because the next line reads the first element, which an empty list does
  // not have.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], expected);
  const int64_t firstAlive = StringBuffer::liveCount();
  // A line comes when the count exceeds the threshold, not when it reaches it: threshold 100 is
  // crossed by buffer 101, and 101 % 100 is 1.
  EXPECT_EQ(firstAlive % 100, 1) << "thresholds are multiples of 100";

  addOne();
  EXPECT_EQ(reports().size(), 1u) << "the buffer after the crossing must not report";
  // With the first line at 101, the single call above makes 102 and these 98 calls lead to 200,
  // still without a second line. The next call makes 201 and must report.
  for (int i = 2; i < 100; ++i) addOne();
  EXPECT_EQ(reports().size(), 1u);
  expected = addOne();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1], expected);
  EXPECT_EQ(StringBuffer::liveCount(), firstAlive + 100);

  // Falling back below and climbing again does not report: the threshold only grows.
  held_.clear();
  // A hundred buffers in a row pass one multiple of 100 wherever they start, so a threshold that
  // had dropped with the count would report here. At least 101 buffers were released, so the count
  // stays below its earlier peak.
  for (int i = 0; i < 100; ++i) addOne();
  EXPECT_EQ(reports().size(), 2u);
}

// Writes to stderr because that is the stream a death test compares with its pattern.
void printLine(const String& line) { std::fprintf(stderr, "%s\n", line.cstr()); }

TEST(StringBufferCounterDeathTest, FreshProcessReportsAtTheHundredAndFirstAndTwoHundredFirst) {
  // A process of its own, so that the threshold starts where the program starts it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child stops at 250 live buffers, past 101 and 201 but short of 301, and the final $ rules
  // out output after the second line. The running number is left open in the pattern; only the
  // live count is fixed. _Exit ends the child without running static destructors or flushing
  // streams, which is why stderr is flushed by hand before it.
  EXPECT_EXIT(
      {
        StringBuffer::setReporter(printLine);
        std::deque<StringBuffer> held;
        while (StringBuffer::liveCount() < 250) held.emplace_back();
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "StringBuffer: no = [0-9]+ existing = 101\nStringBuffer: no = [0-9]+ existing = 201\n$");
}

}  // namespace
