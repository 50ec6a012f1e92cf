/*
 * Runs the DVD tools (dvd+rw-mediainfo, dvd+rw-format and growisofs) for one drive, and passes
 * their output through line parsers whose effects are applied to the drive's record, the client
 * and the log. writeDVD formats the disc first if needed, then calls growisofs, again if the
 * failure is one worth retrying. Writing and blanking with growisofs share the same start, parser
 * class and judgement of the result, but only a write treats silence in the closing phase as an
 * end rather than a failure. The medium facts are changed in place and reach others through
 * publishMedium.
 */
#include "burn/WriteDVD.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "burn/Drive.h"
#include "burn/DvdArgs.h"
#include "burn/DvdLines.h"
#include "burn/WriteCD.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"

namespace {

constexpr int kToolTimeout = 120;  // seconds without a line from dvd+rw-mediainfo or -format

void addArgs(Process& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) tool.addArg(String(arg));
}

// The next line, or nullptr at the end of the output; false when timeout seconds passed
// without one.
bool nextLine(Process& tool, int timeout, const char*& line) {
  // Keeps three outcomes apart: a line, the end of output (true with a null line) and silence
  // (false). Only the exception text "timeout" counts as silence; other exceptions go on to the
  // caller.
  try {
    line = tool.readLine(timeout);
  } catch (const Exception& e) {
    if (!e.getMessage().equals("timeout")) throw;
    return false;
  }
  return true;
}

// The record's DVD facts before a growisofs run: what the steps assume a DVD holds.
void startGrowisofs(Drive& drive, int state) {
  drive.setFifo(100);
  drive.setState(state, 0);
  MediumInfo& medium = drive.medium();
  // Both counts are overwritten with the fixed DVD size, whatever an earlier reading found, and
  // published before the tool starts. blankState is left alone, because growisofs reads it
  // afterwards to build its request.
  medium.blocksTotal = kDvdBlocks;
  medium.blocksCurrent = kDvdBlocks;
  drive.publishMedium();
  drive.setStarted(std::time(nullptr));
  drive.context().tell("HINT", "growisofs started");
}

// When fixating is set, the state and the percent change together, and a missing percent becomes
// 0. Otherwise, a line without a percent leaves the shown one as it is. trayReloaded is only ever
// set here, never cleared, so it survives later lines and repeated attempts.
void apply(Drive& drive, const DvdLineEffect& effect, bool& trayReloaded) {
  for (const std::string& hint : effect.hints) drive.context().tell("HINT", hint);
  if (effect.fixating) {
    drive.setFifo(100);
    drive.setState(WriterStatus::kFixating, effect.percent.value_or(0));
  } else if (effect.percent) {
    drive.setPercent(*effect.percent);
  }
  if (effect.trayReloaded) trayReloaded = true;
  for (const DvdLineEffect::Log& line : effect.logs) Log::get().write(line.level, line.text);
}

// Every line of growisofs through parser until its output ends; a silence in the closing
// phase ends the reading too (the data is on the disc), one before it fails the step.
// Returns whether the server stopped growisofs in the closing phase.
bool readGrowisofs(Drive& drive, Process& tool, GrowisofsParser& parser, bool& trayReloaded) {
  for (;;) {
    const char* line = nullptr;
    // The limit is asked of the parser before each line, so it can change as the parser moves from
    // one phase to the next.
    if (!nextLine(tool, parser.timeout(), line)) {
      tool.terminate();
      // The caller must know that the server ended growisofs itself, because the exit status of a
      // terminated tool has to be judged differently from that of one that ended on its own.
      if (parser.closing()) return true;
      throw Exception("growisofs timeout");
    }
    if (line == nullptr) return false;
    drive.context().tell("MKISOFS", line);
    apply(drive, parser.parse(line), trayReloaded);
  }
}

// The result of a growisofs run: 0 is done; a failure throws, any other result is logged.
void judgeGrowisofs(int result, bool stoppedWhileClosing) {
  if (result == 0) return;
  Log::get().write(1, String::tmpRoot.append("result of growisofs = ").append(result));
  if (growisofsFailed(result, stoppedWhileClosing)) throw Exception("growisofs failed");
}

