// The burn job of a command connection: burnSession with its workers, the copies loop on
// each writer, the wait for a suitable disc, blanking, and the medium checks of the handlers.
//
// A job with n writers runs worker 0 on the connection's thread and workers 1..n-1 on
// Worker threads, each admitted to write to the client while the connection thread waits
// for them. Every worker takes one writer from the queues, burns copies on it while the
// job's copies-left counter (jobLock_) gives it one, and gives the writer back. A worker's
// failure other than worker 0's is only logged; worker 0's is the command's answer.
//
// Each writer's record belongs to the worker holding it: it moves free -> reserved
// (waitForMedium) -> blanking | creating image | writing -> fixating -> reserved (the next
// copy) ... -> free (runWriterJob, blank).
//
// Offline: once the client lets the job go (setBurnOffline, or the option set before),
// nothing is written to it any more, and the waits that listened for its lines sleep.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/Exception.h"
#include "burn/CdrecordArgs.h"
#include "burn/Drive.h"
#include "burn/DvdArgs.h"
#include "burn/MkisofsArgs.h"
#include "burn/Verify.h"
#include "burn/WriteCD.h"
#include "burn/WriteDVD.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/Statistics.h"
#include "core/Thread.h"
#include "core/UniqueFd.h"
#include "protocol/Server.h"
#include "queue/WriterQueues.h"
#include "queue/WriterSlots.h"

namespace {

constexpr int kMediumPoll = 5;  // seconds between looks at the drive while waiting for a disc

bool containsNoCase(const std::string& text, const char* word) {
  return strcasestr(text.c_str(), word) != nullptr;
}

std::shared_ptr<WriterQueues> requireQueues() {
  std::shared_ptr<WriterQueues> queues = WriterQueues::get();
  if (!queues) throw Exception("No CD-writer available!");
  return queues;
}

}  // namespace

// A further writer of a multi-writer burn.
class Worker : public Thread {
 public:
  Worker(Server& server, int number, CdJob job)
      : server_(server), number_(number), job_(std::move(job)) {}

  void run() override {
    int shown = server_.serial_ * 100 + number_;
    {
      Response::Admission admission(server_.response_);
      try {
        server_.burnOnWriter(number_, job_);
      } catch (const Exception& e) {
        Log::get().write(
            5, String::tmpRoot.append("worker ").append(shown).append(": ").append(e.getMessage()));
        server_.workerFailure_[static_cast<size_t>(number_)] = e.getMessage().str();
      }
    }
    // The connection's thread may end the command (and the connection) as soon as this is
    // set: nothing of the server is touched after it.
    server_.workerDone_[static_cast<size_t>(number_)].store(true);
    Log::get().write(5, String::tmpRoot.append("worker ").append(shown).append(" ready"));
  }

 private:
  Server& server_;
  int number_;
  CdJob job_;
};

void Server::tell(const char* name, const std::string& text) { response_.info(name, text); }

void Server::numbered(int code, const std::string& text, int logLevel) {
  replyNumbered(code, String(text), logLevel);
}

std::unique_ptr<Drive> Server::driveFor(int slot) {
  auto m = services_.config.members();
  if (slot < 0 || static_cast<size_t>(slot) >= m->writers.size()) {
    throw Exception("no writer record for this job");
  }
  return std::make_unique<Drive>(*this, services_.writerSlots, slot,
                                 m->writers[static_cast<size_t>(slot)]);
}

CdJob Server::optionsJob() {
  CdJob job;
  job.bootImage = options_.bootImage.str();
  job.hfs = options_.HFS;
  job.joliet = options_.joliet;
  job.rockRidge = options_.rockRidge;
  job.volumeID = options_.volumeID.str();
  job.blankTOC = options_.blankTOC;
  job.hideContents = options_.hideContents;
  job.closeCD = options_.closeCD;
  job.overburn = options_.overburn;
  job.laserOff = options_.laserOff;
  job.dao = options_.DAO;
  job.verify = options_.verify;
  job.format = options_.format;
  job.dvdVideo = options_.DVDVideo;
  job.speed = options_.speed;
  job.medium = options_.medium.str();
  job.preparer = decoratePreparer(String(basicPreparer())).str();
  job.userName = userName_.str();
  job.burnStart = burnStart_;
  return job;
}

