/*
 * Carries out one parsed command against the server and turns the outcome into the exit status.
 * clientMain parses the arguments, runClient maps exceptions to statuses, and run plans uploads
 * and asks for passwords before open connects and logs in. burn opens a session, sets its options,
 * uploads and then, like blank and copy, sends the command that starts the job and hands over to
 * follow, which loops over server lines, status figures and keyboard answers until the job ends.
 * The listing and account commands are a single exchange, and status uses plain HTTP without
 * logging in.
 */
#include "Client.h"

#include <poll.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "Connection.h"
#include "Json.h"
#include "Progress.h"
#include "Status.h"
#include "StatusFeed.h"
#include "Terminal.h"
#include "Upload.h"
#include "Wire.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A failure before the server was reached: exit status 2.
class NoConnection : public Exception {
 public:
  explicit NoConnection(const String& message) : Exception(message) {}
};

// Reads only the first line and drops a trailing carriage return, so a file with CRLF line ends
// works too. An empty file gives an empty string; only a file that cannot be opened throws.
std::string firstLineOf(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) throw UsageError(std::string("cannot read the ") + what + " file " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The file wins over the terminal. With neither, the UsageError ends the program with status 2
// before any connection is made.
std::string password(const Invocation& inv) {
  if (!inv.passwordFile.empty()) return firstLineOf(inv.passwordFile, "password");
  std::optional<std::string> typed = askSecret("Password for " + inv.user + ": ");
  if (!typed) throw UsageError("no password: give --password-file FILE, or run on a terminal");
  return *typed;
}

// Typed passwords are asked for twice and must agree, while one from a file is read once. Both
// then pass the same check at the end.
std::string newPassword(const Invocation& inv) {
  std::string fresh;
  if (!inv.newPasswordFile.empty()) {
    fresh = firstLineOf(inv.newPasswordFile, "new password");
  } else {
    std::optional<std::string> first = askSecret("New password: ");
    if (!first) {
      throw UsageError("no new password: give --new-password-file FILE, or run on a terminal");
    }
    std::optional<std::string> again = askSecret("The new password again: ");
    if (!again || *again != *first) throw UsageError("the two new passwords differ");
    fresh = *first;
  }
  // An empty first line of the file, or two empty entries that agree, are caught here.
  if (fresh.empty() || needsReplacement(fresh)) {
    throw UsageError("a password must not be empty or hold control characters");
  }
  return fresh;
}

// Looks up the real user ID. The name is copied into the returned string, because getpwuid hands
// out storage that a later call may overwrite. A user without a passwd entry becomes "unknown".
std::string loginName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) return pw->pw_name;
  return "unknown";
}

// The connection, entered and identified, the user logged in.
std::unique_ptr<Connection> open(const Invocation& inv, const std::string& secret,
                                 Display& display) {
  std::unique_ptr<Connection> c;
  // Only the connecting itself is wrapped, giving status 2. What enter, the set-up commands or the
  // login throw passes through unchanged.
  try {
    c = std::make_unique<Connection>(inv.host, inv.port);
  } catch (const Exception& e) {
    throw NoConnection(e.getMessage());
  }
  // Set before enter, so that the callback is in place from the first exchange on.
  c->onLine = [&display](const std::string& line) { display.raw(line); };
  c->enter(inv.wait);
  c->expectOk("setProtocol " + std::to_string(kProtocolVersion));
  // Who asks, for the server's log and its statistics: system, user and host.
  utsname u{};
  // These details are informative only: if uname fails, the line is left out and the job goes on.
  if (::uname(&u) == 0) {
    c->expectOk("system " + encodeArgument(u.sysname) + " " + encodeArgument(u.release));
  }
  // gethostname need not terminate a name it cuts short. The array starts zeroed and the call gets
  // one byte less than its size, so the last byte stays zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  c->expectOk("user " + encodeArgument(loginName()) + " " + encodeArgument(host));
  if (!inv.user.empty()) {
    c->expectOk("login " + encodeArgument(inv.user) + " " + encodeArgument(secret));
  }
  return c;
}

