#include "core/Mail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/UniqueFd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool inSet(char c, const char* extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(extra, c) != nullptr);
}

// The first executable regular file called name in a directory of the PATH.
std::string findOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

int millisecondsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes body without blocking past the deadline. A program that ends or stops reading early
// is not an error here: its exit status tells the caller how it went.
void writeBody(int fd, std::string_view body, Clock::time_point until) {
  while (!body.empty()) {
    ssize_t n = ::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      body.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = millisecondsLeft(until);
      if (left == 0) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, left);
      continue;
    }
    return;
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

bool validMailAddress(std::string_view address) {
  if (address.empty() || address.size() > 254 || address.front() == '-') return false;
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i == at) continue;
    if (!inSet(address[i], i < at ? "._%+-" : ".-")) return false;
  }
  return true;
}

MailOutcome sendMail(const std::string& subject, const std::string& recipient,
                     std::string_view body, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  std::string program = findOnPath("mail");
  if (program.empty()) return {false, "no mail program on the PATH"};

  // A socket pair rather than a pipe: sending with MSG_NOSIGNAL turns a program that ends
  // without reading into an error code instead of a SIGPIPE for the whole process.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return {false, std::string("socketpair: ") + std::strerror(errno)};
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return {false, std::string("/dev/null: ") + std::strerror(errno)};

  // Everything the child uses is ready before the fork; after it, only async-signal-safe
  // calls until exec.
  std::string name = "mail";
  std::string option = "-s";
  std::string subjectArg = subject;
  std::string recipientArg = recipient;
  std::vector<char*> argv = {name.data(), option.data(), subjectArg.data(), recipientArg.data(),
                             nullptr};
  sigset_t none;
  sigemptyset(&none);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);

  pid_t pid = ::fork();
  if (pid < 0) return {false, std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(theirs.get(), 0);
    ::dup2(devNull.get(), 1);
    ::dup2(devNull.get(), 2);
    // A blocked or ignored signal would survive the exec; the program starts as from a shell.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Set from both sides, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  theirs.reset();
  devNull.reset();

  writeBody(ours.get(), body, until);
  ours.reset();  // the end of the body

  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return {false, "cannot start " + program};
      }
      return {false, program + ": " + describe(status)};
    }
    if (done < 0 && errno != EINTR) return {false, std::string("waitpid: ") + std::strerror(errno)};
    if (Clock::now() >= until) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, program + " killed after " + std::to_string(limit.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
