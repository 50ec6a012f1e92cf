#pragma once
// The job history of the status pages: the table rows of the most recent burn jobs and the
// totals of successful jobs and of the data they wrote, since start and before it.
//
// One Status stands for the daemon (get()); tests build their own on a configuration of
// their own. At start readSessionStatistics fills the history from the "sessions" statistics
// file; afterwards the statistics writer hands over every finished job (addSession, always
// with the "sessions" mutex held, so adds come one at a time). Nothing is written back: the
// file is the persistent record.
//
// Page requests read the history on the HTTP threads while jobs end on connection and worker
// threads, so the rows and counters have a mutex of their own; readers take copies. A row is
// built, escaped and stored whole when its job is added: what showUsers said then is what the
// row shows. Beside the row each job keeps its raw fields, so that the machine-readable views
// (/status.json) never have to take the HTML apart again.
//
// The sections of the status page, the about page, /status.json and /metrics are pure
// builders over a StatusState: everything one page shows, gathered once per request (state())
// from the configuration, the writer slots, the store, the queues and the connection count,
// each read without its owner's lock beyond a single read, so a page may be a moment old.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ctime>
#include <optional>

#include "base/Mutex.h"
#include "base/String.h"
#include "config/Config.h"
#include "queue/WriterSlots.h"

class Statistics;
struct StatusState;

class Status {
 public:
  static constexpr size_t kHistorySize = 100;  // rows kept, the oldest dropped first

  explicit Status(Config& config);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // The daemon's instance, on the process-wide configuration.
  static Status& get();

  // Records one finished job: a row numbered with the next job number, showing date, time,
  // user (or "anonymous" when the showUsers item is off), the size in KB up to 1024 KB and in
  // whole MB above, and the result. A result of "OK" (in any letter case) counts the job and
  // its whole MB in the totals. Throws the showUsers lookup's exception.
  void addSession(const std::string& date, const std::string& time, const std::string& user,
                  int64_t sizeKB, const std::string& result) EXCLUDES(lock_);
  // Reads logDir + "/sessions" into the history; the successful jobs and MB found become the
  // totals before start, the running totals start again at 0. A file that cannot be opened
  // leaves everything as it is; a line whose size field is no number is skipped.
  void readSessionStatistics() EXCLUDES(lock_);
  // At start-up: readSessionStatistics, then the status server's thread when the
  // configuration names a status port.
  void init() EXCLUDES(lock_);

  struct Totals {
    int jobNumber = 0;       // jobs recorded since start, the file's included; numbers the rows
    int jobsSinceStart = 0;  // the jobs that ended since start, whatever their result
    int okSinceStart = 0;
    int64_t mbSinceStart = 0;
    int okBefore = 0;
    int64_t mbBefore = 0;
  };
  Totals totals() const EXCLUDES(lock_);
  // One recorded job: its row as the page shows it, and the fields it was built from, escaped
  // nowhere.
  struct Job {
    int number = 0;
    std::string date;
    std::string time;
    std::optional<std::string> user;  // none when the row shows "anonymous"
    int64_t sizeKB = 0;
    std::string result;
    String row;  // the cells of one table row, without "<tr>"
  };
  // The held rows (the cells of one table row, without "<tr>"), newest first, at most max.
  std::vector<String> recentRows(size_t max) const EXCLUDES(lock_);
  // The held jobs, newest first, at most max.
  std::vector<Job> recentJobs(size_t max) const EXCLUDES(lock_);

  // What the status page shows now, with the items and writer records of config (the
  // status's own when not given). Throws the lookups' exceptions of the items it reads
  // (maxOpenConnections, maxOpenSessions, historyLength, showUsers).
  StatusState state() const;
  StatusState state(const Config& config) const;

  // The sections of the status page, over the state of this moment.
  String connectsSection() const;
  String sessionsSection() const;
  String statisticsSection() const;
  String storeSection() const;
  String writersSection() const;
  String cdromsSection() const { return String(); }
  // The whole about page, listing the tools the configuration found.
  String aboutPage() const;

  // The same, over a given state.
  static String connectsSection(const StatusState& state);
  static String sessionsSection(const StatusState& state);
  static String statisticsSection(const StatusState& state);
  static String storeSection(const StatusState& state);
  static String writersSection(const StatusState& state);
  // toolVersions in the order of ConfigMembers: cdrdao, cdrecord, dvd+rw-tools, mkisofs,
  // mpg123, ogg123, sox.
  static String aboutPage(const std::array<String, 7>& toolVersions);
  // The state as one JSON object (writers, queues, history, statistics, spool, connections).
  static std::string json(const StatusState& state);
  // The state's counters in the Prometheus text format, version 0.0.4.
  static std::string metrics(const StatusState& state);

  // The name of a writer state as the status views give it ("free", "creating image", ...);
  // empty for a state that does not exist.
  static const char* stateName(int state);

 private:
  Config& config_;

  mutable Mutex lock_;  // guards the history and the totals
  std::array<Job, kHistorySize> history_ GUARDED_BY(lock_);
  size_t historyCount_ GUARDED_BY(lock_) = 0;
  size_t historyStart_ GUARDED_BY(lock_) = 0;  // index of the oldest row
  Totals totals_ GUARDED_BY(lock_);
};

// Everything the status views show of one moment.
struct StatusState {
  struct Writer {
    String name;
    String media;
    WriterStatus status;
  };
  std::vector<Writer> writers;
  // The waiting requests of each writer's queue (ids), from the head; empty before the
  // queues are built.
  std::vector<std::vector<int>> queues;
  bool store = false;  // whether a store is in force; the spool figures are 0 without one
  int openSessions = 0;
  int sessionsTotal = 0;
  int64_t sizeInKBytes = 0;
  int64_t maxSizeInKBytes = 0;
  int maxMBytesPerSession = 0;
  int64_t bytesUploaded = 0;  // the upload bytes the stores wrote since start
  int openConnections = 0;
  int maxOpenConnections = 0;
  int maxOpenSessions = 0;
  bool showUsers = false;
  time_t now = 0;
  Status::Totals totals;
  std::vector<Status::Job> jobs;  // newest first, at most historyLength of them
};

// Gives the statistics writer its two ends above the core: failed jobs are reported through
// the system's mail program (at most 60 seconds for each mail), and finished jobs go into
// status's history.
void connectJobRecords(Statistics& statistics, Status& status);
