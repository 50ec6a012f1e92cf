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
#include <mutex>
#include <optional>

#include "base/String.h"

class WriterSlots {
 public:
  static constexpr int kSlots = 20;

  static WriterSlots& get();

  // The slot whose job runs on thread, or -1.
  int slotOfThread(pid_t thread) const;
  // Takes slot for thread, on behalf of connection (its serial).
  void take(int slot, pid_t thread, int connection);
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
    pid_t thread = 0;
    int connection = 0;  // 0 when free
    String medium{"CD-R"};
    std::optional<String> mailbox;
  };
  mutable std::mutex lock_;  // guards slots_
  std::array<Slot, kSlots> slots_;
};
