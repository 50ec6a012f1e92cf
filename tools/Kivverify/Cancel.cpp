#include "Kivverify/Cancel.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

volatile sig_atomic_t stopSignal = 0;

void onSignal(int sig) { stopSignal = sig; }

}  // namespace

Cancel::Cancel() : file_("/tmp/Kivcancel-" + std::to_string(::getpid())) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a sleep or a read in progress returns early so the stop is seen soon.
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool Cancel::requested() {
  if (requested_) return true;
  if (stopSignal != 0) return requested_ = true;
  auto now = std::chrono::steady_clock::now();
  if (now >= nextFileCheck_) {
    nextFileCheck_ = now + kFileCheck;
    struct stat st {};
    requested_ = ::lstat(file_.c_str(), &st) == 0;
  }
  return requested_;
}

bool Cancel::sleepFor(std::chrono::nanoseconds duration) {
  using namespace std::chrono_literals;
  // Short slices, so that the cancel file (which sends no signal) is noticed soon too.
  auto until = std::chrono::steady_clock::now() + duration;
  while (!requested()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0ns) return true;
    auto slice = std::min<std::chrono::nanoseconds>(left, 100ms);
    timespec ts{static_cast<time_t>(slice.count() / 1000000000),
                static_cast<long>(slice.count() % 1000000000)};
    ::nanosleep(&ts, nullptr);
  }
  return false;
}
