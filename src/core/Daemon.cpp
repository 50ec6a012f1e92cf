/*
 * Starts the server process and runs its accept loop. programMain either hands over to an account
 * tool, chosen by the name the program was called under, or parses the options and enters
 * daemonMain. That loads the configuration, goes to the background, does the work that may need
 * root (pid file, log ownership, listening socket), gives the rights up and only then opens the
 * log. The loop that follows does not return: it asks for a slot for each accepted peer and either
 * passes socket and slot to a new thread or closes the connection.
 */
#include "core/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "base/Exception.h"
#include "core/ServerSocket.h"
#include "core/Signals.h"
#include "core/UniqueFd.h"

namespace {

struct Options {
  std::string configFile;
  bool foreground = false;
  bool toStdout = false;
};

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

void reportCounters(const String& line) { Log::get().write(1, line); }

// Must run after the fork, so that getpid names the process that goes on serving.
void writePidFile() {
  const char* path = std::getenv("pidFile");
  if (path == nullptr) path = "/var/run/Kivserver.pid";
  // This runs before the rights are dropped, so a link in the file's place is refused instead of
  // being followed and its target emptied.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return;  // a missing pid file does not stop the service
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  ssize_t ignored = ::write(fd.get(), text, static_cast<size_t>(n));
  (void)ignored;
}

// For failures that must stop the server: the text goes to stderr, as the log may not be open yet,
// and the process ends with status 1.
[[noreturn]] void startFailure(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgramName, text.c_str());
  std::exit(1);
}

// Sets supplementary groups, group and user, and checks that all three ids of each took.
void dropRights(uid_t uid, gid_t gid, const String& user) {
  if (::geteuid() != 0) return;  // nothing to drop; the banner's id line shows who serves
  std::string who =
      "user " + user.str() + " (uid " + std::to_string(uid) + ", gid " + std::to_string(gid) + ")";
  // The order is fixed: groups, then group, then user. Once the user id is no longer 0, the
  // process may not change its groups. setgroups also removes the supplementary groups inherited
  // from root.
  if (::setgroups(1, &gid) != 0)
    startFailure("cannot set the groups of " + who + ": " + std::strerror(errno));
  if (::setresgid(gid, gid, gid) != 0)
    startFailure("cannot switch to the group of " + who + ": " + std::strerror(errno));
  if (::setresuid(uid, uid, uid) != 0)
    startFailure("cannot switch to " + who + ": " + std::strerror(errno));
  // Real, effective and saved id are all read back, because a saved id of 0 would let the process
  // become root again.
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
      eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
    startFailure("the switch to " + who + " did not take");
  }
}

std::string banner() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char when[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are printed as 2024-01.
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return std::string("*** ") + kProgramName + kEdition + " " + kVersion + ", " + when;
}

