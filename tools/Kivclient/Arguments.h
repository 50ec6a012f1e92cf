#pragma once
// The command line of Kivclient, read into one record before anything is connected, so that
// every usage error is found (and reported with exit status 2) before the server is asked.

#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"

// A command line that cannot be carried out as given; its message names what is wrong.
class UsageError : public Exception {
 public:
  explicit UsageError(const std::string& message) : Exception(String(message)) {}
};

struct Invocation {
  // Where and who.
  std::string host = "127.0.0.1";
  int port = 12411;
  std::string user;  // empty: anonymous
  std::string passwordFile;
  std::string newPasswordFile;  // passwd only
  bool wait = false;            // enter by ten seconds of silence instead of "KivP"
  // How the job is shown.
  bool quiet = false;
  bool raw = false;
  bool help = false;

  std::string command;                // burn, upload, blank, copy, sessions, ...
  std::vector<std::string> operands;  // what follows the command word

  // Burning.
  int copies = 0;  // 0: the server's default
  int speed = 0;
  std::string medium;
  bool verify = false;
  bool multi = false;
  bool offline = false;
  bool dryRun = false;
  bool audio = false;   // every file given is an audio track
  bool data = false;    // audio files given are data files all the same
  bool noLink = false;  // never let a server on this machine link its own copy
  std::optional<std::string> volumeId;
  std::optional<std::string> key;
  std::optional<std::string> acceptKey;
  std::string session;  // named session (logged-in users)
};

// Reads args (without the program name); throws UsageError.
Invocation parseArguments(const std::vector<std::string>& args);

// The text --help prints.
const char* usageText();
