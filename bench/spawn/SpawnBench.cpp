// Child starts per second: the server's process runner starting a small program as the server
// runs its tools (a Process with pipes for the child's input and output, every line read, the
// child reaped), against a plain loop that starts the same program with posix_spawn and with
// fork and exec, reads its output through a pipe to the end and reaps it. The three take turns,
// block by block in rotating order; each round starts the program N times with each.
//
//   bench_spawn SERVER_BINARY WORK_DIR [--starts N] [--rounds N]
// The server binary only names the build; the program started is /bin/true.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/Log.h"
#include "process/Process.h"
#include "support/BenchSupport.h"

using namespace bench;

namespace {

constexpr const char* kProgram = "/bin/true";
constexpr long kBlock = 50;

// The settings the daemon's log has in the other benchmarks: level 2, no debug lines, so
// that the runner's log calls cost what they cost in the server.
class QuietLog : public LogSettings {
 public:
  explicit QuietLog(std::string dir) : dir_(std::move(dir)) {}
  int logLevel() const override { return 2; }
  bool supportForm() const override { return false; }
  String debug() const override { return String(); }
  String logDir() const override { return String(dir_); }

 private:
  std::string dir_;
};

void runnerStart() {
  ProcessSettings settings;
  settings.logLevel = 2;
  ::Process child(String(kProgram), settings);
  if (child.runToEnd() != 0) fail(std::string(kProgram) + " failed under the runner");
}

// Reads the pipe to its end, reaps the child and checks that it succeeded.
void drainAndReap(Fd& output, pid_t pid) {
  char piece[4096];
  while (::read(output.get(), piece, sizeof piece) > 0) {
  }
  output.reset();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(std::string(kProgram) + " failed");
  }
}

Fd outputPipe(Fd& childEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  childEnd = Fd(ends[1]);
  return Fd(ends[0]);
}

void spawnStart() {
  Fd childEnd;
  Fd output = outputPipe(childEnd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childEnd.get(), STDERR_FILENO);
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("posix_spawn failed");
  childEnd.reset();
  drainAndReap(output, pid);
}

void forkStart() {
  Fd childEnd;
  Fd output = outputPipe(childEnd);
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::dup2(childEnd.get(), STDOUT_FILENO);
    ::dup2(childEnd.get(), STDERR_FILENO);
    ::execve(kProgram, argv, environ);
    ::_exit(127);
  }
  childEnd.reset();
  drainAndReap(output, pid);
}

// Seconds for n starts in a row.
double timed(long n, void (*start)()) {
  auto begin = Clock::now();
  for (long i = 0; i < n; ++i) start();
  return seconds(begin);
}

}  // namespace

int main(int argc, char** argv) {
  return runMain(argc, argv, "bench_spawn SERVER_BINARY WORK_DIR [--starts N] [--rounds N]",
                 [argc, argv](const std::string&, const std::string& work) {
                   long starts = 2000;
                   long rounds = 5;
                   Options(argc, argv, 3, {{"--starts", &starts}, {"--rounds", &rounds}});
                   if (starts == 0 || rounds == 0) fail("--starts and --rounds must be at least 1");
                   QuietLog settings(work);
                   Log& log = Log::get();
                   log.setSettings(&settings);
                   log.open(false);
                   std::printf("child starts: %s %ld times a measurement, %ld rounds\n", kProgram,
                               starts, rounds);

                   Row againstSpawn("child starts", "starts/s", {{Goal::kRatio, true, 0.80}});
                   Row againstFork("vs fork+exec", "starts/s", {{Goal::kRatio, true, 0.80}});
                   void (*const starters[3])() = {runnerStart, spawnStart, forkStart};
                   for (long round = 0; round < rounds; ++round) {
                     // A round is made of short blocks, the three taking turns block by block in
                     // rotating order, so that a burst of load from elsewhere falls on all three
                     // alike.
                     double taken[3] = {0, 0, 0};
                     for (long done = 0, block = 0; done < starts; done += kBlock, ++block) {
                       long n = std::min(kBlock, starts - done);
                       for (long i = 0; i < 3; ++i) {
                         long which = (block + i) % 3;
                         taken[which] += timed(n, starters[which]);
                       }
                     }
                     double figures[3];
                     for (int i = 0; i < 3; ++i)
                       figures[i] = static_cast<double>(starts) / taken[i];
                     againstSpawn.server.push_back(figures[0]);
                     againstSpawn.baseline.push_back(figures[1]);
                     againstFork.server.push_back(figures[0]);
                     againstFork.baseline.push_back(figures[2]);
                     std::printf(
                         "  round %ld: runner %.1f, posix_spawn %.1f, fork+exec %.1f starts/s\n",
                         round + 1, figures[0], figures[1], figures[2]);
                     std::fflush(stdout);
                   }
                   log.setSettings(nullptr);
                   std::printf("\n");
                   againstSpawn.print();
                   againstFork.print();
                   std::printf("goal: the runner's rate >= 0.80 of each plain loop's\n");
                 });
}
