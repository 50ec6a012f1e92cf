#pragma once
// The user's side of the client: what it prints and what it reads from the keyboard.
//
// Display: on a terminal the bar lines stay at the bottom and are redrawn in place (messages
// are printed above them, the prompt of a question below them); elsewhere each message and
// each worthwhile change is one plain line. The client's one thread uses it.
//
// Keyboard: while a job runs on a terminal, keys are read one at a time without echo and the
// typed answer is shown in the prompt; the terminal's settings are put back by the owner.

#include <termios.h>

#include <optional>
#include <string>
#include <vector>

class Display {
 public:
  enum class Mode { kNormal, kQuiet, kRaw };
  Display(Mode mode, bool terminal) : mode_(mode), terminal_(terminal) {}
  ~Display() { finish(); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool terminal() const { return terminal_; }
  Mode mode() const { return mode_; }

  // A protocol line as it came (--raw).
  void raw(const std::string& line);
  // Something to tell the user once.
  void message(const std::string& text);
  // A plain progress line (not on a terminal).
  void progress(const std::string& text);
  // An error (the server's text as it came, or the client's own); always shown.
  void error(const std::string& text);
  // The result of the job.
  void result(const std::string& text);
  // The bar lines and the prompt at the bottom of the terminal.
  void bars(std::vector<std::string> lines);
  void prompt(std::string text, std::string typed);
  // Leaves the bars where they are and the cursor below them.
  void finish();

 private:
  void clear();
  void draw();

  Mode mode_;
  bool terminal_;
  std::vector<std::string> bars_;
  std::string prompt_;
  std::string typed_;
  int drawn_ = 0;  // lines of the bottom block above the cursor's line
  bool shown_ = false;
};

class Keyboard {
 public:
  // Takes over standard input when it is a terminal.
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  bool active() const { return active_; }
  // Reads the keys typed so far; a whole answer once Enter was pressed.
  std::optional<std::string> poll();
  const std::string& typed() const { return typed_; }

 private:
  bool active_ = false;
  termios saved_{};
  std::string typed_;
};

// Reads a secret from the terminal without echo; nothing when there is no terminal.
std::optional<std::string> askSecret(const std::string& prompt);

// Whether a SIGINT or SIGTERM arrived since install (the job loop polls it).
void installInterruptFlag();
bool interrupted();
