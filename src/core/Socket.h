#pragma once
// One accepted connection: owns the connected descriptor and the input stream over it.
// Belongs to the connection thread that serves it; no locking.
//
// States: open -> closed by its user (the command protocol closes the descriptor itself and
// says so) -> destroyed; or open -> destroyed with a graceful close: the sending side is shut
// down, what the peer still sends is read and discarded for a bounded time (so that the
// kernel does not answer unread data with a reset that could cost the peer our last
// bytes), then the descriptor is closed.

#include "base/String.h"
#include "core/InputStream.h"
#include "core/UniqueFd.h"

class Socket {
 public:
  static constexpr int kInputCapacity = 4096;
  // The whole drain at close, however much the peer keeps sending.
  static constexpr int kDrainLimitMs = 10000;

  explicit Socket(UniqueFd fd, int drainLimitMs = kDrainLimitMs);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  InputStream& getInputStream() { return in_; }
  int getFD() const { return fd_.get(); }
  // The peer's IPv4 address in dotted decimal; when it cannot be found, the last one found,
  // "unknown" before the first.
  String getPeerName();

  // TCP keep-alive: after 60 idle seconds a probe every 10 seconds, and after 6 unanswered
  // ones the connection counts as broken, so a peer that vanished does not hold its thread.
  // False when the descriptor refuses the options (it is no TCP socket).
  bool keepAlive();
  // Every write goes out at once: a command connection's replies are short lines, each sent
  // whole, and holding one back until the last is acknowledged costs a client that waits for
  // it the peer's delayed acknowledgement.
  bool noDelay();

  // How long the graceful close may read what the peer still sends; 0 closes at once.
  void setDrainLimit(int ms) { drainLimitMs_ = ms; }

  // The user has closed the descriptor; destruction must not touch it again, as its number
  // may already belong to another file.
  void descriptorClosedByUser() { static_cast<void>(fd_.release()); }

 private:
  void drain();

  UniqueFd fd_;
  InputStream in_;
  String peerName_{"unknown"};
  int drainLimitMs_;
};
