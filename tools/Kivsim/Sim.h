#pragma once
// Small services every personality uses: simulated time, handing output over to a reader,
// and starting the real programs the simulator leans on.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/UniqueFd.h"

namespace kivsim {

// KIVSIM_SPEED: a positive number N makes the bay run N times faster than real drives;
// unset, 0 or anything else means no waiting at all.
double speedFactor();
// Milliseconds that realSeconds of a real drive take here (0 without a speed factor).
int64_t scaledMs(double realSeconds);
// Sleeps for what realSeconds of a real drive take here.
void simulatedWait(double realSeconds);
// Wall-clock milliseconds since the epoch: tray events must mean the same to every process.
int64_t nowMs();
// Sleeps until the wall clock reaches ms (a time already in the bay's own pace).
void waitUntil(int64_t ms);

// Keeps a long run (a write, a format) in step with simulated time.
class Pacer {
 public:
  Pacer() : start_(std::chrono::steady_clock::now()) {}
  // Waits until realSeconds of real drive time have passed since the pacer was made.
  void reach(double realSeconds) const;
  // Real drive seconds elapsed so far (at most what was reached without a speed factor).
  double elapsed() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// When standard output is a pipe, waits until its reader has taken everything written so
// far (for at most ten seconds). A caller that reacts to a line by stopping the tool (as the
// server does at "Last chance to quit") has then seen that line before the tool goes on,
// even when no simulated time passes.
void handOver();

// A program started with standard output into a pipe (when asked), standard input and
// standard error shared with this process.
struct Spawned {
  pid_t pid = -1;
  UniqueFd output;  // the read end of its standard output, when piped
};
// Starts argv[0] (looked up in PATH when it holds no slash). stdoutFd >= 0 becomes its
// standard output; -1 gives a pipe in Spawned::output, which with mergeStderr carries its
// standard error too. Throws Exception when it cannot start.
Spawned spawn(const std::vector<std::string>& argv, int stdoutFd = -1, bool mergeStderr = false);
// Waits for the child: its exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid);

// Waits, silent, until a signal ends the process: a tool that hangs.
[[noreturn]] void hangForever();

// The real ISO 9660 image maker that mkisofs-sim and the disc generator run.
constexpr const char* kGenisoimage = "/usr/bin/genisoimage";

// The program's name without its directory.
std::string baseName(const std::string& path);

// A file that was just made inside the bay's directory (KIVSIM_DIR) goes to the directory's
// owner when we run as root: a person at the control panel as root must not leave state that
// a daemon running as its service user can no longer change.
void giveToBayOwner(int fd, const std::string& path);

}  // namespace kivsim
