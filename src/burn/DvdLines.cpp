#include "burn/DvdLines.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "burn/MkisofsArgs.h"

namespace {

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

bool beginsWith(const char* line, const char* text) {
  return std::strncmp(line, text, std::strlen(text)) == 0;
}

// text as a name of its own: not the start of a longer one ("DVD-R" in "DVD-ROM").
bool containsName(const char* line, const char* text) {
  size_t length = std::strlen(text);
  for (const char* at = std::strstr(line, text); at != nullptr; at = std::strstr(at + 1, text)) {
    if (std::isalnum(static_cast<unsigned char>(at[length])) == 0) return true;
  }
  return false;
}

// 2 KiB blocks: far more than any disc holds, small enough that every count made from it
// (kilobytes, bytes) stays within 64 bits.
constexpr int64_t kMaxBlocks = int64_t{1} << 40;

std::string percentHint(double percent) {
  char text[64];
  std::snprintf(text, sizeof text, "percentDone %f", percent);
  return text;
}

// A garbled line can carry any number ("1e300% done", a total of one byte): the shown
// percentage stays within 0..100, and one that is no number at all counts as 0.
DvdLineEffect progress(double percent) {
  if (!(percent >= 0.0)) percent = 0.0;
  if (percent > 100.0) percent = 100.0;
  DvdLineEffect effect;
  effect.hints.push_back(percentHint(percent));
  effect.percent = static_cast<int>(percent);
  return effect;
}

// growisofs's own progress: "written/total (P%) @Sx, remaining ..." in bytes.
bool bytesProgress(const char* line, int64_t& written, int64_t& total) {
  return std::sscanf(line, "%" SCNd64 "/%" SCNd64, &written, &total) == 2 && total > 0;
}

double bytesPercent(int64_t written, int64_t total) {
  int64_t writtenKB = written / 1024;
  int64_t totalKB = total / 1024;
  if (totalKB == 0) return 100.0 * static_cast<double>(written) / static_cast<double>(total);
  return 100.0 * static_cast<double>(writtenKB) / static_cast<double>(totalKB);
}

// growisofs's and the drive's error lines. The forms of the first two rules are the ones the
// server has always read; a real growisofs reports a failed SCSI command as
// ":-[ WRITE@LBA=c80h failed with SK=3h/WRITE ERROR]: ..." and the end of a write as
// ":-( write failed: ...", and on a DVD+R it still exits with 0 after them.
bool isErrorLine(const char* line) {
  if (beginsWith(line, ":-(") && contains(line + 3, "aborting...")) return true;
  if (beginsWith(line, ":-[ SENSE KEY=") || beginsWith(line, ":-[ LBA=")) return true;
  if (beginsWith(line, ":-[") && contains(line, " failed with SK=")) return true;
  if (beginsWith(line, ":-( write failed")) return true;
  return contains(line, "you most likely want to use -Z option");
}

// The disc is being closed: the longest silence of a write. "closing disc" replaces
// "closing session" when the disc is closed for players (-dvd-video, -dvd-compat).
bool isClosingLine(const char* line) {
  return contains(line, "writing lead-out") || contains(line, "closing session") ||
         contains(line, "closing disc");
}

}  // namespace

void parseMediainfoLine(const char* line, MediumInfo& medium) {
  if (contains(line, "Mounted Media:")) {
    // The profile's name after its number: "1Ah, DVD+RW", "13h, DVD-RW Restricted Overwrite",
    // "2Bh, DVD+R Double Layer". A DVD-ROM or DVD-RAM is none of the four.
    if (contains(line, "DVD+RW")) {
      medium.mediumType = String("DVD+RW");
    } else if (containsName(line, "DVD+R")) {
      medium.mediumType = String("DVD+R");
    } else if (contains(line, "DVD-RW")) {
      medium.mediumType = String("DVD-RW");
    } else if (containsName(line, "DVD-R")) {
      medium.mediumType = String("DVD-R");
    }
  } else if (contains(line, "Disc status:")) {
    medium.blankState = contains(line, "blank") ? 1 : 0;
  }
}

GrowisofsParser::GrowisofsParser(std::string rawDevice, MediumInfo& medium, Mode mode)
    : rawDevice_(std::move(rawDevice)), medium_(medium), mode_(mode) {}

