// The log as an administrator reads it: the file's lines, their order and form, the archive
// files at midnight, and the support excerpt.

#include "core/Log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using kivtest::readFile;
using kivtest::TempDir;

namespace {

using kivtest::at;
using kivtest::lines;

// The log asks these methods for a value when it needs one, so a test can change a field between
// two writes and the next write obeys it. LevelFilterAndExcerpt depends on that.
class TestSettings : public LogSettings {
 public:
  int level = 5;
  bool excerpt = true;
  std::string categories;
  std::string dir;

  int logLevel() const override { return level; }
  bool supportForm() const override { return excerpt; }
  String debug() const override { return String(categories); }
  String logDir() const override { return String(dir); }
};

// The text part of a log line ("HHMMSS Tnnnnn Ln text").
std::string textOf(const std::string& line) {
  // Steps over three spaces, each search starting one past the last hit. In "143005 T01234 L5
  // waiting" they sit at 6, 13 and 16, so the text begins at 17. "repeated 2 times" and "<-- cut
  // -->" have just two spaces, end at npos and come back whole.
  size_t third = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
  return third == std::string::npos ? line : line.substr(third + 1);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.dir = dir_.path();
    // The directory is set before open(), which takes the file's path from these settings.
    log_.setSettings(&settings_);
    // The clock reads now_ when it is called, so assigning now_ moves the log's time without
    // another setClock.
    log_.setClock([this] { return now_; });
    log_.open(false);
  }

  std::string file() const { return readFile(dir_.file("log")); }
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& line : lines(file())) result.push_back(textOf(line));
    return result;
  }

  TempDir dir_;
  TestSettings settings_;
  time_t now_ = at(2004, 5, 7, 14, 30, 5);
  // Declared last and so destroyed first: it holds a pointer to settings_ and a clock that reads
  // now_, and both must outlive it.
  Log log_;
};

TEST_F(LogTest, LineCarriesTimeThreadIdAndLevel) {
  log_.write(5, "waiting for request...");
  char expected[128];
  std::snprintf(expected, sizeof expected, "143005 T%05ld L5 waiting for request...\n",
                static_cast<long>(::syscall(SYS_gettid)));
  EXPECT_EQ(file(), expected);
}

TEST_F(LogTest, ThreadIdHasAtLeastFiveDigits) {
  // The id is the kernel's; check the padding on whatever ids two threads get.
  std::thread([this] { log_.write(1, "from a thread"); }).join();
  log_.write(1, "from the test");
  for (const auto& line : lines(file())) {
    // Two forms pass: exactly five digits, zeros in front allowed, or six and more without a
    // leading zero. So 00042 and 123456 match, while 42 and 012345 do not.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(143005 T([0-9]{5}|[1-9][0-9]{5,}) L1 .*)")))
        << line;
  }
}

