/*
 * Keeps, for each writer, a slot saying who holds it and a status record, both under one lock. A
 * job gets a writer through claim or take, lines pass from deliver to collect while it holds it,
 * and release ends the hold. Connection 0 marks a free slot, so holders need a nonzero serial.
 */
#include "queue/WriterSlots.h"

#include "base/NoDestructor.h"

WriterSlots& WriterSlots::get() {
  static NoDestructor<WriterSlots> instance;
  return instance.get();
}

WriterStatus WriterSlots::status(int i) const {
  MutexLock guard(lock_);
  return records_[static_cast<size_t>(i)];
}

int WriterSlots::slotOfThread(pid_t thread) const {
  MutexLock guard(lock_);
  for (int i = 0; i < kSlots; ++i) {
    // A reader's thread 1234 is stored as -1234, so it never matches here.
    if (slots_[i].connection != 0 && slots_[i].thread == thread) return i;
  }
  return -1;
}

void WriterSlots::take(int slot, pid_t thread, int connection) {
  MutexLock guard(lock_);
  slots_[slot].thread = thread;
  slots_[slot].connection = connection;
  slots_[slot].mailbox.reset();
}

bool WriterSlots::claim(int slot, pid_t thread, int connection, const String& holder,
                        bool asReader) {
  MutexLock guard(lock_);
  Slot& s = slots_[slot];
  WriterStatus& record = records_[slot];
  // Both tables must agree that the writer is free; a refusal changes nothing.
  if (s.connection != 0 || record.state != WriterStatus::kFree) return false;
  // A disc copy's thread holds a writer and a reader at once; only the writer is the slot
  // its steps, lines and mailbox belong to.
  s.thread = asReader ? -thread : thread;
  s.connection = connection;
  s.mailbox.reset();
  record.owner = connection;
  record.holder = holder;
  record.thread = asReader ? -thread : thread;
  record.deadline = 0;
  record.state = WriterStatus::kReserved;
  // The state is set without update(), so the summary bit is cleared here: slot 2 clears only the
  // bit of value 4.
  belowFull_.fetch_and(~(uint32_t{1} << slot), std::memory_order_relaxed);
  return true;
}

void WriterSlots::release(int slot) {
  MutexLock guard(lock_);
  // Also drops an uncollected line and puts the slot's medium back to "CD-R"; the record's own
  // medium stays.
  slots_[slot] = Slot{};
  WriterStatus& record = records_[slot];
  record.owner = 0;
  record.holder = String();
  record.thread = 0;
  record.state = WriterStatus::kFree;
  record.deadline = 0;
  // A writer given back in the middle of a write (its job failed) holds no upload back.
  belowFull_.fetch_and(~(uint32_t{1} << slot), std::memory_order_relaxed);
}

bool WriterSlots::inUse(int slot) const {
  MutexLock guard(lock_);
  return slots_[slot].connection != 0;
}

String WriterSlots::medium(int slot) const {
  MutexLock guard(lock_);
  return slots_[slot].medium;
}

void WriterSlots::setMedium(int slot, const String& medium) {
  MutexLock guard(lock_);
  slots_[slot].medium = medium;
}

bool WriterSlots::deliver(int slot, int connection, const String& line) {
  if (slot < 0 || slot >= kSlots) return false;
  MutexLock guard(lock_);
  // Without the zero test, connection 0 would match a free slot.
  if (slots_[slot].connection == 0 || slots_[slot].connection != connection) return false;
  // Replaces a line not yet collected.
  slots_[slot].mailbox = line;
  return true;
}

std::optional<String> WriterSlots::collect(int slot) {
  MutexLock guard(lock_);
  // Empties the mailbox in the same step, so each line is handed out once.
  return std::exchange(slots_[slot].mailbox, std::nullopt);
}
