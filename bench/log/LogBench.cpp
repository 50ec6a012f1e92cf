// Lines per second through the log from several threads into a real file: the log takes one
// lock per line, so this shows what that costs under contention.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"

namespace {
// Measures log throughput: main points one Log at a fresh temporary directory through these
// settings, lets the worker threads write to it together, and divides the lines written by the
// time until the last thread is joined.
class BenchSettings : public LogSettings {
 public:
  explicit BenchSettings(std::string dir) : dir_(std::move(dir)) {}
  int logLevel() const override { return 5; }
  bool supportForm() const override { return true; }
  String debug() const override { return String(); }
  String logDir() const override { return String(dir_); }

 private:
  std::string dir_;
};
}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
  // X's.
  char dir[] = "/tmp/kivbench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // Declared before the log that is given its address, so it is destroyed after it.
  BenchSettings settings(dir);
  Log log;
  log.setSettings(&settings);
  log.open(false);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied, since the loop changes it while the thread runs.
    workers.emplace_back([&log, lines, t] {
      for (int i = 0; i < lines; ++i) {
        log.write(5, String::tmpRoot.append("thread ").append(t).append(" line ").append(i));
      }
    });
  }
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Converted before multiplying: 100 threads x 100000000 lines would overflow an int.
  double total = static_cast<double>(threads) * lines;
  std::printf("log: %d threads x %d lines in %.3f s = %.0f lines/s\n", threads, lines, seconds,
              total / seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
