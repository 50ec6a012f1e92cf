/*
 * Lets a request wait for several writers at once and gives it one of them. enqueue puts its id in
 * the queue of each suitable writer, getRank tells how near it is to a free one, claim takes the
 * slot and withdraws the id from the other queues, and remove ends its stay. Index i must mean the
 * same writer in the queues, the writer records and the slots.
 */
#include "queue/WriterQueues.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Exception.h"
#include "core/Log.h"
#include "queue/WriterSlots.h"

namespace {

// The media types in the order of WriterRecord::speeds.
constexpr std::array<const char*, 8> kMedia = {"CD",    "CD-R",   "CD-RW", "DVD",
                                               "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// Atomic, so install can swap the set while other threads call get; a replaced set lives until its
// last holder lets go.
std::atomic<std::shared_ptr<WriterQueues>>& current() {
  static std::atomic<std::shared_ptr<WriterQueues>> queues;
  return queues;
}

}  // namespace

WriterQueues::WriterQueues(int count, WriterSlots& slots) : slots_(slots) {
  for (int i = 0; i < count; ++i) queues_.push_back(std::make_unique<Queue>());
}

int WriterQueues::maxSpeed(const WriterRecord& writer, const String& medium) {
  for (size_t i = 0; i < kMedia.size(); ++i) {
    if (std::strcmp(kMedia[i], medium.cstr()) == 0) return writer.speeds[i];
  }
  return 0;
}

bool WriterQueues::serves(const WriterRecord& writer, const String& medium, int speed) {
  String type = medium.length() == 0 ? String("CD-R") : medium;
  // Speed 0 must become 1: maxSpeed gives 0 for a medium the writer cannot write, and 0 >= 0 would
  // admit it.
  int atLeast = speed == 0 ? 1 : speed;
  return maxSpeed(writer, type) >= atLeast;
}

int WriterQueues::getRank(int id) {
  MutexLock guard(queuesLock_);
  Log& log = Log::get();
  int best = kNotQueued;
  for (size_t i = 0; i < queues_.size(); ++i) {
    int rank = queues_[i]->getRank(id);
    // With ranks 0 and 2 and the first writer busy, the result is 1, not 0.
    if (rank == 0 && slots_.inUse(static_cast<int>(i))) rank = 1;
    log.debug("WriterQueues", String::tmpRoot.append("getRank queue = ")
                                  .append(static_cast<int>(i))
                                  .append(" rank = ")
                                  .append(rank));
    best = std::min(best, rank);
  }
  return best;
}

void WriterQueues::remove(int id) {
  MutexLock guard(queuesLock_);
  for (auto& queue : queues_) queue->remove(id);
}

int WriterQueues::enqueue(int id, const String& medium, int speed,
                          const std::vector<WriterRecord>& writers) {
  int joined = 0;
  {
    MutexLock guard(queuesLock_);
    // Bounded by both sizes, since the caller's list may differ in length from the queues built
    // earlier.
    for (size_t i = 0; i < queues_.size() && i < writers.size(); ++i) {
      if (!serves(writers[i], medium, speed)) continue;
      queues_[i]->add(id);
      ++joined;
    }
  }
  if (joined == 0) {
    throw Exception(String::tmpRoot.append("No ").append(speed).append("x ").append(medium).append(
        " writer available!"));
  }
  return joined;
}

int WriterQueues::claim(int id, pid_t thread, int connection, const String& holder) {
  MutexLock guard(queuesLock_);
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i]->getRank(id) != 0) continue;
    // On failure the id keeps its place here and the next queue is tried. On success it stays at
    // this head, holding later requests back until remove.
    if (!slots_.claim(static_cast<int>(i), thread, connection, holder, id < 0)) continue;
    for (size_t j = 0; j < queues_.size(); ++j) {
      if (j != i) queues_[j]->remove(id);
    }
    return static_cast<int>(i);
  }
  return -1;
}

int WriterQueues::writerIndexOf(int id) {
  MutexLock guard(queuesLock_);
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i]->getRank(id) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::vector<int>> WriterQueues::snapshot() const {
  MutexLock guard(queuesLock_);
  std::vector<std::vector<int>> ids;
  ids.reserve(queues_.size());
  for (const auto& queue : queues_) ids.push_back(queue->ids());
  return ids;
}

int WriterQueues::newRequestId() {
  // Readers use the negated id, so ids stay positive; 0 is never one.
  static std::atomic<int> next{1};
  int id = next.fetch_add(1);
  // The atomic addition wraps from 2147483647 to a negative number; numbering then restarts at 1.
  if (id <= 0) {
    next.store(2);
    id = 1;
  }
  return id;
}

std::shared_ptr<WriterQueues> WriterQueues::get() { return current().load(); }

void WriterQueues::install(std::shared_ptr<WriterQueues> queues) {
  current().store(std::move(queues));
}