// Follows a burn, blank or copy to its final line; answers the server's questions from the
// keyboard. The exit status.
int follow(Connection& c, const Invocation& inv, Display& display) {
  BurnProgress progress;
  // The reply lines do not say which of several writers a figure is from: the bars of a job
  // on several writers take their figures from the server's status document.
  std::unique_ptr<StatusFeed> feed;
  // Stays true after the feed is dropped, so the status document is tried at most once per job.
  bool feedTried = false;
  // Draws the bars and also offers each writer's plain line to the display; plainLine returns
  // nothing for a writer that has none to show.
  auto drawBars = [&] {
    display.bars(progress.barLines());
    for (size_t w = 0; w < progress.writers().size(); ++w) {
      if (std::optional<std::string> plain = progress.plainLine(w)) display.progress(*plain);
    }
  };
  int lostCopies = 0;
  Keyboard keyboard;
  // When false, questions are only reported as messages, and poll is given -1 in place of the
  // keyboard.
  bool interactive = keyboard.active() && display.mode() != Display::Mode::kQuiet;
  Question asked;
  // Keeps a copy of the shown question in asked, against which the typed answer is judged later.
  // The text typed so far is passed along so that redrawing the prompt does not lose it.
  auto showQuestion = [&] {
    const Question& q = progress.question();
    asked = q;
    if (q.kind == Question::Kind::kNone) {
      display.prompt("", "");
    } else if (interactive) {
      display.prompt(questionPrompt(q), keyboard.typed());
    } else if (q.kind != Question::Kind::kInsertDisc) {
      display.message("waiting for another disc (" + q.detail + ")");
    } else {
      display.message("waiting for a disc");
    }
  };
  auto addressed = [&](const std::string& line) {
    // A question of another worker's writer goes to that writer's slot.
    return asked.slot >= 0 ? "W " + std::to_string(asked.slot) + " " + line : line;
  };
  for (;;) {
    // Looked at once per round. The poll below waits at most 1000 ms, so an interrupt is noticed
    // within about a second even if it does not break the wait.
    if (interrupted()) {
      display.error("interrupted");
      return kFailed;
    }
    // Takes all complete lines before waiting: poll watches the socket only and would not wake for
    // lines already in the buffer.
    while (std::optional<std::string> line = c.takeLine()) {
      Reply r = parseReply(*line);
      BurnProgress::Change change = progress.feed(r);
      if (change.message) display.message(*change.message);
      if (change.bars) drawBars();
      if (change.question) showQuestion();
      if (r.kind == Reply::Kind::kHint && r.text.starts_with("rank ")) {
        display.progress("waiting in the queue: " + r.text);
      }
      if (r.kind == Reply::Kind::kHint && r.text.starts_with("copy failed: ")) {
        // A further writer's copy: the job goes on, and its end will say "success" for the
        // copies that were made.
        ++lostCopies;
        display.error(r.text);
      }
      if (r.kind == Reply::Kind::kOk) {
        display.finish();
        display.result(r.text);
        // A final OK is not enough. After two "copy failed: " hints the result is still shown,
        // followed by "2 copies not made" and status 1.
        if (lostCopies == 0) return kDone;
        display.error(std::to_string(lostCopies) + (lostCopies == 1 ? " copy" : " copies") +
                      " not made");
        return kFailed;
      }
      if (r.kind == Reply::Kind::kErr) {
        display.finish();
        display.error(r.text);
        return kFailed;
      }
    }
    if (!feedTried && display.terminal() && display.mode() == Display::Mode::kNormal &&
        progress.writers().size() >= 2) {
      feedTried = true;
      feed = std::make_unique<StatusFeed>(inv.host, inv.port);
    }
    // A negative descriptor is passed over by poll.
    pollfd p[3] = {{c.fd(), POLLIN, 0},
                   {interactive ? STDIN_FILENO : -1, POLLIN, 0},
                   {feed ? feed->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 3, 1000);
    // A signal makes poll fail, and revents then hold nothing to act on. Going back to the top
    // checks the interrupt flag.
    if (n < 0) continue;
    if (feed && (p[2].revents & POLLIN) != 0) {
      if (std::optional<std::vector<WriterFigure>> figures = feed->take()) {
        // merge tells whether the figures changed anything, so that unchanged ones cause no
        // redraw.
        if (progress.merge(*figures)) drawBars();
      }
      if (feed->ended()) {
        // No status document (an older server): the reply lines' figures as they are.
        feed.reset();
        progress.unmerge();
      }
    }
    // The connection counts as lost only when fill fails and no line is waiting in the buffer. A
    // final line that arrived just before the close is thus still handled at the top of the loop.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.fill() && !c.lineBuffered()) {
      display.finish();
      display.error("the server closed the connection");
      return kFailed;
    }
    if (!interactive || (p[1].revents & POLLIN) == 0) continue;
    std::optional<std::string> answer = keyboard.poll();
    // No finished answer yet: the prompt is redrawn with what has been typed so far.
    if (!answer) {
      if (asked.kind != Question::Kind::kNone)
        display.prompt(questionPrompt(asked), keyboard.typed());
      continue;
    }
    // A line typed while nothing is asked is dropped, so that it cannot answer a later question.
    if (asked.kind == Question::Kind::kNone) continue;
    // Tested before the kinds of question, so "c" cancels whichever one is open. The loop then
    // goes on until the server's final line.
    if (*answer == "c") {
      // Every writer of the job waits for its own disc: each is told, after the writer of the
      // connection itself (which then passes the others' lines on).
      c.send("cancel\n");
      for (int slot : progress.slots()) c.send("W " + std::to_string(slot) + " cancel\n");
    } else if (asked.kind == Question::Kind::kInsertDisc && *answer == "o") {
      // Returns without waiting for the end of the job: status 0 here means that the burn was
      // handed over, not that the disc is done.
      c.send("setBurnOffline\n");
      display.finish();
      display.result("burning offline: the server goes on alone");
      return kDone;
    } else if (*answer == "a" && asked.kind == Question::Kind::kWrongMedium) {
      c.send(addressed("setAcceptMedium") + "\n");
    } else if (*answer == "a" && asked.kind == Question::Kind::kBlankDisc) {
      c.send(addressed("setAcceptEmptyCD") + "\n");
    } else if (*answer == "a" && asked.kind == Question::Kind::kNoUserId) {
      c.send(addressed("setAcceptWithoutUserID") + "\n");
    } else if (asked.kind == Question::Kind::kInvalidUserId && !answer->empty()) {
      c.send(addressed("setAcceptKey " + *answer) + "\n");
    } else {
      // An answer that does not fit the question sends nothing; the question stays open with an
      // empty input.
      display.prompt(questionPrompt(asked), "");
      continue;
    }
    // The question is cleared in both places after an answer was sent, so that a further typed
    // line is not sent as a second answer.
    progress.clearQuestion();
    asked = Question{};
    display.prompt("", "");
  }
}

