/*
 * Turns the output lines of a cdrecord child into facts the caller can ask for: failed commands,
 * tray state, medium data, progress and time estimates. Lines read from the child pass through
 * parse, where the first matching rule wins. The rules build on each other: a CDB line selects the
 * command entry that later sense lines fill, and the block counts must have arrived before the
 * countdown and the write start use them. Some lines end the run with an exception, which leaves
 * through readLine.
 */
#include "burn/Cdrecord.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Exception.h"

namespace {

bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

bool beginsWith(const char* line, const char* text) {
  return std::strncmp(line, text, std::strlen(text)) == 0;
}

}  // namespace

Cdrecord::Cdrecord(const String& program, const String& devArg, ProcessSettings settings,
                   MediumInfo* medium)
    : Process(program, std::move(settings)),
      medium_(medium),
      writeStart_(std::time(nullptr)),
      estimatedEnd_(writeStart_) {
  addArg(String::tmpRoot.append("dev=").append(devArg));
}

// An exception from parse replaces the line, so the caller never receives the line that caused it.
const char* Cdrecord::readLine(int timeout) {
  const char* line = Process::readLine(timeout);
  if (line != nullptr) parse(line);
  return line;
}

// The first failing command outranks the size warning. Its text can be empty: the same opcode
// issued again clears it, while firstFailing_ stays set.
std::optional<std::string> Cdrecord::errorText() const {
  if (firstFailing_ >= 0) return commands_[static_cast<size_t>(firstFailing_)].text;
  if (mayNotFit_) return std::string("may not fit");
  return std::nullopt;
}

// Sense code 4 with qualifier 1 on opcode 0 (TEST UNIT READY) is the SCSI answer of a unit still
// becoming ready. The next CDB line for opcode 0 resets the entry, so this describes the latest
// attempt only.
bool Cdrecord::becomingReady() const {
  return commands_[0].code == 4 && commands_[0].qualifier == 1;
}

void Cdrecord::stop(const char* text) {
  terminate();
  throw Exception(String(text));
}

// The scanf patterns are cdrecord's own output formats; a blank in a pattern matches any run
// of white space (none included), so the padding cdrecord prints, and wodim prints
// differently (two blanks after "CDB:", a speed of "16.0" where cdrecord has "16"), reads the
// same.
void Cdrecord::parse(const char* line) {
  lineKind_ = kOtherLine;
  int a = 0;
  int b = 0;
  int c = 0;
  int d = 0;
  unsigned x = 0;
  unsigned y = 0;
  unsigned z = 0;

  if (std::sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) ==
      3) {
    if (medium_ != nullptr) {
      medium_->blocksTotal = a;
      medium_->blocksCurrent = b;
      medium_->blocksRemaining = c;
    }
    lineKind_ = kBlocksLine;
  } else if (contains(line, "Cannot read first writable address")) {
    throw Exception("can't read first writable address");
  } else if (contains(line, "Cannot read session offset")) {
    sessionOffsetFailed_ = true;
  } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
    tocFailed_ = true;
  } else if (std::sscanf(line, "CDB: %x", &x) == 1) {
    // An opcode beyond the table selects no entry, so that its sense lines are not booked on the
    // command before it.
    currentOpcode_ = x < kOpcodes ? static_cast<int>(x) : -1;
    if (currentOpcode_ >= 0) {
      Command& command = commands_[static_cast<size_t>(currentOpcode_)];
      command.key = command.code = command.qualifier = 0;
      command.text.clear();
    }
  } else if (beginsWith(line, "cmd finished")) {
    if (currentOpcode_ >= 0) {
      Command& command = commands_[static_cast<size_t>(currentOpcode_)];
      // Only a command without sense data since its CDB line counts as completed.
      if (command.key == 0 && command.code == 0 && command.qualifier == 0) ++command.completed;
    }
  } else if (std::sscanf(line, "Current Secsize: %d", &a) == 1) {
    if (medium_ != nullptr) medium_->sectorSize = a;
  } else if (beginsWith(line, "Fixating...")) {
    fixating_ = true;
  } else if (contains(line, "Is erasable")) {
    if (medium_ != nullptr) medium_->erasable = true;
  } else if (contains(line, "Is not erasable")) {
    if (medium_ != nullptr) medium_->erasable = false;
  } else if (contains(line, "Last chance to quit")) {
    // The countdown before the real write: the last moment to stop cdrecord without harm
    // to the disc. Its redraws bring this line back once a second; the first one decides.
    if (mayNotFit_) stop("may not fit");
    // Too few blocks left for a first session's lead ends a multi-session write here; the
    // exception text tells the caller which case it is.
    if (medium_ != nullptr && !medium_->singleSession && medium_->blocksRemaining < kFirstLead) {
      stop("restartWithoutMulti");
    }
  } else if (std::sscanf(line, "Manuf. index: %d", &a) == 1) {
    if (medium_ != nullptr) medium_->manufacturerIndex = a;
  } else if (contains(line, "may not fit on current disk")) {
    // Only noted here; the countdown line acts on it.
    mayNotFit_ = !overburnAllowed_;
  } else if (std::sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
    // Fills in a tray state only while none is known; senseData overwrites it whenever the drive
    // reports a missing medium.
    if (trayState_ < 0 && z >= 1) trayState_ = static_cast<int>(z & 1);
  } else if (contains(line, "Re-load disk and hit <CR>")) {
    throw Exception("Hardware error. Try again!");
  } else if (std::sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
    senseData(line, static_cast<int>(x), static_cast<int>(y));
  } else if (std::sscanf(line, "Sense Key: %x", &x) == 1) {
    // Kept until the Sense Code line, where senseData stores it with the command.
    senseKey_ = static_cast<int>(x);
  } else if (std::sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
    startingToWrite(line, a);
  } else if (std::sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
             std::sscanf(line, "Track %d: data %d", &a, &b) == 2) {
    mbTotal_ += b;
  } else if (int n = std::sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
             n >= 3) {
    progress(b, c, n, d);
  } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
    throw Exception("Trying to use high speed medium on low speed writer.");
  }
}

