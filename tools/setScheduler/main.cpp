// setScheduler PID RR PRIORITY: gives one process round-robin real-time scheduling, so that an
// image built on the fly keeps up with the writer. It is installed set-user-ID root (setting a
// real-time policy needs that right), so it acts only on processes that wholly belong to the
// caller's real user, unless the caller is root. Exit status 0 exactly when the policy was set.

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/UniqueFd.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int usage() {
  std::fputs("usage: setScheduler PID RR PRIORITY\n", stderr);
  return kUsage;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "setScheduler: %s\n", text.c_str());
  return kFailed;
}

std::optional<long> parseNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The real, effective and saved user ids of a process, from its status file.
std::optional<std::vector<uid_t>> processUids(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::vector<uid_t> ids(3);
    if (fields >> ids[0] >> ids[1] >> ids[2]) return ids;
    return std::nullopt;
  }
  return std::nullopt;
}

// True while the process behind the pid descriptor has not ended: its pid then cannot have
// been given to another process.
bool stillRunning(int pidFd) {
  pollfd p{pidFd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::optional<long> pidArg = parseNumber(argv[1]);
  std::optional<long> priority = parseNumber(argv[3]);
  if (!pidArg || *pidArg < 1 || *pidArg > 0x3fffffff || std::string_view(argv[2]) != "RR" ||
      !priority) {
    return usage();
  }
  if (*priority < sched_get_priority_min(SCHED_RR) ||
      *priority > sched_get_priority_max(SCHED_RR)) {
    return fail("priority " + std::to_string(*priority) + " is out of range for RR");
  }
  auto pid = static_cast<pid_t>(*pidArg);

  // The descriptor pins the process: the ownership test and the change concern one process
  // even if the pid is reused in between (then the process has ended, which is seen below).
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidFd.valid()) return fail("process " + std::to_string(pid) + ": " + std::strerror(errno));
  uid_t caller = ::getuid();
  if (caller != 0) {
    std::optional<std::vector<uid_t>> ids = processUids(pid);
    if (!ids || !stillRunning(pidFd.get())) {
      return fail("process " + std::to_string(pid) + " has ended");
    }
    for (uid_t id : *ids) {
      if (id != caller) {
        return fail("process " + std::to_string(pid) + " does not belong to user " +
                    std::to_string(caller));
      }
    }
  }
  sched_param param{};
  param.sched_priority = static_cast<int>(*priority);
  if (::sched_setscheduler(pid, SCHED_RR, &param) != 0) {
    return fail("cannot set process " + std::to_string(pid) + " to RR " +
                std::to_string(*priority) + ": " + std::strerror(errno));
  }
  if (!stillRunning(pidFd.get())) return fail("process " + std::to_string(pid) + " has ended");
  return 0;
}