// Sends only what was given; 0 and empty text leave the server's own setting alone. blank and copy
// use it too, and parseArguments has already refused options that do not go with the command.
void setOptions(Connection& c, const Invocation& inv) {
  if (inv.copies > 0) c.expectOk("setCopies " + std::to_string(inv.copies));
  if (inv.speed > 0) c.expectOk("setSpeed " + std::to_string(inv.speed));
  if (!inv.medium.empty()) c.expectOk("setMedium " + inv.medium);
  if (inv.verify) c.expectOk("setVerify");
  if (inv.dryRun) c.expectOk("setLaserOff");
  if (inv.offline) c.expectOk("setBurnOffline");
}

// Serves both burn and upload: they share the session and the transfer, but only burn sets disc
// options and follows the job.
int burn(Connection& c, const Invocation& inv, const UploadPlan& plan, Display& display) {
  // Carries its own leading space, so that without a name the command goes out bare.
  std::string session = inv.session.empty() ? "" : " " + encodeArgument(inv.session);
  // Without operands this is a burn of a named session, as parseArguments demands at least one
  // path for upload.
  if (inv.operands.empty()) {
    c.expectOk("openSession" + session);
  } else {
    c.expectOk("newSession" + session);
  }
  // A session's options start reset: everything this job wants is set after it was opened.
  if (inv.command == "burn") {
    // Rock Ridge and Joliet extend the ISO 9660 file system, which a purely audio disc does not
    // have.
    if (!plan.audio()) {
      c.expectOk("setRockRidge");
      c.expectOk("setJoliet");
    }
    if (!inv.multi) c.expectOk("setCloseCD");
    setOptions(c, inv);
    // These three are optionals, so a value given as empty is still sent, unlike an empty medium.
    if (inv.volumeId) c.expectOk("setVolumeID " + encodeArgument(*inv.volumeId));
    if (inv.acceptKey) c.expectOk("setAcceptKey " + encodeArgument(*inv.acceptKey));
    if (inv.key) c.expectOk("setWriteProtection " + encodeArgument(*inv.key));
  }
  for (const std::string& warning : plan.warnings) display.error(warning);
  if (!plan.items.empty()) {
    // Starting at -1 lets the first report be drawn even at 0 percent.
    int shownPercent = -1;
    int shownQuarter = -1;
    upload(c, plan, c.onServerMachine() && !inv.noLink, [&](uint64_t sent, uint64_t total) {
      // An upload of no bytes counts as complete, which also avoids dividing by zero; 150 of 600
      // bytes give 25.
      int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
      if (percent == shownPercent) return;
      shownPercent = percent;
      WriterProgress w;
      w.state = "uploading";
      w.percent = percent;
      w.mbWritten = static_cast<long long>(sent >> 20);
      w.mbTotal = static_cast<long long>(total >> 20);
      std::string line = barLine(w);
      // Both "uploading" and its replacement are nine characters long, so the columns behind them
      // keep their place.
      line.replace(0, 9, "upload   ");
      line += "  " + std::to_string(sent >> 20) + " of " + std::to_string(total >> 20) + " MB";
      display.bars({line});
      // Plain progress is reported by quarters: a jump from 20 to 60 percent goes from quarter 0
      // to 2 and reports 50% once.
      if (percent / 25 > shownQuarter) {
        shownQuarter = percent / 25;
        display.progress("upload: " + std::to_string(shownQuarter * 25) + "%");
      }
    });
    display.bars({});
  }
  if (inv.command == "upload") {
    c.expectOk("closeSession");
    display.result("uploaded into the session " + inv.session);
    return kDone;
  }
  // Sent without waiting for the answer, because the lines up to the final one belong to follow.
  c.send(std::string("burnSession") + (inv.multi ? " multi" : "") + "\n");
  return follow(c, inv, display);
}