[[noreturn]] void acceptLoop(ServerSocket& server, DaemonParts& parts) {
  ConnectionSlots slots;
  RefusalLog refusals;
  RefusalLog::Clock::time_point lastSweep = RefusalLog::Clock::now();
  Log& log = Log::get();
  for (long counter = 1;; ++counter) {
    log.write(5, "waiting for request...");
    std::unique_ptr<Socket> socket;
    try {
      socket = server.accept();
    } catch (const Exception& e) {
      // The loop goes on; when the process is out of descriptors, give others time to close.
      int err = server.lastError();
      log.write(1, String::tmpRoot.append(e.getMessage())
                       .append(" (")
                       .append(std::strerror(err))
                       .append(")"));
      // The connection that could not be accepted stays pending, so without the pause the loop
      // would fail again at once and keep a processor busy.
      if (err == EMFILE || err == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Cancels the loop's increment, so a failed accept uses up no connection number.
      --counter;
      continue;
    }
    log.write(4, String::tmpRoot.append("Connection ").append(counter).append(" accepted"));
    std::string peer = socket->getPeerName().str();
    ConnectionSlots::Slot slot = slots.acquire(peer);
    RefusalLog::Clock::time_point now = RefusalLog::Clock::now();
    // The sweep runs at most once a second, and only when a connection arrives, as the loop has no
    // timer. It reports refusals that were counted but got no line of their own.
    if (now - lastSweep >= std::chrono::seconds(1)) {
      lastSweep = now;
      for (const auto& [address, count] : refusals.takeQuiet(now)) {
        log.write(1, String::tmpRoot.append(count)
                         .append(" more connections from ")
                         .append(address)
                         .append(" refused"));
      }
    }
    if (!slot.held()) {
      // An empty result means that this refusal is only counted. Otherwise the value is the number
      // left out since the last line for this peer, and 0 adds nothing to the text.
      if (std::optional<int> leftOut = refusals.admit(peer, now)) {
        String line = String::tmpRoot.append("Connection ")
                          .append(counter)
                          .append(" from ")
                          .append(peer)
                          .append(" refused: too many connections");
        if (*leftOut > 0) {
          line = String::tmpRoot.append(line).append(" (").append(*leftOut).append(
              " more refused since the line before)");
        }
        log.write(1, line);
      }
      // Closed at once, without the graceful drain: the slot limits exist to save threads.
      int fd = socket->getFD();
      socket->descriptorClosedByUser();
      ::close(fd);
      continue;
    }
    // Socket and slot both move into the connection object, so the slot stays taken beyond this
    // pass of the loop.
    Thread::start(
        std::make_unique<Kivserver>(std::move(socket), parts.handlers(), std::move(slot)));
  }
}

int daemonMain(const Options& options, DaemonParts& parts) {
  parts.loadConfiguration(options.configFile);
  Log::get().setSettings(&parts.logSettings());
  StringBuffer::setReporter(reportCounters);

  if (!options.foreground) {
    // Done before the socket, the log and the connection threads exist, since a child gets only
    // the thread that called fork. The parent leaves with status 0 at once, so later start errors
    // do not show in the status its caller sees.
    pid_t child = ::fork();
    if (child > 0) std::exit(0);
    // A failed fork leaves the daemon in the foreground.
  }
  writePidFile();

  try {
    uid_t uid = parts.serviceUid();
    gid_t gid = parts.serviceGid();
    // This and the socket come before dropRights: changing a file's owner needs root, and so, by
    // default, does listening on a port below 1024.
    giveLogFiles(parts.logDir(), uid, gid);
    int port = static_cast<uint16_t>(parts.portNo());
    ServerSocket server(port);
    dropRights(uid, gid, parts.serviceUser());
    ::umask(077);
    ::unsetenv("HOME");

    Log& log = Log::get();
    // Opened only after the switch, so that new log files belong to the service user. Those left
    // from an earlier start were handed over above.
    log.open(options.toStdout);
    log.write(1, banner());
    log.write(1, String::tmpRoot.append("uid = ")
                     .append(static_cast<int64_t>(::getuid()))
                     .append(", euid = ")
                     .append(static_cast<int64_t>(::geteuid()))
                     .append(", gid = ")
                     .append(static_cast<int64_t>(::getgid()))
                     .append(", egid = ")
                     .append(static_cast<int64_t>(::getegid())));
    if (::geteuid() == 0) {
      log.write(1, String::tmpRoot.append("warning: serving as root (the configured user is ")
                       .append(parts.serviceUser())
                       .append(")"));
    } else if (::geteuid() != uid) {
      log.write(1, String::tmpRoot.append("not started as root: serving as uid ")
                       .append(static_cast<int64_t>(::geteuid()))
                       .append(" instead of ")
                       .append(parts.serviceUser()));
    }

    parts.initSharedState();
    Signals::install();
    acceptLoop(server, parts);
  } catch (const Exception& e) {
    // Reached when the socket, the set-up or the loop throws. Failures of accept itself are
    // handled inside the loop and do not end the server.
    startFailure(e.getMessage().str());
  }
}

}  // namespace

// Opened without following a link and changed through the descriptor: the directory belongs
// to the service user, who must not be able to point root at another file.
void giveLogFiles(const String& logDir, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  for (const char* name : {"connects", "log"}) {
    std::string path = logDir.str() + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A log that does not exist yet, or is a link, is passed over without a message, and the other
    // one is still handled.
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      int ignored = ::fchown(fd.get(), uid, gid);
      (void)ignored;
    }
  }
}

std::string usageText(const char* programName) {
  char version[128];
  std::snprintf(version, sizeof version, "%s%s %s\n", kProgramName, kEdition, kVersion);
  return std::string(version) + "Usage: " + programName + " [options]\n" +
         "\t--config=FILE\tthe configuration file to use\n"
         "\t--fg\t\tdo not go to the background\n"
         "\t--stdout\twrite the log to stdout\n"
         "\n";
}

int programMain(int argc, char** argv, DaemonParts& parts) {
  std::string_view name = argc > 0 ? argv[0] : kProgramName;
  // Only the end of the name counts, so a call by full path or through a link with that name works
  // too. The tools get the arguments unparsed.
  if (endsWith(name, "Kivpasswd")) return parts.accountTool(true, argc, argv);
  if (endsWith(name, "Kivuseradd")) return parts.accountTool(false, argc, argv);

  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--config=")) {
      // Nine is the length of "--config=". If the option is repeated, the last one holds.
      options.configFile = std::string(arg.substr(9));
    } else if (arg == "--fg") {
      options.foreground = true;
    } else if (arg == "--stdout") {
      options.toStdout = true;
    } else {
      // One unknown argument is enough: the usage is printed and nothing is started, even if valid
      // options came before it.
      std::fputs(usageText(argc > 0 ? argv[0] : kProgramName).c_str(), stdout);
      return 0;
    }
  }
  return daemonMain(options, parts);
}
