/*
 * Keeps the ids in arrival order, so an id's index is its rank and erasing one moves everybody
 * behind it a place forward.
 */
#include "queue/Queue.h"

#include <algorithm>

#include "base/Exception.h"

void Queue::add(int id) {
  MutexLock guard(lock_);
  if (ids_.size() >= static_cast<size_t>(kCapacity)) {
    throw Exception("too many users at the same time");
  }
  // A duplicate id is accepted; getRank then reports the entry nearest the head.
  ids_.push_back(id);
}

int Queue::getRank(int id) {
  MutexLock guard(lock_);
  auto at = std::find(ids_.begin(), ids_.end(), id);
  return at == ids_.end() ? kNotQueued : static_cast<int>(at - ids_.begin());
}

std::vector<int> Queue::ids() const {
  MutexLock guard(lock_);
  return ids_;
}

void Queue::remove(int id) {
  MutexLock guard(lock_);
  auto at = std::find(ids_.begin(), ids_.end(), id);
  if (at != ids_.end()) ids_.erase(at);
}
