#pragma once
// An unbuffered writer over its own duplicate of a descriptor, which it owns and closes.
// Used by one connection thread; no locking.
//
// No write waits longer than the time limit (one minute) for the peer to take more bytes:
// a peer that stops reading ends the call with Exception "timeout". A peer that has gone
// away only costs a debug line; the rest of the data is dropped.
// States: open -> closed (close(), destruction, or moved from).

#include "base/String.h"
#include "base/StringBuffer.h"
#include "core/UniqueFd.h"

class PrintWriter {
 public:
  static constexpr int kWriteTimeoutMs = 60000;

  // Duplicates fd (close-on-exec); throws Exception when that fails.
  explicit PrintWriter(int fd, int writeTimeoutMs = kWriteTimeoutMs);
  // Takes over other's descriptor; other is left closed.
  PrintWriter(PrintWriter&& other) noexcept;
  PrintWriter& operator=(PrintWriter&&) = delete;
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;
  ~PrintWriter();

  void write(const char* bytes, int offset, int length);
  void print(const char* s);
  void print(const String& s);
  void print(const StringBuffer& b);

  // There is no buffer; kept so that callers can say what they mean.
  void flush() {}
  void close();

  // The duplicate, -1 once closed.
  int getFD() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  int writeTimeoutMs_;
};
