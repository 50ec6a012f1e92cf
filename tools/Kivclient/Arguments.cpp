/*
 * Turns the words after the program name into one Invocation, or throws UsageError at the first
 * thing that cannot be carried out. The tables at the top decide which options exist, which take a
 * value, and which options and how many operands go with a command. parseArguments first reads all
 * words, storing each option through setOption as it comes, and only then checks them against the
 * command, because options may stand before the command word. A new option needs an entry in the
 * tables and a branch in setOption; a new command needs an entry in both command tables.
 */
#include "Arguments.h"

#include <cstdlib>
#include <map>
#include <set>

namespace {

// Which command takes which option; the common ones (server, user, display) are taken by all.
const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"burn",
     {"--copies", "--speed", "--medium", "--verify", "--multi", "--offline", "--volume-id", "--key",
      "--accept-key", "--dry-run", "--audio", "--data", "--no-link", "--session"}},
    {"upload", {"--audio", "--data", "--no-link", "--session"}},
    {"blank", {"--speed", "--medium", "--dry-run", "--offline"}},
    {"copy", {"--copies", "--speed", "--medium", "--verify", "--dry-run", "--offline"}},
    {"sessions", {}},
    {"session-info", {}},
    {"projects", {}},
    {"account", {}},
    {"passwd", {"--new-password-file"}},
    {"status", {}},
};

// Number of operands each command takes: at least, at most (-1: any number).
struct Arity {
  // Both bounds are inclusive and count the operands without the command word, so "account new ID
  // EMAIL" has 3.
  int least;
  int most;
};
// Needs the same commands as kCommandOptions: parseArguments looks a command up there first and
// then uses at() here, which would throw std::out_of_range instead of a UsageError.
const std::map<std::string, Arity> kArity = {
    {"burn", {0, -1}},    {"upload", {1, -1}},      {"blank", {0, 1}},    {"copy", {0, 0}},
    {"sessions", {0, 0}}, {"session-info", {1, 1}}, {"projects", {0, 0}}, {"account", {3, 3}},
    {"passwd", {0, 0}},   {"status", {0, 0}},
};

// Options that need a value, as --name=VALUE or as the following word. Whether a command accepts
// them is a separate matter, settled by kCommon and kCommandOptions.
const std::set<std::string> kValued = {
    "--server", "--user",      "--password-file", "--new-password-file", "--copies", "--speed",
    "--medium", "--volume-id", "--key",           "--accept-key",        "--session"};
const std::set<std::string> kCommon = {"--server", "--user", "--password-file", "--wait",
                                       "--quiet",  "--raw",  "--help"};
// Compared exactly, including upper case. The message in setOption and the usage text spell out
// the same list and have to change with it.
const std::set<std::string> kMedia = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// Accepts a whole decimal number from 1 to most. Text left over after the digits is refused, so
// "8x" fails at the x; a number too big for long comes back from strtol as LONG_MAX and fails the
// upper bound.
int positiveNumber(const std::string& option, const std::string& value, int most) {
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < 1 || n > most) {
    throw UsageError(option + " wants a number from 1 to " + std::to_string(most) + ", not \"" +
                     value + "\"");
  }
  return static_cast<int>(n);
}

// Splits HOST, HOST:PORT, [HOST] or [HOST]:PORT. The port keeps its default unless one is given,
// and a colon with nothing after it is an error.
void setServer(Invocation& inv, const std::string& value) {
  std::string host = value;
  std::string port;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos) throw UsageError("--server: \"" + value + "\" lacks its ]");
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1", the
    // colon is at index 5 and the port starts at index 6.
    host = value.substr(1, close - 1);
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':')
        throw UsageError("--server: \"" + value + "\" is not HOST[:PORT]");
      port = value.substr(close + 2);
    }
  } else if (size_t colon = value.rfind(':');
             colon != std::string::npos && value.find(':') == colon) {
    // Reached only when the value has exactly one colon. A bare IPv6 address such as "::1" has
    // several and stays whole as the host.
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) throw UsageError("--server: no host in \"" + value + "\"");
  inv.host = host;
  if (!port.empty() || value.ends_with(":"))
    inv.port = positiveNumber("--server's port", port, 65535);
}

