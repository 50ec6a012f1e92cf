#pragma once
// The one process-wide log, shared by every thread.
//
// Owns: the log file descriptor (a real file, standard output, or none), the repeat state,
// the rotation state and the support excerpt. One mutex guards all of them; the level filter
// and the message building run before it is taken. Settings (level, debug categories, the
// excerpt switch, the log directory) are read through a LogSettings source on every line,
// so a configuration reload takes effect with the next line.
//
// States: closed (lines dropped) -> open (file or stdout) -> rotated at the first line after
// midnight -> reopened at SIGHUP. Never closed while the process lives.

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>

#include "base/Mutex.h"
#include "base/String.h"
#include "base/StringBuffer.h"
#include "core/UniqueFd.h"

// What the log reads of the configuration. The configuration implements it; tests give
// their own values.
class LogSettings {
 public:
  virtual ~LogSettings() = default;
  virtual int logLevel() const = 0;
  virtual bool supportForm() const = 0;
  virtual String debug() const = 0;
  // Read when the file is opened or rotated; may throw the configuration getter's exception.
  virtual String logDir() const = 0;
};

// Kernel id of the calling thread.
pid_t threadId();

class Log {
 public:
  Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // The process-wide instance.
  static Log& get();

  // nullptr restores the built-in values (level 1, excerpt on, no debug, no directory).
  void setSettings(const LogSettings* settings);
  // Where the time comes from; tests move it across midnight.
  void setClock(std::function<time_t()> clock);

  void write(int level, String text) EXCLUDES(lock_);
  void printf3(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printf4(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* category, String text);
  void error(String text);
  String takeExcerpt();

  void open(bool toStdout);
  void reopen();

  // The descriptor of the open log, -1 when there is none. Crash handlers write their last
  // line straight to it.
  int fd() const { return fd_.load(); }
  // The path the file log uses: logDir + "/log".
  String logPath() const;

 private:
  void vwrite(int level, const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  bool wants(int level, int logLevel, bool supportForm) const;
  bool debugWanted(const char* category) const;
  void writeRaw(const std::string& bytes);
  void rotate(const struct tm& now) REQUIRES(lock_);
  void appendToExcerpt(const std::string& line, const std::string& message) REQUIRES(lock_);

  // The settings in force, or the built-in ones.
  const LogSettings& currentSettings() const;

  // Read by every thread that writes a line, set at start-up and by tests.
  std::atomic<const LogSettings*> settings_{nullptr};

  Mutex lock_;  // guards every member below but the atomics, which are read without it
  std::function<time_t()> clock_ GUARDED_BY(lock_);
  int repeatCount_ GUARDED_BY(lock_) = 0;
  std::string lastText_ GUARDED_BY(lock_);
  int lastHour_ GUARDED_BY(lock_) = 0;
  UniqueFd file_ GUARDED_BY(lock_);  // the log file while one is open; stdout is never owned
  // What lines go to: file_'s descriptor, stdout or none (-1). Published for the crash
  // handler, which reads it without the lock.
  std::atomic<int> fd_{-1};
  bool toStdout_ GUARDED_BY(lock_) = false;
  std::string path_ GUARDED_BY(lock_);  // the file that reopen opens again
  StringBuffer excerpt_ GUARDED_BY(lock_){8192, 8192};
  int startEnd_ GUARDED_BY(lock_) = 0;
  int cutStart_ GUARDED_BY(lock_) = 0;
  int cutEnd_ GUARDED_BY(lock_) = 0;
  int lineCount_ GUARDED_BY(lock_) = 0;
  std::atomic<pid_t> ownerThread_{-1};
};
