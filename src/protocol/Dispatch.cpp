// The command table: one command line split, decoded, logged and run.

#include <strings.h>

#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Codec.h"
#include "protocol/JobOptions.h"
#include "protocol/Server.h"

namespace {

bool same(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The line split as scanf's "%s %s %s %s %s" would: at most five words, the rest ignored.
std::vector<std::string> splitWords(const std::string& line) {
  // The line is what a C string holds: a NUL byte ends it, as it ends scanf's input.
  std::string_view text(line.c_str());
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> words;
  size_t p = 0;
  while (words.size() < 5) {
    while (p < text.size() && space(text[p])) ++p;
    if (p >= text.size()) break;
    size_t start = p;
    while (p < text.size() && !space(text[p])) ++p;
    words.emplace_back(text.substr(start, p - start));
  }
  return words;
}

// Commands a client that is not logged in may send when anonymous use is off.
bool allowedAnonymously(std::string_view word) {
  for (const char* w : {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"}) {
    if (same(word, w)) return true;
  }
  return false;
}

// They matter only while a burn waits for the user (the wait reads them itself); otherwise
// they are consumed without a reply.
bool silentCommand(std::string_view word) {
  for (const char* w : {"cancel", "setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium",
                        "setAcceptWithoutUserID"}) {
    if (same(word, w)) return true;
  }
  return false;
}

}  // namespace

void Server::dispatch() {
  ++openCommands_;
  std::vector<std::string> words = splitWords(line_);
  bool utf8 = Config::get().members()->mkisofsWithUTF8;
  for (size_t i = 1; i < words.size(); ++i) {
    decodeArgument(words[i], options_.protocolVersion, utf8);
    if (hasControlBytes(words[i])) {
      err("command contains control-characters");
      quit_ = true;
      return;
    }
  }
  std::string_view command = words.empty() ? std::string_view() : std::string_view(words[0]);
  size_t nargs = words.empty() ? 0 : words.size() - 1;

  // The logged line never carries a password: "*" stands in its place.
  std::string logged;
  for (size_t i = 0; i < words.size(); ++i) {
    bool secret = (i == 1 && same(command, "changePassword")) || (i == 2 && same(command, "login"));
    if (i > 0) logged += ' ';
    logged += secret ? "*" : words[i];
  }
  if (logged.size() > kLineSize - 1) logged.resize(kLineSize - 1);
  bool upload = (command.size() >= 7 && strncasecmp(command.data(), "putFile", 7) == 0) ||
                same(command, "mkdir");
  Log::get().write(upload ? 4 : 3, String::tmpRoot.append("command: <").append(logged).append(">"));

  Config& config = Config::get();
  if (!loggedIn_ && !config.getActiveBoolean("anonymousUse") && !allowedAnonymously(command)) {
    throw Exception("Anonymous use is not permitted.");
  }
  if (words.empty()) throw Exception("empty command");

  auto arg = [&words](size_t i) { return String(words[i]); };

  if (silentCommand(command)) {
    if (openCommands_ > 0) --openCommands_;
  } else if (same(command, "changePassword")) {
    if (nargs != 1) throw Exception("error in command");
    if (!loggedIn_) throw Exception("Not logged in.");
    Accounts::get().changePassword(owner_, arg(1));
    ok("%s", "");
  } else if (same(command, "client") || same(command, "noop") || same(command, "vm")) {
    ok("%s", "");
  } else if (same(command, "login")) {
    if (nargs != 2) throw Exception("error in command");
    if (options_.protocolVersion >= 3) {
      Accounts::get().check(arg(1), arg(2));
      owner_ = arg(1);
      loggedIn_ = true;
    }
    ok("LOGIN completed");
  } else if (same(command, "newAccount")) {
    if (nargs != 2) throw Exception("error in command");
    Accounts::get().newAccount(arg(1), arg(2));
    ok("added");
  } else if (same(command, "quit")) {
    Log::get().write(3, "connection terminated by client");
    quit_ = true;
    ok("%s", "");
  } else if (same(command, "resetOptions")) {
    options_.reset();
    ok("%s", "");
  } else if (same(command, "system")) {
    if (nargs >= 1) systemName_ = arg(1);
    if (nargs >= 2) systemVersion_ = arg(2);
    ok("%s", "");
  } else if (same(command, "user")) {
    if (nargs >= 1 && !same(words[1], "noID")) userName_ = arg(1);
    if (nargs >= 2) userExtra_ = arg(2);
    if (owner_ == "unknown") {
      owner_ = userName_ == "unknown"
                   ? String::tmpRoot.append(systemName_).append("-").append(userExtra_)
                   : String::tmpRoot.append(systemName_)
                         .append("-")
                         .append(userName_)
                         .append("-")
                         .append(userExtra_);
    }
    ok("%s", "");
  } else if (isOptionCommand(command)) {
    std::vector<String> args;
    for (const std::string& w : words) args.emplace_back(w);
    okText(applyOptionCommand(options_, args, *this));
  } else {
    throw Exception("unknown command");
  }
}
