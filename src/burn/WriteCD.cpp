/*
 * Drives mkisofs and cdrecord as child processes for one CD job: it builds their arguments from
 * the job, the configuration and the drive's medium facts, then turns their output lines into
 * client hints and state on the drive's record. For a directory, run_mkisofs comes first, because
 * run_cdrecord2 takes the image size it leaves in the medium facts; on the fly, run_cdrecord2 then
 * starts a second mkisofs and pipes it into cdrecord. writeCD wraps that write with one possible
 * restart, and run_cdrecordBlank stands apart as the blanking step. The steps report failure by
 * throwing Exception, and some callers act on the exact message text.
 */
#include "burn/WriteCD.h"

#include <poll.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/Exception.h"
#include "burn/Cdrecord.h"
#include "burn/CdrecordArgs.h"
#include "burn/Drive.h"
#include "burn/MkisofsArgs.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"
#include "core/TimeLimits.h"

namespace {

constexpr int kMkisofsTimeout = 120;    // seconds without a line from mkisofs
constexpr int kMaxFixationTicks = 600;  // one-second ticks while fixating
constexpr int kRealTimePriority = 97;   // mkisofs on the fly must keep up with the writer

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The declaration carries the printf attribute so that the compiler checks the arguments against
// the format. A text longer than 255 characters is cut off to fit the buffer.
std::string hint(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string hint(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

int defaultSpeedOf(const Config& config) { return config.getActiveInt("defaultSpeed"); }

void addArgs(Process& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) tool.addArg(String(arg));
}

// Round-robin real-time priority for mkisofs, through the scheduling helper when the server
// may not set it itself.
void raisePriority(const Config& config, pid_t pid) {
  // The direct call succeeds only if the server has the right to set real-time scheduling.
  // Otherwise the helper gets the pid, "RR" and the priority as arguments. If that fails as well,
  // the failure is only logged and the write goes on with mkisofs at its ordinary priority.
  sched_param param{};
  param.sched_priority = kRealTimePriority;
  if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  Process helper(config.getActiveValue("setSchedulerPath"), processSettings(config));
  helper.addArg("%d", static_cast<int>(pid));
  helper.addArg("RR");
  helper.addArg("%d", kRealTimePriority);
  if (helper.runToEnd() != 0) {
    Log::get().write(
        2, String::tmpRoot.append("Cannot set mkisofs scheduler to RR ").append(kRealTimePriority));
  }
}

}  // namespace

// The comparison is between texts: a configured 5 with a default whose text is "5" gives an empty
// result, while a configured 3 gives 3. An item without a default is always passed on.
std::optional<int> gracetimeOf(const Config& config) {
  int value = config.getActiveInt("gracetime");
  std::shared_ptr<const Object> standard = config.getDefault("gracetime");
  if (standard && standard->toString().equals(String::valueOf(value))) return {};
  return value;
}

// Gathers values only and starts nothing. The medium facts are read at the moment of the call, so
// whatever refreshes them, such as msinfo, has to run before it. The DVD path uses this function
// too, for directory sources.
MkisofsRequest mkisofsRequestOf(Drive& drive, const CdJob& job, bool printSize) {
  const MediumInfo& medium = drive.medium();
  const Config& config = drive.config();
  MkisofsRequest request;
  request.printSize = printSize;
  request.mkisofsArgs = config.getActiveValue("mkisofsArgs").str();
  request.bootImage = job.bootImage;
  request.sourceDir = job.sourcePath;
  request.hfs = job.hfs;
  request.joliet = job.joliet;
  request.rockRidge = job.rockRidge;
  // One snapshot of the members is held here, so imageOnTheFly and organization come from the same
  // configuration state.
  auto members = config.members();
  request.imageOnTheFly = members->imageOnTheFly;
  request.mediumType = medium.mediumType.str();
  request.imageFile = drive.record().imageFile.str();
  request.volumeID = job.volumeID;
  request.now = std::time(nullptr);
  request.preparer = job.preparer;
  request.burnStart = job.burnStart;
  request.userName = job.userName;
  request.organization = members->organization.str();
  request.lastSessionStart = medium.lastSessionStart;
  request.nextWritableAddress = medium.nextWritableAddress;
  request.blankTOC = job.blankTOC;
  request.hideContents = job.hideContents;
  request.devArg = drive.record().devArg.str();
  request.defaultFilesDir = config.getActiveValue("defaultFilesDir").str();
  return request;
}

void buildMkisofsArgs(Drive& drive, const CdJob& job, Process& tool, bool printSize) {
  MediumInfo& medium = drive.medium();
  // A negative address means that the session positions are not known yet. A blank disc
  // (blankState 1) has no earlier session to ask about, so msinfo is skipped for it. The prefix
  // "CD-R" matches "CD-RW" as well.
  if ((medium.lastSessionStart < 0 || medium.nextWritableAddress < 0) && medium.blankState != 1 &&
      medium.mediumType.startsWith("CD-R")) {
    drive.msinfo();
  }
  tool.setLogFile(drive.context().childLogPath().c_str());
  // This calls the overload that takes a request and only composes the command. The request must
  // be built after msinfo, since it copies lastSessionStart and nextWritableAddress.
  MkisofsCommand command = buildMkisofsArgs(mkisofsRequestOf(drive, job, printSize));
  addArgs(tool, command.args);
  tool.logCommandLine();
  // The tool is running when this function returns, so callers can use its pid and its output at
  // once, but can no longer add arguments.
  tool.start(job.sourcePath.c_str(), command.separateStderr);
}

void run_mkisofs(Drive& drive, const CdJob& job) {
  drive.setState(WriterStatus::kCreatingImage, 0);
  Log& log = Log::get();
  log.write(2, String::tmpRoot.append("Server::run_mkisofs ").append(job.sourcePath));
  const Config& config = drive.config();
  Process tool(config.toolPath("mkisofs"), processSettings(config));
  // The on-the-fly setting doubles as printSize: when the image is to be piped later, this run
  // only finds out its size, and otherwise it writes the image file.
  buildMkisofsArgs(drive, job, tool, config.members()->imageOnTheFly);
  BurnContext& context = drive.context();
  MediumInfo& medium = drive.medium();
  for (;;) {
    const char* line = nullptr;
    try {
      // The limit applies to the gap between lines, not to the whole run, so a large image may
      // take much longer than 120 seconds as long as mkisofs keeps talking.
      line = tool.readLine(kMkisofsTimeout);
    } catch (const Exception&) {
      tool.terminate();
      throw Exception("mkisofs timeout");
    }
    if (line == nullptr) break;
    context.tell("MKISOFS", line);
    MkisofsLine facts = parseMkisofsLine(line);
    // The scheduled extents replace any earlier size, whereas the printed size is taken only while
    // imageSize is still 0. When both appear, the scheduled figure therefore wins in either order,
    // unless it is 0 itself.
    if (facts.scheduledExtents) medium.imageSize = *facts.scheduledExtents;
    if (facts.printedSize && medium.imageSize == 0) medium.imageSize = *facts.printedSize;
    if (facts.extentsWrittenKB) {
      medium.extentsWritten = *facts.extentsWrittenKB;
      log.write(3, String::tmpRoot.append("mkisofs extentsWritten = ")
                       .append(static_cast<int>(*facts.extentsWrittenKB / 1024))
                       .append(" MB"));
    }
    if (facts.kbyte) context.tell("HINT", hint("KByte %lld", static_cast<long long>(*facts.kbyte)));
    // The client gets the fraction, the record a whole number cut downwards: 42.9 is told as
    // 42.900000 and stored as 42.
    if (facts.percentDone) {
      context.tell("HINT", hint("percentDone %f", *facts.percentDone));
      drive.setPercent(static_cast<int>(*facts.percentDone));
    }
  }
  // Published before the result is checked, so that the facts read so far reach the record even
  // when mkisofs failed.
  drive.publishMedium();
  if (tool.getResult() != 0) throw Exception("can't make CD-image");
}

void run_cdrecord2(Drive& drive, const CdJob& job) {
  time_t now = std::time(nullptr);
  drive.setStarted(now);
  drive.setFifo(100);
  drive.setState(WriterStatus::kWriting, 0);
  Log& log = Log::get();
  log.write(4, "Server::run_cdrecord2");
  const Config& config = drive.config();
  auto members = config.members();
  MediumInfo& medium = drive.medium();

  CdrecordWriteRequest request;
  request.cdrecordArgs = config.getActiveValue("cdrecordArgs").str();
  request.overburn = job.overburn;
  request.overburnSupportArgs = config.getActiveValue("overburnSupportArgs").str();
  request.useBurnFree = config.getActiveBoolean("useBurnFree");
  request.driveBurnfree = drive.burnfree();
  request.laserOff = job.laserOff;
  request.laser = members->laser;
  request.gracetime = gracetimeOf(config);
  request.closeCD = job.closeCD;
  request.speed = job.speed;
  request.defaultSpeed = defaultSpeedOf(config);
  bool onTheFly = false;
  // Only a directory goes through mkisofs; its size in medium.imageSize must already have been set
  // by run_mkisofs. Other sources are handed to cdrecord as tracks, and ".wav" anywhere in the
  // path makes them audio.
  if (job.sourceIsDirectory) {
    onTheFly = members->imageOnTheFly;
    request.source = onTheFly ? CdrecordWriteRequest::Source::kOnTheFly
                              : CdrecordWriteRequest::Source::kImageFile;
    request.imageSectors = medium.imageSize;
    request.imageFile = drive.record().imageFile.str();
  } else {
    request.source = job.sourcePath.find(".wav") != std::string::npos
                         ? CdrecordWriteRequest::Source::kAudio
                         : CdrecordWriteRequest::Source::kData;
    request.tracks = job.tracks;
    request.dao = job.dao;
  }

  std::unique_ptr<Cdrecord> cdrecord = drive.cdrecord(true, false);
  cdrecord->setOverburnAllowed(job.overburn);
  addArgs(*cdrecord, buildCdrecordWriteArgs(request));

  std::unique_ptr<Process> mkisofs;
  // The order matters: buildMkisofsArgs starts mkisofs, which gives raisePriority a pid and
  // cdrecord a pipe to read from, and setStdin has to come before cdrecord is started.
  if (onTheFly) {
    mkisofs = std::make_unique<Process>(config.toolPath("mkisofs"), processSettings(config));
    buildMkisofsArgs(drive, job, *mkisofs, false);
    raisePriority(config, mkisofs->getPid());
    cdrecord->setStdin(mkisofs->stdoutFd());
  }
  cdrecord->logCommandLine();
  cdrecord->setLogFile(drive.context().childLogPath().c_str());
  cdrecord->start(nullptr, false);
  // cdrecord has its own copy of the image pipe now; mkisofs must see it close when cdrecord
  // ends, so the server keeps none.
  if (mkisofs) static_cast<void>(mkisofs->takeStdout());

  BurnContext& context = drive.context();
  bool fixating = false;
  int percent = 0;
  int ticks = 0;
  // Lines read from each tool in this write, for the debug log; per write, since two writers
  // may run this at once.
  int mkisofsLines = 0;
  int cdrecordLines = 0;
  bool mkisofsOpen = mkisofs != nullptr;
  bool ended = false;
  // poll takes its timeout as an int of milliseconds, so a longer configured silence is capped at
  // INT_MAX instead of overflowing.
  const int silence =
      static_cast<int>(std::min<long long>(TimeLimits::get().cdrecordSilence.count(), INT_MAX));
  while (!ended) {
    // Between "Fixating..." and the end of fixation cdrecord gives no percentages, so the loop
    // wakes once a second and estimates them itself. Once percent reaches 100, the ordinary
    // silence limit applies again.
    bool ticking = fixating && percent < 100;
    pollfd fds[2] = {{cdrecord->stdoutFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    // poll ignores an entry whose fd is -1. mkisofs is left out while ticking, so that its output
    // cannot cut the one-second waits short, and also after its output has ended, since a closed
    // pipe would wake poll at once every time.
    if (mkisofsOpen && !ticking) fds[1].fd = mkisofs->stderrFd();
    int ready = 0;
    // A line already buffered in the Cdrecord object would not wake poll, so the wait is skipped
    // then. revents stay 0 in that case, and mkisofs has its turn in a later round.
    if (!cdrecord->hasLine()) {
      ready = ::poll(fds, 2, ticking ? 1000 : silence);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        // A silent second during fixation is a tick, not an error. After 600 ticks, the next
        // silent second falls through to the timeout, as does any silence over the limit outside
        // ticking.
        if (ticking && ticks < kMaxFixationTicks) {
          ++ticks;
          percent = fixationPercent(ticks, cdrecord->estimatedFixationTime());
          drive.setPercent(percent);
          context.tell("HINT", hint("percentDone %d", percent));
          if (percent > 99) {
            log.write(5, String::tmpRoot.append("Fixating percent = ").append(percent));
          } else {
            log.debug("fixating", "percent = %d", percent);
          }
          continue;
        }
        throw Exception("cdrecord timeout");
      }
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      try {
        // Reading these lines keeps the mkisofs pipe from filling up, which would block mkisofs
        // and starve cdrecord of data. Their content is not used here.
        do {
          if (mkisofs->readLine(1) == nullptr) {
            mkisofsOpen = false;
            break;
          }
          log.debug("imageOTF", "mkisofs %d", ++mkisofsLines);
        } while (mkisofs->hasLine());
      } catch (const Exception&) {
        // Half a progress line: the rest comes with the next wake-up.
      }
    }
    // Only mkisofs had something to say, so reading cdrecord now could block.
    if (!cdrecord->hasLine() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // Takes all lines that are already buffered before polling again. A null line is the end of
    // cdrecord's output and the regular way out of the outer loop.
    do {
      const char* line = cdrecord->readLine(0);
      log.debug("imageOTF", "cdrecord %d", ++cdrecordLines);
      if (line == nullptr) {
        ended = true;
        break;
      }
      context.tell("CDRECORD", line);
      if (cdrecord->lineKind() == Cdrecord::kBlocksLine) {
        Capacity c = capacityOf(medium.blocksTotal, medium.blocksCurrent, medium.blocksRemaining,
                                medium.sectorSize);
        context.tell("HINT",
                     hint("capacity %lld %lld %lld", static_cast<long long>(c.totalKB),
                          static_cast<long long>(c.currentKB), static_cast<long long>(c.usableKB)));
      } else if (cdrecord->lineKind() == Cdrecord::kProgressLine) {
        int64_t written = cdrecord->mbWritten();
        int64_t total = cdrecord->mbTotal();
        context.tell("HINT", hint("Track 01: %lld of %lld", static_cast<long long>(written),
                                  static_cast<long long>(total)));
        // A total of 0 counts as finished, which also avoids dividing by zero. With 325 of 650 MB
        // written the result is 50.
        percent = total == 0 ? 100 : static_cast<int>(written * 100 / total);
        drive.setPercent(percent);
        drive.setFifo(cdrecord->fifo());
      } else if (startsWith(line, "Fixating...")) {
        drive.setFifo(100);
        drive.setState(WriterStatus::kFixating, 0);
        // The write may have left percent at 100, which would keep ticking false, so it is reset
        // together with setting fixating.
        percent = 0;
        fixating = true;
        context.tell("HINT", "fixating");
      } else if (startsWith(line, "Fixating time:")) {
        // The real end of fixation. Setting percent to 100 stops the estimating, whatever value it
        // had reached.
        percent = 100;
        drive.setPercent(100);
        context.tell("HINT", "percentDone 100");
        bool first = medium.blocksCurrent == medium.blocksTotal;
        log.write(5, String::tmpRoot.append("Fixating speed = ")
                         .append(medium.writeSpeed)
                         .append(medium.erasable ? ", RW" : "")
                         .append(first ? ", first session" : "")
                         .append(", estimated = ")
                         .append(cdrecord->estimatedFixationTime()));
      }
    } while (cdrecord->hasLine());
  }
  drive.publishMedium();
  int result = cdrecord->getResult();
  // The result of mkisofs counts only after cdrecord succeeded; if cdrecord failed, its own error
  // is the one reported.
  if (result == 0 && mkisofs && mkisofs->getResult() != 0) {
    // cdrecord took what came; an image that mkisofs did not finish is no success.
    throw Exception("can't make CD-image");
  }
  if (result == 0) {
    if (medium.singleSession) context.tell("HINT", "CD was closed");
    return;
  }
  std::optional<std::string> error = cdrecord->errorText();
  throw Exception(error ? String(*error) : String("unknown cdrecord error"));
}

void writeCD(Drive& drive, CdJob& job) {
  try {
    run_cdrecord2(drive, job);
  } catch (const Exception& e) {
    // The retry happens at most once, and closeCD stays set in the caller's job afterwards. The
    // second run is outside the try block, so its exceptions reach the caller with their texts
    // unchanged.
    if (e.getMessage().equals("restartWithoutMulti")) {
      job.closeCD = true;
      run_cdrecord2(drive, job);
      return;
    }
    if (e.getMessage().equals("perhaps a DVD+RW")) throw Exception("Invalid medium!");
    throw;
  }
}

void run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode,
                       const std::function<bool()>& cancelRequested) {
  drive.setFifo(100);
  drive.setState(WriterStatus::kBlanking, 0);
  Log& log = Log::get();
  log.write(4, "Server::run_cdrecordBlank");
  const Config& config = drive.config();
  std::unique_ptr<Cdrecord> cdrecord = drive.cdrecord(true, false);
  addArgs(*cdrecord,
          buildCdrecordBlankArgs(mode, gracetimeOf(config), job.speed, defaultSpeedOf(config)));
  cdrecord->logCommandLine();
  cdrecord->setLogFile(drive.context().childLogPath().c_str());
  cdrecord->start(nullptr, false);
  // A steady clock keeps the estimate right when the system time is changed during the blanking.
  auto started = std::chrono::steady_clock::now();
  BurnContext& context = drive.context();
  MediumInfo& medium = drive.medium();
  for (;;) {
    const char* line = nullptr;
    try {
      // The one-second limit serves as the clock of this loop: each silent second throws
      // "timeout", which leads to the cancel check and a new percent estimated from the elapsed
      // time. Other exceptions are passed on.
      line = cdrecord->readLine(1);
    } catch (const Exception& e) {
      if (!e.getMessage().equals("timeout")) throw;
      // Nothing else bounds a blank: a cdrecord that hangs would hold the writer for ever.
      // Leaving throws, and the cdrecord object kills its child.
      if (cancelRequested()) {
        log.write(3, "Server::run_cdrecordBlank: cancelled");
        throw Exception("blanking cancelled");
      }
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      double percent = blankPercent(mode, medium.writeSpeed, medium.blocksTotal, elapsed);
      context.tell("HINT", hint("percentDone %f", percent));
      drive.setPercent(static_cast<int>(percent));
      continue;
    }
    if (line == nullptr) break;
    context.tell("CDRECORD", line);
  }
  int result = cdrecord->getResult();
  if (result == 0) {
    context.tell("HINT", hint("percentDone %f", 100.0));
    drive.setPercent(100);
    // Recorded only on success. It lets a later buildMkisofsArgs skip msinfo for this disc.
    medium.blankState = 1;
    drive.publishMedium();
    return;
  }
  drive.publishMedium();
  std::optional<std::string> error = cdrecord->errorText();
  throw Exception(error ? String(*error) : String("unknown cdrecord error"));
}