// The file takes lines up to the configured level. The excerpt takes lines up to level 5 even when
// the file is set to 1, and level 6 once the file takes it too; with the support form off it takes
// nothing.
TEST_F(LogTest, LevelFilterAndExcerpt) {
  struct Case {
    int logLevel;
    bool supportForm;
    int level;
    bool inFile;
    bool inExcerpt;
  };
  const Case cases[] = {
      {1, true, 1, true, true},    {1, true, 5, false, true},  {1, true, 6, false, false},
      {1, false, 5, false, false}, {5, false, 5, true, false}, {6, true, 6, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    settings_.level = c.logLevel;
    settings_.excerpt = c.supportForm;
    // The number makes each text new. An equal text would be counted as a repeat instead of
    // written, and an earlier line could satisfy the search.
    std::string text = "line " + std::to_string(n++);
    log_.write(c.level, String(text));
    EXPECT_EQ(file().find(text) != std::string::npos, c.inFile) << text;
    EXPECT_EQ(log_.takeExcerpt().indexOf(text) >= 0, c.inExcerpt) << text;
  }
}

// A repeat is held back as a count, which is written when a different text arrives: three times
// "same" gives one line and "repeated 2 times". The second "other" is still pending at the check,
// so no count follows it.
TEST_F(LogTest, RepeatedTextIsWrittenOnceAndCounted) {
  log_.write(1, "same");
  log_.write(1, "same");
  log_.write(3, "same");  // another level is still a repeat
  log_.write(1, "other");
  log_.write(1, "other");
  EXPECT_EQ(texts(), (std::vector<std::string>{"same", "repeated 2 times", "other"}));
  // The raw count line has no time or level in front of it.
  EXPECT_NE(file().find("\nrepeated 2 times\n"), std::string::npos);
}

TEST_F(LogTest, NewlinesBecomeBreaks) {
  log_.write(1, "first\nsecond\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"first<br>second<br>"}));
}

// 2000 characters come out as 1023, because the 1024 bytes include the terminating NUL.
TEST_F(LogTest, FormattedFormsAreCutAt1024Bytes) {
  std::string longText(2000, 'x');
  log_.printf3("%s", longText.c_str());
  log_.printf4("value %d", 42);
  std::vector<std::string> all = lines(file());
  ASSERT_EQ(all.size(), 2u);
  // Position 7 follows "143005 ", and nine characters cover T, five digits and " L3". The digits
  // are compared with themselves, so this pins the letter and the level, not the id.
  EXPECT_EQ(all[0].substr(7, 9), "T" + std::string(all[0].substr(8, 5)) + " L3");
  EXPECT_EQ(textOf(all[0]), std::string(1023, 'x'));
  EXPECT_EQ(textOf(all[1]), "value 42");
  EXPECT_NE(all[1].find(" L4 "), std::string::npos);
}

// A debug line is written when its category is in the configured list, or at level 9 without any
// list. It carries the configured level as its own, which is why "threads" gets through even at
// level 1.
TEST_F(LogTest, DebugLinesByCategoryOrHighLevel) {
  struct Case {
    int logLevel;
    const char* categories;
    bool written;
  };
  const Case cases[] = {
      {5, "threads", true}, {5, "PrintWriter::write threads", true},
      {5, "", false},       {5, "thread", false},
      {9, "", true},        {1, "threads", true},
  };
  for (const Case& c : cases) {
    settings_.level = c.logLevel;
    settings_.categories = c.categories;
    // The log still holds the removed file open, so reopen() has to follow to create a new one at
    // the path. Without both steps a case would find the lines of the case before it.
    std::filesystem::remove(dir_.file("log"));
    log_.reopen();
    log_.debug("threads", "terminated");
    log_.debug("threads", String("terminated again"));
    std::string content = file();
    // The closing newline keeps this from matching "terminated again", the line from the String
    // overload.
    std::string level = " L" + std::to_string(c.logLevel) + " threads terminated\n";
    EXPECT_EQ(content.find(level) != std::string::npos, c.written)
        << c.logLevel << " [" << c.categories << "] " << content;
    EXPECT_EQ(content.find("threads terminated again") != std::string::npos, c.written);
  }
}

// The archive is named after the day that ended, not the day of the write that triggers it.
// "later" shows that a second write on the new day does not rotate again.
TEST_F(LogTest, FirstLineAfterMidnightRotatesToYesterdaysArchive) {
  now_ = at(2004, 5, 7, 23, 59, 0);
  log_.write(1, "late");
  std::string archive = dir_.file("log") + "-20040507.txt";
  kivtest::writeFile(archive, "older archive\n");  // the name is taken: ...txta follows
  now_ = at(2004, 5, 8, 0, 1, 0);
  log_.write(1, "early");
  log_.write(1, "later");

  EXPECT_EQ(readFile(archive), "older archive\n");
  std::string rotated = readFile(archive + "a");
  EXPECT_EQ(lines(rotated).size(), 2u) << rotated;
  EXPECT_NE(rotated.find(" L1 late\n"), std::string::npos);
  // The closing line names the archive without the added "a", although the file itself has it.
  EXPECT_TRUE(rotated.ends_with("End of " + archive + "\n")) << rotated;
  EXPECT_EQ(texts(), (std::vector<std::string>{"early", "later"}));
}

TEST_F(LogTest, NoRotationAtLevelOne) {
  settings_.level = 1;
  now_ = at(2004, 5, 7, 23, 59, 0);
  log_.write(1, "late");
  now_ = at(2004, 5, 8, 0, 1, 0);
  log_.write(1, "early");
  EXPECT_EQ(texts(), (std::vector<std::string>{"late", "early"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("log") + "-20040507.txt"));
}

// The day before 1 January 2005 has to come out as 20041231; taking one from the digits 20050101
// would give day zero.
TEST_F(LogTest, ArchiveDateCrossesMonthAndYear) {
  now_ = at(2004, 12, 31, 22, 0, 0);
  log_.write(1, "old year");
  now_ = at(2005, 1, 1, 0, 0, 1);
  log_.write(1, "new year");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("log") + "-20041231.txt"));
}

TEST_F(LogTest, ReopenFollowsTheFileAtThePath) {
  log_.write(1, "before");
  // A rename does not disturb the open descriptor, so "still old" goes to log.1. The path gets a
  // new file at reopen().
  std::filesystem::rename(dir_.file("log"), dir_.file("log.1"));
  log_.write(1, "still old");
  log_.reopen();
  log_.write(1, "after");
  EXPECT_EQ(readFile(dir_.file("log.1")).find("after"), std::string::npos);
  EXPECT_NE(readFile(dir_.file("log.1")).find("still old"), std::string::npos);
  EXPECT_EQ(texts(), (std::vector<std::string>{"after"}));
}

TEST_F(LogTest, UnopenableFileSilencesTheLog) {
  settings_.dir = dir_.file("missing");
  log_.open(false);
  log_.write(1, "lost");
  EXPECT_EQ(log_.fd(), -1);
  // The excerpt stays empty as well, although it is switched on and level 1 would qualify.
  EXPECT_EQ(log_.takeExcerpt().length(), 0);
}

TEST_F(LogTest, LogPathDropsTrailingSlashes) {
  settings_.dir = dir_.path() + "//";
  EXPECT_EQ(log_.logPath(), String(dir_.path() + "/log"));
  // The root's single slash is kept, and "/log" is added behind it.
  settings_.dir = "/";
  EXPECT_EQ(log_.logPath(), String("//log"));
}

// The start-up section ends with the first "waiting for request..." line, which belongs to it;
// here it is three lines long.
TEST_F(LogTest, ExcerptKeepsStartUpSectionAndCutsTheMiddle) {
  settings_.level = 1;  // the excerpt takes level-5 lines all the same
  log_.write(1, "start 1");
  log_.write(1, "start 2");
  log_.write(5, "waiting for request...");
  for (int i = 0; i < 1000; ++i) log_.write(5, String("line " + std::to_string(i)));

  String excerpt = log_.takeExcerpt();
  std::vector<std::string> all;
  for (const auto& line : lines(excerpt.str())) all.push_back(textOf(line));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "start 1");
  EXPECT_EQ(all[2], "waiting for request...");
  EXPECT_EQ(all[3], "<-- cut -->");
  // The 400 oldest lines after the start-up section fell into the cut; the newest stay.
  EXPECT_EQ(excerpt.indexOf(" line 0\n"), -1);
  EXPECT_EQ(excerpt.indexOf(" line 399\n"), -1);
  EXPECT_GE(excerpt.indexOf(" line 400\n"), 0);
  EXPECT_GE(excerpt.indexOf(" line 999\n"), 0);

  // Taking it leaves just the start-up section, and the cycle begins again.
  String rest = log_.takeExcerpt();
  EXPECT_EQ(lines(rest.str()).size(), 3u) << rest.str();
  for (int i = 0; i < 2000; ++i) log_.write(5, String("more " + std::to_string(i)));
  String again = log_.takeExcerpt();
  EXPECT_GE(again.indexOf(" more 1999\n"), 0);
  EXPECT_EQ(again.indexOf(" more 0\n"), -1);
  EXPECT_TRUE(again.startsWith(rest.view()));
}

