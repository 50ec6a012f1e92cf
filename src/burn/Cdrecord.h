#pragma once
// cdrecord as a child process whose output lines are read into facts: what each SCSI command
// reported (cdrecord's verbose dump of a command block, its sense data, its completion), what
// the disc is (its blocks, sector size, erasability, manufacturer), how far the write has got
// and what cdrecord warned about.
//
// A Cdrecord owns its child (through Process) and fills the medium info it was given, which
// it does not own; the caller keeps that record alive and lets no other thread change it
// while the parser runs. Used by one thread only, like every Process.
//
// Each line is taken on its own by the first rule it matches, in a fixed order, so the facts
// follow from the lines alone: a table of real output lines tests the parser without a child.
// A rule that ends the write throws Exception with its text; the one that stops cdrecord
// before the real write begins ("may not fit", "restartWithoutMulti") ends the child first.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/String.h"
#include "process/Process.h"
#include "queue/WriterSlots.h"

class Cdrecord : public Process {
 public:
  enum LineKind { kOtherLine = 0, kBlocksLine = 1, kProgressLine = 2 };

  static constexpr int kOpcodes = 256;          // one record per first byte of a command block
  static constexpr size_t kMaxErrorText = 45;   // of the text in a sense line's parentheses
  static constexpr int64_t kFirstLead = 11250;  // sectors of lead-in and lead-out, first session
  static constexpr int64_t kLaterLead = 6750;   // the same for a later session
  static constexpr int kDefaultFixationTime = 150;  // seconds, until the write speed is known

  // program: the cdrecord path; the first argument is "dev=" + devArg. medium: the writer's
  // medium info to fill, or nullptr.
  Cdrecord(const String& program, const String& devArg, ProcessSettings settings,
           MediumInfo* medium = nullptr);

  // Process::readLine, then the rules (see parse). nullptr at the end of the output.
  const char* readLine(int timeout) override;
  // The rules applied to one line as if cdrecord had printed it. Throws "can't read first
  // writable address", "may not fit", "restartWithoutMulti", "Hardware error. Try again!" or
  // "Trying to use high speed medium on low speed writer."; before "may not fit" and
  // "restartWithoutMulti" a running child is terminated.
  void parse(const char* line);

  void setOverburnAllowed(bool allowed) { overburnAllowed_ = allowed; }

  // The text of the first command that got sense data (empty when its sense line had no text
  // in parentheses); "may not fit" when no command failed and cdrecord warned that the data
  // may not fit; otherwise none.
  std::optional<std::string> errorText() const;
  int64_t mbWritten() const { return mbFinished_ + mbCurrent_; }
  int64_t mbTotal() const { return mbTotal_; }
  // TEST UNIT READY (opcode 0): completed without sense data at least once; its latest
  // sense data said becoming ready (04/01) or no medium (3A).
  bool command0Succeeded() const { return commands_[0].completed > 0; }
  bool becomingReady() const;
  bool mediumAbsent() const { return commands_[0].code == 0x3A; }
  bool trayClosed() const { return trayState_ == 0; }
  bool trayOpenAndEmpty() const { return mediumNotPresent_ && trayState_ == 1; }
  int trayState() const { return trayState_; }  // -1 unknown, 0 closed, 1 open
  LineKind lineKind() const { return lineKind_; }
  int fifo() const { return fifo_; }
  bool fixating() const { return fixating_; }
  bool tocFailed() const { return tocFailed_; }
  bool sessionOffsetFailed() const { return sessionOffsetFailed_; }
  bool mayNotFit() const { return mayNotFit_; }
  int estimatedFixationTime() const { return estimatedFixationTime_; }
  time_t writeStart() const { return writeStart_; }
  time_t estimatedEnd() const { return estimatedEnd_; }
  // The opcode of the last command block line, -1 when none or out of range; the first and
  // the latest opcode that got sense data, -1 when none did.
  int currentOpcode() const { return currentOpcode_; }
  int firstFailingOpcode() const { return firstFailing_; }
  int lastFailingOpcode() const { return lastFailing_; }
  // The latest "Sense Key" and "Sense Code" lines' values.
  int senseKey() const { return senseKey_; }
  int senseCode() const { return senseCode_; }
  int qualifier() const { return qualifier_; }

 private:
  // What cdrecord reported about the latest command with one opcode.
  struct Command {
    int key = 0;
    int code = 0;
    int qualifier = 0;
    std::string text;   // from the sense line's parentheses, at most kMaxErrorText bytes
    int completed = 0;  // "cmd finished" lines without sense data
  };

  // Ends a running child: cdrecord must not go on to write what the server refuses.
  [[noreturn]] void stop(const char* text);
  void senseData(const char* line, int code, int qualifier);
  void startingToWrite(const char* line, int speed);
  void progress(int written, int total, int values, int fifo);

  MediumInfo* medium_;
  std::array<Command, kOpcodes> commands_;
  int currentOpcode_ = -1;
  int firstFailing_ = -1;
  int lastFailing_ = -1;
  int senseKey_ = 0;
  int senseCode_ = 0;
  int qualifier_ = 0;
  bool tocFailed_ = false;
  bool sessionOffsetFailed_ = false;
  bool fixating_ = false;
  bool mayNotFit_ = false;
  bool mediumNotPresent_ = false;
  int trayState_ = -1;
  LineKind lineKind_ = kOtherLine;
  int fifo_ = 0;
  int64_t mbFinished_ = 0;
  int64_t mbCurrent_ = 0;
  int64_t mbTotal_ = 0;
  time_t writeStart_;
  time_t estimatedEnd_;
  bool overburnAllowed_ = false;
  int estimatedFixationTime_ = kDefaultFixationTime;
};