void Cdrecord::senseData(const char* line, int code, int qualifier) {
  senseCode_ = code;
  qualifier_ = qualifier;
  if (currentOpcode_ < 0) return;
  // Stays at the first failure, whereas lastFailing_ moves on with each one.
  if (firstFailing_ < 0) firstFailing_ = currentOpcode_;
  lastFailing_ = currentOpcode_;
  Command& command = commands_[static_cast<size_t>(currentOpcode_)];
  command.key = senseKey_;
  command.code = code;
  command.qualifier = qualifier;
  // The sense text: "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0".
  if (const char* open = std::strchr(line, '('); open != nullptr) {
    if (const char* close = std::strchr(open + 1, ')'); close != nullptr) {
      size_t length = static_cast<size_t>(close - open - 1);
      command.text.assign(open + 1, length < kMaxErrorText ? length : kMaxErrorText);
    }
  }
  if (currentOpcode_ == 0 && code == 0x3A) {
    mediumNotPresent_ = true;
    if (qualifier == 1) trayState_ = 0;
    if (qualifier == 2) trayState_ = 1;
  }
}

void Cdrecord::startingToWrite(const char* line, int speed) {
  // The speed is a divisor below, so it must not be zero.
  if (speed <= 0) speed = 1;
  MediumInfo blank;
  const MediumInfo& medium = medium_ != nullptr ? *medium_ : blank;
  if (medium_ != nullptr) {
    medium_->writeSpeed = speed;
    if (contains(line, "multi session")) {
      medium_->singleSession = false;
    } else if (contains(line, "single session")) {
      medium_->singleSession = true;
    }
  }
  // The drive writes lead-in and lead-out after the data: larger on a first session.
  int64_t lead = medium.blocksCurrent == medium.blocksTotal ? kFirstLead : kLaterLead;
  writeStart_ = std::time(nullptr);
  // At single speed 75 blocks pass per second. If blocks to write and lead add up to 90000, speed
  // 16 gives 90000 / 75 / 16 = 75, plus 9 makes 84 seconds.
  estimatedEnd_ =
      writeStart_ +
      static_cast<time_t>((medium.blocksCurrent - medium.blocksRemaining + lead) / 75 / speed + 9);
  // Rewritable media take longer to fixate.
  int64_t w = lead / 75 / speed;
  // Multiplying before dividing keeps precision in whole numbers: w = 9 gives 1980 / 100 = 19
  // seconds for erasable media and 1260 / 100 = 12 for others.
  estimatedFixationTime_ = static_cast<int>(medium.erasable ? w * 55 * 4 / 100 : w * 35 * 4 / 100);
}

void Cdrecord::progress(int written, int total, int values, int fifo) {
  lineKind_ = kProgressLine;
  if (written == total) {
    // A finished track moves from mbCurrent_ to mbFinished_, so it is not counted in both. After
    // "28 of 28", a next track at "5 of 30" leaves 28 finished and 5 current.
    mbFinished_ += written;
    mbCurrent_ = 0;
  } else {
    mbCurrent_ = written;
  }
  // "Track 01:    0 of   28 MB written." comes before the buffer has been measured.
  fifo_ = values >= 4 ? fifo : 100;
}
