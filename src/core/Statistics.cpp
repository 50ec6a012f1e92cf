/*
 * Formats connection and job records as text lines and appends them to files in the log directory
 * given by the caller. The line builders depend only on their arguments and the local time zone,
 * while the recording methods add locking and file access. recordJob writes the session line
 * first, then may send a mail and add to the history, and writes the medium's line last. It holds
 * sessionsLock_ throughout and takes cdinfosLock_ inside it, so any other code needing both must
 * keep that order.
 */
#include "core/Statistics.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/NoDestructor.h"
#include "core/UniqueFd.h"

namespace {

// Appends line to the file at path with one write, creating the file when it is missing.
// False when the file cannot be opened; write errors are not looked at.
bool appendLine(const std::string& path, const std::string& line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  std::string_view rest(line);
  // A short write leaves the rest for another turn. An error other than EINTR drops the rest, yet
  // the result is still true, as the file did open.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The date and the time of day of when, as the status pages show them.
std::pair<std::string, std::string> dateAndTime(time_t when) {
  std::string stamp = timeStamp(when);
  // Relies on the fixed layout of timeStamp: characters 0 to 7 are the date, 8 is the blank, and
  // the time starts at 9.
  return {stamp.substr(0, 8), stamp.substr(9)};
}

// The owner, padded to 20 characters and never cut, and the blank after it.
std::string ownerField(const std::string& owner) {
  // Cleaned before padding, as otherwise the padding blanks would turn into underscores too.
  std::string field = statisticsField(owner);
  if (field.size() < 20) field.append(20 - field.size(), ' ');
  return field + " ";
}

}  // namespace

std::string timeStamp(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Keeps a text in one blank-separated column of one line: "a b" becomes "a_b", and a line break
// becomes an underscore as well. The cast matters where char is signed: without it, bytes from 128
// up would be negative and be replaced too.
std::string statisticsField(std::string_view text) {
  std::string field(text);
  for (char& c : field) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) c = '_';
  }
  return field;
}

std::string durationText(time_t seconds) {
  // Whole days are dropped and negative spans count as zero: 3725 gives 01:02:05, 86405 gives
  // 00:00:05, and -3 gives 00:00:00.
  long s = seconds > 0 ? static_cast<long>(seconds % 86400) : 0;
  char text[16];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::string connectsLine(time_t start, const std::string& owner, time_t now,
                         int64_t bytesReceived) {
  char bytes[32];
  std::snprintf(bytes, sizeof bytes, "%10" PRId64, bytesReceived);
  return timeStamp(start) + " " + ownerField(owner) + durationText(now - start) + " " + bytes +
         "\n";
}

int64_t sizeInKilobytes(int64_t blocksCurrent, int64_t blocksRemaining, int sectorSize) {
  if (blocksCurrent <= blocksRemaining) return 0;
  // sectorSize / 512 counts half kilobytes per block, hence the final division by 2: 600 used
  // blocks of 2048 bytes give 600 * 4 / 2 = 1200. The inner division drops remainders, so
  // 2352-byte sectors also count as 2048.
  return (blocksCurrent - blocksRemaining) * (sectorSize / 512) / 2;
}

std::string sessionsLine(time_t now, const std::string& owner, time_t burnStart, time_t sessionOpen,
                         time_t writerStarted, int64_t kilobytes, const std::string& kind,
                         const std::string& result) {
  // A start time of 0 means the step never took place, and its duration shows as 00:00:00 instead
  // of a span counted from the epoch.
  std::string preparation = durationText(sessionOpen != 0 ? burnStart - sessionOpen : 0);
  std::string writing = durationText(writerStarted != 0 ? now - writerStarted : 0);
  return timeStamp(now) + " " + ownerField(owner) + preparation + " " + writing + " " +
         std::to_string(kilobytes * 1024) + " " + kind + " " + statisticsField(result) + "\n";
}

std::string cdinfosLine(int manufacturerIndex, bool erasable, int64_t blocksTotal,
                        int64_t blocksCurrent, int64_t blocksRemaining, int writeSpeed,
                        const std::string& result) {
  // The numeric columns fit this buffer even at their widest; the result, whose length has no
  // bound, is appended outside it. Widths are minimums, so a large number shifts the later columns
  // instead of being cut.
  char text[160];
  std::snprintf(text, sizeof text,
                "%-4d %4d %4d %14s %2s %6" PRId64 " %6" PRId64 " %6" PRId64 " %2d",
                manufacturerIndex, -1, -1, "unknown", erasable ? "RW" : "R", blocksTotal,
                blocksCurrent, blocksRemaining, writeSpeed);
  return std::string(text) + " " + statisticsField(result) + "\n";
}

Statistics& Statistics::get() {
  static NoDestructor<Statistics> instance;
  return instance.get();
}

// Takes no lock, and recordJob reads both callbacks, so this must be finished before other threads
// record jobs. An empty callback turns its step off.
void Statistics::connect(Mailer mailer, History history) {
  mailer_ = std::move(mailer);
  history_ = std::move(history);
}

void Statistics::setClock(std::function<time_t()> clock) { clock_ = std::move(clock); }

void Statistics::recordConnection(const std::string& logDir, const std::string& line) {
  // A lock of its own, so a connection line does not wait for a job whose mail is being sent under
  // sessionsLock_.
  MutexLock guard(connectsLock_);
  appendLine(logDir + "/connects", line);
}

void Statistics::recordJob(const JobRecord& job) {
  MutexLock sessions(sessionsLock_);
  // Read after the lock is taken, so that jobs waiting for each other get their time stamps in the
  // order of their lines.
  time_t now = clock_();
  const JobMedium& medium = job.medium;
  int64_t kilobytes =
      sizeInKilobytes(medium.blocksCurrent, medium.blocksRemaining, medium.sectorSize);
  // When the sessions file cannot be opened, the job leaves no other trace either: no mail, no
  // history entry and no CDinfos line.
  if (!appendLine(job.logDir + "/sessions",
                  sessionsLine(now, job.owner, job.burnStart, job.sessionOpen, job.writerStarted,
                               kilobytes, job.kind, job.result))) {
    return;
  }

  // Any result but "OK", in upper or lower case, counts as a failure worth a mail. Both callbacks
  // run with sessionsLock_ held, so a slow one delays other jobs, and neither may call recordJob.
  if (::strcasecmp(job.result.c_str(), "OK") != 0 && job.mailAddress && !job.mailAddress->empty() &&
      mailer_) {
    mailer_(kMailSubject, *job.mailAddress,
            timeStamp(job.connectionStart) + " " + job.owner + " " + job.kind + " " + job.result +
                "\n");
  }

  if (history_) {
    auto [date, time] = dateAndTime(now);
    history_(FinishedJob{date, time, job.userExtra + "@" + job.peerName, kilobytes, job.result});
  }

  MutexLock cdinfos(cdinfosLock_);
  appendLine(
      job.logDir + "/CDinfos",
      cdinfosLine(medium.manufacturerIndex, medium.erasable, medium.blocksTotal,
                  medium.blocksCurrent, medium.blocksRemaining, medium.writeSpeed, job.result));
}
