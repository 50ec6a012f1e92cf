#include "core/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Exception.h"
#include "core/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd takes bytes or the deadline passes; false only when the time ran out.
// A failed wait is logged and counts as writable, so the write reports what is wrong.
bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    int err = errno;
    // "select" is the name the log has always shown for this wait.
    Log::get().debug("PrintWriter::write", "select: errno = %d <%s>", err, std::strerror(err));
    return true;
  }
}

// One write that never blocks on a socket: the socket's file is shared with the reader,
// so it stays blocking, and a blocking write of more than the peer's window would wait for
// as long as the peer likes. Other descriptors (files, pipes) get a plain write.
ssize_t writeOnce(int fd, const char* bytes, size_t length) {
  ssize_t n = ::send(fd, bytes, length, MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes, length);
  return n;
}

}  // namespace

PrintWriter::PrintWriter(int fd, int writeTimeoutMs)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), writeTimeoutMs_(writeTimeoutMs) {
  if (!fd_.valid()) {
    int err = errno;
    throw Exception("PrintWriter::PrintWriter: dup %d %s", err, std::strerror(err));
  }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : fd_(std::move(other.fd_)), writeTimeoutMs_(other.writeTimeoutMs_) {}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  flush();
  fd_.reset();
}

void PrintWriter::write(const char* bytes, int offset, int length) {
  auto deadline = Clock::now() + std::chrono::milliseconds(writeTimeoutMs_);
  while (length > 0) {
    // A closed writer has nothing to wait on; the write reports it.
    if (fd_.valid() && !waitWritable(fd_.get(), deadline)) throw Exception("timeout");
    ssize_t n;
    do {
      n = writeOnce(fd_.get(), bytes + offset, static_cast<size_t>(length));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full after all; wait again. The check matters only when the wait keeps failing.
      if (Clock::now() >= deadline) throw Exception("timeout");
      continue;
    }
    if (n < 0) {
      int err = errno;
      Log::get().debug("PrintWriter::write", "write: errno = %d <%s>", err, std::strerror(err));
      return;
    }
    if (n == 0) return;
    offset += static_cast<int>(n);
    length -= static_cast<int>(n);
    // The limit is on time without progress.
    deadline = Clock::now() + std::chrono::milliseconds(writeTimeoutMs_);
  }
}

void PrintWriter::print(const char* s) {
  if (s != nullptr) write(s, 0, static_cast<int>(std::strlen(s)));
}

void PrintWriter::print(const String& s) { write(s.view().data(), 0, s.length()); }

void PrintWriter::print(const StringBuffer& b) { write(b.view().data(), 0, b.length()); }