void startTool(Drive& drive, Process& tool, const DvdCommand& command) {
  addArgs(tool, command.args);
  // Environment, arguments and log file all have to be set before start. An empty working
  // directory is passed as null rather than as an empty path.
  for (const auto& [name, value] : command.env) tool.setEnv(name.c_str(), String(value));
  tool.logCommandLine();
  tool.setLogFile(drive.context().childLogPath().c_str());
  tool.start(command.workingDirectory.empty() ? nullptr : command.workingDirectory.c_str(), false);
}

}  // namespace

// A nonzero exit status is only logged, so the facts parsed up to then stand and the caller goes
// on. Only a silence of 120 seconds, or another reading error, makes this step throw, and then the
// facts are not published.
void run_DVDplusRW_mediainfo(Drive& drive) {
  Log& log = Log::get();
  log.write(3, "ServerPro::run_DVDplusRW_mediainfo");
  const Config& config = drive.config();
  Process tool(config.toolPath("dvd+rw-mediainfo"), processSettings(config));
  tool.addArg(drive.record().writerRawDevice);
  tool.logCommandLine();
  tool.setLogFile(drive.context().childLogPath().c_str());
  tool.start(nullptr, false);
  MediumInfo& medium = drive.medium();
  for (;;) {
    const char* line = nullptr;
    if (!nextLine(tool, kToolTimeout, line)) {
      tool.terminate();
      throw Exception("run_DVDplusRW_mediainfo timeout");
    }
    if (line == nullptr) break;
    parseMediainfoLine(line, medium);
  }
  drive.publishMedium();
  int result = tool.getResult();
  if (result != 0) {
    log.write(1, String::tmpRoot.append("result of dvd+rw-mediainfo = ").append(result));
  }
}

// Formatting is shown as the writing state with its own percent; the growisofs run that follows
// resets both through startGrowisofs.
void run_DVDplusRW_format(Drive& drive, bool force) {
  drive.setFifo(100);
  drive.setState(WriterStatus::kWriting, 0);
  drive.setStarted(std::time(nullptr));
  BurnContext& context = drive.context();
  context.tell("HINT", "dvd-format started");
  Log& log = Log::get();
  log.write(3, "ServerPro::run_DVDplusRW_format");
  const Config& config = drive.config();
  Process tool(config.toolPath("dvd+rw-format"), processSettings(config));
  addArgs(tool, buildDvdFormatArgs(force, drive.record().writerRawDevice.str()));
  tool.logCommandLine();
  tool.setLogFile(context.childLogPath().c_str());
  tool.start(nullptr, false);
  // apply needs somewhere to put the tray flag, but formatting does not report it to its caller.
  bool unused = false;
  for (;;) {
    const char* line = nullptr;
    if (!nextLine(tool, kToolTimeout, line)) {
      tool.terminate();
      throw Exception("run_DVDplusRW_format timeout");
    }
    if (line == nullptr) break;
    context.tell("MKISOFS", line);
    apply(drive, parseDvdFormatLine(line), unused);
  }
  // dvd+rw-format ends with 0 whatever happened; what it said has reached the client, and
  // growisofs will say whether the disc can be written.
  int result = tool.getResult();
  if (result != 0)
    log.write(1, String::tmpRoot.append("result of dvd+rw-format = ").append(result));
}

void growisofs(Drive& drive, const CdJob& job, bool& trayReloaded) {
  startGrowisofs(drive, WriterStatus::kWriting);
  Log& log = Log::get();
  log.write(3, String::tmpRoot.append("ServerPro::growisofs ").append(job.sourcePath));
  const Config& config = drive.config();
  const MediumInfo& medium = drive.medium();
  GrowisofsRequest request;
  request.rawDevice = drive.record().writerRawDevice.str();
  request.sourcePath = job.sourcePath;
  request.sourceIsDirectory = job.sourceIsDirectory;
  request.blankState = medium.blankState;
  request.blankTOC = job.blankTOC;
  request.format = job.format;
  request.dvdVideo = job.dvdVideo;
  request.laserOff = job.laserOff;
  request.laser = config.members()->laser;
  request.speed = job.speed;
  request.mkisofsPath = config.toolPath("mkisofs").str();
  // Only a directory needs the mkisofs options. printSize is false, because growisofs is to write
  // the image and not just reckon its size.
  if (job.sourceIsDirectory) request.mkisofs = mkisofsRequestOf(drive, job, false);
  DvdCommand command = buildGrowisofsArgs(request);

  Process tool(config.toolPath("growisofs"), processSettings(config));
  startTool(drive, tool, command);
  GrowisofsParser parser(request.rawDevice, drive.medium());
  bool stoppedWhileClosing = false;
  try {
    // When reading fails, the facts gathered so far are still published before the exception goes
    // on to writeDVD, which decides about another attempt.
    stoppedWhileClosing = readGrowisofs(drive, tool, parser, trayReloaded);
  } catch (const Exception&) {
    drive.publishMedium();
    throw;
  }
  // finish gives the parser's closing effects once the output has ended. They are applied before
  // the exit status is judged, so they reach the client even when judgeGrowisofs throws.
  apply(drive, parser.finish(), trayReloaded);
  drive.publishMedium();
  judgeGrowisofs(tool.getResult(), stoppedWhileClosing);
}

