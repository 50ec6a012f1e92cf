#pragma once
// The listening socket of the daemon: created once at start-up, never closed while the
// process lives, used only by the main thread's accept loop.

#include <chrono>
#include <memory>

#include "core/Socket.h"
#include "core/UniqueFd.h"

class ServerSocket {
 public:
  // Binds to every local address. While the port is in use, binding is tried again once per
  // retryDelay, bindAttempts times in all (about ten minutes by default); any other refusal
  // ends at once.
  explicit ServerSocket(int port, int bindAttempts = 600,
                        std::chrono::milliseconds retryDelay = std::chrono::seconds(1));

  // Blocks until a connection arrives; the new socket is close-on-exec.
  std::unique_ptr<Socket> accept();

  int getPort() const { return port_; }
  int getFD() const { return fd_.get(); }
  // errno of the last failed accept, for the log line beside the fixed message.
  int lastError() const { return lastError_; }

 private:
  int port_;
  UniqueFd fd_;
  int lastError_ = 0;
};
