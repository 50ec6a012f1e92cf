#pragma once
// A client connection in the command protocol, entered with the "KivP" method word so that no
// test waits the ten seconds.

#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kivtest {

class Client {
 public:
  explicit Client(int port, const char* fromAddress = "127.0.0.1")
      : fd_(connectTo(port, fromAddress)) {
    if (fd_ >= 0) sendAll(fd_, "KivP\r\n");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What the line readers below return when nothing came before their deadline or the end
  // of the connection, so that a test's look at the last line fails with a message.
  static constexpr const char* kNothing = "(no line before the deadline or the connection's end)";

  // Lines up to and including the first final line (OK or ERR).
  std::vector<std::string> untilFinal() {
    std::vector<std::string> lines;
    for (;;) {
      std::string line = readLine(fd_, patient(20s));
      if (line.empty()) break;
      line.pop_back();
      lines.push_back(line);
      if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) break;
    }
    if (lines.empty()) lines.push_back(kNothing);
    return lines;
  }
  // The final line of the command's answer.
  std::string command(const std::string& line) {
    sendAll(fd_, line + "\n");
    std::vector<std::string> lines = untilFinal();
    return lines.empty() ? "" : lines.back();
  }
  // Every line of the command's answer.
  std::vector<std::string> lines(const std::string& line) {
    sendAll(fd_, line + "\n");
    return untilFinal();
  }
  void send(const std::string& bytes) { sendAll(fd_, bytes); }
  // Lines up to and including the first one that is line, or a final line, or the
  // thousandth (a waiting burn sends status lines for ever).
  std::vector<std::string> until(const std::string& line,
                                 std::chrono::milliseconds deadline = 60s) {
    std::vector<std::string> lines;
    while (lines.size() < 1000) {
      std::string next = readLine(fd_, patient(deadline));
      if (next.empty()) break;
      next.pop_back();
      lines.push_back(next);
      if (next == line || next.rfind("OK ", 0) == 0 || next.rfind("ERR ", 0) == 0) break;
    }
    if (lines.empty()) lines.push_back(kNothing);
    return lines;
  }
  // What comes until the server closes the connection.
  std::string rest() { return readAll(fd_, 20s); }
  bool valid() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace kivtest
