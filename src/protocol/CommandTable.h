#pragma once
// The command table: one row per command word, with what the dispatcher checks before the
// handler runs and the handler itself. Adding a command is adding a row and a handler.
//
// The dispatcher checks a row in this order, each failure an ERR with the text given:
//   1. an upload (kUpload): the word count and the numbers, before anything else, so that
//      every later refusal can drop the announced data bytes in one place;
//   2. anonymous use: without a login and with anonymousUse off, only kAnonymous rows;
//   3. project recording: kRecorded rows are written into the project instead of running;
//   4. kSilent rows: nothing is done and nothing is sent;
//   5. the word count (minArgs..maxArgs, kAnyArgs for no bound): countError, or
//      "error in command";
//   6. the numbers among the arguments (sizes, octal modes, decimal times): "error in command";
//   7. kNeedsLogin: "Not logged in."; kNeedsSession: "no open session";
//   8. the handler.
// Words of the table compare without regard to letter case.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Response.h"

class ByteSource;
class Server;

// The checked words of one command line, as its handler gets them.
struct CommandArgs {
  std::vector<std::string>& words;  // words[0] the command word, then at most four arguments
  int64_t size = 0;                 // the argument of kind kSize, if the row has one
  int mode = 0;                     // the argument of kind kMode
  time_t time = 0;                  // the argument of kind kTime
  ByteSource* data = nullptr;       // an upload's data bytes, counted by the dispatcher

  size_t count() const { return words.size() - 1; }
};

struct Command {
  static constexpr int kAnyArgs = -1;

  // Flags.
  static constexpr unsigned kAnonymous = 1;     // allowed without a login when anonymousUse is off
  static constexpr unsigned kSilent = 2;        // only a waiting burn reads it; no reply here
  static constexpr unsigned kRecorded = 4;      // written into a project that is being recorded
  static constexpr unsigned kNeedsSession = 8;  // an open session, else "no open session"
  static constexpr unsigned kNeedsLogin = 16;   // a login, else "Not logged in."
  static constexpr unsigned kUpload = 32;       // data bytes follow; their count is the kSize word
  static constexpr unsigned kKeepsRecording = 64;  // runs without ending a project's recording

  // What an argument must be; a number that does not parse is "error in command".
  enum Arg : char {
    kText,  // taken as it is
    kSize,  // decimal, 0 to 2147483647: the count of data bytes that follow the line
    kMode,  // octal file mode
    kTime,  // decimal seconds since the epoch
  };

  const char* name;
  int minArgs;
  int maxArgs;
  unsigned flags;
  Arg args[4];  // of the first to the fourth argument
  // The text of a wrong word count, the first "%s" in it standing for the command word as
  // sent. nullptr: "error in command".
  const char* countError;
  // nullptr: not a command of its own (a word that only a recorded project knows).
  Reply (Server::*handler)(CommandArgs&);
  // The first argument of a password: it and every word after it are logged as one "*",
  // however many words the line has; 0 for none.
  int maskFrom;

  bool has(unsigned flag) const { return (flags & flag) != 0; }
};

// The row of word, or nullptr.
const Command* findCommand(std::string_view word);
// Every row, in table order.
std::span<const Command> commandTable();
