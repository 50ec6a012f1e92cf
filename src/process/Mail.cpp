#include "process/Mail.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "core/UniqueFd.h"
#include "process/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool inSet(char c, const char* extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(extra, c) != nullptr);
}

int millisecondsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes body without blocking past the deadline. A program that ends or stops reading early
// is not an error here: its exit status tells the caller how it went.
void writeBody(Process& mail, std::string_view body, Clock::time_point until) {
  while (!body.empty()) {
    ssize_t n = mail.writeStdin(body.data(), body.size());
    if (n > 0) {
      body.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = millisecondsLeft(until);
      if (left == 0) return;
      pollfd p{mail.stdinFd(), POLLOUT, 0};
      ::poll(&p, 1, left);
      continue;
    }
    return;
  }
}

// A Process result as the log tells it.
std::string describe(int result) {
  if (result <= 255) return "exit status " + std::to_string(result);
  if (result >= 1000) return "ended by signal " + std::to_string(result - 1000);
  return "wait status " + std::to_string(result);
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
  const char* path = std::getenv("PATH");
  std::string program = findOnPath("mail", path != nullptr ? path : "/usr/bin:/bin");
  if (program.empty()) return {false, "no mail program on the PATH"};

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return {false, std::string("/dev/null: ") + std::strerror(errno)};

  // The mail program gets no log file and no start tracing: its output goes nowhere.
  Process mail{String(program), ProcessSettings{}};
  mail.addArg(String("-s"));
  mail.addArg(String(subject));
  mail.addArg(String(recipient));
  mail.setOutput(devNull.get());
  try {
    mail.start(nullptr, false);
  } catch (const Exception& e) {
    int error = errno;
    if (e.getMessage().equals("fork failed")) {
      return {false, std::string("fork: ") + std::strerror(error)};
    }
    return {false, e.getMessage().str() + ": " + std::strerror(error)};
  }
  devNull.reset();

  writeBody(mail, body, until);
  mail.closeStdin();  // the end of the body

  for (;;) {
    int result = mail.pollResult();
    if (result == 0) return {true, {}};
    // 128: the exec failed; 127: a shell in the program's place could not run what it names.
    if (result == 127 || result == 128) return {false, "cannot start " + program};
    if (result == 256) return {false, std::string("waitpid: ") + std::strerror(errno)};
    if (result > 0) return {false, program + ": " + describe(result)};
    if (Clock::now() >= until) {
      mail.kill();
      return {false, program + " killed after " + std::to_string(limit.count()) + " ms"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
