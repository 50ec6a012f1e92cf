#include "process/Process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "core/Log.h"

namespace {

// Creates the directories that lead to path (not path itself), mode 0700; errors are left
// to the open that follows.
void makeLeadingDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

// A pipe end never takes descriptor 0, 1 or 2 (possible when the daemon runs with one of them
// closed): the child's dup2 onto its standard descriptors would then clobber another end.
UniqueFd aboveStandard(int fd) {
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  return UniqueFd(fd);
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd = aboveStandard(ends[0]);
  writeEnd = aboveStandard(ends[1]);
  return readEnd.valid() && writeEnd.valid();
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return 257;
}

// The signal to pid's whole group, or to pid alone when it leads none (the group did not
// come into being).
int signalGroup(pid_t pid, int signal) {
  if (::kill(-pid, signal) == 0) return 0;
  return ::kill(pid, signal);
}

// Waits for pid; 256 when the wait itself fails.
int reap(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return decodeStatus(status);
    if (done < 0 && errno == EINTR) continue;
    return 256;
  }
}

std::string errorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The program execve is given: entry 0 itself when it names a path, otherwise the first
// executable file of that name on the child's PATH. Found before fork, because the search
// allocates; a name found nowhere is passed on as it is and fails the exec.
std::string findProgram(const std::string& program, const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return program;
  std::string search = "/bin:/usr/bin";
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  std::string found = findOnPath(program, search);
  return found.empty() ? program : found;
}

// Writes n in decimal at out; returns the end. Used in the child, where snprintf is not safe.
char* putDecimal(char* out, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

void traceStep(int fd, char step) {
  if (fd < 0) return;
  char line[2] = {step, '\n'};
  [[maybe_unused]] ssize_t ignored = ::write(fd, line, sizeof line);
}

}  // namespace

// The reader of the child's output: a read buffer and the line being built. A line is at most
// kMaxLine bytes; a delimiter within that length ends it, otherwise kMaxLine bytes are a line
// of their own.
class Process::LineBuffer {
 public:
  explicit LineBuffer(const UniqueFd* fd) : fd_(fd) {}

  const char* next(int timeout) {
    for (;;) {
      if (skipNewline_ && fill_ > 0) {
        if (buffer_[0] == '\n') consume(1);
        skipNewline_ = false;
      }
      if (!complete(0) && !eof_) {
        read(timeout);
        continue;
      }
      if (fill_ == 0) return nullptr;
      if (const char* line = take()) return line;
    }
  }

  bool ready() const {
    size_t start = skipNewline_ && fill_ > 0 && buffer_[0] == '\n' ? 1 : 0;
    return complete(start) || (eof_ && fill_ > start);
  }

 private:
  static bool isDelimiter(char c) { return c == '\n' || c == '\r' || c == '\b'; }

  // Whether the bytes from start hold a delimiter within the line's room, or more bytes than
  // fit: then a line can be taken without reading.
  bool complete(size_t start) const {
    if (fill_ <= start) return false;
    size_t room = kMaxLine - length_;
    size_t end = std::min(fill_, start + room + 1);
    for (size_t i = start; i < end; ++i) {
      if (isDelimiter(buffer_[i])) return true;
    }
    return fill_ - start > room;
  }

  // One read, after waiting for data (at most timeout seconds when timeout > 0).
  void read(int timeout) {
    if (!fd_->valid()) {
      eof_ = true;
      return;
    }
    int fd = fd_->get();
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      int ready = ::poll(&wait, 1, timeout > 0 ? timeout * 1000 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) throw Exception("timeout");
      ssize_t n = ::read(fd, buffer_ + fill_, kReadBuffer - fill_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
      } else {
        fill_ += static_cast<size_t>(n);
      }
      return;
    }
  }

  // The next line out of the buffered bytes, or nullptr when a backspace run only continued
  // the redraw that was returned last.
  const char* take() {
    size_t room = kMaxLine - length_;
    size_t end = std::min(fill_, room + 1);
    size_t at = 0;
    while (at < end && !isDelimiter(buffer_[at])) ++at;

    if (at == end) {
      // No delimiter: kMaxLine bytes, or what is left at the end of the output.
      size_t count = std::min(fill_, room);
      append(count);
      consume(count);
      return finishLine();
    }

    append(at);
    if (buffer_[at] == '\b') {
      size_t run = at;
      while (run < fill_ && buffer_[run] == '\b') ++run;
      bool continued = at == 0 && redrawn_;
      if (!continued) copyOut();
      length_ -= std::min(length_, run - at);
      consume(run);
      redrawn_ = true;
      return continued ? nullptr : out_;
    }

    consume(at + 1);
    if (fill_ > 0) {
      if (buffer_[0] == '\n') consume(1);
    } else {
      skipNewline_ = true;  // a CR LF may be split between two reads
    }
    return finishLine();
  }

  void append(size_t count) {
    std::memcpy(line_ + length_, buffer_, count);
    length_ += count;
  }
  void consume(size_t count) {
    std::memmove(buffer_, buffer_ + count, fill_ - count);
    fill_ -= count;
  }
  void copyOut() {
    std::memcpy(out_, line_, length_);
    out_[length_] = '\0';
  }
  const char* finishLine() {
    copyOut();
    length_ = 0;
    redrawn_ = false;
    return out_;
  }

  const UniqueFd* fd_;
  char buffer_[kReadBuffer];
  size_t fill_ = 0;
  bool eof_ = false;
  bool skipNewline_ = false;  // a newline right at the start belongs to the last delimiter
  bool redrawn_ = false;      // the last line returned ended at a backspace run
  char line_[kMaxLine + 1];
  size_t length_ = 0;
  char out_[kMaxLine + 1];
};

