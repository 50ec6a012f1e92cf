#pragma once
// Helpers shared by the tests: a temporary directory, a free loopback port, and the real
// daemon started as a child process with its output captured.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Log.h"

namespace kivtest {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Local time as a number (a log's or a statistics line's clock).
time_t at(int year, int month, int day, int hour, int minute, int second);
// The lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);
// Whether the process still runs (a zombie that nobody reaps has ended).
bool running(pid_t pid);
// The permission bits of path (a link itself, not what it points to); 0 when it is missing.
mode_t fileMode(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Sets (or, with nullptr, clears) an environment variable for one scope and puts the old
// state back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends the process log into dir (its file "log") for one scope, down to level and with the
// given debug categories; afterwards the log cannot open anything and goes silent again.
class LogCapture : public LogSettings {
 public:
  explicit LogCapture(std::string dir, int level = 5, std::string categories = "");
  explicit LogCapture(const TempDir& dir, int level = 5, std::string categories = "")
      : LogCapture(dir.path(), level, std::move(categories)) {}
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;

  int logLevel() const override { return level_; }
  bool supportForm() const override { return false; }
  String debug() const override { return String(categories_); }
  String logDir() const override { return String(dir_); }

 private:
  std::string dir_;
  int level_;
  std::string categories_;
};

// The message of the Exception that call throws, or "<nothing thrown>".
std::string thrown(const std::function<void()>& call);

// A deadline for something the programs under test must do, stretched by the factor in
// KIV_DEADLINE_SCALE (1 when unset or below 1). A build under ThreadSanitizer on a loaded
// machine runs many times slower; its script sets the factor. A wait ends as soon as what it
// waits for happens, so a longer deadline only makes a failing test take longer to fail.
std::chrono::milliseconds patient(std::chrono::milliseconds deadline);

// A TCP port on which nothing listens right now.
int freePort();

// A TCP client connected to 127.0.0.1 from the given loopback address (any of 127.0.0.0/8
// can stand for another host); -1 when the connection failed.
int connectTo(int port, const char* from = "127.0.0.1");
// Reads until the peer closes or the deadline passes.
std::string readAll(int fd, std::chrono::milliseconds deadline = 30s);
// Reads one line (up to and including "\n") or what came before the deadline/close.
std::string readLine(int fd, std::chrono::milliseconds deadline = 30s);
// Connects to port, sends bytes and returns everything that comes until the server closes
// the connection (or 20 s pass).
std::string exchangeWith(int port, const std::string& bytes);
// What can be read from fd without waiting.
std::string readAvailable(int fd);
void sendAll(int fd, const std::string& data);

// The program under test, built into the bin/ folder of the build (KIV_BIN_DIR in the
// environment names another).
std::string binPath(const std::string& name);

// A child process with standard output and standard error captured in files, and standard
// input from /dev/null or a file.
class Child {
 public:
  struct Limits {
    int maxFiles = 0;  // > 0: the child's RLIMIT_NOFILE
    int uid = -1;      // >= 0: a root test runs the child as this user (and gid)
    int gid = -1;
    std::string stdinPath;  // not empty: standard input reads this file instead of /dev/null
  };
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputDir, Limits limits);
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputDir)
      : Child(argv, env, outputDir, Limits{}) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until the captured standard output contains text; false at the deadline (scaled
  // with patient).
  bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = 30s) const;
  // Waits for the child to end: its wait status, or -1 at the deadline.
  int wait(std::chrono::milliseconds deadline = 30s);
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace kivtest
