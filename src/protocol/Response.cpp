/*
 * Turns command results, progress and status into lines on a client's socket. Final lines are
 * checked against a count of owed answers and may wait in a buffer, while other lines are checked
 * against the calling thread. Both leave through send, which puts the buffered lines ahead of the
 * new one under a single lock. beginCommand has to come before the finish, ok or err that answers
 * it.
 */
#include "protocol/Response.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/Log.h"

namespace {

// Text beyond 8191 bytes is cut off silently, since vsnprintf always leaves room for the
// terminator.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

// Reply texts are one line: everything from the first newline on is dropped.
std::string_view firstLine(std::string_view text) {
  size_t newline = text.find('\n');
  return newline == std::string_view::npos ? text : text.substr(0, newline);
}

}  // namespace

Reply Reply::okf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return ok(std::move(text));
}

Response::Response(int fd, const int& protocolVersion)
    : fd_(fd), thread_(threadId()), protocolVersion_(protocolVersion) {}

void Response::beginCommand() { ++openCommands_; }

void Response::finish(const Reply& reply) {
  if (!reply.isNone()) {
    // An empty text still gives a full line: "OK " and the newline.
    finalLine(reply.isOk() ? "OK " : "ERR ", reply.text());
  } else if (openCommands_ > 0) {
    // The check above keeps the count from going negative when the handler has already sent its
    // own final line.
    --openCommands_;
  }
}

void Response::finalLine(const char* prefix, std::string_view text) {
  if (detached_) return;
  if (openCommands_ == 0) {
    Log::get().printf3("error: openCommands = %d", openCommands_);
    return;
  }
  std::string line = std::string(prefix).append(firstLine(text)).append("\n");
  --openCommands_;
  if (clientAhead_ && onOwnThread() && clientAhead_()) {
    MutexLock guard(writeLock_);
    // With 8190 bytes held, a 4-byte line no longer fits (8194 > 8192), so it falls through to
    // send, which empties the buffer along with it.
    if (held_.size() + line.size() <= kHeld) {
      held_ += line;
      return;
    }
  }
  // The guard's scope has ended by here; send takes writeLock_ itself.
  send(line);
}

bool Response::holding() const {
  MutexLock guard(writeLock_);
  return !held_.empty();
}

void Response::flush() {
  MutexLock guard(writeLock_);
  if (held_.empty()) return;
  ssize_t n;
  do {
    n = ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  held_.clear();
}

void Response::detach() {
  flush();
  detached_ = true;
}

bool Response::onOwnThread() const { return threadId() == thread_; }

bool Response::mayWrite() const {
  if (detached_) return false;
  pid_t self = threadId();
  if (self == thread_) return true;
  MutexLock guard(writeLock_);
  return std::find(admitted_.begin(), admitted_.end(), self) != admitted_.end();
}

void Response::info(std::string_view name, std::string_view text) {
  if (!mayWrite()) return;
  if ((name == "CDRECORD" && !showCdrecord_) || (name == "MKISOFS" && !showMkisofs_)) return;
  send(std::string(name).append(" ").append(firstLine(text)).append("\n"));
}

void Response::infof(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  info(name, text);
}

void Response::numbered(int code, std::string_view text, int slot, int logLevel) {
  std::string body(firstLine(text));
  // On protocol 5, code 199 with text "free" for slot 0 becomes "199 W0 free"; the log gets the
  // same prefix.
  if (protocolVersion_ > 4 && slot >= 0) body = "W" + std::to_string(slot) + " " + body;
  if (mayWrite()) send(std::to_string(code) + " " + body + "\n");
  if (logLevel < 10) {
    Log::get().write(logLevel, String::tmpRoot.append(code).append(" ").append(body));
  }
}

void Response::send(const std::string& line) {
  // One write per line; a client that has gone away is noticed at the next read.
  MutexLock guard(writeLock_);
  const std::string* out = &line;
  if (!held_.empty()) {
    held_ += line;
    out = &held_;
  }
  ssize_t n;
  do {
    n = ::send(fd_, out->data(), out->size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  held_.clear();
}

Response::Admission::Admission(Response& response) : response_(response), thread_(threadId()) {
  MutexLock guard(response_.writeLock_);
  response_.admitted_.push_back(thread_);
}

Response::Admission::~Admission() {
  MutexLock guard(response_.writeLock_);
  auto& admitted = response_.admitted_;
  // Erases one entry only, so a thread admitted twice stays admitted until its other Admission
  // ends.
  admitted.erase(std::find(admitted.begin(), admitted.end(), thread_));
}
