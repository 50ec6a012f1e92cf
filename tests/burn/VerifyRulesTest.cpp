// What verification reads back and how its progress is reckoned.

#include <gtest/gtest.h>

#include "burn/Verify.h"

namespace {

TEST(VerifyRulesTest, TreesAndImagesAreReadBackAudioIsNot) {
  struct Case {
    const char* source;
    bool directory;
    bool verified;
  };
  for (const Case& c :
       {Case{"/spool/alice-1/data", true, true}, Case{"/spool/alice-1/track01.iso", false, true},
        Case{"/spool/alice-1/track01.wav", false, false},
        Case{"/spool/alice-1/track01.raw", false, false}}) {
    EXPECT_EQ(verifiesSource(c.source, c.directory), c.verified) << c.source;
  }
}

TEST(VerifyRulesTest, PercentIsOfTheWrittenTrackOrTheMegabytesWhenItsSizeIsUnknown) {
  struct Case {
    int64_t mb;
    int64_t current, remaining;  // blocks of the write
    int sectorSize;
    int percent;
  };
  const Case cases[] = {
      {350, 359849, 180649, 2048, 100},  // 179200 blocks of 2 KiB written: 358400 KiB
      {175, 359849, 180649, 2048, 50},
      {400, 359849, 180649, 2048, 114},  // not capped: the figure the tool gives
      {37, 0, 0, 2048, 37},              // no block figures
      {37, 1000, 1000, 2048, 37},        // nothing written by the figures
  };
  for (const Case& c : cases) {
    MediumInfo medium;
    medium.blocksCurrent = c.current;
    medium.blocksRemaining = c.remaining;
    medium.sectorSize = c.sectorSize;
    EXPECT_EQ(verifyPercent(c.mb, medium), c.percent) << c.mb << " MB";
  }
}

}  // namespace
