// The disc copy of a command connection: a master CD in a reader copied onto blank discs in
// a writer, one copy after another, by cdrdao or by cdrecord (the item cdrdao chooses).
//
// The connection's own thread holds both drives for the whole job. The reader is taken
// first, through a request of its own (the job's request id negated, for any drive that
// reads CDs), then the writer for the job's medium and speed. The reader's record is marked
// as held by a reader (its thread negated), so the writer is the one drive the steps, the
// numbered lines and the insert-disc notice find for this thread.
//
// writer: free -> reserved (waitForMedium) -> blanking -> writing -> fixating -> verifying
//         -> reserved (the next copy) ... -> free
// reader: free -> reserved -> reading (while a copy runs) -> reserved ... -> free
//
// Whatever way the job ends, both drives are given back and both requests leave the queues;
// a writer that still holds a disc after a failure is ejected, and so is the reader.

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "burn/DiscCopy.h"
#include "burn/Drive.h"
#include "config/Config.h"
#include "core/Log.h"
#include "protocol/Server.h"
#include "queue/WriterQueues.h"
#include "queue/WriterSlots.h"

namespace {

// Ejects the drive for the user; a drive that does not eject keeps the disc for later.
void ejectQuietly(Drive& drive) {
  try {
    drive.eject();
  } catch (const Exception& e) {
    Log::get().write(3, String::tmpRoot.append("eject of drive ")
                            .append(drive.number())
                            .append(": ")
                            .append(e.getMessage()));
  }
}

}  // namespace

Reply Server::handleBurnCopy(CommandArgs&) {
  burnCopy();
  return Reply::ok("cdrecord success");
}

void Server::burnCopy() {
  std::shared_ptr<WriterQueues> queues = WriterQueues::get();
  if (!queues) throw Exception("No CD-writer available!");
  burnStart_ = std::time(nullptr);
  CdJob job = optionsJob();
  std::vector<WriterRecord> drives = services_.config.members()->writers;

  int id = WriterQueues::newRequestId();
  std::unique_ptr<Drive> reader;
  std::unique_ptr<Drive> writer;
  try {
    queues->enqueue(-id, String("CD"), 1, drives);
    reader = driveFor(waitForWriter(-id));
    ejectQuietly(*reader);
    queues->enqueue(id, options_.medium, options_.speed, drives);
    writer = driveFor(waitForWriter(id));
    writer->setStarted(std::time(nullptr));
    tell("INFO", std::string("Please insert the master CD into the drive No. ") +
                     std::to_string(reader->number()) + " (" + reader->record().name.str() + ")!");
    for (int copy = 1; copy <= options_.copies; ++copy) copyOnce(*writer, *reader, job, copy);
    ejectQuietly(*reader);
  } catch (const Exception&) {
    if (writer) {
      bool present = true;
      try {
        present = !writer->noDisc(false);
      } catch (const Exception&) {
        // A drive that cannot tell may still hold the disc.
      }
      if (present) ejectQuietly(*writer);
      services_.writerSlots.release(writer->slot());
    }
    if (reader) {
      ejectQuietly(*reader);
      services_.writerSlots.release(reader->slot());
    }
    queues->remove(id);
    queues->remove(-id);
    throw;
  }
  services_.writerSlots.release(writer->slot());
  queues->remove(id);
  services_.writerSlots.release(reader->slot());
  queues->remove(-id);
}

void Server::copyOnce(Drive& writer, Drive& reader, CdJob& job, int copy) {
  Log& log = Log::get();
  const Config& config = services_.config;
  waitForMedium(writer);
  try {
    if (job.blankTOC) {
      tell("HINT", "blanking TOC");
      try {
        run_cdrecordBlank(writer, job, "fast");
      } catch (const Exception&) {
        // As for a session burn: a CD-R cannot be blanked, only a rewritable disc that fails
        // ends the copy.
        if (writer.medium().erasable) throw;
      }
    }
    tell("HINT", "cdrecord started");
    reader.setState(WriterStatus::kReading, 0);
    if (config.getActiveBoolean("cdrdao")) {
      run_cdrdaoCopy(writer, reader.record(), job);
      // Only a data disc can be compared with its master.
      if (job.verify && writer.medium().dataDisc) verify(writer, nullptr, &reader.record());
    } else {
      run_cdrecordCopy(writer, reader.record(), job);
      if (job.verify) verify(writer, nullptr, &reader.record());
    }
  } catch (const Exception& e) {
    try {
      readTOC(writer);
    } catch (const Exception&) {
    }
    recordJob(writer, String("C"), e.getMessage());
    log.error(String::tmpRoot.append(e.getMessage()));
    throw;
  }
  recordJob(writer, String("C"), String("OK"));
  // The copy is handed to the user whatever ejectOnDone says: the next blank disc goes in.
  ejectQuietly(writer);
  if (options_.copies > 1) {
    log.write(3, String::tmpRoot.append("cdrecord success (copy ").append(copy).append(")"));
  } else {
    log.write(3, "cdrecord success");
  }
  writer.setState(WriterStatus::kReserved, 0);
  reader.setState(WriterStatus::kReserved, 0);
}