// With 1500 lines after the error, "before 99" would lie deep in the cut if the error did not
// protect its surroundings. The "--> error" mark goes into the excerpt, not into the file.
TEST_F(LogTest, LinesAroundAnErrorSurviveTheCut) {
  log_.write(5, "waiting for request...");
  for (int i = 0; i < 100; ++i) log_.write(5, String("before " + std::to_string(i)));
  log_.error("disc failed");
  for (int i = 0; i < 1500; ++i) log_.write(5, String("after " + std::to_string(i)));
  String excerpt = log_.takeExcerpt();
  EXPECT_GE(excerpt.indexOf(" before 99\n"), 0);
  EXPECT_GE(excerpt.indexOf(" L1 disc failed\n--> error\n"), 0);
  EXPECT_GE(excerpt.indexOf("<-- cut -->"), 0);
  EXPECT_NE(file().find(" L1 disc failed\n"), std::string::npos);
  EXPECT_EQ(file().find("--> error"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        log_.write(5, String("writer " + std::to_string(t) + " line " + std::to_string(i)));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::vector<std::string> all = lines(file());
  // No two texts are equal, so no line is swallowed as a repeat and all 4000 must be there.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : all) {
    // Whole lines only: the head, then one writer's complete text.
    ASSERT_EQ(line.substr(6, 2), " T") << line;
    size_t text = line.find(" L5 writer ");
    ASSERT_NE(text, std::string::npos) << line;
    // " L5 writer " is 11 characters long and the writer's number is one digit, so " line " starts
    // at 12. More than ten threads would break this sum.
    ASSERT_EQ(line.find(" line ", text), text + 12) << line;
  }
}

}  // namespace
