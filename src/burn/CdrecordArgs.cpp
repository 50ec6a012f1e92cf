/*
 * Turns the settings of a write or a blank into cdrecord's argument list, and its block counts and
 * elapsed seconds into kilobytes and percents. Nothing here keeps state or starts a child, so each
 * result follows from the arguments alone. A write list is built front to back: the configured
 * arguments, the overburn arguments, the options shared with a disc copy, then the data source
 * with its track files last. capacityOf relies on leadSectors to tell a first session from a later
 * one.
 */
#include "burn/CdrecordArgs.h"

#include <algorithm>
#include <utility>

#include "burn/MkisofsArgs.h"

namespace {

// cdrecord pads an on-the-fly track shorter than this many sectors up to it.
constexpr int64_t kMinimumTrackSectors = 512;

// The same two values stand in Cdrecord as kFirstLead and kLaterLead, so a change here belongs
// there too. At 75 sectors a second they are 150 and 90 seconds.
constexpr int64_t kFirstSessionLead = 11250;
constexpr int64_t kLaterSessionLead = 6750;

// Speed 0 with a default of 8 gives "speed=8". The default itself is passed on unchecked.
std::string speedArg(int speed, int defaultSpeed) {
  return "speed=" + std::to_string(speed > 0 ? speed : defaultSpeed);
}

void append(std::vector<std::string>& args, const std::string& text) {
  for (std::string& piece : splitArgs(text)) args.push_back(std::move(piece));
}

}  // namespace

CdrecordWriteRequest::Source sourceOf(bool directory, bool imageOnTheFly,
                                      const std::string& sourcePath) {
  using Source = CdrecordWriteRequest::Source;
  // For a directory the path plays no part, even if it contains ".wav".
  if (directory) return imageOnTheFly ? Source::kOnTheFly : Source::kImageFile;
  return sourcePath.find(".wav") != std::string::npos ? Source::kAudio : Source::kData;
}

std::string jobKindOf(bool directory, const std::string& sourcePath) {
  if (directory) return "S";
  return sourcePath.ends_with(".wav") ? "A" : "I";
}

// Shared by buildCdrecordWriteArgs and buildCdrecordCopyArgs, so a change here alters both
// commands. It only appends, which keeps the configured arguments in front.
void appendWriteOptions(std::vector<std::string>& args, const CdrecordWriteOptions& options) {
  if (options.useBurnFree && options.driveBurnfree) args.emplace_back("driveropts=burnfree");
  // Either switch alone is enough for a dummy run: the laser burns only if the job leaves it on
  // and the configuration allows it.
  if (options.laserOff || !options.laser) args.emplace_back("-dummy");
  if (options.gracetime) args.push_back("gracetime=" + std::to_string(*options.gracetime));
  // Without -multi cdrecord closes the disc, and no further session can be added.
  if (!options.closeCD) args.emplace_back("-multi");
  args.push_back(speedArg(options.speed, options.defaultSpeed));
  args.emplace_back("-v");
}

std::vector<std::string> buildCdrecordWriteArgs(const CdrecordWriteRequest& request) {
  using Source = CdrecordWriteRequest::Source;
  std::vector<std::string> args;
  append(args, request.cdrecordArgs);
  if (request.overburn) append(args, request.overburnSupportArgs);
  appendWriteOptions(args, request);
  switch (request.source) {
    case Source::kOnTheFly:
      // The image arrives through a pipe, which has no size to ask for, so the announced sector
      // count has to be given in advance.
      args.push_back("tsize=" + std::to_string(request.imageSectors) + "s");
      // Wait for the first data before opening the drive: mkisofs needs a moment to scan.
      args.emplace_back("-waiti");
      // An image of 300 sectors gets "padsize=212s"; from 512 sectors on there is no padsize
      // argument.
      if (int64_t pad = kMinimumTrackSectors - request.imageSectors; pad > 0) {
        args.push_back("padsize=" + std::to_string(pad) + "s");
      }
      // The lone "-" names standard input as the track and must follow the options that apply to
      // it.
      args.emplace_back("-data");
      args.emplace_back("-");
      break;
    case Source::kImageFile:
      args.emplace_back("-data");
      args.push_back(request.imageFile);
      break;
    case Source::kAudio:
      // Audio data need not fill its last sector; -pad lets cdrecord fill it up with zeros.
      args.emplace_back("-pad");
      if (request.dao) args.emplace_back("-dao");
      args.insert(args.end(), request.tracks.begin(), request.tracks.end());
      break;
    case Source::kData:
      args.emplace_back("-data");
      args.insert(args.end(), request.tracks.begin(), request.tracks.end());
      break;
  }
  return args;
}

