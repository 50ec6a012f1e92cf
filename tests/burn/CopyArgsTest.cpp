// The commands of a disc copy by cdrdao and by cdrecord, and the percent the copy shows.

#include "burn/CopyArgs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The copy with the default cdrdaoArgs at the default speed, the laser on.
CdrdaoCopyRequest plainCdrdao() {
  CdrdaoCopyRequest r;
  r.cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
  // No job speed is set here, so the expected "--speed 4" can come from nothing but this default.
  r.defaultSpeed = 4;
  r.readerDevArg = "0,2,0";
  r.writerDevArg = "ATAPI:0,0,0";
  return r;
}

TEST(CdrdaoCopyArgsTest, TheDefaultCommandInCdrdaoOrder) {
  EXPECT_EQ(buildCdrdaoCopyArgs(plainCdrdao()),
            (Args{"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                  "generic-mmc", "--speed", "4", "-v", "2", "--source-device", "0,2,0", "--device",
                  "ATAPI:0,0,0"}));
}

TEST(CdrdaoCopyArgsTest, TheOptionsBetweenTheExtraArgumentsAndVerbosity) {
  // A case edits a copy of the plain request and names just the part of the command that may vary.
  // The fixed head and tail are added in the loop, so a change to the fixed parts is made there
  // once and not in every row.
  struct Case {
    const char* what;
    std::function<void(CdrdaoCopyRequest&)> change;
    Args middle;  // everything between "--on-the-fly" and "-v"
  };
  const Case kCases[] = {
      {"no extra arguments", [](CdrdaoCopyRequest& r) { r.cdrdaoArgs = ""; }, {"--speed", "4"}},
      {"extra arguments split at blanks and tabs",
       [](CdrdaoCopyRequest& r) { r.cdrdaoArgs = "\t--driver  generic-mmc:0x10 \t--eject "; },
       {"--driver", "generic-mmc:0x10", "--eject", "--speed", "4"}},
      {"laser off for the job",
       [](CdrdaoCopyRequest& r) {
         // The extra arguments are emptied so that the expected middle holds nothing but the
         // option under test and the speed.
         r.cdrdaoArgs = "";
         r.laserOff = true;
       },
       {"--simulate", "--speed", "4"}},
      {"laser off in the configuration",
       [](CdrdaoCopyRequest& r) {
         r.cdrdaoArgs = "--buffers 64";
         // The configured laser and the job's laserOff are separate switches; either one is enough
         // for "--simulate", which lands after the extra arguments and before the speed.
         r.laser = false;
       },
       {"--buffers", "64", "--simulate", "--speed", "4"}},
      {"job speed",
       [](CdrdaoCopyRequest& r) {
         r.cdrdaoArgs = "";
         r.speed = 16;
       },
       {"--speed", "16"}},
      {"no job speed: the default",
       [](CdrdaoCopyRequest& r) {
         r.cdrdaoArgs = "";
         // A job speed of -1 counts as not set, so the default 12 is used. The cdrecord table
         // checks the same fallback with a job speed of 0.
         r.speed = -1;
         r.defaultSpeed = 12;
       },
       {"--speed", "12"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CdrdaoCopyRequest r = plainCdrdao();
    // The request is built anew for each row, so an edit made by one case can't leak into the
    // next.
    c.change(r);
    Args expected{"copy", "-n", "--on-the-fly"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(),
                    {"-v", "2", "--source-device", "0,2,0", "--device", "ATAPI:0,0,0"});
    EXPECT_EQ(buildCdrdaoCopyArgs(r), expected);
  }
}

// A closed copy at the default speed: only the fixed parts.
CdrecordCopyRequest plainCdrecord() {
  CdrecordCopyRequest r;
  r.closeCD = true;
  r.defaultSpeed = 4;
  r.readerRawDevice = "/dev/scd2";
  return r;
}

TEST(CdrecordCopyArgsTest, EveryPartInCdrecordOrder) {
  CdrecordCopyRequest r = plainCdrecord();
  r.cdrecordArgs = " -eject\t-tao";
  // Both flags must be true for "driveropts=burnfree"; the table in the next test sets each one
  // alone and expects the option to stay out.
  r.useBurnFree = r.driveBurnfree = true;
  r.laserOff = true;
  r.gracetime = 2;
  r.closeCD = false;
  r.speed = 8;
  EXPECT_EQ(buildCdrecordCopyArgs(r),
            (Args{"-eject", "-tao", "driveropts=burnfree", "-dummy", "gracetime=2", "-multi",
                  "speed=8", "-v", "-isosize", "/dev/scd2"}));
  // The unchanged request shows the other end: with every optional part off, the speed, the
  // verbosity and the size source remain.
  EXPECT_EQ(buildCdrecordCopyArgs(plainCdrecord()),
            (Args{"speed=4", "-v", "-isosize", "/dev/scd2"}));
}

TEST(CdrecordCopyArgsTest, OptionsAppearOnlyWhenAsked) {
  struct Case {
    const char* what;
    std::function<void(CdrecordCopyRequest&)> change;
    Args front;  // everything before "-v"
  };
  const Case kCases[] = {
      {"burnfree item without drive support",
       [](CdrecordCopyRequest& r) { r.useBurnFree = true; },
       {"speed=4"}},
      {"drive support without burnfree item",
       [](CdrecordCopyRequest& r) { r.driveBurnfree = true; },
       {"speed=4"}},
      {"laser off in the configuration",
       [](CdrecordCopyRequest& r) { r.laser = false; },
       {"-dummy", "speed=4"}},
      {"gracetime 0 differs from the default",
       [](CdrecordCopyRequest& r) { r.gracetime = 0; },
       {"gracetime=0", "speed=4"}},
      {"open disc", [](CdrecordCopyRequest& r) { r.closeCD = false; }, {"-multi", "speed=4"}},
      {"no job speed: the default",
       [](CdrecordCopyRequest& r) {
         // Zero is no job speed either, so the command carries the default 24 and not "speed=0".
         r.speed = 0;
         r.defaultSpeed = 24;
       },
       {"speed=24"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CdrecordCopyRequest r = plainCdrecord();
    c.change(r);
    Args expected = c.front;
    expected.insert(expected.end(), {"-v", "-isosize", "/dev/scd2"});
    EXPECT_EQ(buildCdrecordCopyArgs(r), expected);
  }
}

// The result is cut, not rounded to the nearest: 251 of 252 is 99.6 and gives 99, so 100 appears
// when all is written. 3 of 252 is 1.19 and gives 1. A total of 0 would divide by zero and is
// answered with 100.
TEST(CopyPercentTest, WrittenOfTotalRoundedDownAndFullWithoutATotal) {
  struct Case {
    int64_t written, total;
    int percent;
  };
  const Case kCases[] = {
      {0, 252, 0},
      {1, 252, 0},
      {3, 252, 1},
      {251, 252, 99},
      {252, 252, 100},
      {0, 0, 100},
      // Figures whose product with 100 leaves the range of int.
      {30000000, 40000000, 75},
  };
  // The last row needs 64-bit arithmetic: 30000000 times 100 is 3000000000, above the 2147483647 a
  // 32-bit int can hold, while the quotient is a plain 75.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.written) + " of " + std::to_string(c.total));
    EXPECT_EQ(copyPercent(c.written, c.total), c.percent);
  }
}

}  // namespace