// Stores one option. Flags arrive with an empty value, which is ignored. Options are stored in the
// order given, so "--speed 4 --speed 8" leaves 8, but the first value is still checked.
void setOption(Invocation& inv, const std::string& name, const std::string& value) {
  if (name == "--server")
    setServer(inv, value);
  else if (name == "--user")
    inv.user = value;
  else if (name == "--password-file")
    inv.passwordFile = value;
  else if (name == "--new-password-file")
    inv.newPasswordFile = value;
  else if (name == "--copies")
    inv.copies = positiveNumber(name, value, 99);
  else if (name == "--speed")
    inv.speed = positiveNumber(name, value, 999);
  else if (name == "--medium") {
    if (kMedia.count(value) == 0) {
      throw UsageError("--medium is one of CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, not \"" +
                       value + "\"");
    }
    inv.medium = value;
  } else if (name == "--volume-id")
    inv.volumeId = value;
  else if (name == "--key")
    inv.key = value;
  else if (name == "--accept-key")
    inv.acceptKey = value;
  else if (name == "--session")
    inv.session = value;
  else if (name == "--wait")
    inv.wait = true;
  else if (name == "--quiet")
    inv.quiet = true;
  else if (name == "--raw")
    inv.raw = true;
  else if (name == "--help")
    inv.help = true;
  else if (name == "--verify")
    inv.verify = true;
  else if (name == "--multi")
    inv.multi = true;
  else if (name == "--offline")
    inv.offline = true;
  else if (name == "--dry-run")
    inv.dryRun = true;
  else if (name == "--audio")
    inv.audio = true;
  else if (name == "--data")
    inv.data = true;
  else if (name == "--no-link")
    inv.noLink = true;
  else
    throw UsageError("unknown option " + name);
}

// Tells an option that no command has from one that merely does not fit this command, so that the
// two get different messages. It is asked before a value is taken, since an unknown name gives no
// hint whether the next word belongs to it.
bool isKnown(const std::string& name) {
  if (kCommon.count(name) != 0 || kValued.count(name) != 0) return true;
  for (const auto& [command, options] : kCommandOptions) {
    if (options.count(name) != 0) return true;
  }
  return false;
}

}  // namespace

