#pragma once
// One writer (or a disc copy's reader) as the burn steps of one job see it: its detected
// record, its slot in the writer table, and what the steps learn of the disc in it.
//
// A Drive belongs to the thread that holds the writer's slot. It keeps the medium facts in a
// working copy that the tool parsers fill, and publishes them, with the state, percent and
// fifo of the step that runs, into the slot's record, which the store, the status lines and
// the status pages read from other threads (under the slots' lock, so never half-written).
//
// Medium inspection: whether a disc is there, tray moves, the table of contents, ATIP, the
// multi-session offsets and the disc's preparer text, all by running cdrecord (or Kivverify)
// and reading what its parser found.

#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnContext.h"
#include "burn/Cdrecord.h"
#include "config/Config.h"
#include "queue/WriterSlots.h"

class Drive {
 public:
  Drive(BurnContext& context, WriterSlots& slots, int slot, WriterRecord record);

  int slot() const { return slot_; }
  int number() const { return slot_ + 1; }
  const WriterRecord& record() const { return record_; }
  BurnContext& context() { return context_; }
  const Config& config() const { return context_.config(); }

  MediumInfo& medium() { return medium_; }
  // The working copy of the medium facts into the slot's record.
  void publishMedium();
  // Back to what is known before a disc has been looked at.
  void resetMedium();

  // The slot's record, changed under the slots' lock.
  void setState(int state, int percent);
  void setPercent(int percent);
  void setFifo(int fifo);
  void setStarted(time_t when);
  void setDeadline(time_t when);
  WriterStatus status() const;
  bool burnfree() const { return burnfree_; }

  // A cdrecord for this drive ("dev=" + its devArg first); withMedium: its parser fills the
  // working medium facts; withLog: its lines go to a child log of the connection.
  std::unique_ptr<Cdrecord> cdrecord(bool withMedium, bool withLog);

  // True when there is no disc in the drive. Asks up to 20 times, giving a drive that spins
  // up time; openWhenEmpty: an empty, closed drive has its tray opened for the user.
  bool noDisc(bool openWhenEmpty);
  void eject();
  void load();
  void atip();
  // The last session's start and the next writable address; HINT "msinfo" with both in
  // kilobytes. Throws "invalid session offset".
  void msinfo();
  // Blank or not, and whether the drive offers BURNFREE; pro: the last session's start from
  // the TOC as well, and no blank verdict for a DVD (that comes from the DVD tools).
  void readTOC(bool pro);
  // The preparer text of the disc's last session (the medium's identification).
  void readISOHeader();

 private:
  BurnContext& context_;
  WriterSlots& slots_;
  int slot_;
  WriterRecord record_;
  MediumInfo medium_;
  bool burnfree_ = true;
};
