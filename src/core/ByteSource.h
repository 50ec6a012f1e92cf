#pragma once
// Where uploaded bytes come from: the client connection's reader, or a file on the server
// (a track linked from the export directory). Used by one thread at a time.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/UniqueFd.h"

class ByteSource {
 public:
  static constexpr size_t kPiece = 16384;

  virtual ~ByteSource() = default;
  // Up to max bytes; at least one unless the input has ended or failed, then 0.
  virtual size_t readSome(char* bytes, size_t max) = 0;
  // Up to max bytes that are there already or come within a moment, without waiting longer;
  // 0 when none do (readSome then tells whether more will come). A source that never keeps its
  // reader waiting reads as readSome does.
  virtual size_t readReady(char* bytes, size_t max) { return readSome(bytes, max); }

  // Reads and drops count bytes in pieces of at most kPiece, stopping early at the end, so
  // that whatever follows a refused upload is read as what it is. Returns the count dropped.
  int64_t discard(int64_t count) {
    char piece[kPiece];
    int64_t dropped = 0;
    while (dropped < count) {
      size_t n = readSome(piece, static_cast<size_t>(std::min<int64_t>(count - dropped, kPiece)));
      if (n == 0) break;
      dropped += static_cast<int64_t>(n);
    }
    return dropped;
  }
};

// A file read from its current position; owns its descriptor.
class FileSource : public ByteSource {
 public:
  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
  size_t readSome(char* bytes, size_t max) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), bytes, max);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};
