#pragma once
// A buffered reader over a descriptor it does not own, with mark/reset and a bounded wait
// for data. Used by one connection thread at a time; no locking.
//
// The buffer holds bytes count_ valid, pos_ next to return, and, while a mark is set, every
// byte from markPos_ on so that reset can return to it. A mark lives until more than
// markLimit_ bytes have been read past it; the first reset or refill that sees this drops
// it. The buffer grows only in mark (to limit + 1024) and never shrinks.

#include <string>
#include <vector>

class InputStream {
 public:
  InputStream(int fd, int capacity);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next byte as 0..255, or -1 at end of stream or on a read error.
  int read();
  // Up to len bytes: what is buffered, or else the result of one refill. Returns the count,
  // 0 when len <= 0, or -1 at end of stream or on a read error. Marks work as with read().
  int read(char* bytes, int len);

  void mark(int readLimit);
  void reset();
  // True when a byte can be read without waiting longer than ms milliseconds, and also when
  // the wait itself fails: the caller then finds out by reading. Reads nothing.
  bool available(int ms);

  int capacity() const { return static_cast<int>(buffer_.size()); }

  // The bytes read from the descriptor but not yet returned, for whoever reads the
  // descriptor next; the stream then holds none (and no mark).
  std::string takeBuffered();

 private:
  // Makes room and reads once from the descriptor; false at end of stream or on error.
  bool fill();

  int fd_;
  std::vector<unsigned char> buffer_;
  int count_ = 0;
  int pos_ = 0;
  int markPos_ = -1;
  int markLimit_ = 0;
};