std::vector<std::string> buildCdrecordBlankArgs(const std::string& mode,
                                                std::optional<int> gracetime, int speed,
                                                int defaultSpeed) {
  std::vector<std::string> args{"blank=" + mode};
  if (gracetime) args.push_back("gracetime=" + std::to_string(*gracetime));
  args.push_back(speedArg(speed, defaultSpeed));
  args.emplace_back("-v");
  return args;
}

// "force fast" gives "fast", while "breakfast" gives "help", with which cdrecord lists its
// blanking modes instead of blanking.
std::string blankModeOf(const std::string& rest) {
  // Blanks on both sides: the mode counts as a word wherever it stands, first or last.
  std::string words = " " + rest + " ";
  // The order of this list decides when several modes are named: "session all" gives "all".
  for (const char* mode : {"all", "fast", "session"}) {
    if (words.find(std::string(" ") + mode + " ") != std::string::npos) return mode;
  }
  return "help";
}

// At speed 4 a fast blank has a base of 240 / 4 + 9 = 69 and an estimate of 82 seconds, so 41
// seconds show 50 percent. The divisor cannot become 0: speed is at least 1, and both computed
// bases include the 9 seconds.
double blankPercent(const std::string& mode, int writeSpeed, int64_t blocksTotal, double elapsed) {
  int64_t speed = writeSpeed > 0 ? writeSpeed : 1;
  // Without a size a full blank of a whole CD at single speed.
  int64_t base = 4800;
  if (mode.find("fast") != std::string::npos) {
    base = 240 / speed + 9;
  } else if (blocksTotal > 0) {
    // 75 blocks pass in a second at single speed: 360000 blocks at speed 4 give 4800 / 4 + 9 =
    // 1209 seconds.
    base = blocksTotal / 75 / speed + 9;
  }
  // A fifth more, so that the figure rather lags than waits at 99.
  int64_t estimate = base * 12 / 10;
  return std::min(99.0, elapsed * 100.0 / static_cast<double>(estimate));
}

int64_t leadSectors(int64_t blocksTotal, int64_t blocksCurrent) {
  return blocksCurrent == blocksTotal ? kFirstSessionLead : kLaterSessionLead;
}

Capacity capacityOf(int64_t blocksTotal, int64_t blocksCurrent, int64_t blocksRemaining,
                    int sectorSize) {
  // Evaluated from left to right: 2048 / 512 = 4, times the blocks, halved, which is 2 KB a block.
  // The division by 512 drops any remainder, and the product is 64 bits wide because blocks is.
  auto kilobytes = [sectorSize](int64_t blocks) { return sectorSize / 512 * blocks / 2; };
  // On a disc with earlier sessions, 5000 remaining blocks are fewer than the 6750 for the leads,
  // so 0 is reported instead of a negative size.
  int64_t usable = std::max<int64_t>(0, blocksRemaining - leadSectors(blocksTotal, blocksCurrent));
  return {kilobytes(blocksTotal), kilobytes(blocksCurrent), kilobytes(usable)};
}

// With no estimate 60 ticks show 25 percent. Ticks beyond the estimate stay at 100.
int fixationPercent(int ticks, int estimatedFixationTime) {
  int estimate = estimatedFixationTime > 0 ? estimatedFixationTime : 240;
  return std::min(100, ticks * 100 / estimate);
}
