#pragma once
// What a running job looks like from the client: the queue rank, one record per writer the
// job uses (state, percent, megabytes written), and the question the server is waiting for
// the user to answer. Fed one reply line at a time; pure, so that tables of real lines test it.
//
// Writer records: waiting for a disc -> disc found -> (blanking | making image) -> writing ->
// fixating -> (verifying) -> done. Numbered lines name their writer ("W<slot>"), insert notices
// too ("No. N"); progress lines do not, so when several writers work they are told apart by
// their order: a step goes to a writer that has not taken it yet, a figure to the writer
// whose figures it continues.
//
// That order is a guess, and a wrong one when the server passes on the figures of one writer
// only. Where the server's status document can be read, its figures are merged in (merge):
// from then on each writer's step and percent come from there, and the reply lines give the
// megabytes, the questions and the result (and a first figure until the document's comes).

#include <optional>
#include <string>
#include <vector>

#include "Json.h"
#include "Wire.h"

struct WriterProgress {
  int number = 0;  // as the server counts its writers, from 1; 0 while none was named
  std::string state = "waiting";
  double percent = -1;  // -1: nothing measured yet
  long long mbWritten = -1;
  long long mbTotal = -1;
};

// One writer as the server's status document reports it: its number, its state word ("free",
// "reserved", "blanking", "creating image", "writing", "fixating", "verifying", "reading")
// and the percent of that step.
struct WriterFigure {
  int number = 0;
  std::string state;
  double percent = -1;
};

// The writers of a status document (GET /status.json); those without a number are left out.
std::vector<WriterFigure> writerFigures(const JsonValue& status);

struct Question {
  enum class Kind { kNone, kInsertDisc, kWrongMedium, kBlankDisc, kNoUserId, kInvalidUserId };
  Kind kind = Kind::kNone;
  int slot = -1;       // the writer slot that asks, when the line named it
  std::string detail;  // the server's words: "CD-RW expected, CD-R found", a found user ID
};

class BurnProgress {
 public:
  struct Change {
    bool bars = false;                   // a bar line changed
    std::optional<std::string> message;  // something to tell the user once
    bool question = false;               // the question changed (asked or gone)
  };
  Change feed(const Reply& reply);
  // Takes the step and percent of each of the job's writers that the server reports at work;
  // a writer it reports idle keeps what the reply lines said. True when a bar changed. From
  // the first merge on, steps from reply lines start without a percent ("--"), and a reply
  // line's figure counts only for a writer that has none yet.
  bool merge(const std::vector<WriterFigure>& figures);
  // Back to the reply lines' own figures (the status document is no longer to be had).
  void unmerge() { merged_ = false; }

  int rank() const { return rank_; }
  const std::vector<WriterProgress>& writers() const { return writers_; }
  const Question& question() const { return question_; }
  // Writer slots the job's lines named (to address a cancel to each).
  const std::vector<int>& slots() const { return slots_; }
  void clearQuestion() { question_ = Question{}; }

  // The lines of the bar display: the queue while the job waits in it, one bar per writer.
  std::vector<std::string> barLines() const;
  // The plain-line form of a change of writer w, or nothing when it is not worth a line
  // (a percent that has not passed the next tenth).
  std::optional<std::string> plainLine(size_t w);

 private:
  WriterProgress& current();
  WriterProgress& advancing(const std::string& state);
  WriterProgress& continuing(double figure, bool megabytes);
  void select(int number);

  int rank_ = -1;
  bool merged_ = false;        // the status document's figures are in force
  std::vector<int> atWork_;    // writers the status document showed at work for the job
  std::vector<int> released_;  // of those, the ones it showed free since
  std::vector<WriterProgress> writers_;
  size_t current_ = 0;
  Question question_;
  std::string foundUserId_;
  std::vector<int> slots_;
  std::vector<std::pair<std::string, int>> shown_;  // per writer: state and tenth last printed
};

// One writer's bar: "writer 2  writing      [#########.....]  37%  111 of 300 MB".
std::string barLine(const WriterProgress& writer);

// The question as the prompt line asks it.
std::string questionPrompt(const Question& question);
