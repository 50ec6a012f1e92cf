/*
 * Splits signal handling between handlers limited to signal-safe calls and an ordinary thread that
 * may log or exit. install fills pipeWrite and utcOffset and starts the thread before it installs
 * any handler, because the handlers read both variables. A recorded signal travels as one byte
 * through the pipe to actOnSignals; a crash signal bypasses the pipe and is logged inside its
 * handler.
 */
#include "core/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/Log.h"
#include "core/UniqueFd.h"

namespace {

int pipeWrite = -1;
long utcOffset = 0;  // seconds east of UTC, taken at install: localtime is not signal-safe

void recordSignal(int sig) {
  // The interrupted code may be about to read errno, so the write must leave it unchanged.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(pipeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

// Formats "HHMMSS Tnnnnn L1 <text>\n" with signal-safe calls only.
void crashLine(const char* text) {
  char line[160];
  size_t n = 0;
  auto put = [&](char c) {
    if (n < sizeof line) line[n++] = c;
  };
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long secs = static_cast<long>((now.tv_sec + utcOffset) % 86400);
  // % keeps the sign of its left side: -3600 gives -3600 here, which becomes 82800, or 23:00:00.
  if (secs < 0) secs += 86400;
  long fields[3] = {secs / 3600, secs / 60 % 60, secs % 60};
  for (long f : fields) {
    put(static_cast<char>('0' + f / 10));
    put(static_cast<char>('0' + f % 10));
  }
  put(' ');
  put('T');
  long tid = ::syscall(SYS_gettid);
  char digits[20];
  int d = 0;
  // Digits come out last first, so they are stored and then read backwards: 42 is kept as "2",
  // "4", padded with three zeros and printed as 00042. A longer id is not cut.
  do {
    digits[d++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid != 0);
  for (int pad = d; pad < 5; ++pad) put('0');
  while (d > 0) put(digits[--d]);
  for (const char* p = " L1 "; *p != 0; ++p) put(*p);
  for (const char* p = text; *p != 0; ++p) put(*p);
  put('\n');
  int fd = Log::get().fd();
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line, n);
    (void)ignored;
  }
}

// The signal is blocked while its own handler runs, so the one raised here stays pending and takes
// the default action once the handler returns.
void crashHandler(int sig) {
  const char* text = sig == SIGSEGV  ? "sigSegvHandler: preparing for termination"
                     : sig == SIGBUS ? "sigBusHandler: preparing for termination"
                                     : "sigAbrtHandler: preparing for termination";
  crashLine(text);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void handle(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarts calls such as a blocking read or accept after a handler returns; poll is never
  // restarted, so its callers still have to deal with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

void actOnSignals(const UniqueFd& pipeRead) {
  for (;;) {
    unsigned char sig = 0;
    ssize_t n = ::read(pipeRead.get(), &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Log& log = Log::get();
    switch (sig) {
      case SIGHUP:
        log.write(1, "sigHupHandler: reopening the log file");
        log.reopen();
        break;
      case SIGPIPE:
        log.write(5, "sigPipeHandler: broken pipe");
        break;
      case SIGTERM:
        log.write(1, "sigTermHandler: preparing for termination");
        std::exit(0);
      default:
        break;
    }
  }
}

}  // namespace

void Signals::install() {
  int fds[2];
  // Without a pipe no handler is installed, and the signals keep the actions they had.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The write end never blocks a handler: a full pipe just loses a duplicate signal. It stays
  // open for the life of the process, as a plain int a handler can use.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  pipeWrite = fds[1];

  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  utcOffset = local.tm_gmtoff;

  std::thread([pipeRead = UniqueFd(fds[0])] { actOnSignals(pipeRead); }).detach();

  handle(SIGABRT, crashHandler);
  handle(SIGBUS, crashHandler);
  handle(SIGHUP, recordSignal);
  handle(SIGPIPE, recordSignal);
  handle(SIGSEGV, crashHandler);
  handle(SIGTERM, recordSignal);
}
