#include "Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {

constexpr int kBarWidth = 30;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string withoutEject(std::string text) {
  const std::string eject = " -> eject";
  if (text.ends_with(eject)) text.resize(text.size() - eject.size());
  return text;
}

}  // namespace

WriterProgress& BurnProgress::current() {
  if (writers_.empty()) writers_.emplace_back();
  return writers_[current_];
}

namespace {

int stageOf(const std::string& state) {
  static const char* const kStages[] = {"waiting",      "disc found",  "blanking",
                                        "making image", "image ready", "writing",
                                        "fixating",     "verifying",   "done"};
  for (size_t i = 0; i < std::size(kStages); ++i) {
    if (state == kStages[i]) return static_cast<int>(i);
  }
  return state == "formatting" ? 2 : 0;
}

}  // namespace

WriterProgress& BurnProgress::advancing(const std::string& state) {
  if (writers_.size() < 2) return current();
  int stage = stageOf(state);
  WriterProgress* best = nullptr;
  for (WriterProgress& w : writers_) {
    int at = stageOf(w.state);
    if (at < stage && (best == nullptr || at > stageOf(best->state))) best = &w;
  }
  return best != nullptr ? *best : current();
}

WriterProgress& BurnProgress::continuing(double figure, bool megabytes) {
  if (writers_.size() < 2) return current();
  // Among the writers in a step that reports such figures: the one with the largest figure
  // below this one (two writers at the same pace send each figure twice), else one that
  // reached it already, else the one with the smallest.
  WriterProgress* below = nullptr;
  WriterProgress* reached = nullptr;
  WriterProgress* lowest = nullptr;
  auto last = [megabytes](const WriterProgress* w) {
    return megabytes ? static_cast<double>(w->mbWritten) : w->percent;
  };
  for (WriterProgress& w : writers_) {
    bool reports = megabytes ? stageOf(w.state) <= stageOf("writing")
                             : w.state != "waiting" && w.state != "done";
    if (!reports) continue;
    if (last(&w) < figure && (below == nullptr || last(&w) > last(below))) below = &w;
    if (last(&w) == figure && reached == nullptr) reached = &w;
    if (lowest == nullptr || last(&w) < last(lowest)) lowest = &w;
  }
  if (below != nullptr) return *below;
  if (reached != nullptr) return *reached;
  return lowest != nullptr ? *lowest : current();
}

void BurnProgress::select(int number) {
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (writers_[i].number == number) {
      current_ = i;
      return;
    }
  }
  // The first writer named is the one the unnamed lines before were about.
  if (writers_.size() == 1 && writers_[0].number == 0) {
    writers_[0].number = number;
    current_ = 0;
    return;
  }
  WriterProgress w;
  w.number = number;
  writers_.push_back(w);
  current_ = writers_.size() - 1;
}

