#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/ByteSource.h"

// Reads the client's lines and data from the descriptor, through a buffer of its own.
class LineReader : public ByteSource {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Result { kLine, kTooLong, kEnd };

  // One line of at most max - 1 bytes without its newline (the newline is kept in line).
  // A line that fills max - 1 bytes without a newline is kTooLong.
  Result readLine(std::string& line, size_t max) {
    line.clear();
    while (line.size() < max - 1) {
      if (pos_ == count_ && !fill()) return line.empty() ? Result::kEnd : Result::kLine;
      char c = buffer_[pos_++];
      line += c;
      if (c == '\n') return Result::kLine;
    }
    return Result::kTooLong;
  }

  // Drops everything up to and including the next newline.
  void skipLine() {
    for (;;) {
      if (pos_ == count_ && !fill()) return;
      if (buffer_[pos_++] == '\n') return;
    }
  }

  // Uploaded data: what the buffer holds first, then straight from the descriptor into the
  // caller's piece, so that large uploads are not copied twice.
  size_t readSome(char* bytes, size_t max) override {
    if (pos_ < count_) {
      size_t n = std::min(max, count_ - pos_);
      std::memcpy(bytes, buffer_ + pos_, n);
      pos_ += n;
      return n;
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
    if (pos_ < count_) return readSome(bytes, max);
    for (bool waited = false;;) {
      ssize_t n = ::recv(fd_, bytes, max, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !waited) {
        waited = true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kReadyWaitMs) > 0) continue;
      }
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // Whether a byte can be read within ms milliseconds.
  bool ready(int ms) {
    if (pos_ < count_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      count_ = static_cast<size_t>(n);
      return true;
    }
  }

  static constexpr int kReadyWaitMs = 10;

  int fd_;
  char buffer_[16384];
  size_t pos_ = 0;
  size_t count_ = 0;
};
