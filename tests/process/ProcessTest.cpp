// Child processes as the tool steps meet them: the lines a tool's output is split into, the
// results of children that exit, die or never start, what a child inherits (descriptors,
// environment, signals), where its output is logged, and the cancel file of a child the
// server may not signal.

#include "process/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "core/Log.h"
#include "support/TestSupport.h"

using kivtest::fileMode;
using kivtest::LogCapture;
using kivtest::readFile;
using kivtest::TempDir;
using kivtest::thrown;
using kivtest::writeFile;

namespace {

// Long enough for any child here; a broken reader fails with "timeout" instead of hanging.
constexpr int kDeadline = 30;

// Collects lines until readLine returns null, which marks the end of the child's output. Each line
// is copied into a string before the next call. A child that keeps its output open without writing
// ends this with the "timeout" exception, not with a short list.
std::vector<std::string> readAllLines(Process& process) {
  std::vector<std::string> lines;
  while (const char* line = process.readLine(kDeadline)) lines.emplace_back(line);
  return lines;
}

// Feeds bytes to the child's stdin until the last one is taken. A write may accept a part of what
// is offered or fail with EAGAIN while the pipe is full, so done counts what went through and the
// loop offers the rest again. With empty bytes nothing is written, which the "no output" case
// relies on.
void writeAll(Process& process, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    process.waitIO();
    ssize_t n = process.writeStdin(bytes.data() + done, bytes.size() - done);
    // An ASSERT in a helper returns from the helper alone; the calling test goes on and is marked
    // as failed.
    ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// A final line end adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and an empty text
// gives none. The counts compared in the logging tests rest on this.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything the child writes to its own stdout pipe (kept apart from stderr).
std::string readAllStdout(Process& process) {
  // A child that reads to the end of its input finishes only when this end is closed, and the loop
  // below returns only at the end of the child's stdout. A negative count means nothing could be
  // read this time, and the loop waits again.
  process.closeStdin();
  std::string bytes;
  char buffer[4096];
  for (;;) {
    process.waitIO();
    ssize_t n = process.readStdout(buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
  }
}

ProcessSettings atLogLevel(int level) {
  ProcessSettings settings;
  settings.logLevel = level;
  return settings;
}

// Further arguments added by the caller come after the script, so the first becomes $0 in it and
// the next ones $1, $2 and so on. The script is passed as a String and not as a format, so a '%'
// in it reaches the shell unchanged.
std::unique_ptr<Process> shell(const std::string& script, ProcessSettings settings = {}) {
  auto process = std::make_unique<Process>("/bin/sh", std::move(settings));
  process->addArg("-c");
  process->addArg(String(script));
  return process;
}

// The text part of a log line ("HHMMSS Tnnnnn Ln text").
std::string textOf(const std::string& line) {
  // Finds the space after the third field by searching on from just behind the one before. In
  // "101500 T00042 L5 S00007 one" the spaces are at 6, 13 and 16, so the text starts at 17:
  // "S00007 one".
  size_t third = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
  return third == std::string::npos ? line : line.substr(third + 1);
}

// The framework builds a new fixture for each test, so each has an empty directory of its own for
// cancel files, logs and scripts.
class ProcessTest : public ::testing::Test {
 protected:
  // Starts child with its cancel file in dir_ and reaps it behind its back, so that kill
  // fails for it; its pid, or -1.
  pid_t startReapedElsewhere(Process& child) {
    // The prefix has to be known before cancel is called; the file's name is this prefix followed
    // by the pid.
    child.setCancelPrefix(dir_.file("Kivcancel-"));
    child.start(nullptr, false);
    pid_t pid = child.getPid();
    // waitpid blocks until the child has exited and then frees its pid. From here on a signal to
    // it fails with ESRCH, and a later wait by the Process object finds no child.
    return ::waitpid(pid, nullptr, 0) == pid ? pid : -1;
  }

  TempDir dir_;
};

// ---- splitting the output into lines ----

struct Split {
  const char* name;
  // Each piece is written once the lines expected after the one before have been read.
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
};

TEST_F(ProcessTest, OutputIsSplitAtLineEndsAndBackspaceRedraws) {
  // A line holds at most 4095 bytes. The run of 5000 therefore arrives as one line of 4095 and one
  // of 905, although the child wrote no line end at all.
  const std::string x4095(4095, 'x');
  const std::string y5000(5000, 'y');
  // How a redraw works: the first backspace of a run ends the line as it stands, then each one
  // takes a character off the text carried over. "done 12%" followed by three backspaces is
  // reported and leaves "done ", to which "13%" is added. The cases with two pieces check that the
  // reader remembers a CR, an LF or a started backspace run when the rest comes with a later read.
  const Split kCases[] = {
      {"CR LF is one line end", {{"abc\r\ndef\n", {"abc", "def"}}}},
      {"an empty line after LF is swallowed", {{"abc\n\ndef\n", {"abc", "def"}}}},
      {"only one of two empty lines", {{"abc\n\n\ndef\n", {"abc", "", "def"}}}},
      {"CR alone ends a line", {{"abc\rdef\r", {"abc", "def"}}}},
      {"CR CR is an empty line", {{"a\r\rb\n", {"a", "", "b"}}}},
      {"no line end at the end", {{"tail", {"tail"}}}},
      {"no output", {{"", {}}}},
      {"a redrawn figure", {{"12%\b\b\b13%\n", {"12%", "13%"}}}},
      {"a redraw keeps the text before it", {{"done 12%\b\b\b13%\n", {"done 12%", "done 13%"}}}},
      {"backspaces stop at an empty line", {{"ab\b\b\bc\n", {"ab", "c"}}}},
      {"4095 bytes fit a line", {{x4095 + "\n", {x4095}}}},
      {"one byte more starts a line of its own", {{x4095 + "xz\n", {x4095, "xz"}}}},
      {"a long run without line end", {{y5000, {y5000.substr(0, 4095), y5000.substr(4095)}}}},
      {"CR and LF in two reads", {{"abc\r", {"abc"}}, {"\ndef\n", {"def"}}}},
      {"a backspace run in two reads", {{"12%\b", {"12%"}}, {"\b\b13%\n", {"13%"}}}},
      {"LF LF in two reads", {{"abc\n", {"abc"}}, {"\ndef\n", {"def"}}}},
  };
  for (const Split& split : kCases) {
    SCOPED_TRACE(split.name);
    // cat returns the bytes as they were written, so the pieces control what the reader sees. A
    // new child for each case keeps a CR or backspace seen in one case from affecting the next.
    Process cat("/bin/cat", {});
    cat.start(nullptr, false);
    std::vector<std::string> lines;
    for (size_t i = 0; i < split.steps.size(); ++i) {
      const auto& [bytes, expected] = split.steps[i];
      writeAll(cat, bytes);
      // After the last piece stdin is closed, cat ends and the lines can be read to the end, which
      // also shows any surplus line.
      if (i + 1 == split.steps.size()) {
        cat.closeStdin();
        lines = readAllLines(cat);
      } else {
        // Between pieces the child is still running, so reading to the end would run into the
        // timeout. Exactly the expected number of lines is read, which also makes sure that the
        // next piece comes in a separate read.
        lines.clear();
        while (lines.size() < expected.size()) {
          const char* line = cat.readLine(kDeadline);
          ASSERT_NE(line, nullptr);
          lines.emplace_back(line);
        }
        // Nothing complete may be left over here: in "abc\r" the CR has already ended the line,
        // and the LF in the next piece must not add an empty one.
        EXPECT_FALSE(cat.hasLine());
      }
      EXPECT_EQ(lines, expected) << "after piece " << i;
    }
    EXPECT_EQ(cat.getResult(), 0);
  }
}

TEST_F(ProcessTest, ReadLineGivesUpAfterTheTimeoutAndStaysUsable) {
  Process cat("/bin/cat", {});
  cat.start(nullptr, false);
  // cat has received nothing and so writes nothing; the one second runs out. The exception must
  // leave the pipes and the child as they are, because the same object is written to and read from
  // afterwards.
  EXPECT_EQ(thrown([&] { cat.readLine(1); }), "timeout");
  writeAll(cat, "later\n");
  const char* line = cat.readLine(kDeadline);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "later");
  cat.closeStdin();
  // The LF behind "later" ended that line, and the end of the output does not turn it into
  // another, empty one.
  EXPECT_EQ(readAllLines(cat), std::vector<std::string>{});
  EXPECT_EQ(cat.getResult(), 0);
}

TEST_F(ProcessTest, StderrIsMixedIntoTheLinesOrKeptApart) {
  auto mixed = shell("echo out; echo err >&2");
  mixed->start(nullptr, false);
  std::vector<std::string> lines = readAllLines(*mixed);
  // Compared as a set, so the test does not depend on which of the two lines comes first.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"out", "err"}));
  EXPECT_EQ(mixed->getResult(), 0);

  auto apart = shell("echo out; echo err >&2");
  // With true as the second argument stdout and stderr get separate pipes. Stderr is read to its
  // end first; that cannot block the child here, because its few bytes of stdout fit into the
  // pipe.
  apart->start(nullptr, true);
  EXPECT_EQ(readAllLines(*apart), std::vector<std::string>{"err"});  // lines come from stderr
  EXPECT_EQ(readAllStdout(*apart), "out\n");
  EXPECT_EQ(apart->getResult(), 0);
}

TEST_F(ProcessTest, OneChildsOutputIsAnotherChildsInput) {
  // As an image on the fly goes from mkisofs to cdrecord.
  auto producer = shell("echo first; echo second; echo note >&2");
  producer->start(nullptr, true);
  Process consumer("/usr/bin/tac", {});
  // Has to be set before start, while the producer's read end is still open in this process; the
  // consumer then reads the producer's output directly.
  consumer.setStdin(producer->stdoutFd());
  consumer.start(nullptr, false);
  EXPECT_EQ(consumer.stdinFd(), -1);  // no pipe of its own to write
  EXPECT_EQ(readAllLines(*producer), std::vector<std::string>{"note"});
  EXPECT_EQ(producer->getResult(), 0);  // closes the server's copy of the read end
  // tac prints nothing before it has seen the end of its input. The reversed lines therefore show
  // that the end of the producer's output reached it, so no stray copy of the write end was held
  // open.
  EXPECT_EQ(readAllLines(consumer), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(consumer.getResult(), 0);
}

// ---- results ----

TEST_F(ProcessTest, ResultsTellExitCodesSignalsAndFailedStarts) {
  // A script file with its own exit code, started directly and without further arguments, shows
  // that argv[0] alone is enough to run it.
  std::string script = dir_.file("script");
  writeFile(script, "#!/bin/sh\nexit 9\n");
  ::chmod(script.c_str(), 0700);
  struct Case {
    std::vector<std::string> argv;
    std::string directory;
    int result;
  };
  // The results share one range of numbers: an exit code stands for itself, a signal is 1000 plus
  // its number (SIGTERM 15 gives 1015, SIGKILL 9 gives 1009), 128 means the program could not be
  // run and 129 that the working directory could not be entered.
  const Case kCases[] = {
      {{"/bin/sh", "-c", "exit 0"}, "", 0},
      {{"/bin/sh", "-c", "exit 3"}, "", 3},
      {{"sh", "-c", "exit 7"}, "", 7},  // found on the PATH
      {{script}, "", 9},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", 1015},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "", 1009},
      {{dir_.file("no-such-program")}, "", 128},
      {{"no-such-program-on-the-path"}, "", 128},
      {{"/bin/true"}, dir_.file("no-such-directory"), 129},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 2 ? c.argv[2] : ""));
    Process process(String(c.argv[0]), {});
    for (size_t i = 1; i < c.argv.size(); ++i) process.addArg(String(c.argv[i]));
    // Null stands for no change of directory; an empty string is never passed on.
    process.start(c.directory.empty() ? nullptr : c.directory.c_str(), false);
    readAllLines(process);
    EXPECT_EQ(process.getResult(), c.result);
    EXPECT_EQ(process.getResult(), c.result);  // known from now on
  }

  Process never("/bin/true", {});
  // Without a start there is no child to wait for, and the call returns at once instead of
  // blocking.
  EXPECT_EQ(never.getResult(), -1);
}

TEST_F(ProcessTest, ChildRunsInItsWorkingDirectory) {
  Process pwd("/bin/pwd", {});
  pwd.start(dir_.path().c_str(), false);
  // pwd prints the path with links resolved, and the temporary directory may itself lie behind a
  // link, so the expected path is resolved too.
  EXPECT_EQ(readAllLines(pwd), std::vector<std::string>{std::filesystem::canonical(dir_.path())});
  EXPECT_EQ(pwd.getResult(), 0);
}

TEST_F(ProcessTest, TerminateAndTheDestructorEndARunningChild) {
  Process sleeper("/bin/sleep", {});
  sleeper.addArg("1000");
  sleeper.start(nullptr, false);
  sleeper.terminate();
  EXPECT_EQ(sleeper.getResult(), 1015);

  // A child that ignores SIGTERM is killed after the grace period instead of holding on.
  auto stubborn = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  stubborn->start(nullptr, false);
  // The shell prints "ready" after it has set its trap. A SIGTERM sent before that would end it in
  // the ordinary way with 1015, and the grace period would not be tested.
  ASSERT_NE(stubborn->readLine(kDeadline), nullptr);
  stubborn->terminate();
  EXPECT_EQ(stubborn->getResult(), 1000 + SIGKILL);

  pid_t pid;
  {
    Process abandoned("/bin/sleep", {});
    abandoned.addArg("1000");
    abandoned.start(nullptr, false);
    pid = abandoned.getPid();
    // With 0 or -1 the kill below would address a whole group of processes instead of one child.
    ASSERT_GT(pid, 0);
  }
  // Killed and reaped: no zombie is left to signal.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, GetResultDoesNotHangOnAChildThatNobodyReads) {
  // The child fills its stdout pipe and blocks; the reaper closes the pipe first.
  Process yes("/usr/bin/yes", {});
  yes.start(nullptr, true);
  // yes never stops by itself and nobody empties its pipe. Once the read end is closed, its next
  // write raises SIGPIPE, which ends it. This needs SIGPIPE to have its default action in the
  // child, whatever the server does with it.
  EXPECT_EQ(yes.getResult(), 1000 + SIGPIPE);
}

TEST_F(ProcessTest, EveryWayOfEndingAChildEndsWhatItStartedToo) {
  struct Case {
    const char* way;
    // Takes the owning pointer by reference, so that the destructor way can reset it; the pointer
    // is null afterwards and the result is not asked for.
    std::function<void(std::unique_ptr<Process>&)> end;
    int result;  // of the child, when the way leaves the object
  };
  const Case kCases[] = {
      {"terminate", [](auto& p) { p->terminate(); }, 1015},
      {"kill", [](auto& p) { p->kill(); }, 1009},
      {"cancel", [](auto& p) { p->cancel(); }, 1015},
      {"destructor", [](auto& p) { p.reset(); }, -1},
  };
  for (const Case& c : kCases) {
    // The shell leaves its helper running in the background and waits for it.
    auto child = shell("sleep 300 & echo $!; wait");
    child->setCancelPrefix(dir_.file("Kivcancel-"));
    child->start(nullptr, false);
    const char* line = child->readLine(kDeadline);
    ASSERT_NE(line, nullptr) << c.way;
    pid_t helper = std::stoi(line);
    // Without this check a helper that never ran would pass the test below.
    ASSERT_TRUE(kivtest::running(helper)) << c.way;
    c.end(child);
    if (child) {
      EXPECT_EQ(child->getResult(), c.result) << c.way;
    }
    // The helper is a child of the shell and not of this process, so it cannot be waited for. It
    // may also take a moment to disappear after the signal, hence the polling with a deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadline);
    while (kivtest::running(helper) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(kivtest::running(helper)) << c.way;
  }
}

TEST_F(ProcessTest, OutputGoesToTheGivenDescriptorAndTheResultCanBePolled) {
  std::string file = dir_.file("output");
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  // The read holds the child back until the test writes a line, which makes the first poll below
  // certain to meet a running child.
  auto child = shell("read line; echo \"out $line\"; echo err >&2; exit 3");
  child->setOutput(out.get());
  child->start(nullptr, true);
  // The child has its own copy of the descriptor since start, so this one can be closed without
  // cutting off the output.
  out.reset();
  EXPECT_EQ(child->stdoutFd(), -1);
  EXPECT_EQ(child->pollResult(), -1);  // still waiting for its input
  ASSERT_EQ(child->writeStdin("in\n", 3), 3);
  child->closeStdin();
  // Although stderr was asked for separately, it goes to the given descriptor as well, so there is
  // no line to read and the end is reported.
  EXPECT_EQ(child->readLine(kDeadline), nullptr);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadline);
  int result = -1;
  // A negative value means still running. The child may need some time between its last output and
  // its exit, so one poll would not be enough.
  while ((result = child->pollResult()) < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, 3);
  EXPECT_EQ(child->getResult(), 3);
  EXPECT_EQ(readFile(file), "out in\nerr\n");
}

// ---- arguments ----

TEST_F(ProcessTest, ArgumentVectorIsBoundedInCountAndLength) {
  auto count = shell("echo $#");
  count->addArg("sh");
  // The entries are /bin/sh, -c, the script and "sh", which makes 4, and 251 more make 255. The
  // next one must be refused, in the format form as well as in the String form.
  for (int i = 0; i < 251; ++i) count->addArg("a%d", i);  // 255 entries with the program
  EXPECT_EQ(thrown([&] { count->addArg("one more"); }), "Process::addArg: to many args");
  EXPECT_EQ(thrown([&] { count->addArg(String("one more")); }), "Process::addArg: to many args");
  count->start(nullptr, false);
  // The refused arguments left no trace: the process can still be started and counts 251, since
  // "sh" is $0 and not counted.
  EXPECT_EQ(readAllLines(*count), std::vector<std::string>{"251"});
  EXPECT_EQ(count->getResult(), 0);

  const std::string longText(2000, 'a');
  auto length = shell("echo ${#1} ${#2} \"$3\"");
  length->addArg("sh");
  length->addArg(String(longText));
  length->addArg("%s", longText.c_str());
  length->addArg(String("100% text, not a format"));
  length->start(nullptr, false);
  // Both forms cut a text of 2000 characters to 1023. The third argument keeps its '%', because a
  // String is not read as a format.
  EXPECT_EQ(readAllLines(*length), std::vector<std::string>{"1023 1023 100% text, not a format"});
}

// ---- what the child inherits ----

TEST_F(ProcessTest, ChildSeesOnlyItsOwnPipeEnds) {
  // Another child's pipes are open meanwhile, and a descriptor opened without close-on-exec.
  Process other("/bin/cat", {});
  other.start(nullptr, true);
  // A write end that leaked into another child would keep the reader from ever seeing the end of
  // the output, so the server's ends carry the close-on-exec flag.
  for (int fd : {other.stdinFd(), other.stdoutFd(), other.stderrFd()}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  // Opened without O_CLOEXEC on purpose: exec alone would pass it on, so it stays out of the child
  // only if the start closes it.
  UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.valid());

  Process ls("/bin/ls", {});
  ls.addArg("-l");
  ls.addArg("/proc/self/fd");
  ls.start(nullptr, true);
  std::set<int> open;
  std::set<std::string> targets;
  for (const std::string& line : linesOf(readAllStdout(ls))) {
    // A line of the listing ends like "10:15 1 -> pipe:[4711]". The descriptor is the word between
    // the last space before the arrow and the arrow itself; the "total" line has no arrow and is
    // skipped.
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    int fd = std::stoi(line.substr(name, arrow - name));
    open.insert(fd);
    if (fd <= 2) targets.insert(line.substr(arrow + 4));
  }
  EXPECT_EQ(ls.getResult(), 0);
  // 0, 1 and 2 are its three pipes; 3 is the directory ls reads.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, 3}));
  // Three different targets mean that stdin, stdout and stderr do not share a pipe.
  EXPECT_EQ(targets.size(), 3U);
  for (const std::string& target : targets) EXPECT_EQ(target.rfind("pipe:", 0), 0U) << target;
}

TEST_F(ProcessTest, ChildEnvironmentIsItsOwn) {
  const char* home = std::getenv("HOME");
  auto echo = shell("echo \"$MKISOFS|$HOME\"");
  echo->setEnv("MKISOFS", "/usr/bin/genisoimage");
  echo->setEnv("HOME", "/nowhere");
  echo->setEnv("HOME", "/elsewhere");  // the last value counts
  echo->start(nullptr, false);
  EXPECT_EQ(readAllLines(*echo), std::vector<std::string>{"/usr/bin/genisoimage|/elsewhere"});
  EXPECT_EQ(std::getenv("MKISOFS"), nullptr);
  // This compares the pointers, not the texts: the server's own entry must not even have been
  // replaced. It also holds when HOME is not set and both are null.
  EXPECT_EQ(std::getenv("HOME"), home);

  // A program named without a path is looked for on the child's PATH.
  std::string tool = dir_.file("kivtool");
  writeFile(tool, "#!/bin/sh\necho found\n");
  ::chmod(tool.c_str(), 0700);
  Process found("kivtool", {});
  // The directory is on this PATH but not on the server's, so the program is found only if the
  // search uses the child's environment.
  found.setEnv("PATH", String(dir_.path() + ":/bin:/usr/bin"));
  found.start(nullptr, false);
  EXPECT_EQ(readAllLines(found), std::vector<std::string>{"found"});
}

TEST_F(ProcessTest, ChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  // A blocked signal and an ignored one both survive fork and exec, so they have to be in place
  // when the child starts. They are restored right after it, before anything can fail and leave
  // them set for other tests.
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  Process status("/bin/grep", {});
  status.addArg("-E");
  status.addArg("^Sig(Blk|Ign)");
  status.addArg("/proc/self/status");
  status.start(nullptr, false);
  std::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  std::vector<std::string> lines = readAllLines(status);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The mask is hexadecimal, with bit n-1 for signal n; SIGPIPE is 13 and so has the value 0x1000.
  // The other bits are not checked.
  unsigned long ignored = std::stoul(lines[1].substr(lines[1].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL);
}

// ---- logging ----

TEST_F(ProcessTest, ChildLinesGoToTheMainLogBelowLevel10) {
  LogCapture log(dir_, 5);
  // The "%s" in the second line must come out unchanged, which shows that a child's text is not
  // used as a format.
  auto child = shell("echo one; echo '%s two'", atLogLevel(9));
  child->setLogFile(dir_.file("user/20240102030405.001").c_str());
  child->start(nullptr, false);
  readAllLines(*child);
  char prefix[16];
  // The pid is padded to five digits: 42 gives "S00042 ".
  std::snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(child->getPid()));
  std::vector<std::string> logged;
  for (const std::string& line : linesOf(log.text())) logged.push_back(textOf(line));
  EXPECT_NE(std::find(logged.begin(), logged.end(), prefix + std::string("one")), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), prefix + std::string("%s two")), logged.end());
  // Below level 10 the named file is not used, and not even its directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("user")));
}

