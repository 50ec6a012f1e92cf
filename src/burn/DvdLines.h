#pragma once
// The reading of the DVD tools' output: dvd+rw-mediainfo (what disc is in the drive),
// growisofs (a write's progress, its closing phase, its errors) and dvd+rw-format (its
// percentage). Each line is taken on its own, so a table of real output lines tests every
// rule without a child; the step that runs the tool does what a line's effect says (HINT
// lines, the record's percent and state, log lines) after passing the line on as MKISOFS line.
//
// A GrowisofsParser fills the medium info it was given, which it does not own; the caller
// keeps that record alive and lets no other thread change it while the parser runs. Its state
// is the closing phase (begun or not) and the percentage baseline of a multi-session write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queue/WriterSlots.h"

// What the step does for one line, besides passing it on.
struct DvdLineEffect {
  struct Log {
    int level;
    std::string text;
  };
  std::vector<std::string> hints;  // HINT texts, in order
  std::optional<int> percent;      // the writer record's percent
  bool fixating = false;           // the closing phase began: the record's state is fixating
  bool trayReloaded = false;       // growisofs reloaded the tray: no reload before verifying
  std::vector<Log> logs;
};

// One line of dvd+rw-mediainfo: "Mounted Media:" sets the medium type (DVD+RW, DVD+R, DVD-RW
// or DVD-R; other media leave it as it is), "Disc status:" the blank state.
void parseMediainfoLine(const char* line, MediumInfo& medium);

class GrowisofsParser {
 public:
  // A write reads every rule; a blank only the byte progress of growisofs itself.
  enum class Mode { kWrite, kBlank };
  static constexpr int kTimeout = 120;         // seconds without a line
  static constexpr int kClosingTimeout = 300;  // the same once the disc is being closed

  GrowisofsParser(std::string rawDevice, MediumInfo& medium, Mode mode = Mode::kWrite);

  // The rules applied to one line. Throws "unable to open " + the raw device when growisofs
  // cannot open the drive, and the line itself for growisofs's other errors.
  DvdLineEffect parse(const char* line);
  // At the end of the output: the capacity HINT (kilobytes) and the blocks log line.
  DvdLineEffect finish() const;

  int timeout() const { return closing_ ? kClosingTimeout : kTimeout; }
  // A time-out now ends the reading without an error: the data is on the disc.
  bool closing() const { return closing_; }
  double baseline() const { return baseline_; }

 private:
  bool offsets(const char* line, DvdLineEffect& effect);
  DvdLineEffect percentOf(double mkisofsPercent);

  std::string rawDevice_;
  MediumInfo& medium_;
  Mode mode_;
  bool closing_ = false;
  // mkisofs's percentage that counts as 0: -1 until the first one after a multi-session
  // offset line, when mkisofs starts counting with the earlier sessions.
  double baseline_ = 0.0;
};

// Whether growisofs's result fails the step: 1 (its own failure), its refusals (0x80 | errno),
// and a run that ended by a signal or could not start, unless the server itself stopped it in
// the closing phase. Other results are only logged.
bool growisofsFailed(int result, bool stoppedWhileClosing);

// One line of dvd+rw-format: "* formatting P%" as the line reader returns it between the
// backspaces of a redraw.
DvdLineEffect parseDvdFormatLine(const char* line);
