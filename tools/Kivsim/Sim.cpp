/*
 * Scales real drive times to the pace set by KIVSIM_SPEED, waits for output to be read, and starts
 * and reaps child processes. The factor is read from the environment at each use, and 0 means no
 * waiting, so it is checked before every division. simulatedWait sleeps for a scaled span, while
 * Pacer measures from a fixed start. A child from spawn has to be passed to waitFor, or it stays a
 * zombie once it ends.
 */
#include "Sim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Exception.h"

extern char** environ;

namespace kivsim {

using namespace std::chrono_literals;

double speedFactor() {
  const char* text = std::getenv("KIVSIM_SPEED");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The whole text must be a number: "10" gives 10, while "10x" and "-2" give 0. strtod also
  // accepts "inf" and "nan", which isfinite turns away.
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return 0;
  return value;
}

int64_t scaledMs(double realSeconds) {
  double factor = speedFactor();
  if (factor <= 0 || realSeconds <= 0) return 0;
  // At factor 60, 30 real seconds become 500 ms. The cast drops fractions, so a wait below one
  // millisecond becomes none.
  return static_cast<int64_t>(realSeconds * 1000.0 / factor);
}

void simulatedWait(double realSeconds) {
  int64_t ms = scaledMs(realSeconds);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void waitUntil(int64_t ms) {
  int64_t left = ms - nowMs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

// The target is counted from the start, not from the last call, so time spent working between
// calls is not added on top. At factor 10, reach(100) and then reach(200) return 10 and 20 seconds
// after the start.
void Pacer::reach(double realSeconds) const {
  double factor = speedFactor();
  if (factor <= 0) return;
  auto until = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(realSeconds / factor));
  std::this_thread::sleep_until(until);
}

// The inverse of reach: 3 seconds passed at factor 10 count as 30 drive seconds.
double Pacer::elapsed() const {
  double factor = speedFactor();
  if (factor <= 0) return 0;
  std::chrono::duration<double> passed = std::chrono::steady_clock::now() - start_;
  return passed.count() * factor;
}

void handOver() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // FIONREAD counts only what is already in the pipe. Text still in a stdio buffer would be
    // missed, which is why main makes stdout unbuffered.
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread == 0) return;
    std::this_thread::sleep_for(1ms);
  }
}

void hangForever() {
  while (true) ::pause();
}

// argv needs at least one element, as argv[0] names the program.
Spawned spawn(const std::vector<std::string>& argv, int stdoutFd, bool mergeStderr) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Spawned child;
  int pipeFds[2] = {-1, -1};
  if (stdoutFd < 0) {
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 do not
    // carry the flag and stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      throw Exception("cannot make a pipe: %s", std::strerror(errno));
    }
    child.output.reset(pipeFds[0]);
    stdoutFd = pipeFds[1];
  }
  // Closes our copy of the write end on return or throw; while it stayed open, a reader of the
  // pipe would never see its end. With a caller's stdoutFd this holds -1, and that descriptor is
  // left to the caller.
  UniqueFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDERR_FILENO);
  pid_t pid = -1;
  int err = argv[0].find('/') == std::string::npos
                ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn functions return the error number instead of setting errno.
  if (err != 0) {
    throw Exception(String("cannot run ").append(argv[0]).append(": ").append(std::strerror(err)));
  }
  child.pid = pid;
  return child;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by signal 9 gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Acts only on files directly in the bay's directory, not in directories below it. The directories
// are compared by device and inode, so a symbolic link to the bay also matches.
void giveToBayOwner(int fd, const std::string& path) {
  const char* dir = std::getenv("KIVSIM_DIR");
  if (::geteuid() != 0 || dir == nullptr || *dir == '\0') return;
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  struct stat bay {};
  struct stat here {};
  // Only the bay's own files, however their paths are spelt.
  if (::stat(dir, &bay) != 0 || ::stat(parent.c_str(), &here) != 0 || bay.st_dev != here.st_dev ||
      bay.st_ino != here.st_ino || bay.st_uid == 0) {
    return;
  }
  // Best effort: where the owner cannot be changed, the file stays as it was made.
  int changed = ::fchown(fd, bay.st_uid, bay.st_gid);
  static_cast<void>(changed);
}

}  // namespace kivsim