CdJob Server::makeCdJob() {
  CdJob job = optionsJob();
  Session& session = requireSession();
  std::optional<std::string> first = session.firstTrack();
  if (!first) throw Exception("empty session");
  struct stat status {};
  job.sourcePath = *first;
  job.sourceIsDirectory = ::stat(first->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  if (!job.sourceIsDirectory) {
    job.tracks.push_back(*first);
    while (std::optional<std::string> next = session.nextTrack()) job.tracks.push_back(*next);
  }
  return job;
}

Reply Server::handleBurnSession(CommandArgs& args) {
  bool reserveOffline =
      args.count() == 1 && strcasecmp(args.words[1].c_str(), "--reserveWriterOffline") == 0;
  for (size_t i = 1; i < args.words.size(); ++i) {
    if (containsNoCase(args.words[i], "multi")) options_.closeCD = false;
    if (containsNoCase(args.words[i], "offline")) options_.burnOffline = true;
  }
  if (reserveOffline) {
    response_.ok("reserving and burning offline");
    response_.detach();
    options_.burnOffline = true;
    MutexLock guard(jobLock_);
    offlineSent_ = true;
  }
  burnSession();
  closeSession();
  return Reply::ok("cdrecord success");
}

void Server::burnSession() {
  burnStart_ = std::time(nullptr);
  {
    MutexLock guard(jobLock_);
    copiesDone_ = 0;
    copiesLeft_ = options_.copies;
    if (!response_.isDetached()) offlineSent_ = false;
  }
  CdJob job = makeCdJob();

  int suitable = 0;
  {
    auto m = services_.config.members();
    for (const WriterRecord& writer : m->writers) {
      if (WriterQueues::serves(writer, options_.medium, options_.speed)) ++suitable;
    }
  }
  int workers = std::min({suitable, options_.copies, kMaxWritersPerJob});
  for (int k = 1; k < workers; ++k) {
    workerFailure_[static_cast<size_t>(k)].clear();
    workerDone_[static_cast<size_t>(k)].store(false);
    if (!Thread::start(std::make_unique<Worker>(*this, k, job))) {
      workerDone_[static_cast<size_t>(k)].store(true);
    }
  }
  std::optional<Exception> failure;
  try {
    burnOnWriter(0, job);
  } catch (const Exception& e) {
    failure = e;
  }
  for (;;) {
    bool all = true;
    for (int k = 1; k < workers; ++k) all = all && workerDone_[static_cast<size_t>(k)].load();
    if (all) break;
    // Lines for the workers' writers still come from the client; pass them on meanwhile.
    if (!response_.isDetached() && in_ && in_->ready(1000)) {
      if (filterCancel(true)) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (response_.isDetached() || !in_) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (failure) throw *failure;
  // The command still succeeds when worker 0 did, but the client learns of every copy that a
  // further writer did not make instead of taking "cdrecord success" for all of them.
  for (int k = 1; k < workers; ++k) {
    const std::string& lost = workerFailure_[static_cast<size_t>(k)];
    if (!lost.empty()) tell("HINT", "copy failed: " + lost);
  }
}

void Server::burnOnWriter(int worker, const CdJob& job) {
  std::shared_ptr<WriterQueues> queues = requireQueues();
  int id = WriterQueues::newRequestId();
  queues->enqueue(id, options_.medium, options_.speed, services_.config.members()->writers);
  std::optional<Exception> failure;
  try {
    int slot = waitForWriter(id);
    std::unique_ptr<Drive> drive = driveFor(slot);
    CdJob own = job;
    runWriterJob(*drive, own);
  } catch (const Exception& e) {
    failure = e;
  }
  Log::get().write(5, String::tmpRoot.append("worker ")
                          .append(serial_ * 100 + worker)
                          .append(" leaves the writer queues"));
  queues->remove(id);
  if (failure) throw *failure;
}

int Server::waitForWriter(int id) {
  std::shared_ptr<WriterQueues> queues = requireQueues();
  String holder = String::tmpRoot.append(userExtra_).append("@").append(peerName_);
  for (;;) {
    if (waitForService(*queues, 0, id) != 0) {
      throw Exception(id < 0 ? "waiting for reader cancelled" : "waiting for writer cancelled");
    }
    int slot = queues->claim(id, threadId(), serial_, holder);
    if (slot >= 0) return slot;
    // Another request took the writer between the look and the claim: queue again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void Server::runWriterJob(Drive& drive, CdJob& job) {
  drive.setStarted(std::time(nullptr));
  std::optional<Exception> failure;
  try {
    burnCopies(drive, job);
  } catch (const Exception& e) {
    failure = e;
  }
  bool present = false;
  try {
    present = !drive.noDisc(false);
  } catch (const Exception&) {
    present = false;
  }
  if (present && services_.config.getActiveBoolean("ejectOnDone")) {
    try {
      drive.eject();
    } catch (const Exception&) {
    }
  }
  services_.writerSlots.release(drive.slot());
  auto m = services_.config.members();
  if (m->removeSessions && !m->imageOnTheFly) {
    UniqueFd truncate(
        ::open(drive.record().imageFile.cstr(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  }
  if (failure) throw *failure;
}

void Server::burnCopies(Drive& drive, CdJob& job) {
  String kind(jobKindOf(job.sourceIsDirectory, job.sourcePath));
  Log& log = Log::get();
  for (;;) {
    int copy = 0;
    {
      MutexLock guard(jobLock_);
      if (copiesLeft_ <= 0) return;
      --copiesLeft_;
      copy = ++copiesDone_;
    }
    waitForMedium(drive);
    String jobKind = kind;
    try {
      if (drive.medium().mediumType.startsWith("DVD")) {
        // Marked before the write, so that a failed DVD burn is recorded as one too.
        jobKind = String::tmpRoot.append(kind).append("D");
        burnDVD(drive, job);
      } else {
        if (job.blankTOC) {
          tell("HINT", "blanking TOC");
          try {
            run_cdrecordBlank(drive, job, "fast");
          } catch (const Exception&) {
            // A CD-R cannot be blanked; only a rewritable disc that fails ends the job.
            if (drive.medium().erasable) throw;
          }
        }
        if (job.sourceIsDirectory) {
          tell("HINT", "making image");
          run_mkisofs(drive, job);
          tell("HINT", "image ready");
        }
        tell("HINT", "cdrecord started");
        writeCD(drive, job);
      }
      if (job.verify) verify(drive, &job, nullptr);
    } catch (const Exception& e) {
      try {
        readTOC(drive);
      } catch (const Exception&) {
      }
      recordJob(drive, jobKind, e.getMessage());
      log.error(String::tmpRoot.append(e.getMessage()));
      throw;
    }
    recordJob(drive, jobKind, String("OK"));
    if (services_.config.getActiveBoolean("ejectOnDone")) {
      try {
        drive.eject();
      } catch (const Exception&) {
      }
    }
    if (options_.copies > 1) {
      log.write(3, String::tmpRoot.append("cdrecord success (copy ").append(copy).append(")"));
    } else {
      log.write(3, "cdrecord success");
    }
    drive.setState(WriterStatus::kReserved, 0);
  }
}

void Server::goOffline() {
  {
    MutexLock guard(jobLock_);
    if (!offlineSent_) {
      offlineSent_ = true;
      response_.ok("burning offline");
    }
  }
  response_.detach();
}

void Server::waitForMedium(Drive& drive) {
  const Config& config = services_.config;
  if (config.getActiveBoolean("ejectOnReservation")) {
    try {
      drive.eject();
    } catch (const Exception&) {
    }
  }
  drive.resetMedium();
  waitForCDText();
  // The reservation's end is in the writer's record before the client hears of it, so that
  // a status page it opens then shows the time left.
  int minutes = config.members()->waitForCD;
  time_t deadline = std::time(nullptr) + static_cast<time_t>(minutes) * 60;
  drive.setDeadline(deadline);
  if (options_.burnOffline) {
    goOffline();
  } else {
    tell("HINT", "writer reserved");
  }
  drive.setState(WriterStatus::kReserved, 0);
  Log& log = Log::get();
  log.write(2, "writer reserved - waiting for CD");
  bool cancelled = false;
  bool timedOut = false;
  for (;;) {
    bool present = false;
    try {
      present = !drive.noDisc(true);
    } catch (const Exception&) {
      present = false;
    }
    if (present && isMediumOK(drive)) break;
    if (cancelled || timedOut) break;
    if (response_.isDetached()) {
      std::this_thread::sleep_for(std::chrono::seconds(kMediumPoll));
    } else if (response_.onOwnThread() && in_) {
      if (in_->ready(kMediumPoll * 1000) && filterCancel(true)) cancelled = true;
    } else {
      // A worker hears the client through its writer's mailbox only.
      for (int i = 0; i < kMediumPoll && !cancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (filterCancel(false)) cancelled = true;
      }
    }
    timedOut = std::time(nullptr) > deadline;
  }
  if (cancelled || timedOut) {
    try {
      drive.load();
    } catch (const Exception&) {
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  tell("HINT", "CD detected");
}

void Server::closeTray(int slot) {
  if (slot < 0) return;
  try {
    driveFor(slot)->load();
  } catch (const Exception& e) {
    Log::get().write(3, String::tmpRoot.append("closing the tray: ").append(e.getMessage()));
  }
}

void Server::readTOC(Drive& drive) { drive.readTOC(false); }

void ServerPro::readTOC(Drive& drive) { drive.readTOC(true); }

bool Server::isMediumOK(Drive& drive) {
  Log& log = Log::get();
  log.write(5, "Server::isMediumOK()");
  if (!options_.rejectWithoutUserID) return true;
  readTOC(drive);
  if (drive.medium().blankState == 1) return true;
  log.write(5, "not empty -> eject");
  tell("HINT", "not empty -> eject");
  drive.eject();
  return false;
}

String ServerPro::decoratePreparer(const String& preparer) {
  if (options_.writeProtection.length() == 0) return preparer;
  return String::tmpRoot.append("Key: ")
      .append(options_.writeProtection)
      .append(", ")
      .append(preparer);
}

bool ServerPro::isMediumOK(Drive& drive) {
  Log& log = Log::get();
  const Config& config = services_.config;
  MediumInfo& medium = drive.medium();
  if (config.getActiveBoolean("DVDSupport")) {
    if (!config.getActiveBoolean("simulation")) {
      run_DVDplusRW_mediainfo(drive);
    } else if (options_.medium.length() > 0) {
      // No DVD tool is asked in simulation: the disc is taken to be what the job wants.
      medium.mediumType = options_.medium;
      drive.publishMedium();
    }
  }
  // The DVD tools tell DVD types apart but call every CD a CD-R; whether a CD is rewritable
  // only its ATIP says.
  if (options_.medium.equals("CD-RW") && medium.mediumType.equals("CD-R")) {
    drive.atip();
    if (medium.erasable) {
      medium.mediumType = String("CD-RW");
      drive.publishMedium();
    }
  }
  if (options_.medium.length() > 0 && !options_.medium.equals(medium.mediumType)) {
    numbered(901, medium.mediumType.str(), 10);
    numbered(901,
             options_.medium.str() + " expected, " + medium.mediumType.str() + " found -> eject",
             5);
    drive.eject();
    return false;
  }
  if (!config.getActiveBoolean("writeProtection")) return Server::isMediumOK(drive);
  log.write(5, "ServerPro::isMediumOK()");
  tell("HINT", "Medium detected. Reading TOC...");
  try {
    readTOC(drive);
  } catch (const Exception&) {
  }
  if (medium.blankState == 1) {
    log.write(5, "medium is blank");
    if (options_.rejectEmptyCD) {
      numbered(902, "medium is blank -> eject", 5);
      drive.eject();
      return false;
    }
    return true;
  }
  log.write(5, "Medium not empty. Reading user ID...");
  tell("HINT", "Medium not empty. Reading user ID...");
  drive.readISOHeader();
  std::string found = medium.identification.str();
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  bool lowerForm = found.rfind("key: ", 0) == 0;
  if (found.rfind("Key: ", 0) == 0 || lowerForm) {
    log.write(5, "medium has user ID");
    std::string expected = "Key: " + options_.acceptKey.str() + ", ";
    if (lowerForm) expected = lower(expected);
    if (found.rfind(expected, 0) == 0) return true;
    size_t colon = found.find(": ");
    size_t comma = found.find(", ");
    std::string suffix;
    if (colon != std::string::npos && comma != std::string::npos && comma > colon + 2) {
      std::string id = found.substr(colon + 2, comma - colon - 2);
      numbered(903, id, 10);
      suffix = " \"" + id + "\"";
    }
    numbered(905, "invalid user ID" + suffix + " -> eject", 5);
    drive.eject();
    return false;
  }
  log.write(5, "medium has no user ID");
  if (options_.rejectWithoutUserID) {
    numbered(904, "no user ID -> eject", 5);
    drive.eject();
    return false;
  }
  return true;
}

Reply Server::handleBlank(CommandArgs& args) {
  std::string rest;
  for (size_t i = 1; i < args.words.size(); ++i) {
    if (i > 1) rest += " ";
    rest += args.words[i];
  }
  blank(rest);
  return Reply::ok("cdrecord success");
}

void Server::blank(const std::string& rest) {
  std::shared_ptr<WriterQueues> queues = requireQueues();
  int id = WriterQueues::newRequestId();
  queues->enqueue(id, options_.medium, options_.speed, services_.config.members()->writers);
  std::string mode = blankModeOf(rest);
  std::unique_ptr<Drive> drive;
  burnStart_ = std::time(nullptr);
  try {
    drive = driveFor(waitForWriter(id));
    drive->setStarted(std::time(nullptr));
    waitForMedium(*drive);
    drive->atip();
    readTOC(*drive);
    tell("HINT", "cdrecord started");
    run_cdrecordBlank(*drive, optionsJob(), mode);
  } catch (const Exception&) {
    if (drive) {
      bool present = true;
      try {
        present = !drive->noDisc(false);
      } catch (const Exception&) {
      }
      if (present && services_.config.getActiveBoolean("ejectOnDone")) {
        try {
          drive->eject();
        } catch (const Exception&) {
        }
      }
      services_.writerSlots.release(drive->slot());
    }
    queues->remove(id);
    throw;
  }
  drive->setPercent(100);
  try {
    readTOC(*drive);
  } catch (const Exception&) {
  }
  if (services_.config.getActiveBoolean("ejectOnDone")) {
    try {
      drive->eject();
    } catch (const Exception&) {
    }
  }
  Log::get().write(3, "cdrecord success");
  services_.writerSlots.release(drive->slot());
  queues->remove(id);
}

void Server::verify(Drive& drive, const CdJob* job, const WriterRecord* reader) {
  Log::get().write(3, "Server::verify()");
  // With the laser off nothing was written that could be read back.
  if (options_.laserOff || !services_.config.members()->laser) return;
  VerifyReference reference;
  if (job != nullptr) {
    if (!verifiesSource(job->sourcePath, job->sourceIsDirectory)) return;
    reference.path = job->sourcePath;
    reference.isDirectory = job->sourceIsDirectory;
  } else if (reader != nullptr) {
    reference.path = reader->writerRawDevice.str();
  } else {
    return;
  }
  drive.setState(WriterStatus::kVerifying, 0);
  tell("HINT", "verifying");
  if (reloadBeforeVerify_) {
    // Opening and closing the tray makes the drive read the disc anew rather than answer
    // from what it kept of the write.
    try {
      drive.eject();
    } catch (const Exception&) {
    }
    drive.load();
  } else {
    reloadBeforeVerify_ = true;
  }
  runVerify(drive, reference, [this] { return isCommandCancelled(); });
}

void Server::burnDVD(Drive&, CdJob&) { throw Exception("DVD writing is not supported yet"); }

void Server::run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode) {
  // A blank the client cancels or leaves ends; one it let go on offline runs to its end.
  ::run_cdrecordBlank(drive, job, mode,
                      [this] { return !response_.isDetached() && isCommandCancelled(true); });
}

void DVDplusRW::burnDVD(Drive& drive, CdJob& job) {
  bool trayReloaded = false;
  std::optional<Exception> failure;
  try {
    writeDVD(drive, job, trayReloaded);
  } catch (const Exception& e) {
    failure = e;
  }
  // The drive has forgotten what it cached of the write: one verification is spared its
  // reload.
  if (trayReloaded) reloadBeforeVerify_.store(false);
  if (failure) throw *failure;
}

void DVDplusRW::run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode) {
  if (!isDvdBlank(job.medium)) {
    Server::run_cdrecordBlank(drive, job, mode);
    return;
  }
  run_growisofsBlank(drive, job, mode,
                     blankDirectoryOf(services_.config.getActiveValue("spoolDir").str()));
}

void Server::recordJob(Drive& drive, const String& kind, const String& result) {
  WriterStatus status = drive.status();
  const MediumInfo& medium = drive.medium();
  JobRecord job;
  job.logDir = services_.config.getActiveValue("logDir").str();
  auto m = services_.config.members();
  if (std::optional<String> address = services_.config.errorMailAddress())
    job.mailAddress = address->str();
  job.connectionStart = startTime_;
  job.owner = owner_.str();
  job.userExtra = userExtra_.str();
  job.peerName = peerName_.str();
  job.burnStart = burnStart_;
  job.sessionOpen = sessionOpenTime_;
  job.writerStarted = status.started;
  job.medium.manufacturerIndex = medium.manufacturerIndex;
  job.medium.erasable = medium.erasable;
  job.medium.blocksTotal = medium.blocksTotal;
  job.medium.blocksCurrent = medium.blocksCurrent;
  job.medium.blocksRemaining = medium.blocksRemaining;
  job.medium.sectorSize = medium.sectorSize;
  job.medium.writeSpeed = medium.writeSpeed;
  job.kind = kind.str();
  job.result = result.str();
  Statistics::get().recordJob(job);
}