// Turns seconds since 1970, given as text, into local time. Zero, negative or non-numeric input
// gives "-".
std::string when(const std::string& seconds) {
  time_t t = static_cast<time_t>(std::atoll(seconds.c_str()));
  char text[32] = "-";
  tm local{};
  if (t > 0 && ::localtime_r(&t, &local) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  }
  return text;
}

// The HINT texts of a command's answer.
std::vector<std::string> hints(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    Reply r = parseReply(line);
    if (r.kind == Reply::Kind::kHint) texts.push_back(r.text);
    // A refusal becomes an exception and ends in status 1. Lines that are neither HINT nor ERR are
    // left out of the result.
    if (r.kind == Reply::Kind::kErr) throw Exception(String(r.text));
  }
  return texts;
}

// Asks over HTTP on the same host and port, so it needs neither a Connection nor a login. Only a
// failing request counts as no connection; an answer with another status than 200 gives status 1.
int status(const Invocation& inv, Display& display) {
  HttpAnswer answer;
  try {
    answer = httpGet(inv.host, inv.port, "/status.json");
  } catch (const Exception& e) {
    throw NoConnection(e.getMessage());
  }
  if (answer.status == 404) {
    display.error(
        "this server has no status document (/status.json answers 404): it is older "
        "than this client; its status page is at http://" +
        inv.host + ":" + std::to_string(inv.port) + "/");
    return kFailed;
  }
  if (answer.status != 200) {
    display.error("the server answered /status.json with HTTP status " +
                  std::to_string(answer.status));
    return kFailed;
  }
  // Parsed before the mode is looked at, so raw output passes through the parser too, although the
  // body is printed as it came.
  JsonValue doc = JsonValue::parse(answer.body);
  if (display.mode() == Display::Mode::kRaw) {
    std::printf("%s\n", answer.body.c_str());
  } else {
    std::fputs(formatStatus(doc).c_str(), stdout);
  }
  return kDone;
}