DvdLineEffect GrowisofsParser::parse(const char* line) {
  int64_t written = 0;
  int64_t total = 0;
  if (mode_ == Mode::kBlank) {
    if (bytesProgress(line, written, total)) return progress(bytesPercent(written, total));
    return {};
  }

  DvdLineEffect effect;
  // The echo of what growisofs runs repeats the job's volume ID and the user's name: only its
  // offsets are read, so that no client text reads as an error or a closing step.
  if (beginsWith(line, "Executing '")) {
    offsets(line, effect);
    return effect;
  }
  if (beginsWith(line, ":-( unable to open64(")) {
    throw Exception(String::tmpRoot.append("unable to open ").append(rawDevice_));
  }
  if (isErrorLine(line)) throw Exception(String(line));
  if (contains(line, "reloading tray")) {
    effect.trayReloaded = true;
    return effect;
  }
  if (isClosingLine(line)) {
    closing_ = true;
    effect.fixating = true;
    effect.percent = 0;
    effect.hints.emplace_back("fixating");
    return effect;
  }
  if (offsets(line, effect)) return effect;
  if (bytesProgress(line, written, total)) {
    medium_.blocksRemaining = medium_.blocksTotal - total / 2048;
    return progress(bytesPercent(written, total));
  }

  // What mkisofs prints while growisofs runs it.
  MkisofsLine mkisofs = parseMkisofsLine(line);
  if (mkisofs.extentsWrittenKB) {
    int64_t extents = *mkisofs.extentsWrittenKB / 2;
    effect.hints.emplace_back("percentDone 100");
    medium_.extentsWritten = *mkisofs.extentsWrittenKB;
    medium_.blocksRemaining = medium_.blocksTotal - extents;
    effect.logs.push_back({2, "mkisofs extentsWritten = " +
                                  std::to_string(*mkisofs.extentsWrittenKB / 1024) + " MB"});
  }
  if (mkisofs.kbyte) effect.hints.push_back("KByte " + std::to_string(*mkisofs.kbyte));
  if (mkisofs.percentDone) return percentOf(*mkisofs.percentDone);
  return effect;
}

// The offsets mkisofs gets for a session added to a disc: "... -C 16,112496 -M /dev/fd/3 ...".
// The space before the next writable address is in use; mkisofs's percentages then count the
// earlier sessions too.
bool GrowisofsParser::offsets(const char* line, DvdLineEffect& effect) {
  const char* at = std::strstr(line, " -C ");
  int64_t start = 0;
  int64_t next = 0;
  if (at == nullptr || std::sscanf(at, " -C %" SCNd64 ",%" SCNd64, &start, &next) != 2) {
    return false;
  }
  // An address beyond any disc is no offset mkisofs was given (a garbled line, or a volume
  // name that looks like one); counting with it would only overflow the block counts.
  if (start < 0 || next < 0 || next > kMaxBlocks) return false;
  medium_.blocksCurrent = medium_.blocksTotal - next;
  baseline_ = -1.0;
  effect.logs.push_back({2, std::to_string(next / 512) + " MB already in use"});
  return true;
}

// After a multi-session offset line mkisofs counts the earlier sessions too: its first
// percentage then becomes the new 0, and the rest is spread over what is left.
DvdLineEffect GrowisofsParser::percentOf(double mkisofsPercent) {
  double shown = mkisofsPercent;
  if (baseline_ < 0) {
    baseline_ = mkisofsPercent;
    shown = mkisofsPercent >= 100 ? mkisofsPercent : 0.0;
  } else if (baseline_ < 100) {
    shown = (mkisofsPercent - baseline_) * 100 / (100 - baseline_);
  }
  return progress(shown);
}

DvdLineEffect GrowisofsParser::finish() const {
  DvdLineEffect effect;
  effect.hints.push_back("capacity " + std::to_string(medium_.blocksTotal * 2) + " " +
                         std::to_string(medium_.blocksCurrent * 2) + " " +
                         std::to_string(medium_.blocksRemaining * 2));
  effect.logs.push_back({4, "blocks0 = " + std::to_string(medium_.blocksTotal) +
                                ", blocks1 = " + std::to_string(medium_.blocksCurrent) +
                                ", blocks2 = " + std::to_string(medium_.blocksRemaining)});
  return effect;
}

bool growisofsFailed(int result, bool stoppedWhileClosing) {
  if (result == 1) return true;
  // Process's results for a child that could not start (128, 129), a wait that failed (256),
  // a stopped child (257) and one killed by a signal (1000 + the signal); and growisofs's own
  // refusals, which it ends with 0x80 | errno (130 no such device, 144 a file system that it
  // will not overwrite without a terminal, 150 a wrong argument, 156 too little room, 252 no
  // writable DVD): nothing was written then.
  bool abnormal = (result >= 128 && result <= 257) || result >= 1000;
  return abnormal && !stoppedWhileClosing;
}

DvdLineEffect parseDvdFormatLine(const char* line) {
  double percent = 0;
  if (std::sscanf(line, "* formatting %lf", &percent) != 1) return {};
  return progress(percent);
}