BurnProgress::Change BurnProgress::feed(const Reply& r) {
  Change change;
  const std::string& t = r.text;
  if (r.kind == Reply::Kind::kNumbered) {
    if (r.slot >= 0) {
      select(r.slot + 1);
      if (std::find(slots_.begin(), slots_.end(), r.slot) == slots_.end()) slots_.push_back(r.slot);
    }
    Question q;
    q.slot = r.slot;
    switch (r.code) {
      case 901:
        // The first 901 names the type found, the second says what was expected.
        if (t.find(" expected, ") == std::string::npos) return change;
        q.kind = Question::Kind::kWrongMedium;
        q.detail = withoutEject(t);
        break;
      case 902:
        q.kind = Question::Kind::kBlankDisc;
        q.detail = withoutEject(t);
        break;
      case 903:
        foundUserId_ = t;
        return change;
      case 904:
        q.kind = Question::Kind::kNoUserId;
        q.detail = withoutEject(t);
        break;
      case 905:
        q.kind = Question::Kind::kInvalidUserId;
        q.detail = foundUserId_;
        break;
      default:
        // 199: the writers' states while the job is queued; the rank says enough.
        return change;
    }
    question_ = q;
    change.question = true;
    change.message = "the disc was ejected: " + withoutEject(t);
    current().state = "waiting";
    change.bars = true;
    return change;
  }
  if (r.kind == Reply::Kind::kInfo) {
    static const std::regex writerNo("(CD-writer|writer|Writer) No\\. ([0-9]+)");
    std::smatch m;
    if (std::regex_search(t, m, writerNo)) select(std::atoi(m[2].str().c_str()));
    change.message = t;
    return change;
  }
  if (r.kind == Reply::Kind::kOk || r.kind == Reply::Kind::kErr) {
    for (WriterProgress& w : writers_) {
      w.state = r.kind == Reply::Kind::kOk ? "done" : "failed";
      if (r.kind == Reply::Kind::kOk) w.percent = 100;
    }
    if (question_.kind != Question::Kind::kNone) change.question = true;
    question_ = Question{};
    change.bars = true;
    return change;
  }
  if (r.kind != Reply::Kind::kHint) {
    if (startsWith(r.name, "Kivverify") && t.find("error") != std::string::npos) change.message = t;
    return change;
  }
  change.bars = true;
  if (startsWith(t, "rank ")) {
    rank_ = std::atoi(t.c_str() + 5);
    return change;
  }
  // The lines of several writers come mixed and unnamed: a step goes to the writer that is
  // furthest along among those before it, a figure to the writer whose last figure it
  // continues.
  auto setState = [this](const char* state, double percent) {
    WriterProgress& w = advancing(state);
    w.state = state;
    w.percent = percent;
    // A new write counts its megabytes from 0.
    if (w.state == "writing") w.mbWritten = w.mbTotal = -1;
  };
  // A step the server measures: at 0 by the reply lines' count; unknown until the status
  // document gives its figure.
  auto setStep = [this, &setState](const char* state) { setState(state, merged_ ? -1 : 0); };
  if (t == "writer reserved") {
    rank_ = -1;
    // The insert notice before it named the writer.
    current() = WriterProgress{current().number};
    question_ = Question{Question::Kind::kInsertDisc, -1, ""};
    change.question = true;
  } else if (t == "CD detected") {
    setState("disc found", -1);
    if (question_.kind != Question::Kind::kNone) change.question = true;
    question_ = Question{};
    change.message = "disc detected";
  } else if (t == "making image") {
    setState("making image", -1);
  } else if (t == "image ready") {
    setState("image ready", 100);
  } else if (t == "cdrecord started" || t == "growisofs started") {
    setStep(current().state == "blanking" ? "blanking" : "writing");
  } else if (t == "blanking TOC") {
    setStep("blanking");
  } else if (t == "dvd-format started") {
    setStep("formatting");
  } else if (t == "fixating") {
    setStep("fixating");
  } else if (t == "verifying") {
    setStep("verifying");
  } else if (startsWith(t, "percentDone ")) {
    double percent = std::strtod(t.c_str() + 12, nullptr);
    // With the status document in force, a reply line's figure only stands in for one that
    // has not come yet.
    if (WriterProgress& w = continuing(percent, false); !merged_ || w.percent < 0) {
      w.percent = percent;
    }
  } else if (long long w = 0, total = 0;
             std::sscanf(t.c_str(), "Track %*d: %lld of %lld", &w, &total) == 2) {
    WriterProgress& writer = continuing(static_cast<double>(w), true);
    writer.mbWritten = w;
    writer.mbTotal = total;
    if (!merged_) writer.state = "writing";
    if (!merged_ || writer.percent < 0) {
      writer.percent = total > 0 ? static_cast<double>(w) * 100 / static_cast<double>(total) : 100;
    }
  } else if (t == "CD was closed") {
    change.message = "the disc was closed";
    change.bars = false;
  } else if (t == "Medium not empty. Reading user ID...") {
    change.message = "the disc is not empty: reading its user ID";
    change.bars = false;
  } else {
    change.bars = false;
  }
  return change;
}

std::vector<WriterFigure> writerFigures(const JsonValue& status) {
  std::vector<WriterFigure> figures;
  for (const JsonValue& w : status["writers"].elements()) {
    WriterFigure f;
    f.number = static_cast<int>(w["number"].number(0));
    if (f.number <= 0) continue;
    f.state = w["state"].text();
    f.percent = w["percent"].number(-1);
    figures.push_back(f);
  }
  return figures;
}

