#pragma once
// One external program run as a child process, connected by pipes.
//
// A Process owns its child and every descriptor it keeps: the stdin pipe's write end (none
// when the child reads a descriptor given to setStdin), the stdout and, on request, the
// stderr pipe's read ends (none when the child writes to a descriptor given to setOutput),
// and a per-child log file. It is used by one thread only. Every
// descriptor is close-on-exec, so children that other threads start at the same moment never
// inherit these pipe ends; the child itself gets its ends as 0, 1 and 2 and nothing else.
//
// built (pid -1) -> running (start: pid > 0, result -1)
//   -> reaped (getResult, pollResult, terminate, kill: result >= 0)
//
// Each child leads a process group of its own, so that what it starts in turn ends with it:
// a time-out, a cancel and abandonment signal the whole group. The destructor kills
// (SIGKILL) and reaps a child that still runs, so abandoning the object while an exception
// unwinds never leaves a child behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"
#include "core/UniqueFd.h"

// What a child's owner takes from the configuration for it; Process reads no settings itself.
struct ProcessSettings {
  int logLevel = 0;         // above 9, setLogFile gives the child's lines a file of their own
  bool traceStart = false;  // start notes in logDir + "/childs/<pid>" how far the child got
  String logDir;            // read only with traceStart
};

class Process {
 public:
  static constexpr int kMaxArgs = 255;           // entry 0, the program, included
  static constexpr size_t kMaxArgLength = 1023;  // longer arguments are cut
  static constexpr size_t kReadBuffer = 4096;    // child output read at once
  static constexpr size_t kMaxLine = 4095;       // a longer run without delimiter is a line
  static constexpr const char* kCancelPrefix = "/tmp/Kivcancel-";

  Process(const String& path, ProcessSettings settings);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of the child's output (valid until the next call), or nullptr at the end of
  // the output. timeout > 0: throws "timeout" when nothing arrives for that many seconds.
  // A line ends at LF, CR or CR LF; a run of backspaces returns the text as it stood and
  // then takes characters back, so a progress figure redrawn in place is seen as it changes.
  virtual const char* readLine(int timeout);
  virtual ~Process();

  // Formats into one argument of at most kMaxArgLength bytes; throws
  // "Process::addArg: to many args" when the vector is full (it then stays unchanged).
  void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The text as one argument, never read as a format.
  void addArg(const String& arg);
  // A variable of the child's environment (added to, or replacing one of, the server's);
  // the server's own environment is never changed.
  void setEnv(const char* name, const String& value);
  // The child reads its standard input from a copy of fd instead of a pipe; the caller keeps
  // fd and may close it once start has returned.
  void setStdin(int fd);
  // The child writes its standard output and error to a copy of fd instead of a pipe (the
  // server then reads nothing of it); the caller keeps fd as with setStdin.
  void setOutput(int fd);
  // Where the child's lines go: a file of its own (leading directories made) when the
  // settings' log level is above 9, otherwise, or when the file cannot be made, the main
  // log at level 5. nullptr: the main log.
  void setLogFile(const char* path);
  // Where cancel puts its file: kCancelPrefix unless changed (a test keeps it in its own
  // directory).
  void setCancelPrefix(std::string prefix) { cancelPrefix_ = std::move(prefix); }
  // The command line at level 4: the program, then one numbered line per argument.
  void logCommandLine() const;

  // Starts the child (in workingDirectory when not nullptr; with its own stderr pipe when
  // separateStderr, otherwise stderr shares the stdout pipe). Throws "outPipe failed",
  // "inPipe failed", "errPipe failed" or "fork failed", with errno telling why. The child
  // leads a new process group. A child that cannot change to the directory exits with 129,
  // one that cannot be executed with 128.
  void start(const char* workingDirectory, bool separateStderr);
  // start without directory and without separate stderr, every line read, the result.
  int runToEnd();

  // Whether readLine has a line ready without reading.
  bool hasLine() const;

  int stdinFd() const { return stdin_.get(); }
  int stdoutFd() const { return stdout_.get(); }
  int stderrFd() const { return stderr_.get(); }
  // Hands the stdout read end over (to be another child's standard input).
  UniqueFd takeStdout() { return std::move(stdout_); }
  pid_t getPid() const { return pid_; }
  const String& getPath() const { return path_; }

  // Waits until the stdout read end is readable or the stdin write end writable. Error
  // output of a separate stderr pipe that arrives meanwhile is read and dropped, so that a
  // child that reports a lot never stalls on a full pipe nobody reads.
  void waitIO();
  // The same for a chain of two children: input's stdin, output's stdout, both stderrs.
  static void waitIO(Process& input, Process& output);
  // The same until deadline: false when it passes with neither end ready (error output that
  // keeps coming does not put it off).
  static bool waitIO(Process& input, Process& output,
                     std::chrono::steady_clock::time_point deadline);
  // Non-blocking, once: the count written, or -1 (errno tells why; EAGAIN: pipe full).
  ssize_t writeStdin(const char* buffer, size_t length);
  // Non-blocking, once: the count read, 0 at the end of the output, -1 when nothing is there.
  ssize_t readStdout(char* buffer, size_t length);
  // The child sees the end of its input.
  void closeStdin() { stdin_.reset(); }

  // Waits for the child and returns its result: the exit code (0-255), 1000 + the signal that
  // killed it, 257 when stopped, 256 when the wait failed; -1 when never started. The kept
  // pipe ends are closed first, so a child blocked on a full pipe cannot stall the wait.
  int getResult();
  // getResult without waiting: -1 while the child still runs. A result of 256 leaves errno
  // telling why the wait failed.
  int pollResult();
  // SIGTERM to the child's group while the child still runs, then its result; a child that
  // has not ended kTerminateGrace later is killed with its group (SIGKILL).
  void terminate();
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};
  // SIGKILL to the child's group while the child still runs, then getResult.
  void kill();
  // SIGTERM to the child's group while the child still runs; when the child itself may not
  // be signalled (it has other rights), the empty file kCancelPrefix + pid asks it to stop by
  // itself. That file is removed once the child is reaped.
  void cancel();

 private:
  class LineBuffer;

  void closePipes();
  void logLine(const char* line);
  void removeCancelFile();
  void drainStderr();

  String path_;
  ProcessSettings settings_;
  std::vector<std::string> args_;  // args_[0] is the program path
  std::vector<std::string> env_;   // "name=value" for the child, on top of the server's
  pid_t pid_ = -1;
  int result_ = -1;
  int stdinSource_ = -1;   // the caller's descriptor of setStdin, not owned
  int outputTarget_ = -1;  // the caller's descriptor of setOutput, not owned
  UniqueFd stdin_;         // write end kept by the server
  UniqueFd stdout_;        // read end kept by the server
  UniqueFd stderr_;        // read end kept by the server, only with a separate stderr
  // The pipe ends made non-blocking by the first writeStdin or readStdout since start (which
  // makes new ones): a converter reads and writes them thousands of times a track.
  bool stdinNonBlocking_ = false;
  bool stdoutNonBlocking_ = false;
  std::unique_ptr<LineBuffer> inStream_;
  bool logToMain_ = false;
  UniqueFd logFile_;
  std::string cancelPrefix_ = kCancelPrefix;
  std::string cancelFile_;  // the cancel file made by cancel, until it is removed
};

// The first executable regular file called name in the colon-separated directories of search
// (an empty entry is the working directory); empty when there is none.
std::string findOnPath(const std::string& name, const std::string& search);
