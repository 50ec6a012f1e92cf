/*
 * Keeps a block of bars and a prompt at the bottom of the terminal, reads keys and secrets, and
 * records interrupts in a flag. Output that shares the screen with the block follows one order:
 * clear the block, print, draw it again. The clearing relies on what the last draw noted about the
 * lines it put there. Without a terminal the same calls come down to plain lines, and the keyboard
 * stays inactive when standard input is not one.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/UniqueFd.h"

namespace {

// The one kind of plain variable the language standards let a signal handler write; the handler
// does nothing else, and the loops look at it afterwards.
volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void Display::raw(const std::string& line) {
  if (mode_ == Mode::kRaw) {
    clear();
    out(line + "\n");
    draw();
  }
}

void Display::message(const std::string& text) {
  if (mode_ != Mode::kNormal) return;
  clear();
  out(text + "\n");
  draw();
}

void Display::progress(const std::string& text) {
  if (mode_ == Mode::kNormal && !terminal_) out(text + "\n");
}

void Display::error(const std::string& text) {
  // The block leaves the screen before stderr is written, since both streams usually share it and
  // the error would otherwise land behind the prompt.
  clear();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  draw();
}

void Display::result(const std::string& text) {
  // In raw mode the final line itself was shown.
  if (mode_ != Mode::kNormal) return;
  clear();
  out(text + "\n");
  draw();
}

void Display::bars(std::vector<std::string> lines) {
  if (mode_ != Mode::kNormal || !terminal_) return;
  clear();
  bars_ = std::move(lines);
  draw();
}

void Display::prompt(std::string text, std::string typed) {
  // A question repeated on each round prints once, because it is compared with the stored one. An
  // empty text resets that, so the same question asked anew is printed again.
  if (!terminal_ || mode_ == Mode::kQuiet) {
    // Without bars, a question is one line of its own.
    if (!text.empty() && text != prompt_ && mode_ != Mode::kQuiet) out(text + "\n");
    prompt_ = std::move(text);
    return;
  }
  clear();
  prompt_ = std::move(text);
  typed_ = std::move(typed);
  draw();
}

void Display::finish() {
  if (!terminal_ || !shown_) return;
  // The last bars stay on the screen; a prompt left over goes.
  prompt_.clear();
  clear();
  draw();
  // Forgetting the block without erasing it keeps the bars on screen: a later clear finds nothing
  // to remove, and a second finish returns at once.
  shown_ = false;
  drawn_ = 0;
  bars_.clear();
}

void Display::clear() {
  if (!terminal_ || !shown_) return;
  // Goes to the first column, up over the bars and erases to the end of the screen. With two bars
  // and a prompt the cursor is on the third line, so it moves up 2.
  std::string text = "\r";
  if (drawn_ > 0) text += "\033[" + std::to_string(drawn_) + "A";
  text += "\033[J";
  out(text);
  shown_ = false;
  drawn_ = 0;
}

void Display::draw() {
  if (!terminal_ || mode_ == Mode::kQuiet) return;
  std::string text;
  std::vector<std::string> lines = mode_ == Mode::kNormal ? bars_ : std::vector<std::string>{};
  for (const std::string& line : lines) text += line + "\n";
  // The prompt ends without a newline and the cursor stays on its line, so only the bars count
  // here.
  drawn_ = static_cast<int>(lines.size());
  if (!prompt_.empty()) text += prompt_ + typed_;
  if (text.empty()) return;
  out(text);
  shown_ = true;
}

Keyboard::Keyboard() {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  // Keys one at a time, no echo; Ctrl-C still interrupts.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With both at zero a read returns at once even when no key waits, so poll does not hold up its
  // caller.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

Keyboard::~Keyboard() {
  if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::optional<std::string> Keyboard::poll() {
  if (!active_) return std::nullopt;
  char keys[64];
  ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
  for (ssize_t i = 0; i < n; ++i) {
    char c = keys[i];
    if (c == '\r' || c == '\n') {
      // Enter alone returns an empty answer, which differs from nothing, the sign that no answer
      // is complete yet.
      std::string answer = typed_;
      typed_.clear();
      return answer;
    }
    if (c == 127 || c == '\b') {
      if (!typed_.empty()) typed_.pop_back();
    } else if (c == 21) {  // Ctrl-U
      typed_.clear();
    } else if (static_cast<unsigned char>(c) > 32 && c != 127 && typed_.size() < 64) {
      // The cast keeps bytes above 127, as in UTF-8 letters, from counting as negative; blanks and
      // control keys are dropped.
      typed_ += c;
    }
  }
  return std::nullopt;
}

std::optional<std::string> askSecret(const std::string& prompt) {
  // The controlling terminal is opened directly, so the question works even when standard input is
  // redirected.
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return std::nullopt;
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // Line mode is set explicitly because a Keyboard may have switched it off; the terminal then
  // handles erasing by itself.
  quiet.c_lflag |= ICANON;
  ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  if (::write(tty.get(), prompt.data(), prompt.size()) < 0) {
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    return std::nullopt;
  }
  std::string secret;
  char c = 0;
  bool ended = false;
  for (;;) {
    ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n != 1) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    secret += c;
  }
  ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  [[maybe_unused]] ssize_t n = ::write(tty.get(), "\n", 1);
  if (!ended && secret.empty()) return std::nullopt;
  return secret;
}

void installInterruptFlag() {
  struct sigaction a {};
  a.sa_handler = onInterrupt;
  sigemptyset(&a.sa_mask);
  // No SA_RESTART: a poll in the job loop returns at once.
  ::sigaction(SIGINT, &a, nullptr);
  ::sigaction(SIGTERM, &a, nullptr);
}

bool interrupted() { return gInterrupted != 0; }