bool BurnProgress::merge(const std::vector<WriterFigure>& figures) {
  merged_ = true;
  bool changed = false;
  auto in = [](const std::vector<int>& numbers, int number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
  };
  for (const WriterFigure& f : figures) {
    // A writer free after it worked for the job has left it: what it does next is another
    // job's.
    if (f.state == "free" && in(atWork_, f.number) && !in(released_, f.number)) {
      released_.push_back(f.number);
      // Let go after its last step: its disc is finished (the result line says how the job
      // as a whole went).
      for (WriterProgress& w : writers_) {
        if (w.number == f.number && (w.state == "fixating" || w.state == "verifying")) {
          w.state = "done";
          w.percent = 100;
          changed = true;
        }
      }
    }
    if (in(released_, f.number)) continue;
    // Reserved and free say only that no step runs: the reply lines tell the writer's
    // waiting, its disc and its image better.
    std::string state = f.state == "creating image" ? "making image" : f.state;
    static const char* const kAtWork[] = {"blanking", "making image", "writing",
                                          "fixating", "verifying",    "reading"};
    if (std::find(std::begin(kAtWork), std::end(kAtWork), state) == std::end(kAtWork)) continue;
    for (WriterProgress& w : writers_) {
      // The result line has the last word.
      if (w.number != f.number || w.state == "done" || w.state == "failed") continue;
      if (!in(atWork_, f.number)) atWork_.push_back(f.number);
      double percent = f.percent < 0 ? -1 : f.percent;
      // The server counts formatting a DVD as blanking.
      if (state == "blanking" && w.state == "formatting") state = w.state;
      if (w.state == state && w.percent == percent) continue;
      // A write the reply lines had not yet seen begin counts its megabytes from 0.
      if (state == "writing" && stageOf(w.state) < stageOf("writing")) {
        w.mbWritten = w.mbTotal = -1;
      }
      w.state = state;
      w.percent = percent;
      changed = true;
    }
  }
  return changed;
}

std::vector<std::string> BurnProgress::barLines() const {
  std::vector<std::string> lines;
  if (rank_ > 0) lines.push_back("queue     rank " + std::to_string(rank_) + " (requests ahead)");
  for (const WriterProgress& w : writers_) lines.push_back(barLine(w));
  return lines;
}

std::optional<std::string> BurnProgress::plainLine(size_t index) {
  if (index >= writers_.size()) return std::nullopt;
  const WriterProgress& w = writers_[index];
  if (shown_.size() < writers_.size()) shown_.resize(writers_.size(), {"", -1});
  int tenth = w.percent < 0 ? -1 : static_cast<int>(w.percent / 10);
  auto& [state, lastTenth] = shown_[index];
  if (state == w.state && tenth <= lastTenth) return std::nullopt;
  state = w.state;
  lastTenth = tenth;
  std::string line = (w.number > 0 ? "writer " + std::to_string(w.number) : std::string("writer")) +
                     ": " + w.state;
  if (w.percent >= 0) line += " " + std::to_string(static_cast<int>(w.percent)) + "%";
  if (w.mbTotal > 0 && w.state == "writing") {
    line += " (" + std::to_string(w.mbWritten) + " of " + std::to_string(w.mbTotal) + " MB)";
  }
  return line;
}

std::string barLine(const WriterProgress& w) {
  char label[32];
  if (w.number > 0) {
    std::snprintf(label, sizeof label, "writer %-2d", w.number);
  } else {
    std::snprintf(label, sizeof label, "writer   ");
  }
  double percent = w.percent < 0 ? 0 : w.percent > 100 ? 100 : w.percent;
  int filled = static_cast<int>(percent * kBarWidth / 100);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '-');
  char line[160];
  if (w.percent < 0) {
    std::snprintf(line, sizeof line, "%s %-12s [%s]   --", label, w.state.c_str(), bar.c_str());
  } else {
    std::snprintf(line, sizeof line, "%s %-12s [%s] %3d%%", label, w.state.c_str(), bar.c_str(),
                  static_cast<int>(percent));
  }
  std::string text = line;
  if (w.mbTotal > 0 && (w.state == "writing" || w.state == "fixating")) {
    text += "  " + std::to_string(w.mbWritten) + " of " + std::to_string(w.mbTotal) + " MB";
  }
  return text;
}

std::string questionPrompt(const Question& q) {
  switch (q.kind) {
    case Question::Kind::kInsertDisc:
      return "Insert a disc and close the tray. [c]ancel, [o]ffline, or wait: ";
    case Question::Kind::kWrongMedium:
      return q.detail + ". [a]ccept this disc, [c]ancel, or insert another: ";
    case Question::Kind::kBlankDisc:
      return "The disc is blank. [a]ccept it, [c]ancel, or insert another: ";
    case Question::Kind::kNoUserId:
      return "The disc has no user ID. [a]ccept it, [c]ancel, or insert another: ";
    case Question::Kind::kInvalidUserId:
      return "The disc's user ID is \"" + q.detail +
             "\". Type its key and Enter, [c]ancel, or insert another: ";
    case Question::Kind::kNone:
      break;
  }
  return "";
}
