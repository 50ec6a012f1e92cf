/*
 * Copies a disc by running cdrdao or cdrecord as a child and translating its output while it runs.
 * Both functions mark the writer as writing, gather a request from configuration, job and drive
 * records, and start the tool. Each line read goes to the client as it is; the parser's view of
 * that line then decides which hints and status updates follow. Once the output has ended, the
 * medium info is published and the child's result decides between return and exception.
 */
#include "burn/DiscCopy.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "burn/CdJob.h"
#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/CdrecordArgs.h"
#include "burn/CopyArgs.h"
#include "burn/Drive.h"
#include "burn/WriteCD.h"
#include "config/Config.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"

namespace {

void addArgs(Process& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) tool.addArg(String(arg));
}

// The buffer holds the longest case: 14 fixed characters, two numbers of up to 20 and the final
// zero make 55.
std::string trackHint(long long written, long long total) {
  char text[64];
  std::snprintf(text, sizeof text, "Track 01: %lld of %lld", written, total);
  return text;
}

// Each setter is an update of its own. The state comes last, so whoever sees this call's writing
// state also finds the new start time and the full buffer.
void startWriting(Drive& writer) {
  writer.setStarted(std::time(nullptr));
  writer.setFifo(100);
  writer.setState(WriterStatus::kWriting, 0);
}

}  // namespace

void run_cdrdaoCopy(Drive& writer, const WriterRecord& reader, const CdJob& job) {
  startWriting(writer);
  Log::get().write(4, "Server::run_cdrdaoCopy");
  const Config& config = writer.config();

  CdrdaoCopyRequest request;
  request.cdrdaoArgs = config.getActiveValue("cdrdaoArgs").str();
  request.laserOff = job.laserOff;
  request.laser = config.members()->laser;
  request.speed = job.speed;
  request.defaultSpeed = config.getActiveInt("defaultSpeed");
  request.readerDevArg = reader.devArg.str();
  request.writerDevArg = writer.record().devArg.str();

  // This is the drive's working copy; the writer's slot gets it only with publishMedium after the
  // loop.
  MediumInfo& medium = writer.medium();
  Cdrdao cdrdao(config.toolPath("cdrdao"), processSettings(config), &medium);
  addArgs(cdrdao, buildCdrdaoCopyArgs(request));
  cdrdao.logCommandLine();
  cdrdao.setLogFile(writer.context().childLogPath().c_str());
  // cdrdao reports everything, its progress included, on its error output.
  cdrdao.start(nullptr, false);

  BurnContext& context = writer.context();
  while (const char* line = cdrdao.readLine(0)) {
    context.tell("CDRECORD", line);
    // Other lines carry no new progress, so the client gets their text and the writer's status
    // stays as it is.
    if (cdrdao.lineKind() != Cdrdao::kProgressLine) continue;
    context.tell("HINT", trackHint(cdrdao.mbWritten(), cdrdao.mbTotal()));
    writer.setPercent(copyPercent(cdrdao.mbWritten(), cdrdao.mbTotal()));
    writer.setFifo(cdrdao.buffer());
  }
  // Published before the result is checked, so that what was learnt about the disc is kept even
  // when the copy failed.
  writer.publishMedium();
  // cdrdao says why it failed in its own lines, which the client has seen; the disc it
  // leaves is no copy.
  if (cdrdao.getResult() != 0) throw Exception("unknown cdrecord error");
}

void run_cdrecordCopy(Drive& writer, const WriterRecord& reader, const CdJob& job) {
  startWriting(writer);
  Log::get().write(4, "Server::run_cdrecordCopy");
  const Config& config = writer.config();

  CdrecordCopyRequest request;
  request.cdrecordArgs = config.getActiveValue("cdrecordArgs").str();
  request.useBurnFree = config.getActiveBoolean("useBurnFree");
  request.driveBurnfree = writer.burnfree();
  request.laserOff = job.laserOff;
  request.laser = config.members()->laser;
  request.gracetime = gracetimeOf(config);
  request.closeCD = job.closeCD;
  request.speed = job.speed;
  request.defaultSpeed = config.getActiveInt("defaultSpeed");
  request.readerRawDevice = reader.writerRawDevice.str();

  // The parser needs the medium info here, because the capacity hint below is computed from it.
  // The log file is set separately, after the command line has been logged.
  std::unique_ptr<Cdrecord> cdrecord = writer.cdrecord(true, false);
  addArgs(*cdrecord, buildCdrecordCopyArgs(request));
  cdrecord->logCommandLine();
  cdrecord->setLogFile(writer.context().childLogPath().c_str());
  cdrecord->start(nullptr, false);

  BurnContext& context = writer.context();
  MediumInfo& medium = writer.medium();
  // readLine also applies the parser's rules and may throw out of this loop. Then publishMedium is
  // skipped, and the unique_ptr ends the child.
  while (const char* line = cdrecord->readLine(0)) {
    context.tell("CDRECORD", line);
    if (cdrecord->lineKind() == Cdrecord::kBlocksLine) {
      // The block counts are already current: the parser stored them before readLine returned this
      // line.
      Capacity c = capacityOf(medium.blocksTotal, medium.blocksCurrent, medium.blocksRemaining,
                              medium.sectorSize);
      char text[96];
      std::snprintf(text, sizeof text, "capacity %lld %lld %lld", static_cast<long long>(c.totalKB),
                    static_cast<long long>(c.currentKB), static_cast<long long>(c.usableKB));
      context.tell("HINT", text);
    } else if (cdrecord->lineKind() == Cdrecord::kProgressLine) {
      context.tell("HINT", trackHint(cdrecord->mbWritten(), cdrecord->mbTotal()));
      // Until the parser knows a total, copyPercent answers 100 rather than dividing by 0.
      writer.setPercent(copyPercent(cdrecord->mbWritten(), cdrecord->mbTotal()));
      writer.setFifo(cdrecord->fifo());
    } else if (std::strncmp(line, "Fixating...", 11) == 0) {
      // The percent starts again at 0 for the new state, and the buffer is shown full since no
      // more track data is awaited.
      writer.setFifo(100);
      writer.setState(WriterStatus::kFixating, 0);
      context.tell("HINT", "fixating");
    }
  }
  writer.publishMedium();
  if (cdrecord->getResult() == 0) {
    if (medium.singleSession) context.tell("HINT", "CD was closed");
    return;
  }
  // The parser's text, such as that of the first failed command or "may not fit", goes before the
  // general one, which is used only when the parser has none.
  std::optional<std::string> error = cdrecord->errorText();
  throw Exception(error ? String(*error) : String("unknown cdrecord error"));
}
