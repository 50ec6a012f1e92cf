#pragma once
// Reads the client's lines and data from the descriptor, through a buffer of its own.
//
// Bytes that an earlier reader of the connection took from the socket but did not use (the
// HTTP side that recognised "KivP") come first, then the socket. A line may be given a time
// limit; upload data always has one between two bytes (uploadIdle): a reader that waited
// that long in vain answers the end of input and says that it stalled.
//
// The connection may hold answers back while the client is ahead of it (holdsBack): bytes the
// socket has already are then read without waiting, and before any wait for the client the
// held answers go out, so that a client never waits for an answer the server holds.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "core/ByteSource.h"

class LineReader : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  LineReader(int fd, std::string pending, std::chrono::milliseconds uploadIdle)
      : fd_(fd), pending_(std::move(pending)), uploadIdle_(uploadIdle) {}

  enum class Result { kLine, kTooLong, kEnd, kTimeout };

  // Whether bytes the client sent have arrived: in the buffer, or in the socket, from which
  // they are then read into the buffer without waiting.
  bool ahead() {
    if (pos_ < count_ || !pending_.empty()) return true;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n > 0) {
        pos_ = 0;
        count_ = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing yet, the end, or a fault: the next read tells.
      return false;
    }
  }

  // holding: whether answers are held back; flush: sends them.
  void holdsBack(std::function<bool()> holding, std::function<void()> flush) {
    holding_ = std::move(holding);
    flush_ = std::move(flush);
  }

  // One line of at most max - 1 bytes without its newline (the newline is kept in line).
  // A line that fills max - 1 bytes without a newline is kTooLong, at once: nothing more of
  // it is read. With a limit, a line that is not complete by then is kTimeout.
  Result readLine(std::string& line, size_t max,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
    line.clear();
    Clock::time_point deadline = Clock::now() + limit;
    while (line.size() < max - 1) {
      if (pos_ == count_) {
        Fill got = fill(limit.count() < 0 ? -1 : remaining(deadline));
        if (got == Fill::kTimeout) return Result::kTimeout;
        if (got == Fill::kEnd) return line.empty() ? Result::kEnd : Result::kLine;
      }
      char c = buffer_[pos_++];
      line += c;
      if (c == '\n') return Result::kLine;
    }
    return Result::kTooLong;
  }

  // Uploaded data: what the buffer holds first, then straight from the descriptor into the
  // caller's piece, so that large uploads are not copied twice. 0 at the end of input, and
  // when no byte came within uploadIdle (stalled() then tells).
  size_t readSome(char* bytes, size_t max) override {
    if (pos_ < count_) {
      size_t n = std::min(max, count_ - pos_);
      std::memcpy(bytes, buffer_ + pos_, n);
      pos_ += n;
      return n;
    }
    if (!pending_.empty()) {
      size_t n = std::min(max, pending_.size());
      std::memcpy(bytes, pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }
    if (size_t n = takeReady(bytes, max); n > 0) return n;
    if (!wait(static_cast<int>(uploadIdle_.count()))) {
      stalled_ = true;
      return 0;
    }
    for (;;) {
      ssize_t n = ::read(fd_, bytes, max);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // Waits a moment at most: a fast client's next bytes are often on their way, and a batch
  // written half full costs a write and the store's checks again.
  size_t readReady(char* bytes, size_t max) override {
    if (pos_ < count_ || !pending_.empty()) return readSome(bytes, max);
    for (bool waited = false;;) {
      ssize_t n = ::recv(fd_, bytes, max, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !waited) {
        waited = true;
        if (flush_) flush_();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kReadyWaitMs) > 0) continue;
      }
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // Whether a byte can be read within ms milliseconds.
  bool ready(int ms) {
    if (pos_ < count_ || !pending_.empty()) return true;
    if (ms != 0 && flush_) flush_();
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // An upload's data stopped coming: the client is no longer sending what it announced.
  bool stalled() const { return stalled_; }

 private:
  enum class Fill { kData, kEnd, kTimeout };

  static int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  }

  // While answers are held back, what the socket has already, without waiting; 0 when it has
  // nothing, and then the answers have gone out.
  size_t takeReady(char* bytes, size_t max) {
    if (!holding_ || !holding_()) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, bytes, max, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    flush_();
    return 0;
  }

  // Whether the descriptor becomes readable within ms milliseconds (-1: no limit). A failed
  // wait answers true: the read that follows tells what is wrong.
  bool wait(int ms) {
    if (ms < 0) return true;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, remaining(deadline));
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  }

  Fill fill(int ms) {
    if (!pending_.empty()) {
      count_ = std::min(pending_.size(), sizeof buffer_);
      std::memcpy(buffer_, pending_.data(), count_);
      pending_.erase(0, count_);
      pos_ = 0;
      return Fill::kData;
    }
    if (size_t n = takeReady(buffer_, sizeof buffer_); n > 0) {
      pos_ = 0;
      count_ = n;
      return Fill::kData;
    }
    if (!wait(ms)) return Fill::kTimeout;
    for (;;) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fill::kEnd;
      pos_ = 0;
      count_ = static_cast<size_t>(n);
      return Fill::kData;
    }
  }

  static constexpr int kReadyWaitMs = 10;

  int fd_;
  std::function<bool()> holding_;
  std::function<void()> flush_;
  std::string pending_;
  std::chrono::milliseconds uploadIdle_;
  bool stalled_ = false;
  char buffer_[16384];
  size_t pos_ = 0;
  size_t count_ = 0;
};
