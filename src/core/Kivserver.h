#pragma once
// One accepted connection and the thread that serves it.
//
// The thread owns the Socket and its slot in ConnectionSlots; both are released when run()
// returns, whatever happened. The first ten seconds decide the protocol: a peer that sends
// anything is a browser (HTTP), a silent one is a command client.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "core/Socket.h"
#include "core/Thread.h"

// What serves a connection once its protocol is known: the web and command layers, which
// the program's main installs (the core knows neither).
struct ConnectionHandlers {
  std::function<void(Socket&)> serveHTTP;
  std::function<void(Socket&)> serveCommands;
};

// Bounds the connection threads, in all and per peer address, so that one host cannot
// crowd out the others or exhaust the process.
class ConnectionSlots {
 public:
  static constexpr int kMaxConnections = 512;
  static constexpr int kMaxPerPeer = 64;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    ConnectionSlots* owner_ = nullptr;
    std::string peer_;
  };

  ConnectionSlots(int maxConnections = kMaxConnections, int maxPerPeer = kMaxPerPeer)
      : maxConnections_(maxConnections), maxPerPeer_(maxPerPeer) {}

  // An empty slot when the peer or the process is at its limit.
  Slot acquire(const std::string& peer);
  int inUse();

 private:
  void release(const std::string& peer);

  const int maxConnections_;
  const int maxPerPeer_;
  Mutex lock_;  // guards total_ and perPeer_
  int total_ GUARDED_BY(lock_) = 0;
  std::map<std::string, int> perPeer_ GUARDED_BY(lock_);
};

// Which refused connections reach the log: a reconnecting flood must not grow it by megabytes
// a second. Per peer address, the first refusal is logged, then at most one a second, which
// tells how many were left out since the line before. Used by the accept loop only.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPeers = 1024;

  // nullopt: leave this refusal out of the log; otherwise log it, with the number of the
  // peer's refusals that were left out before it.
  std::optional<int> admit(const std::string& peer, Clock::time_point now);
  // Peers that were left out of the log and have been quiet for a second since, with their
  // counts; they are forgotten. The accept loop logs them, so no count is lost.
  std::vector<std::pair<std::string, int>> takeQuiet(Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point logged;  // when the last line for this peer was written
    int leftOut = 0;
  };
  std::map<std::string, Entry> peers_;
};

class Kivserver : public Thread {
 public:
  Kivserver(std::unique_ptr<Socket> socket, const ConnectionHandlers& handlers,
            ConnectionSlots::Slot slot)
      : socket_(std::move(socket)), handlers_(handlers), slot_(std::move(slot)) {}
  void run() override;

 private:
  std::unique_ptr<Socket> socket_;
  const ConnectionHandlers& handlers_;
  ConnectionSlots::Slot slot_;  // released after the socket's graceful close
};
