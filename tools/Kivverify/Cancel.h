#pragma once
// A stop request for a running verification: SIGTERM (or SIGINT), or, for a caller whose
// signal cannot reach a tool that runs with other rights, the file "/tmp/Kivcancel-" + our pid.
// The reading loops ask once per group of blocks; a sleep of the speed limit wakes up for it.

#include <chrono>
#include <string>

class Cancel {
 public:
  // Installs the signal handlers; one object per process.
  Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // True once a signal arrived or the cancel file exists (it stays true afterwards).
  bool requested();
  // Sleeps for duration unless a stop is requested first; false when it was.
  bool sleepFor(std::chrono::nanoseconds duration);

 private:
  std::string file_;
  bool requested_ = false;
  // The cancel file is looked for at most this often: the reading loops ask far more often.
  static constexpr std::chrono::milliseconds kFileCheck{50};
  std::chrono::steady_clock::time_point nextFileCheck_{};
};
