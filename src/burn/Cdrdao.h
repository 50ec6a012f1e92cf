#pragma once
// cdrdao as a child process whose output lines are read into facts: whether the master's
// first track is a data track (then the copy is a data disc that can be verified), and how far
// the copy has got with how full cdrdao's buffer is.
//
// A Cdrdao owns its child (through Process) and sets the data-disc flag in the medium info it
// was given, which it does not own; the caller keeps that record alive and lets no other
// thread change it while the parser runs. Used by one thread only, like every Process.
//
// cdrdao writes everything to its standard error, so the child is started with error output
// mixed into standard output. Its progress line ends in a carriage return only, and during an
// on-the-fly copy the reading child puts its own "00:01:00\r" ticks in between; the line
// reader ends a line at either, so each arrives as a line of its own.
//
// Each line is taken on its own by the first rule it matches, so the facts follow from the
// lines alone: a table of real output lines tests the parser without a child.

#include "base/String.h"
#include "process/Process.h"
#include "queue/WriterSlots.h"

class Cdrdao : public Process {
 public:
  enum LineKind { kOtherLine = 0, kProgressLine = 1 };

  // program: the cdrdao path; the arguments are added by the caller. medium: the medium info
  // whose data-disc flag the track list sets, or nullptr.
  Cdrdao(const String& program, ProcessSettings settings, MediumInfo* medium = nullptr);

  // Process::readLine, then the rules (see parse). nullptr at the end of the output.
  const char* readLine(int timeout) override;
  // The rules applied to one line as if cdrdao had printed it.
  void parse(const char* line);

  LineKind lineKind() const { return lineKind_; }
  // From the latest progress line: cdrdao's own buffer fill in percent (100 when the line
  // gives none), and the megabytes written of the total (counted in raw 2352-byte sectors).
  int buffer() const { return buffer_; }
  int mbWritten() const { return mbWritten_; }
  int mbTotal() const { return mbTotal_; }

 private:
  MediumInfo* medium_;
  LineKind lineKind_ = kOtherLine;
  int buffer_ = 0;
  int mbWritten_ = 0;
  int mbTotal_ = 0;
};