Process::Process(const String& path, ProcessSettings settings)
    : path_(path), settings_(std::move(settings)) {
  args_.emplace_back(path.view().substr(0, kMaxArgLength));
}

Process::~Process() {
  if (pid_ > 0 && result_ < 0) {
    signalGroup(pid_, SIGKILL);
    closePipes();
    result_ = reap(pid_);
  }
  Log::get().debug("Process", "~Process() %s %d result = %d", path_.cstr(), static_cast<int>(pid_),
                   result_);
  removeCancelFile();
}

void Process::addArg(const char* format, ...) {
  if (args_.size() >= static_cast<size_t>(kMaxArgs))
    throw Exception("Process::addArg: to many args");
  char buffer[kMaxArgLength + 1];
  va_list values;
  va_start(values, format);
  std::vsnprintf(buffer, sizeof buffer, format, values);
  va_end(values);
  args_.emplace_back(buffer);
}

void Process::addArg(const String& arg) {
  if (args_.size() >= static_cast<size_t>(kMaxArgs))
    throw Exception("Process::addArg: to many args");
  // Cut like the formatted form, which stops at the first NUL as well.
  std::string_view text = arg.view();
  text = text.substr(0, std::min(text.find('\0'), kMaxArgLength));
  args_.emplace_back(text);
}

