/*
 * Probes and moves one writer's drive through short-lived child processes and keeps what they find
 * about the disc. The constructor takes medium info and the BURNFREE flag from the writer's slot
 * into working copies; parsers and methods change these, and publishMedium writes them back.
 * State, percent, buffer fill and times skip the copies and go straight to the slot. Order matters
 * for readISOHeader, which reads at the session start that msinfo or readTOC(true) has stored
 * before.
 */
#include "burn/Drive.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"

namespace {

constexpr int kNoDiscAttempts = 20;

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

Drive::Drive(BurnContext& context, WriterSlots& slots, int slot, WriterRecord record)
    : context_(context), slots_(slots), slot_(slot), record_(std::move(record)) {
  WriterStatus s = slots_.status(slot_);
  medium_ = s.medium;
  burnfree_ = s.burnfree;
}

// Changes to medium_ and burnfree_ stay unseen in the slot until this runs, so each method that
// alters them ends its work on them with this call. The medium type is also handed over through
// setMedium, after the update.
void Drive::publishMedium() {
  MediumInfo copy = medium_;
  bool burnfree = burnfree_;
  slots_.update(slot_, [&](WriterStatus& s) {
    s.medium = copy;
    s.burnfree = burnfree;
  });
  slots_.setMedium(slot_, copy.mediumType);
}

// Forgets the disc but not the drive: burnfree_ keeps its value.
void Drive::resetMedium() {
  medium_ = MediumInfo{};
  publishMedium();
}

// Both fields change in one update, so that a new state does not appear with the percent of the
// old one.
void Drive::setState(int state, int percent) {
  slots_.update(slot_, [&](WriterStatus& s) {
    s.state = state;
    s.percent = percent;
  });
}

void Drive::setPercent(int percent) {
  slots_.update(slot_, [&](WriterStatus& s) { s.percent = percent; });
}

void Drive::setFifo(int fifo) {
  slots_.update(slot_, [&](WriterStatus& s) { s.fifo = fifo; });
}

void Drive::setStarted(time_t when) {
  slots_.update(slot_, [&](WriterStatus& s) { s.started = when; });
}

void Drive::setDeadline(time_t when) {
  slots_.update(slot_, [&](WriterStatus& s) { s.deadline = when; });
}

WriterStatus Drive::status() const { return slots_.status(slot_); }

// With withMedium the tool keeps a pointer to medium_, so it must not outlive this Drive. Without
// it, an inquiry leaves the known medium info alone.
std::unique_ptr<Cdrecord> Drive::cdrecord(bool withMedium, bool withLog) {
  const Config& config = context_.config();
  auto tool = std::make_unique<Cdrecord>(config.toolPath("cdrecord"), record_.devArg,
                                         processSettings(config), withMedium ? &medium_ : nullptr);
  if (withLog) tool->setLogFile(context_.childLogPath().c_str());
  return tool;
}

// Returns false only when a test of the drive succeeded. A closed, empty drive costs two rounds:
// the first waits a second, the second may eject and then returns true. A drive that stays
// "becoming ready" is asked 20 times, two seconds apart, and then counts as empty.
bool Drive::noDisc(bool openWhenEmpty) {
  Log& log = Log::get();
  for (int attempt = 0; attempt < kNoDiscAttempts; ++attempt) {
    // Each round needs a new Cdrecord, since its counts and sense data add up over the output and
    // would carry an old answer into the next round.
    std::unique_ptr<Cdrecord> inquiry = cdrecord(false, false);
    inquiry->addArg("-inq");
    inquiry->addArg("-V");
    int result = inquiry->runToEnd();
    log.debug("Server::noDisc()", "1 %d", result);
    // The exit code alone is not enough: TEST UNIT READY must also have completed without sense
    // data.
    if (result == 0 && inquiry->command0Succeeded()) return false;
    log.debug("Server::noDisc()", "2");
    if (inquiry->mediumAbsent() && inquiry->trayClosed()) {
      if (attempt == 0) {
        // A drive that has just closed its tray may not have seen the disc yet.
        log.debug("Server::noDisc()", "5");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (openWhenEmpty) {
        try {
          eject();
        } catch (const Exception&) {
          // The tray stays as it is; the user may still insert a disc.
        }
      }
    }
    log.debug("Server::noDisc()", "3");
    // Cannot hold after the branch above, as both look at the same sense code: 3A there, 04 here.
    // An empty drive therefore goes on to return true.
    if (inquiry->becomingReady()) {
      log.debug("Server::noDisc()", "4");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    return true;
  }
  return true;
}

void Drive::eject() {
  std::unique_ptr<Cdrecord> inquiry = cdrecord(false, false);
  inquiry->addArg("-inq");
  inquiry->addArg("-V");
  // The tray state is known only once the whole output has been parsed, hence the run to the end
  // before the question.
  inquiry->runToEnd();
  // An open tray stays open: cdrecord -eject would close it on some drives.
  if (inquiry->trayOpenAndEmpty()) return;
  std::unique_ptr<Cdrecord> tray = cdrecord(false, false);
  tray->addArg("-eject");
  tray->runToEnd();
}

void Drive::load() {
  std::unique_ptr<Cdrecord> tray = cdrecord(false, false);
  tray->addArg("-load");
  tray->runToEnd();
}

// The parser fills medium_ while the output is read, so running to the end and publishing is all
// that is needed.
void Drive::atip() {
  std::unique_ptr<Cdrecord> tool = cdrecord(true, true);
  tool->addArg("-atip");
  tool->runToEnd();
  publishMedium();
}

// cdrecord answers with one line, "start,next", in sectors. Only the first line is parsed.
void Drive::msinfo() {
  std::unique_ptr<Cdrecord> tool = cdrecord(false, true);
  tool->addArg("-msinfo");
  tool->start(nullptr, false);
  long start = 0;
  long next = 0;
  int found = 0;
  if (const char* first = tool->readLine(0)) found = std::sscanf(first, "%ld,%ld", &start, &next);
  // Reads the rest away, so that the child cannot block on a full pipe before its result is
  // collected.
  while (tool->readLine(0) != nullptr) {
  }
  tool->getResult();
  // Thrown before medium_ is touched, so the previous offsets remain.
  if (found == 2 && next < start) throw Exception("invalid session offset");
  // A partly matching line may have set start alone; both go back to 0 so that no half answer is
  // stored.
  if (found != 2) {
    start = 0;
    next = 0;
  }
  medium_.lastSessionStart = start;
  medium_.nextWritableAddress = next;
  publishMedium();
  char text[64];
  // A data sector holds 2 KB, so the hint is in kilobytes: "0,15000" becomes "msinfo 0 30000".
  std::snprintf(text, sizeof text, "msinfo %ld %ld", start * 2, next * 2);
  context_.tell("HINT", text);
}

// The disc counts as blank until a "track:" line shows up. With pro, the start of the last
// numbered track is also stored as the last session's start.
void Drive::readTOC(bool pro) {
  Log& log = Log::get();
  log.write(5, pro ? "ServerPro::readTOC() start" : "Server::readTOC() start");
  std::unique_ptr<Cdrecord> tool = cdrecord(true, true);
  tool->addArg("-toc");
  tool->start(nullptr, false);
  bool blank = true;
  // Clears the value of an earlier disc; -1 remains when no track line can be parsed.
  if (pro) medium_.lastSessionStart = -1;
  while (const char* line = tool->readLine(0)) {
    if (startsWith(line, "track:")) {
      blank = false;
      int track = 0;
      long lba = 0;
      // The lead-out line has a word in place of the track number, so the scan fails and its
      // address does not replace the last track's.
      if (pro && std::sscanf(line, "track: %d lba: %ld", &track, &lba) == 2) {
        medium_.lastSessionStart = lba;
      }
    } else if (startsWith(line, "Driver flags")) {
      const char* burnfree = std::strstr(line, "BURNFREE");
      // Set in both directions: a flags line without BURNFREE clears the flag, while output
      // without such a line leaves it as it was.
      burnfree_ = burnfree != nullptr && burnfree > line;
    }
  }
  tool->getResult();
  // With pro, a DVD keeps the blankState it already has, whatever the track lines say.
  if (!pro || !medium_.mediumType.startsWith("DVD")) medium_.blankState = blank ? 1 : 0;
  publishMedium();
  if (pro) {
    log.write(5, String::tmpRoot.append("ServerPro::readTOC() isBlank = ")
                     .append(medium_.blankState == 1 ? 1 : 0));
  } else {
    log.write(5, String::tmpRoot.append("Server::readTOC() isBlank = ").append(blank ? 1 : 0));
  }
}

// Lets the verify tool read the ISO header at the stored session start, which must therefore
// belong to the disc now in the drive.
void Drive::readISOHeader() {
  Log& log = Log::get();
  log.write(5, "Server::readISOHeader() start");
  const Config& config = context_.config();
  Process tool(config.toolPath("verify"), processSettings(config));
  tool.setLogFile(context_.childLogPath().c_str());
  tool.addArg("-readISOHeader");
  tool.addArg("%lld", static_cast<long long>(medium_.lastSessionStart));
  tool.addArg(record_.writerRawDevice);
  tool.logCommandLine();
  tool.start(nullptr, false);
  static constexpr const char* kPreparer = "preparer ID = ";
  while (const char* line = tool.readLine(0)) {
    // Keeps the text behind the prefix. A later match replaces an earlier one, and without any
    // match the old identification stays.
    if (startsWith(line, kPreparer)) medium_.identification = String(line + std::strlen(kPreparer));
  }
  tool.getResult();
  publishMedium();
  log.write(5, "Server::readISOHeader() end");
}
