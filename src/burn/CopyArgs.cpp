/*
 * Builds the argument lists for a disc copy with cdrdao or cdrecord and computes the copy's
 * percent. The cdrecord list reuses the write options of a CD write, so both follow the same rules
 * for speed, dummy mode and closing.
 */
#include "burn/CopyArgs.h"

#include <utility>

#include "burn/MkisofsArgs.h"

namespace {

int speedOf(int speed, int defaultSpeed) { return speed > 0 ? speed : defaultSpeed; }

void append(std::vector<std::string>& args, const std::string& text) {
  for (std::string& piece : splitArgs(text)) args.push_back(std::move(piece));
}

}  // namespace

std::vector<std::string> buildCdrdaoCopyArgs(const CdrdaoCopyRequest& request) {
  std::vector<std::string> args{"copy", "-n", "--on-the-fly"};
  append(args, request.cdrdaoArgs);
  // As with cdrecord's -dummy, either switch alone turns the copy into a simulation.
  if (request.laserOff || !request.laser) args.emplace_back("--simulate");
  args.emplace_back("--speed");
  args.push_back(std::to_string(speedOf(request.speed, request.defaultSpeed)));
  args.emplace_back("-v");
  args.emplace_back("2");
  args.emplace_back("--source-device");
  args.push_back(request.readerDevArg);
  args.emplace_back("--device");
  args.push_back(request.writerDevArg);
  return args;
}

std::vector<std::string> buildCdrecordCopyArgs(const CdrecordCopyRequest& request) {
  std::vector<std::string> args;
  append(args, request.cdrecordArgs);
  appendWriteOptions(args, request);
  // cdrecord takes the track's size from the ISO-9660 header it reads first.
  args.emplace_back("-isosize");
  // The device stands where a track file would, so it has to come after the options.
  args.push_back(request.readerRawDevice);
  return args;
}

// Multiplying first keeps the fraction: 350 of 700 MB gives 50. The result is not capped.
int copyPercent(int64_t mbWritten, int64_t mbTotal) {
  return mbTotal == 0 ? 100 : static_cast<int>(mbWritten * 100 / mbTotal);
}
