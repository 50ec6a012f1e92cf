/*
 * Filters log lines, folds repeats together and sends them to one descriptor, while keeping an
 * excerpt of them in memory. The printf, debug and error methods go through write, which checks
 * the level without the lock and then, under it, counts repeats, rotates after midnight, writes
 * the line and feeds the excerpt. Until open has run, write drops what it gets. takeExcerpt hands
 * out the collected text and trims it back to the start-up section.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/NoDestructor.h"

namespace {

class BuiltInSettings : public LogSettings {
 public:
  int logLevel() const override { return 1; }
  bool supportForm() const override { return true; }
  String debug() const override { return String(); }
  String logDir() const override { return String("/var/log/Kivserver"); }
};

// Never destroyed, like the log itself: a thread that logs while the process exits may
// still fall back on it.
const NoDestructor<BuiltInSettings> builtIn;

// The excerpt's bookkeeping: the start-up section ends at the first "waiting for request..."
// or after this many lines; later lines are cut back from kCutAt to kCutKeep.
constexpr int kStartLines = 200;
constexpr int kCutMark = 600;
constexpr int kCutAt = 1000;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

pid_t threadId() {
  thread_local pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
  return id;
}

Log::Log() : clock_([] { return std::time(nullptr); }) {}

Log::~Log() { fd_.store(-1); }

Log& Log::get() {
  static NoDestructor<Log> instance;
  return instance.get();
}

void Log::setSettings(const LogSettings* settings) { settings_.store(settings); }

const LogSettings& Log::currentSettings() const {
  const LogSettings* settings = settings_.load();
  return settings != nullptr ? *settings : builtIn.get();
}

void Log::setClock(std::function<time_t()> clock) {
  MutexLock guard(lock_);
  clock_ = std::move(clock);
}

// At log level 1 with the excerpt on, a level 4 line passes for the excerpt alone, while a level 6
// line is dropped.
bool Log::wants(int level, int logLevel, bool supportForm) const {
  return level <= logLevel || (supportForm && level <= 5);
}

void Log::write(int level, String text) {
  const LogSettings& settings = currentSettings();
  int logLevel = settings.logLevel();
  bool supportForm = settings.supportForm();
  if (!wants(level, logLevel, supportForm)) return;
  // A thread that re-enters (the string counters report from inside a write) is dropped.
  if (ownerThread_.load() == threadId()) return;

  std::string message;
  message.reserve(static_cast<size_t>(text.length()) + 1);
  for (char c : text.view()) {
    if (c == '\n') {
      message += "<br>";
    } else {
      message += c;
    }
  }
  message += '\n';

  if (fd_.load() < 0) return;
  MutexLock guard(lock_);
  ownerThread_.store(threadId());

  // The comparison leaves out time and level. For A, A, A, B the file gets A, "repeated 2 times"
  // and B; the count is written when a different text arrives.
  if (message == lastText_) {
    ++repeatCount_;
  } else {
    if (repeatCount_ >= 1) {
      writeRaw("repeated " + std::to_string(repeatCount_) + " times\n");
      repeatCount_ = 0;
    }
    time_t now = clock_();
    struct tm local {};
    localtime_r(&now, &local);
    // An hour lower than the last line's, such as 0 after 23, is taken as midnight passed.
    // lastHour_ starts at 0, so the first line cannot rotate.
    if (logLevel > 1 && local.tm_hour < lastHour_ && !toStdout_) rotate(local);
    lastHour_ = local.tm_hour;

    char head[64];
    std::snprintf(head, sizeof head, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(threadId()), level);
    std::string line = head + message;
    if (level <= logLevel) writeRaw(line);
    if (supportForm) appendToExcerpt(line, message);
  }
  lastText_ = std::move(message);
  // Cleared while the lock is still held; later, it could wipe out the id of the next thread to
  // get in.
  ownerThread_.store(-1);
}

void Log::appendToExcerpt(const std::string& line, const std::string& message) {
  excerpt_.append(std::string_view(line));
  ++lineCount_;
  if (lineCount_ <= kStartLines) {
    startEnd_ = cutStart_ = excerpt_.length();
    // Jumping to 200 ends the start-up section early, so the later line counts work the same
    // however short it was.
    if (message.starts_with("waiting for request...")) lineCount_ = kStartLines;
  } else if (lineCount_ == kCutMark) {
    cutEnd_ = excerpt_.length();
  } else if (lineCount_ == kCutAt) {
    excerpt_.remove(cutStart_, cutEnd_);
    excerpt_.insert(cutStart_, "<-- cut -->\n");
    // The region now takes in the marker, so a following cut of it replaces the marker instead of
    // adding a second.
    cutEnd_ = excerpt_.length();
    lineCount_ = kCutMark;
  }
}

void Log::writeRaw(const std::string& bytes) {
  int fd = fd_.load();
  if (fd < 0) return;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are never reported: there is nowhere to report them
    p += n;
    left -= static_cast<size_t>(n);
  }
}

String Log::logPath() const {
  const LogSettings& settings = currentSettings();
  std::string dir = settings.logDir().str();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return String(dir + "/log");
}

void Log::rotate(const struct tm& now) {
  std::string path = logPath().str();
  // The archive carries the date of the day that just ended.
  struct tm day = now;
  // On the first of a month this gives day 0, which mktime turns into the last day of the month
  // before: 1 March 2023 becomes 20230228.
  day.tm_mday -= 1;
  day.tm_isdst = -1;
  time_t yesterday = mktime(&day);
  localtime_r(&yesterday, &day);
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  std::string archive = path + "-" + date + ".txt";

  writeRaw("End of " + archive + "\n");
  // Withdrawn before the close, so that code reading fd_ without the lock does not find a closed
  // descriptor there.
  fd_.store(-1);
  file_.reset();

  std::string target = archive;
  if (exists(target)) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      target = archive + letter;
      if (!exists(target)) break;
    }
  }
  ::rename(path.c_str(), target.c_str());  // on failure the old file is simply opened again
  file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  fd_.store(file_.get());
  path_ = path;
}

// The path is worked out before anything is closed, so an exception from the settings leaves the
// current log as it was.
void Log::open(bool toStdout) {
  std::string path;
  if (!toStdout) path = logPath().str();  // may throw the settings' exception
  MutexLock guard(lock_);
  fd_.store(-1);
  file_.reset();
  toStdout_ = toStdout;
  if (toStdout) {
    fd_.store(STDOUT_FILENO);
    return;
  }
  path_ = path;
  file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  fd_.store(file_.get());
}

// After the file has been renamed from outside, this creates a fresh one at the saved path. A log
// on stdout or not open is left alone.
void Log::reopen() {
  MutexLock guard(lock_);
  if (toStdout_ || fd_.load() < 0) return;
  fd_.store(-1);
  file_.reset();
  file_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  fd_.store(file_.get());
}

void Log::vwrite(int level, const char* prefix, const char* format, va_list args) {
  // Formatted text is cut at 1023 characters; the prefix does not count towards that.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  write(level, String::tmpRoot.append(prefix).append(text));
}

void Log::printf3(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(3, "", format, args);
  va_end(args);
}

void Log::printf4(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(4, "", format, args);
  va_end(args);
}

bool Log::debugWanted(const char* category) const {
  const LogSettings& settings = currentSettings();
  return settings.logLevel() >= 9 || settings.debug().indexOf(category) >= 0;
}

void Log::debug(const char* category, const char* format, ...) {
  if (!debugWanted(category)) return;
  const LogSettings& settings = currentSettings();
  std::string prefix = std::string(category) + " ";
  va_list args;
  va_start(args, format);
  // Passing the current log level as the line's own gets it through the filter in write.
  vwrite(settings.logLevel(), prefix.c_str(), format, args);
  va_end(args);
}

void Log::debug(const char* category, String text) {
  if (!debugWanted(category)) return;
  const LogSettings& settings = currentSettings();
  write(settings.logLevel(), String::tmpRoot.append(category).append(" ").append(text));
}

void Log::error(String text) {
  write(1, std::move(text));
  const LogSettings& settings = currentSettings();
  if (!settings.supportForm()) return;
  MutexLock guard(lock_);
  // Keep the lines around an error: the next cut starts after them.
  excerpt_.append(std::string_view("--> error\n"));
  cutStart_ = cutEnd_ = excerpt_.length();
  // Restarting the count at 200 lets 400 more lines pass before the end of the next cut region is
  // set.
  if (lineCount_ > kStartLines) lineCount_ = kStartLines;
}

String Log::takeExcerpt() {
  MutexLock guard(lock_);
  String copy(excerpt_);
  // The copy is made first. The start-up section stays, so the next excerpt repeats it and adds
  // what came since.
  excerpt_.remove(startEnd_, excerpt_.length());
  // What follows the start-up section begins anew, so the cut region must lie inside it.
  cutStart_ = cutEnd_ = startEnd_;
  if (lineCount_ > kStartLines) lineCount_ = kStartLines;
  return copy;
}