TEST_F(ProcessTest, ChildLinesGoToTheirOwnFileFromLevel10) {
  LogCapture log(dir_, 5);
  const ProcessSettings level10 = atLogLevel(10);
  // The "\r" ends the line "two" as it does for readLine, and the file gets a plain line end in
  // its place.
  auto child = shell("echo one; printf 'two\\r'; echo three", level10);
  std::string file = dir_.file("user/20240102030405.001");
  child->setLogFile(file.c_str());
  child->start(nullptr, false);
  readAllLines(*child);
  EXPECT_EQ(readFile(file), "one\ntwo\nthree\n");
  EXPECT_EQ(fileMode(dir_.file("user")), 0700U);
  // Child lines in the main log start with "S" behind the space of the level field, so none of
  // them may be found there.
  EXPECT_EQ(log.text().find(" S"), std::string::npos);

  // A file that cannot be made falls back to the main log.
  writeFile(dir_.file("plain"), "");
  auto fallback = shell("echo four", level10);
  fallback->setLogFile(dir_.file("plain/child.001").c_str());
  fallback->start(nullptr, false);
  readAllLines(*fallback);
  EXPECT_NE(log.text().find(" four"), std::string::npos);
}

TEST_F(ProcessTest, CommandLineIsLoggedOneArgumentALine) {
  LogCapture log(dir_, 4);
  Process echo("/bin/echo", {});
  for (char c = 'a'; c <= 'j'; ++c) echo.addArg("%c", c);
  // The child is never started; the command line can be logged from the arguments alone.
  echo.logCommandLine();
  std::vector<std::string> logged;
  for (const std::string& line : linesOf(log.text())) logged.push_back(textOf(line));
  ASSERT_EQ(logged.size(), 11U);
  EXPECT_EQ(logged[0], "Process: \"/bin/echo\"");
  // The numbers are right-aligned to eight columns, so that 9 and 10 end in the same place.
  EXPECT_EQ(logged[1], "       1: \"a\"");
  EXPECT_EQ(logged[9], "       9: \"i\"");
  EXPECT_EQ(logged[10], "      10: \"j\"");
}