Invocation parseArguments(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> used;  // options given, to check against the command
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnd && arg == "--") {
      // From here on each word is the command or an operand, which lets a path that begins with
      // two dashes be given.
      optionsEnd = true;
      continue;
    }
    // Only two leading dashes make an option; "-" and "-x" count as ordinary words.
    if (optionsEnd || arg.size() < 2 || arg.rfind("--", 0) != 0) {
      // The first ordinary word is the command, even when options came before it.
      if (inv.command.empty()) {
        inv.command = arg;
      } else {
        inv.operands.push_back(arg);
      }
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--volume-id=A=B" gives the value "A=B". Operands of the
    // form NAME=PATH never get here.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!isKnown(name)) throw UsageError("unknown option " + name);
    if (kValued.count(name) != 0) {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError(name + " wants a value");
        // The next word is taken whatever it looks like, and the loop index moves past it so that
        // it is not read again as an operand.
        value = args[++i];
      }
    } else if (value) {
      throw UsageError(name + " takes no value");
    }
    setOption(inv, name, value.value_or(""));
    used.push_back(name);
  }
  // Help needs no command and skips the checks below, but a bad option anywhere on the line has
  // already thrown.
  if (inv.help) return inv;
  if (inv.command.empty()) throw UsageError("no command given (try --help)");
  auto options = kCommandOptions.find(inv.command);
  if (options == kCommandOptions.end()) throw UsageError("unknown command \"" + inv.command + "\"");
  // Checked after the loop because the command may follow its options.
  for (const std::string& name : used) {
    if (kCommon.count(name) == 0 && options->second.count(name) == 0) {
      throw UsageError(name + " does not go with " + inv.command);
    }
  }
  const Arity& arity = kArity.at(inv.command);
  int n = static_cast<int>(inv.operands.size());
  if (n < arity.least || (arity.most >= 0 && n > arity.most)) {
    throw UsageError("wrong number of arguments for " + inv.command + " (try --help)");
  }
  // The arity table allows burn without operands for the sake of a named session; without that
  // name there would be nothing to burn.
  if (inv.command == "burn" && n == 0 && inv.session.empty()) {
    throw UsageError("burn wants the files to burn, or --session NAME");
  }
  if (inv.command == "blank" && n == 1 && inv.operands[0] != "fast" && inv.operands[0] != "all" &&
      inv.operands[0] != "session") {
    throw UsageError("blank takes fast, all or session, not \"" + inv.operands[0] + "\"");
  }
  // The arity check has made sure of three operands, so the first one can be read.
  if (inv.command == "account" && inv.operands[0] != "new") {
    throw UsageError("account takes: new ID EMAIL");
  }
  if (inv.audio && inv.data) throw UsageError("--audio and --data exclude each other");
  if (inv.quiet && inv.raw) throw UsageError("--quiet and --raw exclude each other");
  // Together with the check for upload further down, this means that upload always needs --user as
  // well.
  if (!inv.session.empty() && inv.user.empty()) {
    throw UsageError("--session needs --user: only a logged-in user's sessions keep their names");
  }
  if ((inv.command == "passwd" || inv.command == "projects") && inv.user.empty()) {
    throw UsageError(inv.command + " needs --user");
  }
  if (inv.command == "upload" && inv.session.empty()) {
    throw UsageError(
        "upload needs --session NAME: the session stays in the spool for a later burn");
  }
  return inv;
}

// A raw string, so line breaks and indentation are printed as they stand. The default address, the
// media and the commands repeat what Invocation and the tables hold.
const char* usageText() {
  return R"(usage: Kivclient [--server HOST[:PORT]] [--user ID [--password-file FILE]]
                 [--wait] [--quiet | --raw] COMMAND ...

Burns CDs and DVDs on the drives of a Kivserver (default 127.0.0.1:12411).

Commands:
  burn PATH... [options]    upload files, trees and audio tracks and burn them
      --copies N            N discs, on as many writers as the server has free
      --speed N             writing speed
      --medium TYPE         CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW
      --verify              read the disc back and compare it
      --multi               leave the disc open for a further session
      --offline             let the server go on alone once a writer is reserved
      --volume-id ID        the disc's volume name
      --key KEY             write the disc with this user ID
      --accept-key KEY      add to a disc that carries this user ID
      --dry-run             everything but with the laser off
      --audio               every file given is an audio track (else .wav .mp3 .ogg are)
      --data                audio files given are data files
      --no-link             always copy, even to a server on this machine
      --session NAME        upload into (or, without PATH, burn) the named session
    PATH is put on the disc under its own name; NAME=PATH puts it under NAME
    (/=PATH puts the contents of a directory at the disc's root).
  upload --session NAME PATH...   upload into a named session and keep it
  blank [fast|all|session]  erase a rewritable disc (default fast)
  copy [--copies N]         copy the disc in the server's reader
  sessions                  list your sessions on the server
  session-info NAME         files and tracks of a session
  projects                  list your saved projects
  account new ID EMAIL      ask for an account (the password comes by mail)
  passwd [--new-password-file FILE]   change your password
  status                    the server's writers and queues

The password is asked for on the terminal, or read from --password-file FILE;
it is never taken from the command line.
While a burn waits, the questions of the server are asked on the terminal.

Exit status: 0 done, 1 refused or failed, 2 bad usage or no connection.
)";
}
