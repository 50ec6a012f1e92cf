#pragma once
// The three statistics files of the log directory, records for the administrator and, for
// "sessions", the source from which the status pages restore their job history at start:
// - "connects": one line for every command connection when it ends;
// - "sessions": one line for every finished burn job and every copy of a disc copy;
// - "CDinfos": the medium of that job, written right after its "sessions" line.
// Each line is appended whole with one write to a file opened for it and closed again;
// nothing ever rewrites the files. A file that cannot be opened is passed over silently: a
// job's result never depends on its statistics.
//
// One Statistics object stands for the daemon (get()); tests build their own. It owns one
// mutex per file, each held while that file's line is written. recordJob holds the
// "sessions" mutex through the error mail, the hand-over to the job history and the
// "CDinfos" line, so the order is always sessions, then CDinfos; "connects" is taken alone.
// While an error mail is being sent, other jobs that end wait for it (the mail program's
// time is limited where it is run).
//
// The statistics files are written by the core; the mail program and the job history of the
// status pages live in layers above it, so they reach recordJob as two functions given once
// at start-up, before any connection is served.
//
// The formatters are pure functions: the lines they return are the files' bytes.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Mutex.h"

// "YYYYMMDD HH:MM:SS" in local time.
std::string timeStamp(time_t when);
// One field of a statistics line: every byte of 32 or below and 127 becomes "_", so that an
// owner or a result text keeps the line one line with its fields.
std::string statisticsField(std::string_view text);
// A duration as "HH:MM:SS", the hours, minutes and seconds read as a time of day: whole days
// are dropped (25 h 3 min 4 s is 01:03:04). A negative duration (the clock was set back) is
// 00:00:00.
std::string durationText(time_t seconds);

// The "connects" line of a connection that started at start and received bytesReceived bytes.
std::string connectsLine(time_t start, const std::string& owner, time_t now, int64_t bytesReceived);
// The kilobytes a job wrote: the blocks it used of the medium, in kilobytes; 0 when the
// medium shows none used.
int64_t sizeInKilobytes(int64_t blocksCurrent, int64_t blocksRemaining, int sectorSize);
// The "sessions" line of a job that ended at now: the preparation time (burnStart minus
// sessionOpen, 00:00:00 when no session was opened), the time at the writer (now minus
// writerStarted, 00:00:00 when no writer was started), the size in bytes, the kind letters and
// the result.
std::string sessionsLine(time_t now, const std::string& owner, time_t burnStart, time_t sessionOpen,
                         time_t writerStarted, int64_t kilobytes, const std::string& kind,
                         const std::string& result);
// The "CDinfos" line of the medium a job used.
std::string cdinfosLine(int manufacturerIndex, bool erasable, int64_t blocksTotal,
                        int64_t blocksCurrent, int64_t blocksRemaining, int writeSpeed,
                        const std::string& result);

// The medium in the writer when a job ended, as its writer status record shows it.
struct JobMedium {
  int manufacturerIndex = -2;  // -2: the disc reported none
  bool erasable = false;
  int64_t blocksTotal = 0;
  int64_t blocksCurrent = 0;
  int64_t blocksRemaining = 0;
  int sectorSize = 2048;
  int writeSpeed = 1;
};

// Everything recordJob needs of a finished job, filled by the burn steps from the connection,
// the configuration and the writer status record.
struct JobRecord {
  std::string logDir;                      // the logDir item's value as it stands
  std::optional<std::string> mailAddress;  // where failures are reported, already checked
  time_t connectionStart = 0;
  std::string owner;
  std::string userExtra;  // the client's identification
  std::string peerName;   // the client's numeric address
  time_t burnStart = 0;
  time_t sessionOpen = 0;    // 0 when the connection never opened a session
  time_t writerStarted = 0;  // the started time of the writer status record
  JobMedium medium;
  std::string kind;    // "S", "A", "I", "SD", "ID", "C"
  std::string result;  // "OK" or the error message
};

// A finished job as the job history of the status pages takes it.
struct FinishedJob {
  std::string date;  // YYYYMMDD of the job's end
  std::string time;  // HH:MM:SS of the job's end
  std::string user;  // userExtra + "@" + peerName
  int64_t kilobytes = 0;
  std::string result;  // as the job ended, unchanged
};

class Statistics {
 public:
  static constexpr const char* kMailSubject = "CD-Writer-Error";
  using Mailer = std::function<void(const std::string& subject, const std::string& recipient,
                                    const std::string& body)>;
  using History = std::function<void(const FinishedJob& job)>;

  Statistics() = default;
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // The daemon's instance.
  static Statistics& get();

  // Where error reports go and where finished jobs are handed over; given at start-up,
  // before any thread records anything. Without them no mail is sent and no history kept.
  void connect(Mailer mailer, History history);
  // Where "now" comes from; tests fix it.
  void setClock(std::function<time_t()> clock);

  // Appends line (a connectsLine) to logDir + "/connects".
  void recordConnection(const std::string& logDir, const std::string& line) EXCLUDES(connectsLock_);
  // The end of a job: its "sessions" line; when the result is not "OK" (in any letter case)
  // and a mail address is given, the error report, waited for; the hand-over to the job
  // history; the "CDinfos" line. When "sessions" cannot be opened, nothing else happens.
  // The history's exceptions leave it, without the "CDinfos" line.
  void recordJob(const JobRecord& job) EXCLUDES(sessionsLock_, cdinfosLock_);

 private:
  Mailer mailer_;
  History history_;
  std::function<time_t()> clock_ = [] { return std::time(nullptr); };

  Mutex connectsLock_;                                // one "connects" line at a time
  Mutex sessionsLock_ ACQUIRED_BEFORE(cdinfosLock_);  // a job's lines, mail and history row
  Mutex cdinfosLock_;                                 // one "CDinfos" line at a time
};