void Process::setEnv(const char* name, const String& value) {
  std::string prefix = std::string(name) + "=";
  std::erase_if(env_, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env_.push_back(prefix + value.str());
}

void Process::setStdin(int fd) { stdinSource_ = fd; }

void Process::setOutput(int fd) { outputTarget_ = fd; }

void Process::setLogFile(const char* path) {
  logFile_.reset();
  logToMain_ = false;
  if (path != nullptr && settings_.logLevel > 9) {
    makeLeadingDirectories(path);
    logFile_.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (logFile_.valid()) return;
  }
  logToMain_ = true;
}

void Process::logCommandLine() const {
  Log& log = Log::get();
  log.write(4, String::tmpRoot.append("Process: \"").append(args_[0]).append('"'));
  for (size_t i = 1; i < args_.size(); ++i) {
    String line("      ");
    if (i < 10) line.append(' ');
    line.append(i).append(": \"").append(args_[i]).append('"');
    log.write(4, std::move(line));
  }
}

namespace {

// Starts the program with posix_spawn, which shares the server's memory with the child until
// the exec instead of copying its page tables as fork does: a daemon with many threads and a
// large heap starts its tools several times faster so. The child gets what the fork path
// below gives it: a group of its own, the three descriptors, nothing else open across the
// exec, no blocked signals, SIGPIPE at its default. The pid, or -1 when the start failed
// (the caller then takes the fork path, whose child reports why in its exit status).
pid_t spawnChild(const std::string& program, char* const argv[], char* const envp[], int in,
                 int out, int err, const char* workingDirectory) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  bool ready =
      posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
      (workingDirectory == nullptr ||
       posix_spawn_file_actions_addchdir_np(&actions, workingDirectory) == 0) &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF) == 0 &&
      posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &pipe) == 0;
  pid_t pid = -1;
  if (ready && posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

void Process::start(const char* workingDirectory, bool separateStderr) {
  // Everything the child needs is made here, before fork: after it, in a process that has
  // other threads, only async-signal-safe calls are allowed until exec.
  UniqueFd childIn;
  UniqueFd childOut;
  UniqueFd childErr;
  stdinNonBlocking_ = stdoutNonBlocking_ = false;
  if (stdinSource_ >= 0) {
    childIn.reset(::fcntl(stdinSource_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!childIn.valid()) throw Exception("outPipe failed");
  } else if (!makePipe(childIn, stdin_)) {
    stdin_.reset();
    throw Exception("outPipe failed");
  }
  if (outputTarget_ >= 0) {
    childOut.reset(::fcntl(outputTarget_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!childOut.valid()) {
      stdin_.reset();
      throw Exception("inPipe failed");
    }
    separateStderr = false;
  } else if (!makePipe(stdout_, childOut)) {
    stdin_.reset();
    stdout_.reset();
    throw Exception("inPipe failed");
  }
  if (separateStderr && !makePipe(stderr_, childErr)) {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    throw Exception("errPipe failed");
  }

  // Start tracing: the child notes in logDir/childs/<its pid> how far it got.
  bool tracing = settings_.traceStart;
  std::vector<char> traceName;
  if (tracing) {
    std::string dir = settings_.logDir.str().substr(0, 1023) + "/childs/";
    makeLeadingDirectories(dir);
    traceName.assign(dir.begin(), dir.end());
    traceName.resize(dir.size() + 24, '\0');
  }

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = std::any_of(env_.begin(), env_.end(),
                                [&](const std::string& own) { return own.starts_with(name); });
    if (!replaced) environment.emplace_back(text);
  }
  environment.insert(environment.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string program = findProgram(args_[0], environment);

  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  int in = childIn.get();
  int out = childOut.get();
  int err = separateStderr ? childErr.get() : childOut.get();

  // Without start tracing (the child's own steps are what it records) the child is spawned;
  // a program that cannot be started that way goes the fork path, whose child ends with the
  // runner's 128 or 129 as before.
  pid_t pid =
      tracing ? -1 : spawnChild(program, argv.data(), envp.data(), in, out, err, workingDirectory);
  if (pid < 0) pid = ::fork();
  if (pid < 0) {
    int error = errno;
    closePipes();
    errno = error;
    throw Exception("fork failed");
  }
  if (pid == 0) {
    // A group of its own, so that whatever the child starts is signalled with it.
    ::setpgid(0, 0);
    int trace = -1;
    if (tracing) {
      char* end = putDecimal(traceName.data() + traceName.size() - 24, ::getpid());
      *end = '\0';
      trace = ::open(traceName.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      traceStep(trace, '1');
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    traceStep(trace, '2');
    // Whatever else is open (pipe ends of other children, a descriptor inherited without
    // close-on-exec) is closed by the exec; a blocked or ignored signal would survive it.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    traceStep(trace, '3');
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) ::_exit(129);
    traceStep(trace, '4');
    ::execve(program.c_str(), argv.data(), envp.data());
    traceStep(trace, '5');
    if (trace >= 0) ::close(trace);
    ::_exit(128);
  }

  // Set from both sides, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  pid_ = pid;
  Log::get().debug("Process", "start() %s %d", path_.cstr(), static_cast<int>(pid_));
  // childIn, childOut and childErr close here: the server keeps only its own ends.
  inStream_ = std::make_unique<LineBuffer>(separateStderr ? &stderr_ : &stdout_);
}

int Process::runToEnd() {
  start(nullptr, false);
  while (readLine(0) != nullptr) {
  }
  return getResult();
}

const char* Process::readLine(int timeout) {
  if (!inStream_) return nullptr;
  const char* line = inStream_->next(timeout);
  if (line != nullptr) logLine(line);
  return line;
}

bool Process::hasLine() const { return inStream_ && inStream_->ready(); }

void Process::logLine(const char* line) {
  if (logFile_.valid()) {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {&newline, 1}};
    [[maybe_unused]] ssize_t ignored = ::writev(logFile_.get(), parts, 2);
  } else if (logToMain_) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid_));
    Log::get().write(5, String::tmpRoot.append(prefix).append(line));
  }
}

void Process::drainStderr() {
  setNonBlocking(stderr_.get());
  char scratch[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(stderr_.get(), scratch, sizeof scratch);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    stderr_.reset();  // the end of the error output: nothing more to wait for
    return;
  }
}

void Process::waitIO() { waitIO(*this, *this); }

void Process::waitIO(Process& input, Process& output) {
  waitIO(input, output, std::chrono::steady_clock::time_point::max());
}

