#include "StatusFeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "Json.h"
#include "Status.h"
#include "base/Exception.h"

namespace {

constexpr std::chrono::milliseconds kInterval{1000};
// A status document on the same port comes at once; a server slower than this is busy, and
// waiting longer would keep a finished client from ending.
constexpr std::chrono::milliseconds kAnswerTime{3000};

}  // namespace

StatusFeed::StatusFeed(std::string host, int port) : host_(std::move(host)), port_(port) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    MutexLock guard(lock_);
    ended_ = true;
    return;
  }
  wake_ = UniqueFd(ends[0]);
  signal_ = UniqueFd(ends[1]);
  thread_ = std::thread([this] { run(); });
}

StatusFeed::~StatusFeed() {
  {
    MutexLock guard(lock_);
    stop_ = true;
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::vector<WriterFigure>> StatusFeed::take() {
  char drained[64];
  while (wake_.valid() && ::read(wake_.get(), drained, sizeof drained) > 0) {
  }
  MutexLock guard(lock_);
  return std::exchange(figures_, std::nullopt);
}

bool StatusFeed::ended() {
  MutexLock guard(lock_);
  return ended_;
}

void StatusFeed::signal() {
  // A full pipe has woken its reader already.
  char one = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_.get(), &one, 1);
}

void StatusFeed::run() {
  // A server that never gave the document has none (an older one answers 404): the feed ends
  // at once. One that gave it before and misses now is busy or briefly unreachable: its last
  // figures stay until it answers again, or until it missed several times in a row.
  constexpr int kMissesAllowed = 5;
  bool answered = false;
  int misses = 0;
  for (;;) {
    auto next = std::chrono::steady_clock::now() + kInterval;
    std::optional<std::vector<WriterFigure>> figures;
    bool news = true;  // figures came or the feed ended: the owner is woken
    try {
      HttpAnswer answer = httpGet(host_, port_, "/status.json", kAnswerTime);
      // A server older than the status document answers 404.
      if (answer.status == 200) figures = writerFigures(JsonValue::parse(answer.body));
    } catch (const Exception&) {
      // Unreachable, not HTTP, or not JSON: all the same to the bars.
    }
    {
      MutexLock guard(lock_);
      if (stop_) return;
      if (figures) {
        answered = true;
        misses = 0;
        figures_ = std::move(figures);
      } else if (!answered || ++misses >= kMissesAllowed) {
        ended_ = true;
      } else {
        news = false;
      }
    }
    if (news) signal();
    MutexLock guard(lock_);
    if (ended_) return;
    while (!stop_ && std::chrono::steady_clock::now() < next) stopping_.wait_until(guard, next);
    if (stop_) return;
  }
}
