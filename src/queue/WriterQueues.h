#pragma once
// The queues in front of the writers: one first-come, first-served queue of request ids per
// configured writer. A request joins the queue of every writer that can serve it, waits
// until it stands at the head of one whose writer is free, takes that writer and leaves the
// other queues; it leaves the last one when its job ends.
//
// One lock (queuesLock_) is held around every walk over the queues, each queue's own lock
// inside it; claiming a writer takes the writer slots' lock inside that, so a request never
// takes a writer that another request took between its look at the queue and its claim.
// Waiting threads poll their rank once a second; nothing signals them.
//
// Request ids are handed out by newRequestId and are unique in the process, whatever
// connection and worker they serve, so two requests never stand for each other in a queue.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "config/Config.h"
#include "queue/Queue.h"

class WriterSlots;

class WriterQueues : public Queue {
 public:
  // One queue for each of count writers; the writers' slots tell which are free.
  WriterQueues(int count, WriterSlots& slots);

  int numOfQueues() const { return static_cast<int>(queues_.size()); }

  // The smallest rank of id over the writer queues; kNotQueued when it is in none. A request
  // at the head of a queue whose writer is still held (by a job that has not left its queue
  // yet, or a disc copy's reader) has that holder ahead of it and counts as rank 1 there.
  int getRank(int id) override;
  // Leaves every writer queue.
  void remove(int id) override;

  // Joins the queue of every writer that writes medium ("CD-R" when empty) at speed (1 when
  // 0) or faster; returns how many. Throws "too many users at the same time" when a queue is
  // full, and "No " + speed + "x " + medium + " writer available!" (as given) when no writer
  // qualifies.
  int enqueue(int id, const String& medium, int speed, const std::vector<WriterRecord>& writers);
  // Takes the writer of the first queue (in writer order) in which id stands at the head and
  // whose slot is free: the slot is claimed for thread on behalf of connection, and id leaves
  // every other queue. -1 when there is none yet.
  int claim(int id, pid_t thread, int connection, const String& holder);
  // The writer whose queue id stands at the head of, -1 when none.
  int writerIndexOf(int id);
  // The ids in each writer's queue, from the head (the rank Queue::getRank gives), taken
  // under the queues' lock so that a request moving between queues is seen in one place.
  std::vector<std::vector<int>> snapshot() const;

  // Whether a writer writes medium ("CD-R" when empty) at speed (1 when 0) or faster.
  static bool serves(const WriterRecord& writer, const String& medium, int speed);
  // The writer's highest speed for a medium type, 0 for a type it does not write or that
  // does not exist.
  static int maxSpeed(const WriterRecord& writer, const String& medium);

  static int newRequestId();

  // The queues in force (rebuilt with the configuration), or none before the first build.
  static std::shared_ptr<WriterQueues> get();
  static void install(std::shared_ptr<WriterQueues> queues);

 private:
  WriterSlots& slots_;
  mutable Mutex queuesLock_;  // held around every walk over queues_
  std::vector<std::unique_ptr<Queue>> queues_;
};