void writeDVD(Drive& drive, const CdJob& job, bool& trayReloaded) {
  const MediumInfo& medium = drive.medium();
  // The test is whether a value is present, not whether it is true: an empty result means no
  // formatting, while a contained false still formats the disc, only without force. Formatting
  // lies outside the loop below and is not repeated with the attempts.
  if (std::optional<bool> force =
          formatBeforeWrite(job.format, medium.blankState, medium.mediumType.str())) {
    run_DVDplusRW_format(drive, *force);
  }
  // The loop ends only by the return or a throw. attempts is the number of runs made so far, 1 at
  // the first failure, and retryGrowisofs decides by it and the message text whether to go on.
  // Each round starts a new process with a new parser.
  for (int attempts = 1;; ++attempts) {
    try {
      growisofs(drive, job, trayReloaded);
      return;
    } catch (const Exception& e) {
      // A drive that another program (or the kernel's automounter) holds for a moment.
      if (!retryGrowisofs(e.getMessage().str(), attempts)) throw;
      Log::get().write(3, String::tmpRoot.append(e.getMessage()).append(", trying again"));
    }
  }
}

void run_growisofsBlank(Drive& drive, const CdJob& job, const std::string& mode,
                        const std::string& blankDirectory) {
  startGrowisofs(drive, WriterStatus::kBlanking);
  Log& log = Log::get();
  log.write(3, String::tmpRoot.append("DVDplusRW::run_cdrecordBlank ").append(mode));
  const Config& config = drive.config();
  // Modes other than "all" work with a directory on the server, which must exist before growisofs
  // starts. By this point the record already shows blanking.
  if (mode != "all" && !makeBlankDirectory(blankDirectory)) {
    log.write(1, String::tmpRoot.append("cannot make ")
                     .append(blankDirectory)
                     .append(": ")
                     .append(std::strerror(errno)));
    throw Exception("can't make blank directory");
  }
  DvdBlankRequest request;
  request.mode = mode;
  request.rawDevice = drive.record().writerRawDevice.str();
  request.blankDirectory = blankDirectory;
  request.laserOff = job.laserOff;
  request.laser = config.members()->laser;
  request.speed = job.speed;
  request.mkisofsPath = config.toolPath("mkisofs").str();
  DvdCommand command = buildDvdBlankArgs(request);

  Process tool(config.toolPath("growisofs"), processSettings(config));
  startTool(drive, tool, command);
  // The parser is told that this is a blanking run, since growisofs is used here for erasing and
  // not for writing a session.
  GrowisofsParser parser(request.rawDevice, drive.medium(), GrowisofsParser::Mode::kBlank);
  bool unused = false;
  for (;;) {
    const char* line = nullptr;
    // The limit is fixed here, and silence fails the step in any phase. That is why judgeGrowisofs
    // below is always told that growisofs was not stopped while closing.
    if (!nextLine(tool, GrowisofsParser::kTimeout, line)) {
      tool.terminate();
      throw Exception("growisofs timeout");
    }
    if (line == nullptr) break;
    drive.context().tell("MKISOFS", line);
    apply(drive, parser.parse(line), unused);
  }
  // Published before the result is judged, so a failed blanking that ran to the end of its output
  // still updates the record.
  drive.publishMedium();
  judgeGrowisofs(tool.getResult(), false);
}
