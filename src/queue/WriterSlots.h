#pragma once
// The writer slots: one per configured writer, shared by every connection. A slot records
// which thread's job holds the writer, the medium found in it, and a one-line mailbox through
// which the job's own connection passes lines ("W<n> ...") to the thread that waits at the
// writer.
//
// A slot is taken and given back only by the job that holds it; the mailbox has a lock of
// its own, because the connection thread writes it while a worker thread reads it. A line is
// delivered only to a slot that belongs to the sending connection.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>

#include "base/Mutex.h"
#include "base/String.h"
#include "config/Config.h"

// What the inspection and writing steps learn about the disc in a drive.
struct MediumInfo {
  int blankState = -1;
  int64_t blocksTotal = 0;
  int64_t blocksCurrent = 0;
  int64_t blocksRemaining = 0;
  int sectorSize = 2048;
  int64_t imageSize = 0;
  bool singleSession = false;
  bool erasable = false;
  int64_t extentsWritten = 0;
  bool dataDisc = false;
  int64_t lastSessionStart = -1;
  int64_t nextWritableAddress = -1;
  int manufacturerIndex = -2;
  String mediumType{"CD-R"};
  String identification;
  int writeSpeed = 1;
};

// The state of one writer as the burn steps, the store and the status pages see it.
struct WriterStatus {
  enum State {
    kFree,
    kReserved,
    kBlanking,
    kCreatingImage,
    kWriting,
    kFixating,
    kVerifying,
    kReading
  };
  int fifo = 100;
  int owner = 0;     // serial of the connection that holds the device, 0 when none
  String holder;     // that connection's client user + "@" + its host, for the status lines
  pid_t thread = 0;  // thread that holds it (negated when held as a reader)
  int state = kFree;
  int percent = 0;
  time_t deadline = 0;
  bool burnfree = true;
  MediumInfo medium;
  String text;
  time_t started = 0;
};

class WriterSlots {
 public:
  static constexpr int kSlots = static_cast<int>(Config::kMaxWriters);  // one per writer

  // A copy of writer i's record, taken under the lock: readers on other threads never see
  // a half-changed text.
  WriterStatus status(int i) const;
  // Whether one of the first count writers is writing with its tool's buffer below full: the
  // question every upload asks before each write, answered without the lock from a summary
  // that every change of a record keeps; a moment old at most.
  bool writingBelowFullBuffer(size_t count) const {
    uint32_t mask = count >= kSlots ? ~uint32_t{0} : (uint32_t{1} << count) - 1;
    return (belowFull_.load(std::memory_order_relaxed) & mask) != 0;
  }
  // Changes writer i's record under the lock.
  template <typename F>
  void update(int i, F change) {
    MutexLock guard(lock_);
    WriterStatus& record = records_[static_cast<size_t>(i)];
    change(record);
    uint32_t bit = uint32_t{1} << i;
    if (record.state == WriterStatus::kWriting && record.fifo <= 99) {
      belowFull_.fetch_or(bit, std::memory_order_relaxed);
    } else {
      belowFull_.fetch_and(~bit, std::memory_order_relaxed);
    }
  }

  static WriterSlots& get();

  // The slot whose job runs on thread, or -1; a slot held as a reader is never the one.
  int slotOfThread(pid_t thread) const;
  // Takes slot for thread, on behalf of connection (its serial).
  void take(int slot, pid_t thread, int connection);
  // Takes slot as take does, but only while nobody holds it: the record becomes reserved for
  // the caller, with holder (client user@host) for the status lines and no deadline yet.
  // A reader's record shows the thread negated. False when the slot is held.
  bool claim(int slot, pid_t thread, int connection, const String& holder, bool asReader);
  // Gives the slot back: nobody holds it, its record is free; what was learned of the medium
  // stays for the status pages.
  void release(int slot);
  bool inUse(int slot) const;

  String medium(int slot) const;
  void setMedium(int slot, const String& medium);

  // Puts line into slot's mailbox when the slot is held for connection; false otherwise.
  bool deliver(int slot, int connection, const String& line);
  // Takes the mailbox's line, if any.
  std::optional<String> collect(int slot);

 private:
  struct Slot {
    pid_t thread = 0;    // negated for a reader
    int connection = 0;  // 0 when free
    String medium{"CD-R"};
    std::optional<String> mailbox;
  };
  mutable Mutex lock_;  // guards slots_ and records_
  std::array<Slot, kSlots> slots_ GUARDED_BY(lock_);
  std::array<WriterStatus, kSlots> records_ GUARDED_BY(lock_);
  static_assert(kSlots <= 32);
  std::atomic<uint32_t> belowFull_{0};  // bit i: writer i writes with its buffer below full
};
