#pragma once
// The status port: every browser that connects there is sent on to the main port with a
// redirect, whatever it asked for. One thread, started once at start-up when a status port is
// configured, serves one connection at a time for the life of the process; it owns its
// listening socket and shares nothing but the configuration's portNo item, which a reload
// may replace between two requests.
//
// As one peer waits for the one before it, no peer may hold the thread for long: the request
// must arrive within the request time limit, the answer go out within the same time, and the
// close waits only briefly for the peer's end.

#include <cstdint>

#include "core/Thread.h"

class StatusServer : public Thread {
 public:
  // What the close of an answered connection reads of the peer at most before it lets go.
  static constexpr int kDrainLimitMs = 1000;

  explicit StatusServer(uint16_t port) : port_(port) {}
  void run() override;

 private:
  uint16_t port_;
};
