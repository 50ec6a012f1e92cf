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
// row shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"

class Config;
class Statistics;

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
    int jobNumber = 0;  // jobs recorded since start, the file's included; numbers the rows
    int okSinceStart = 0;
    int64_t mbSinceStart = 0;
    int okBefore = 0;
    int64_t mbBefore = 0;
  };
  Totals totals() const EXCLUDES(lock_);
  // The held rows (the cells of one table row, without "<tr>"), newest first, at most max.
  std::vector<String> recentRows(size_t max) const EXCLUDES(lock_);

 private:
  Config& config_;

  mutable Mutex lock_;  // guards the history and the totals
  std::array<String, kHistorySize> history_ GUARDED_BY(lock_);
  size_t historyCount_ GUARDED_BY(lock_) = 0;
  size_t historyStart_ GUARDED_BY(lock_) = 0;  // index of the oldest row
  Totals totals_ GUARDED_BY(lock_);
};

// Gives the statistics writer its two ends above the core: failed jobs are reported through
// the system's mail program (at most 60 seconds for each mail), and finished jobs go into
// status's history.
void connectJobRecords(Statistics& statistics, Status& status);
