#pragma once
// The server's writer figures, fetched from its status document (GET /status.json) about once
// a second by a thread of its own, so that the thread that follows a job never waits for
// HTTP. The feed owns that thread and a pipe whose read end becomes readable when figures
// came (the following thread polls it beside the command connection).
//
// The fetching thread writes the figures and the end under the lock; the owner's thread
// takes them under it. States: fetching -> ended (the document is not to be had: 404, no
// HTTP, no answer, not JSON, at the first fetch or five fetches in a row after figures came)
// | stopped (the owner is destroyed; the thread is joined).

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Progress.h"
#include "base/Mutex.h"
#include "core/UniqueFd.h"

class StatusFeed {
 public:
  // Starts fetching from the server at host and port.
  StatusFeed(std::string host, int port);
  ~StatusFeed();
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  // Readable when figures came or the feed ended.
  int fd() const { return wake_.get(); }
  // The latest figures, once: nothing when none came since the last call.
  std::optional<std::vector<WriterFigure>> take() EXCLUDES(lock_);
  // Whether the feed gave up: the reply lines' own figures must do.
  bool ended() EXCLUDES(lock_);

 private:
  void run() EXCLUDES(lock_);
  void signal();

  const std::string host_;
  const int port_;
  UniqueFd wake_;    // read end, drained by take
  UniqueFd signal_;  // write end, written by the fetching thread
  Mutex lock_;       // guards the figures, the end and the stop
  std::condition_variable_any stopping_;
  std::optional<std::vector<WriterFigure>> figures_ GUARDED_BY(lock_);
  bool ended_ GUARDED_BY(lock_) = false;
  bool stop_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: started once everything it uses is there
};