int run(const Invocation& inv) {
  Display display(inv.raw     ? Display::Mode::kRaw
                  : inv.quiet ? Display::Mode::kQuiet
                              : Display::Mode::kNormal,
                  ::isatty(STDOUT_FILENO) != 0);
  // Handled before the passwords, so status does not ask for one even if --user was given.
  if (inv.command == "status") return status(inv, display);
  // Everything that can be wrong with the command line is found before connecting.
  UploadPlan plan;
  if (inv.command == "burn" || inv.command == "upload") {
    plan = planUpload(inv.operands, inv.audio, inv.data);
  }
  // Installed before the password prompts, so that an interrupt while typing is seen by the check
  // that follows them and no connection is opened.
  installInterruptFlag();
  std::string secret = inv.user.empty() ? "" : password(inv);
  std::string fresh = inv.command == "passwd" ? newPassword(inv) : "";
  if (interrupted()) throw Exception("interrupted");
  std::unique_ptr<Connection> c = open(inv, secret, display);
  const std::string& cmd = inv.command;
  if (cmd == "burn" || cmd == "upload") return burn(*c, inv, plan, display);
  if (cmd == "blank") {
    setOptions(*c, inv);
    // The kind of erasing was checked by parseArguments; without one it is "fast".
    c->send("blank " + (inv.operands.empty() ? std::string("fast") : inv.operands[0]) + "\n");
    return follow(*c, inv, display);
  }
  if (cmd == "copy") {
    // Asked before any option is sent, so a server without this feature gets no part of the job.
    if (!c->hasFeature("copySupport")) {
      display.error("this server does not copy discs");
      return kFailed;
    }
    setOptions(*c, inv);
    c->send("burnCopy\n");
    return follow(*c, inv, display);
  }
  if (cmd == "sessions") {
    for (const std::string& name : hints(c->command("listSessions"))) {
      std::printf("%s\n", decodeName(name).c_str());
    }
    return kDone;
  }
  if (cmd == "session-info") {
    for (const std::string& hint :
         hints(c->command("getSessionInfo " + encodeArgument(inv.operands[0])))) {
      std::printf("%s\n", hint.c_str());
    }
    return kDone;
  }
  if (cmd == "projects") {
    for (const std::string& hint : hints(c->command("listProjects"))) {
      char name[1024];
      long long files = 0, tracks = 0, kb = 0;
      char time[32] = "0";
      // The widths leave room for the terminating zero in name and time. A hint that does not
      // yield all five fields is printed as it came.
      if (std::sscanf(hint.c_str(), "%1023s %lld %lld %lld %31s", name, &files, &tracks, &kb,
                      time) == 5) {
        std::printf("%-24s %6lld files %4lld tracks %10lld KB  %s\n", decodeName(name).c_str(),
                    files, tracks, kb, when(time).c_str());
      } else {
        std::printf("%s\n", hint.c_str());
      }
    }
    return kDone;
  }
  if (cmd == "account") {
    // The first operand is the word "new", already checked, so the ID and the address are the
    // second and third.
    c->expectOk("newAccount " + encodeArgument(inv.operands[1]) + " " +
                encodeArgument(inv.operands[2]));
    display.result("account " + inv.operands[1] + " added; its password goes by mail to " +
                   inv.operands[2]);
    return kDone;
  }
  if (cmd == "passwd") {
    c->expectOk("changePassword " + encodeArgument(fresh));
    display.result("password changed");
    return kDone;
  }
  // Each command in the argument tables has its branch above. One added there alone would connect
  // and then end here with status 2 and no message.
  return kUsage;
}

}  // namespace

// The two special exceptions have to be caught before their base Exception, which would otherwise
// take them and give status 1 instead of 2.
int runClient(const Invocation& inv) {
  try {
    return run(inv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "Kivclient: %s\n", e.getMessage().cstr());
    return kUsage;
  } catch (const NoConnection& e) {
    std::fprintf(stderr, "Kivclient: %s\n", e.getMessage().cstr());
    return kUsage;
  } catch (const Exception& e) {
    // The server's refusal as it came, or what broke the job.
    std::fprintf(stderr, "%s\n", e.getMessage().cstr());
    return kFailed;
  }
}

int clientMain(int argc, char** argv) {
  Invocation inv;
  try {
    // Skips the program name in argv[0], as parseArguments expects only the words after it.
    inv = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "Kivclient: %s\n", e.getMessage().cstr());
    return kUsage;
  }
  if (inv.help) {
    // Requested help is regular output, so it goes to stdout with status 0, while usage errors go
    // to stderr.
    std::fputs(usageText(), stdout);
    return kDone;
  }
  return runClient(inv);
}
