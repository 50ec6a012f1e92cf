// The dump of a command line the command loop did not know: the whole buffer, one numbered
// file per line, and a log line when the dump cannot be written.

#include "protocol/LineStr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Log.h"
#include "support/TestSupport.h"

using kivtest::fileMode;
using kivtest::LogCapture;
using kivtest::readFile;
using kivtest::TempDir;
using kivtest::writeFile;

namespace {

TEST(LineStrTest, SaveLineStrDumpsTheWholeBufferNumbered) {
  TempDir dir;
  const String logDir(dir.path());
  char buffer[1024];
  for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<char>(i % 251);
  saveLineStr(logDir, buffer, sizeof buffer);
  buffer[0] = 'X';
  saveLineStr(logDir, buffer, sizeof buffer);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("lineStr"))) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2U);
  // The counter is shared by every caller in the process: the first number is whatever it
  // had reached, the second the next one.
  int first = std::stoi(names[0].substr(names[0].rfind('.') + 1));
  for (int i = 0; i < 2; ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "pid%04d.%03d", static_cast<int>(::getpid()),
                  first + i);
    EXPECT_EQ(names[static_cast<size_t>(i)], expected);
  }
  EXPECT_EQ(readFile(dir.file("lineStr/" + names[1])), std::string(buffer, sizeof buffer));

  // However many lines are dumped, at most kMaxLineStrDumps files exist: the oldest goes.
  for (unsigned i = 0; i < kMaxLineStrDumps + 5; ++i) saveLineStr(logDir, buffer, 8);
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir.file("lineStr"))) {
    ++count;
  }
  EXPECT_EQ(count, kMaxLineStrDumps);
  EXPECT_EQ(fileMode(dir.file("lineStr")), 0700U);

  LogCapture log(dir, 3);
  writeFile(dir.file("file"), "");
  saveLineStr(String(dir.file("file")), buffer, sizeof buffer);
  EXPECT_NE(log.text().find("saveLineStr(): cannot save lineStr"), std::string::npos);
}

}  // namespace
