#pragma once
// The cdrecord commands of a CD write and a CD blank, and the small figures the write and
// blank steps report while cdrecord runs: pure functions of the values the steps hand in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What every cdrecord run that writes a disc is told, a CD write's and a disc copy's alike.
struct CdrecordWriteOptions {
  std::string cdrecordArgs;  // the item, split at blanks and tabs
  bool useBurnFree = false;
  bool driveBurnfree = false;    // the writer's BURNFREE flag
  bool laserOff = false;         // job option setLaserOff
  bool laser = true;             // configuration setting
  std::optional<int> gracetime;  // set only when the item differs from its default
  bool closeCD = false;
  int speed = 0;  // job option; 0 or less: defaultSpeed
  int defaultSpeed = 0;
};

// The options after the item's arguments and what a caller puts behind them (a write's
// overburn arguments), in cdrecord's order: burnfree, -dummy, gracetime, -multi, speed, -v.
void appendWriteOptions(std::vector<std::string>& args, const CdrecordWriteOptions& options);

struct CdrecordWriteRequest : CdrecordWriteOptions {
  bool overburn = false;
  std::string overburnSupportArgs = "-dao -overburn";
  enum class Source { kOnTheFly, kImageFile, kAudio, kData } source = Source::kOnTheFly;
  int64_t imageSectors = 0;         // kOnTheFly: what mkisofs announced
  std::string imageFile;            // kImageFile: the writer's image file
  std::vector<std::string> tracks;  // kAudio / kData: the session's track paths in order
  bool dao = false;                 // setDAO, audio only
};

// How cdrecord gets the session: a directory through mkisofs (on the fly or via the writer's
// image file), audio tracks (a path containing ".wav"), or data track files.
CdrecordWriteRequest::Source sourceOf(bool directory, bool imageOnTheFly,
                                      const std::string& sourcePath);

// The job kind letter of the statistics: "S" a directory, "A" a file ending in ".wav",
// otherwise "I" (an image file).
std::string jobKindOf(bool directory, const std::string& sourcePath);

// The arguments after "dev=..." (which the Cdrecord class puts first).
std::vector<std::string> buildCdrecordWriteArgs(const CdrecordWriteRequest& request);
std::vector<std::string> buildCdrecordBlankArgs(const std::string& mode,
                                                std::optional<int> gracetime, int speed,
                                                int defaultSpeed);

// The blank mode named in the rest of the blank command: "all", "fast" or "session" as a
// word of its own, otherwise "help".
std::string blankModeOf(const std::string& rest);

// How far a blank has come after elapsed seconds, judged from the mode, the write speed and
// the medium's size (cdrecord says nothing while it blanks): at most 99.0 before the end.
double blankPercent(const std::string& mode, int writeSpeed, int64_t blocksTotal, double elapsed);

// The capacity HINT numbers in kilobytes, from cdrecord's "Blocks total" line: the usable
// part leaves room for the lead-in and lead-out that the write adds.
struct Capacity {
  int64_t totalKB, currentKB, usableKB;
};
Capacity capacityOf(int64_t blocksTotal, int64_t blocksCurrent, int64_t blocksRemaining,
                    int sectorSize);

// Sectors a session's lead-in and lead-out take: more for the first session of a disc
// (blocks current equal to blocks total).
int64_t leadSectors(int64_t blocksTotal, int64_t blocksCurrent);

// The percent shown while cdrecord fixates silently: one tick a second against the
// estimated fixation time (240 seconds when there is no estimate), at most 100.
int fixationPercent(int ticks, int estimatedFixationTime);