bool Process::waitIO(Process& input, Process& output,
                     std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Process* errorSources[2] = {&input, &output == &input ? nullptr : &output};
  for (;;) {
    pollfd fds[4];
    Process* owners[4] = {};
    nfds_t count = 0;
    if (input.stdin_.valid()) fds[count++] = {input.stdin_.get(), POLLOUT, 0};
    if (output.stdout_.valid()) fds[count++] = {output.stdout_.get(), POLLIN, 0};
    nfds_t watched = count;
    if (watched == 0) return true;  // nothing that could become ready
    for (Process* source : errorSources) {
      if (source != nullptr && source->stderr_.valid()) {
        owners[count] = source;
        fds[count++] = {source->stderr_.get(), POLLIN, 0};
      }
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that a wait never ends just before its deadline and spins.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (nfds_t i = watched; i < count; ++i) {
      if (fds[i].revents != 0) owners[i]->drainStderr();
    }
    for (nfds_t i = 0; i < watched; ++i) {
      if (fds[i].revents != 0) return true;
    }
    if (timeout >= 0 && Clock::now() >= deadline) return false;
  }
}

ssize_t Process::writeStdin(const char* buffer, size_t length) {
  if (!stdin_.valid()) {
    errno = EBADF;
    return -1;
  }
  if (!stdinNonBlocking_) setNonBlocking(stdin_.get());
  stdinNonBlocking_ = true;
  // A child that has gone away must come back as EPIPE, not as a SIGPIPE for the whole
  // server: the signal is held for this thread during the write and taken back after it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t n;
  do {
    n = ::write(stdin_.get(), buffer, length);
  } while (n < 0 && errno == EINTR);
  int error = errno;
  if (n < 0 && error == EPIPE && !sigismember(&before, SIGPIPE)) {
    timespec now{};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

ssize_t Process::readStdout(char* buffer, size_t length) {
  if (!stdout_.valid()) return 0;
  if (!stdoutNonBlocking_) setNonBlocking(stdout_.get());
  stdoutNonBlocking_ = true;
  for (;;) {
    ssize_t n = ::read(stdout_.get(), buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN ? -1 : 0;
    return n;
  }
}

void Process::closePipes() {
  inStream_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

int Process::getResult() {
  Log::get().debug("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
  if (pid_ <= 0 || result_ >= 0) return result_;
  closePipes();
  result_ = reap(pid_);
  removeCancelFile();
  return result_;
}

int Process::pollResult() {
  if (pid_ <= 0 || result_ >= 0) return result_;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return -1;
  int error = errno;
  closePipes();
  result_ = done == pid_ ? decodeStatus(status) : 256;
  removeCancelFile();
  errno = error;
  return result_;
}

void Process::terminate() {
  if (pid_ > 0 && result_ < 0) {
    signalGroup(pid_, SIGTERM);
    closePipes();
    // A child that ignores SIGTERM must not hold its owner for ever: after a grace period
    // the group is killed.
    auto until = std::chrono::steady_clock::now() + kTerminateGrace;
    while (pollResult() < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
  }
}

void Process::kill() {
  if (pid_ > 0 && result_ < 0) {
    signalGroup(pid_, SIGKILL);
    getResult();
  }
}

void Process::cancel() {
  if (pid_ < 1 || result_ >= 0) return;
  Log& log = Log::get();
  log.write(5, String::tmpRoot.append("kill ").append(pid_));
  // Whether the child itself may be signalled decides: a helper of other rights in its group
  // taking the signal must not spare a child that needs the cancel file.
  int sent = ::kill(pid_, 0);
  if (sent == 0) sent = signalGroup(pid_, SIGTERM);
  int error = errno;
  log.write(5, String::tmpRoot.append("kill ").append(pid_).append(" = ").append(sent));
  if (sent == 0) return;
  log.write(5, String::tmpRoot.append("kill ").append(error).append(' ').append(errorText(error)));
  // Made only when nothing stands there: a link planted at the name is never followed.
  std::string name = cancelPrefix_ + std::to_string(pid_);
  UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.valid()) {
    cancelFile_ = name;
  } else if (cancelFile_ != name) {
    log.write(3, String::tmpRoot.append("cannot create ")
                     .append(name)
                     .append(": ")
                     .append(errorText(errno)));
  }
}

void Process::removeCancelFile() {
  if (cancelFile_.empty()) return;
  ::unlink(cancelFile_.c_str());
  cancelFile_.clear();
}

std::string findOnPath(const std::string& name, const std::string& search) {
  size_t from = 0;
  for (;;) {
    size_t colon = search.find(':', from);
    std::string dir = search.substr(from, colon == std::string::npos ? colon : colon - from);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return {};
    from = colon + 1;
  }
}
