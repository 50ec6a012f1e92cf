#pragma once
// The wire format of one command connection: the final lines "OK text" and "ERR text", the
// informational lines (name + " " + text: INFO, HINT, CDRECORD, MKISOFS, percentDone, ...)
// and the numbered status lines (code + " " + text, "W<slot> " before the text on protocol 5
// and later when the caller works for a writer slot). Every line is cut at its first newline
// and sent in one write.
//
// Threads: the connection's own thread (the one that built the object) writes; so may the
// threads it admits for the length of an Admission (the workers of a burn it runs). Lines
// from any other thread are dropped: a thread that serves some other connection must never
// reach this client. writeLock_ keeps the lines of several writers whole and in the order of
// their writes.
//
// Pipelined commands: while the client is ahead (its next bytes have arrived: it sent its next
// commands without waiting for the answers), the final lines of the connection's own thread
// are held back, up to kHeld bytes, and go out together with the next line sent, or at flush,
// which the connection's reader calls before it waits for the client, so that a client never
// waits for a held line. A client that sends ahead gets its answers a batch at a time: a write
// per answer would cost each a packet's way through the network stack. A client that waits for
// each answer gets it at once.
//
// Detachment: once the client lets the connection go (an offline burn), nothing at all is
// sent any more, final lines included, while the commands still run; there is no way back.
//
// Final lines are owed: each command (and the greeting) counts one when it starts, a final
// line pays it, a silent command gives it back. A final line that nobody owes is not sent,
// and "error: openCommands = 0" is logged instead, so a client never sees two answers to one
// command.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"

// What a command handler answers: its final line, or none (a silent command, or one that has
// sent its final line itself before it went on working).
class Reply {
 public:
  static Reply ok(std::string text = {}) { return Reply(Kind::kOk, std::move(text)); }
  static Reply err(std::string text) { return Reply(Kind::kErr, std::move(text)); }
  static Reply none() { return Reply(Kind::kNone, {}); }
  static Reply okf(const char* format, ...) __attribute__((format(printf, 1, 2)));

  bool isNone() const { return kind_ == Kind::kNone; }
  bool isOk() const { return kind_ == Kind::kOk; }
  const std::string& text() const { return text_; }

 private:
  enum class Kind { kOk, kErr, kNone };
  Reply(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

class Response {
 public:
  // fd: the connection's socket, not owned. protocolVersion: the connection's version as its
  // job options hold it, read at every numbered line.
  Response(int fd, const int& protocolVersion);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // A command (or the greeting) starts: one final line is owed.
  void beginCommand();
  // The final line of the command that runs, or for Reply::none the owed line given back
  // (a silent command; nothing is sent).
  void finish(const Reply& reply);
  void ok(std::string_view text) { finalLine("OK ", text); }
  void err(std::string_view text) { finalLine("ERR ", text); }
  int openCommands() const { return openCommands_; }

  // name + " " + text. CDRECORD and MKISOFS lines are sent only after the client asked for
  // them.
  void info(std::string_view name, std::string_view text);
  void infof(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // code + " " + text; slot >= 0 is the writer slot the calling thread works for. The line is
  // logged at logLevel when that is below 10, whether or not the client gets it.
  void numbered(int code, std::string_view text, int slot, int logLevel);

  // Whether the client's next bytes have arrived (asked on the own thread only); for a
  // connection whose reader flushes before every wait for the client.
  void setClientAhead(std::function<bool()> ahead) { clientAhead_ = std::move(ahead); }
  // Whether final lines are held back; sends them.
  bool holding() const;
  void flush();

  void showCdrecord() { showCdrecord_ = true; }
  void showMkisofs() { showMkisofs_ = true; }

  // What was held back goes out first: it answers commands from before.
  void detach();
  bool isDetached() const { return detached_; }
  // The connection's own thread, the one that reads the client's lines.
  bool onOwnThread() const;

  // Lets the calling thread write to this client while it lives (a worker of a command that
  // the connection's thread runs and waits for).
  class Admission {
   public:
    explicit Admission(Response& response);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

   private:
    Response& response_;
    pid_t thread_;
  };

 private:
  bool mayWrite() const;
  void finalLine(const char* prefix, std::string_view text);
  // The held lines and then line, in one write.
  void send(const std::string& line);
  static constexpr size_t kHeld = 8192;

  const int fd_;
  const pid_t thread_;
  const int& protocolVersion_;
  int openCommands_ = 0;  // only the connection's thread counts
  std::atomic<bool> detached_{false};
  std::atomic<bool> showCdrecord_{false};
  std::atomic<bool> showMkisofs_{false};
  std::function<bool()> clientAhead_;
  mutable Mutex writeLock_;  // guards admitted_, held_ and every write to fd_
  std::vector<pid_t> admitted_ GUARDED_BY(writeLock_);
  std::string held_ GUARDED_BY(writeLock_);  // final lines not sent yet
};
