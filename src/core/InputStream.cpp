#include "core/InputStream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

InputStream::InputStream(int fd, int capacity)
    : fd_(fd), buffer_(static_cast<size_t>(std::max(capacity, 1))) {}

bool InputStream::fill() {
  if (markPos_ < 0) {
    count_ = pos_ = 0;
  } else if (pos_ - markPos_ > markLimit_) {
    markPos_ = -1;
    count_ = pos_ = 0;
  } else if (markPos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + markPos_, static_cast<size_t>(count_ - markPos_));
    count_ -= markPos_;
    pos_ -= markPos_;
    markPos_ = 0;
  }
  // A valid mark at 0 keeps everything. There is always room left then: mark made the buffer
  // limit + 1024 bytes, and a full buffer means the mark has been read past.
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + count_, buffer_.size() - static_cast<size_t>(count_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  count_ += static_cast<int>(n);
  return true;
}

int InputStream::read() {
  if (pos_ >= count_ && !fill()) return -1;
  return buffer_[static_cast<size_t>(pos_++)];
}

int InputStream::read(char* bytes, int len) {
  if (len <= 0) return 0;
  if (pos_ >= count_ && !fill()) return -1;
  int n = std::min(len, count_ - pos_);
  std::memcpy(bytes, buffer_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

void InputStream::mark(int readLimit) {
  // Computed wide so that a huge limit cannot overflow; such a limit fails in the allocation.
  int64_t needed = static_cast<int64_t>(readLimit) + 1024;
  if (needed > capacity()) buffer_.resize(static_cast<size_t>(needed));
  markPos_ = pos_;
  markLimit_ = readLimit;
}

void InputStream::reset() {
  if (markPos_ < 0) return;
  if (pos_ - markPos_ > markLimit_) {
    markPos_ = -1;
  } else {
    pos_ = markPos_;
  }
}

bool InputStream::available(int ms) {
  if (pos_ < count_) return true;
  // A negative time is refused by the wait, and a failed wait answers true.
  if (ms < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) != 0;
}

std::string InputStream::takeBuffered() {
  std::string rest(buffer_.begin() + pos_, buffer_.begin() + count_);
  count_ = pos_ = 0;
  markPos_ = -1;
  return rest;
}
