#include "core/Kivserver.h"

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

void Kivserver::run() {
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
