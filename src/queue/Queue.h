#pragma once
// A first-come, first-served queue of request ids: connections waiting for a spool session
// slot, and requests waiting for a writer. Every operation takes the queue's own lock, so
// waiting threads may poll their rank while others join and leave.

#include <vector>
#include "base/Mutex.h"

class Queue {
 public:
  static constexpr int kCapacity = 1000;
  // What getRank answers for an id that is not queued.
  static constexpr int kNotQueued = kCapacity;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  virtual ~Queue() = default;

  // Appends id; throws "too many users at the same time" when the queue is full.
  virtual void add(int id);
  // Position of id, 0 at the head; kNotQueued when absent.
  virtual int getRank(int id);
  // Removes the first occurrence of id; nothing when absent.
  virtual void remove(int id);
  // The ids in the queue, from the head: a copy taken under the lock.
  std::vector<int> ids() const;

 private:
  mutable Mutex lock_;  // guards ids_
  std::vector<int> ids_ GUARDED_BY(lock_);
};