TEST_F(ProcessTest, StartTracingNotesHowFarTheChildGot) {
  ProcessSettings tracing;
  tracing.traceStart = true;
  tracing.logDir = String(dir_.path());
  struct Case {
    std::string program;
    std::string directory;
    const char* trace;
  };
  // The trace grows by one number a step. An exec that succeeds never returns, so 4 is the last
  // number of a good start, and 5 appears when exec has failed. A directory that cannot be entered
  // ends the trace at 3.
  const Case kCases[] = {
      {"/bin/true", "", "1\n2\n3\n4\n"},
      {dir_.file("no-such-program"), "", "1\n2\n3\n4\n5\n"},
      {"/bin/true", dir_.file("no-such-directory"), "1\n2\n3\n"},
  };
  for (const Case& c : kCases) {
    Process process(String(c.program), tracing);
    process.start(c.directory.empty() ? nullptr : c.directory.c_str(), false);
    // Waiting first makes sure the child has finished writing its trace before it is read.
    process.getResult();
    EXPECT_EQ(readFile(dir_.file("childs/" + std::to_string(process.getPid()))), c.trace)
        << c.program << " in " << c.directory;
  }
  EXPECT_EQ(fileMode(dir_.file("childs")), 0700U);
}

// ---- cancelling ----

TEST_F(ProcessTest, CancelSignalsAChildItMaySignal) {
  Process sleeper("/bin/sleep", {});
  sleeper.addArg("1000");
  sleeper.setCancelPrefix(dir_.file("Kivcancel-"));
  sleeper.start(nullptr, false);
  sleeper.cancel();
  EXPECT_EQ(sleeper.getResult(), 1015);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Kivcancel-" + std::to_string(sleeper.getPid()))));
}

