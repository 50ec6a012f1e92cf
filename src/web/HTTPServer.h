#pragma once
// The HTTP side of a connection: it reads the request's method word; "KivP" turns the
// connection into a command session, anything else gets the "501 Not Implemented" page.

#include <chrono>
#include <string>

#include "base/String.h"
#include "core/Socket.h"

class HTTPServer {
 public:
  explicit HTTPServer(Socket& socket) : socket_(socket) {}
  void run();

 private:
  // The first word of the request, read by the request tokenizer's rules; empty when the
  // request does not start with a word.
  std::string methodWord();
  // The request's next byte, or -1 at its end or when its time is up (timedOut_).
  int read();

  using Clock = std::chrono::steady_clock;
  Socket& socket_;
  Clock::time_point deadline_;  // by when the request must have arrived
  bool timedOut_ = false;
};

// The error page of an HTTP answer.
std::string errorBody(int status, const std::string& reason);
