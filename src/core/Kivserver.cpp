#include "core/Kivserver.h"

#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "core/Log.h"

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(peer_);
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release(peer_);
}

ConnectionSlots::Slot ConnectionSlots::acquire(const std::string& peer) {
  MutexLock guard(lock_);
  int& mine = perPeer_[peer];
  if (total_ >= maxConnections_ || mine >= maxPerPeer_) {
    if (mine == 0) perPeer_.erase(peer);
    return Slot();
  }
  ++mine;
  ++total_;
  return Slot(this, peer);
}

int ConnectionSlots::inUse() {
  MutexLock guard(lock_);
  return total_;
}

void ConnectionSlots::release(const std::string& peer) {
  MutexLock guard(lock_);
  --total_;
  auto it = perPeer_.find(peer);
  if (it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
}

std::optional<int> RefusalLog::admit(const std::string& peer, Clock::time_point now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // A flood from very many addresses must not grow the table without end: past the bound,
    // a peer is logged every time, which costs no memory.
    if (peers_.size() < kMaxPeers) peers_.emplace(peer, Entry{now, 0});
    return 0;
  }
  Entry& entry = it->second;
  if (now - entry.logged < std::chrono::seconds(1)) {
    ++entry.leftOut;
    return std::nullopt;
  }
  entry.logged = now;
  return std::exchange(entry.leftOut, 0);
}

std::vector<std::pair<std::string, int>> RefusalLog::takeQuiet(Clock::time_point now) {
  std::vector<std::pair<std::string, int>> quiet;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second.logged >= std::chrono::seconds(1)) {
      if (it->second.leftOut > 0) quiet.emplace_back(it->first, it->second.leftOut);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return quiet;
}

void Kivserver::run() {
  if (!socket_->keepAlive()) {
    Log::get().write(1, String::tmpRoot.append("keep-alive: ").append(std::strerror(errno)));
  }
  try {
    // Nothing is read here: the first bytes stay for whoever serves the connection.
    if (socket_->getInputStream().available(10000)) {
      if (handlers_.serveHTTP) handlers_.serveHTTP(*socket_);
    } else {
      if (handlers_.serveCommands) handlers_.serveCommands(*socket_);
    }
  } catch (const Exception& e) {
    Log::get().write(1, String::tmpRoot.append("Exception: ").append(e.getMessage()));
  }
  Log::get().debug("threads", "terminated");
  // The socket closes gracefully before the slot is given back, so the limits count every
  // descriptor the thread still holds.
  socket_.reset();
}