TEST_F(ProcessTest, CancelFileAsksAChildThatCannotBeSignalled) {
  LogCapture log(dir_, 5);
  // A child the server may not signal is stood in for by one that is already gone: kill
  // fails for both.
  Process child("/bin/true", {});
  pid_t pid = startReapedElsewhere(child);
  ASSERT_GT(pid, 0);
  std::string cancelFile = dir_.file("Kivcancel-" + std::to_string(pid));

  child.cancel();
  // The signal failed, so cancel has left an empty file for the child to find. It is named after
  // the child's pid and accessible to its owner alone.
  ASSERT_TRUE(std::filesystem::exists(cancelFile));
  EXPECT_EQ(fileMode(cancelFile), 0600U);
  EXPECT_EQ(readFile(cancelFile), "");
  std::string text = log.text();
  std::string p = std::to_string(pid);
  // The log shows the attempt, its return value and then the error number. The characters behind
  // each number matter: the line end keeps this search from matching the "= -1" line, and the
  // space below keeps the error number from matching the start of a pid.
  EXPECT_NE(text.find(" kill " + p + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" kill " + p + " = -1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" kill " + std::to_string(ESRCH) + " "), std::string::npos) << text;

  EXPECT_EQ(child.getResult(), 256);  // the wait fails: someone else reaped it
  // getResult removes the cancel file even though its wait failed, so a later child with the same
  // pid does not find an old request.
  EXPECT_FALSE(std::filesystem::exists(cancelFile));
}

TEST_F(ProcessTest, CancelFileIsNeverMadeThroughALink) {
  Process child("/bin/true", {});
  pid_t pid = startReapedElsewhere(child);
  ASSERT_GT(pid, 0);
  std::string cancelFile = dir_.file("Kivcancel-" + std::to_string(pid));
  // The link already has the name cancel will use and points to a file that does not exist. An
  // open that followed it would create the victim.
  std::filesystem::create_symlink(dir_.file("victim"), cancelFile);

  child.cancel();
  child.getResult();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("victim")));
  // exists would follow the link and report false for its missing target, so the link itself is
  // tested.
  EXPECT_TRUE(std::filesystem::is_symlink(cancelFile));  // not ours: left alone
}

}  // namespace
