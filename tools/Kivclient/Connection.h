#pragma once
// One command connection to the server: the socket (owned), the bytes read ahead of the
// current line, and the greeting's feature lines. Used by the client's one thread only.
// States: connected -> greeted (entered with "KivP" or ten seconds of silence) -> closed.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Wire.h"
#include "base/Exception.h"
#include "core/UniqueFd.h"

class Connection {
 public:
  // Connects; throws Exception "cannot connect to HOST:PORT: reason".
  Connection(const std::string& host, int port);

  // Reads the greeting: its HINT lines become features; throws with the server's text when
  // it refuses the connection (an ERR in place of "OK connected").
  void enter(bool bySilence);

  const std::set<std::string>& features() const { return features_; }
  bool hasFeature(const std::string& name) const { return features_.count(name) != 0; }
  // The server speaks to us from 127.0.0.1: it sees us as a client on its own machine.
  bool onServerMachine() const { return loopback_; }

  int fd() const { return fd_.get(); }
  // Whether a whole line is already buffered.
  bool lineBuffered() const;
  // The next line without its line end; nothing at the deadline; throws "the server closed
  // the connection" at its end.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline);
  // Reads what the socket has now (without waiting) into the buffer; false at its end.
  bool fill();
  // Takes a buffered line, if there is one.
  std::optional<std::string> takeLine();

  void send(const std::string& bytes);
  // One command: its lines, the final one last. Lines before the final one are given to
  // each (if set) as they come.
  std::vector<std::string> command(const std::string& line,
                                   const std::function<void(const std::string&)>& each = {});
  // The final line of a command; throws Exception with the text of an ERR reply.
  std::string expectOk(const std::string& line);

  // Every line read is passed here first (--raw shows them).
  std::function<void(const std::string&)> onLine;

 private:
  UniqueFd fd_;
  std::string buffer_;
  size_t consumed_ = 0;
  bool loopback_ = false;
  std::set<std::string> features_;
};
