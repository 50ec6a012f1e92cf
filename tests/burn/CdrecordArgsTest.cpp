// The cdrecord commands of a CD write and a blank, and the figures the steps report while
// cdrecord works: capacity, blank and fixation progress.

#include "burn/CdrecordArgs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Source = CdrecordWriteRequest::Source;

// An image file written at the default speed, closing the disc: only the fixed parts.
CdrecordWriteRequest plain() {
  // Closing the disc keeps "-multi" out, and with no job speed set the default gives "speed=4".
  // Each case below starts from this request, so whatever else shows up in the arguments comes
  // from the one thing that case changed.
  CdrecordWriteRequest r;
  r.closeCD = true;
  r.defaultSpeed = 4;
  r.source = Source::kImageFile;
  r.imageFile = "/var/spool/Kivserver/writer0.iso";
  return r;
}

// The whole vectors are compared, so a swapped pair fails just like a missing argument. Starts
// from an untouched request instead of plain(); closeCD stays unset, which is what brings "-multi"
// in.
TEST(CdrecordWriteArgsTest, EveryPartInCdrecordOrder) {
  CdrecordWriteRequest r;
  // The tab and the doubled and trailing blanks must separate arguments without producing empty
  // ones: exactly "-eject" and "-tao" are expected, ahead of everything built from the other
  // fields.
  r.cdrecordArgs = "\t-eject  -tao ";
  // With no overburnSupportArgs given, overburn expands to the pair "-dao", "-overburn".
  r.overburn = true;
  r.useBurnFree = r.driveBurnfree = true;
  r.laserOff = true;
  r.gracetime = 2;
  // A job speed above zero wins over the default: "speed=8", not "speed=4".
  r.speed = 8;
  r.defaultSpeed = 4;
  r.source = Source::kOnTheFly;
  r.imageSectors = 300;
  EXPECT_EQ(
      buildCdrecordWriteArgs(r),
      (Args{"-eject", "-tao", "-dao", "-overburn", "driveropts=burnfree", "-dummy", "gracetime=2",
            "-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}));
  EXPECT_EQ(buildCdrecordWriteArgs(plain()),
            (Args{"speed=4", "-v", "-data", "/var/spool/Kivserver/writer0.iso"}));
}

// Two options need more than one field: burnfree appears only if both the item and the drive have
// it, while "-dummy" appears if either laserOff is set or laser is cleared.
TEST(CdrecordWriteArgsTest, OptionsAppearOnlyWhenAsked) {
  struct Case {
    const char* what;
    std::function<void(CdrecordWriteRequest&)> change;
    Args expectedFront;  // everything before "-v"
  };
  const Case kCases[] = {
      {"burnfree item without drive support",
       [](CdrecordWriteRequest& r) { r.useBurnFree = true; },
       {"speed=4"}},
      {"drive support without burnfree item",
       [](CdrecordWriteRequest& r) { r.driveBurnfree = true; },
       {"speed=4"}},
      {"burnfree",
       [](CdrecordWriteRequest& r) { r.useBurnFree = r.driveBurnfree = true; },
       {"driveropts=burnfree", "speed=4"}},
      {"laser off for the job",
       [](CdrecordWriteRequest& r) { r.laserOff = true; },
       {"-dummy", "speed=4"}},
      {"laser off in the configuration",
       [](CdrecordWriteRequest& r) { r.laser = false; },
       {"-dummy", "speed=4"}},
      {"gracetime 0 differs from the default",
       [](CdrecordWriteRequest& r) { r.gracetime = 0; },
       {"gracetime=0", "speed=4"}},
      {"open disc", [](CdrecordWriteRequest& r) { r.closeCD = false; }, {"-multi", "speed=4"}},
      {"job speed", [](CdrecordWriteRequest& r) { r.speed = 16; }, {"speed=16"}},
      {"negative job speed", [](CdrecordWriteRequest& r) { r.speed = -1; }, {"speed=4"}},
      {"overburn with its own arguments",
       [](CdrecordWriteRequest& r) {
         // Arguments given here replace the built-in pair, so the "-dao" of the test above is
         // gone.
         r.overburn = true;
         r.overburnSupportArgs = "-overburn";
       },
       {"-overburn", "speed=4"}},
      {"overburn arguments without overburn",
       [](CdrecordWriteRequest& r) { r.overburnSupportArgs = "-overburn"; },
       {"speed=4"}},
  };
  for (const Case& c : kCases) {
    CdrecordWriteRequest r = plain();
    c.change(r);
    Args args = buildCdrecordWriteArgs(r);
    // "-v" divides the vector: options stand before it, the track part after it. The assertion
    // must stop the test if it is missing, since the iterators would then no longer mark out the
    // part to compare.
    auto v = std::find(args.begin(), args.end(), "-v");
    ASSERT_NE(v, args.end()) << c.what;
    EXPECT_EQ(Args(args.begin(), v), c.expectedFront) << c.what;
  }
}

// A stream from standard input announces its size and is padded up to 512 sectors: 300 needs 512 -
// 300 = 212, 511 needs 1, and from 512 on padsize is left out. The case of 3000000000 sectors does
// not fit 32 bits, so the count has to stay 64 bits wide all the way into the text.
TEST(CdrecordWriteArgsTest, TrackPartFollowsTheSource) {
  struct Case {
    Source source;
    int64_t sectors;
    bool dao;
    Args tracks;
    Args expectedTail;  // everything after "-v"
  };
  const Args kWav{"/spool/alice-s/track01.wav", "/spool/alice-s/track02.wav"};
  const Args kData{"/spool/alice-s/track1", "/spool/alice-s/track2"};
  const Case kCases[] = {
      {Source::kOnTheFly, 300, false, {}, {"tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {Source::kOnTheFly, 511, false, {}, {"tsize=511s", "-waiti", "padsize=1s", "-data", "-"}},
      {Source::kOnTheFly, 512, false, {}, {"tsize=512s", "-waiti", "-data", "-"}},
      {Source::kOnTheFly, 600, false, {}, {"tsize=600s", "-waiti", "-data", "-"}},
      {Source::kOnTheFly, 3000000000LL, false, {}, {"tsize=3000000000s", "-waiti", "-data", "-"}},
      {Source::kImageFile, 0, false, {}, {"-data", "/var/spool/Kivserver/writer0.iso"}},
      {Source::kAudio, 0, false, kWav, {"-pad", kWav[0], kWav[1]}},
      {Source::kAudio, 0, true, kWav, {"-pad", "-dao", kWav[0], kWav[1]}},
      // -dao belongs to audio sessions only.
      {Source::kData, 0, true, kData, {"-data", kData[0], kData[1]}},
  };
  for (const Case& c : kCases) {
    CdrecordWriteRequest r = plain();
    r.source = c.source;
    r.imageSectors = c.sectors;
    r.dao = c.dao;
    r.tracks = c.tracks;
    Args args = buildCdrecordWriteArgs(r);
    auto v = std::find(args.begin(), args.end(), "-v");
    ASSERT_NE(v, args.end());
    // Starting at v + 1 is valid only because the assertion above has ruled out end().
    EXPECT_EQ(Args(v + 1, args.end()), c.expectedTail)
        << static_cast<int>(c.source) << " " << c.sectors;
  }
}

// For a directory the onTheFly flag picks between stream and image file, and the job kind is "S"
// both times. For anything else the flag has no say, as the file cases all set it, and the path
// decides. The match is case-sensitive, so ".WAV" counts as data.
TEST(CdrecordWriteArgsTest, BurnSourceDecidesTrackKindAndJobKind) {
  struct Case {
    bool directory, onTheFly;
    const char* path;
    Source source;
    const char* kind;
  };
  const Case kCases[] = {
      {true, true, "/spool/alice-s/track1", Source::kOnTheFly, "S"},
      {true, false, "/spool/alice-s/track1", Source::kImageFile, "S"},
      {false, true, "/spool/alice-s/track01.wav", Source::kAudio, "A"},
      {false, true, "/spool/alice-s/track01.iso", Source::kData, "I"},
      // Tracks find their audio by ".wav" anywhere in the path; the statistics by its end.
      {false, true, "/spool/bob-x.wav.d/track01.raw", Source::kAudio, "I"},
      {false, true, "/spool/alice-s/track01.WAV", Source::kData, "I"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(sourceOf(c.directory, c.onTheFly, c.path), c.source) << c.path;
    EXPECT_EQ(jobKindOf(c.directory, c.path), c.kind) << c.path;
  }
}

// An absent gracetime is left out but an explicit 0 is passed on, so the two must stay
// distinguishable. Speed 0 falls back to the last argument, here 10.
TEST(CdrecordBlankTest, ArgumentsAndMode) {
  EXPECT_EQ(buildCdrecordBlankArgs("fast", std::nullopt, 0, 10),
            (Args{"blank=fast", "speed=10", "-v"}));
  EXPECT_EQ(buildCdrecordBlankArgs("all", 0, 4, 10),
            (Args{"blank=all", "gracetime=0", "speed=4", "-v"}));

  struct Case {
    const char* rest;
    const char* mode;
  };
  // Only whole lower-case words count, so "fastest" and "recall" end up as "help", as does empty
  // text. "all" beats "fast" in either order, and further words such as "now" are ignored.
  const Case kCases[] = {
      {" all", "all"},  {" fast", "fast"},    {" session", "session"}, {"", "help"},
      {" ", "help"},    {" fastest", "help"}, {" recall", "help"},     {" session now", "session"},
      {"fast", "fast"}, {" all fast", "all"}, {" fast all", "all"},    {" FAST", "help"},
  };
  for (const Case& c : kCases) EXPECT_EQ(blankModeOf(c.rest), c.mode) << "'" << c.rest << "'";
}

// The percentage is elapsed time over an estimate in whole seconds, capped at 99. The estimate
// truncates at each division: 336225 / 75 / 4 gives 1120, plus 9 is 1129, times 12 / 10 is 1354,
// so 677 seconds are exactly 50 percent. In "fast" mode the disc size plays no part; without a
// size the other modes use 5760 seconds whatever the speed.
TEST(CdrecordBlankTest, PercentAgainstTheEstimateStaysBelowTheEnd) {
  struct Case {
    const char* mode;
    int speed;
    int64_t blocksTotal;
    double elapsed;
    double percent;
  };
  const Case kCases[] = {
      // (240 / 4 + 9) * 12 / 10 = 82 seconds
      {"fast", 4, 359846, 41, 50.0},
      {"fast", 4, 0, 0, 0.0},
      {"fast", 4, 0, 81, 8100.0 / 82},
      {"fast", 4, 0, 82, 99.0},
      {"fast", 4, 0, 5000, 99.0},
      // speed 0 counts as 1: (240 + 9) * 12 / 10 = 298
      {"fast", 0, 0, 149, 50.0},
      // (336225 / 75 / 4 + 9) * 12 / 10 = 1354
      {"all", 4, 336225, 677, 50.0},
      {"session", 4, 336225, 677, 50.0},
      // no size: 4800 * 12 / 10 = 5760
      {"all", 4, 0, 2880, 50.0},
      {"help", -3, 0, 576, 10.0},
  };
  for (const Case& c : kCases) {
    EXPECT_DOUBLE_EQ(blankPercent(c.mode, c.speed, c.blocksTotal, c.elapsed), c.percent)
        << c.mode << " speed " << c.speed << " after " << c.elapsed;
  }
}

// The larger lead applies when current equals total. With 2048-byte sectors the first case gives
// (300000 - 11250) * 2 = 577500 KB. If fewer sectors remain than the lead takes, as with 100
// against 6750, the usable size is 0 and not negative.
TEST(CdrecordProgressTest, CapacityInKilobytesLeavesRoomForTheLead) {
  struct Case {
    int64_t total, current, remaining;
    int sectorSize;
    int64_t totalKB, currentKB, usableKB;
  };
  const Case kCases[] = {
      // a blank disc: the first session's lead is 11250 sectors
      {336225, 336225, 300000, 2048, 672450, 672450, 577500},
      // a later session: 6750
      {359846, 200000, 150000, 2048, 719692, 400000, 286500},
      {359846, 359846, 11250, 2048, 719692, 719692, 0},
      {359846, 300000, 100, 2048, 719692, 600000, 0},
      {1000, 1000, 20000, 512, 500, 500, 4375},
  };
  for (const Case& c : kCases) {
    Capacity capacity = capacityOf(c.total, c.current, c.remaining, c.sectorSize);
    EXPECT_EQ(capacity.totalKB, c.totalKB) << c.total;
    EXPECT_EQ(capacity.currentKB, c.currentKB) << c.total;
    EXPECT_EQ(capacity.usableKB, c.usableKB) << c.total;
  }
}

// Unlike the blank figure, this one may reach 100, and 600 ticks against 150 are held there.
// Fractions are dropped, so 1 of 3 is 33. A zero or negative estimate is replaced before the
// division, which makes 120 ticks 50 percent.
TEST(CdrecordProgressTest, FixationTicksAgainstTheEstimate) {
  struct Case {
    int ticks, estimate, percent;
  };
  const Case kCases[] = {
      {0, 150, 0},
      {60, 240, 25},
      {1, 3, 33},
      {150, 150, 100},
      {600, 150, 100},
      // no estimate: 240 seconds
      {120, 0, 50},
      {120, -5, 50},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(fixationPercent(c.ticks, c.estimate), c.percent) << c.ticks << " of " << c.estimate;
  }
}

}  // namespace
