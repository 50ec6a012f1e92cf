/*
 * Runs real programs and sockets for tests and hands back what they did as plain strings and
 * numbers. A Child forks with its output sent to files; waitForOutput polls the captured file,
 * while wait polls waitpid and marks the child as reaped, which tells the destructor that there is
 * nothing left to kill. The socket readers share one poll helper that measures against a fixed end
 * time, so data that trickles in cannot stretch a deadline. LogCapture registers its own address
 * with the process-wide log, so it has to stay in place until its destructor withdraws it.
 */
#include "support/TestSupport.h"

#include "base/Exception.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kivtest-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a null
  // byte; path_ is then read back from it.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

time_t at(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0: March 2026 is stored as 126 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value makes mktime work out from the time zone whether daylight saving applies.
  t.tm_isdst = -1;
  return mktime(&t);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // A final newline adds no empty entry: "a\nb\n" gives two lines, while "a\n\nb" gives three.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool running(pid_t pid) {
  // Signal 0 delivers nothing and just probes the pid. A zombie still passes, hence the look at
  // its state below.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ")", so the last one counts: in
  // "12 (a) b) S 1" the state S is two characters after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps setuid, setgid and sticky along with the rwx bits.
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

LogCapture::LogCapture(std::string dir, int level, std::string categories)
    : dir_(std::move(dir)), level_(level), categories_(std::move(categories)) {
  Log::get().setSettings(this);
  Log::get().open(false);
}

LogCapture::~LogCapture() {
  // The log is reopened while this object is still its settings, and the pointer is cleared last,
  // before the members go away.
  dir_ = "/dev/null";  // nothing can be opened there
  Log::get().open(false);
  Log::get().setSettings(nullptr);
}

std::string LogCapture::text() const { return readFile(dir_ + "/log"); }

std::string thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "<nothing thrown>";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. Nothing reserves
  // that port once the socket is closed.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connectTo(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  // The source port is left at 0, so this fixes just the address the server will see.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string exchangeWith(int port, const std::string& bytes) {
  int fd = connectTo(port);
  sendAll(fd, bytes);
  std::string got = readAll(fd, 20s);
  ::close(fd);
  return got;
}

namespace {
// Waits for readability up to the deadline; false when the time ran out.
bool readable(int fd, Clock::time_point until) {
  // The time left is computed anew at each call; less than a whole millisecond counts as run out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}
}  // namespace

std::string readAll(int fd, std::chrono::milliseconds deadline) {
  std::string data;
  auto until = Clock::now() + deadline;
  char buffer[4096];
  while (readable(fd, until)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and an error both end the loop, and the caller gets what had come by then.
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string readLine(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  auto until = Clock::now() + deadline;
  char c;
  while (readable(fd, until)) {
    // Reading single bytes leaves whatever follows the newline in the socket for the next reader.
    if (::read(fd, &c, 1) != 1) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::chrono::milliseconds patient(std::chrono::milliseconds deadline) {
  // Evaluated at the first call and then kept. Text that is no number parses as 0 and so gives 1;
  // "2.5" turns 30 s into 75 s.
  static const double scale = [] {
    const char* text = std::getenv("KIV_DEADLINE_SCALE");
    double factor = text != nullptr ? std::strtod(text, nullptr) : 1;
    return factor >= 1 ? factor : 1;
  }();
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(deadline.count()) * scale));
}

std::string binPath(const std::string& name) {
  // KIV_BIN_DIR in the environment points the suite at another build's programs.
  const char* dir = std::getenv("KIV_BIN_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : KIV_BIN_DIR) + "/" + name;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputDir, Limits limits)
    : outPath_(outputDir + "/child.out"), errPath_(outputDir + "/child.err") {
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // Split at the first "=", since a value may contain more of them.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once envStrings is complete, because a growing vector moves its
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // dup2 clears close-on-exec on its copies, so 0, 1 and 2 survive execve while these originals do
  // not.
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open(limits.stdinPath.empty() ? "/dev/null" : limits.stdinPath.c_str(),
                  O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the three standard descriptors reach the program: whatever the test runner
    // inherited stays behind.
    ::close_range(3, ~0U, 0);
    if (limits.maxFiles > 0) {
      rlimit limit{static_cast<rlim_t>(limits.maxFiles), static_cast<rlim_t>(limits.maxFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Groups go first and the user last: after setuid has given up root, the groups could no
    // longer be changed. 126 marks a failure here, 127 a failed execve.
    if (limits.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(limits.gid) != 0))
      ::_exit(126);
    if (limits.uid >= 0 && ::setuid(limits.uid) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) const {
  auto until = Clock::now() + patient(deadline);
  while (Clock::now() < until) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look, for output that arrived during the last sleep.
  return out().find(text) != std::string::npos;
}

int Child::wait(std::chrono::milliseconds deadline) {
  // The deadline is taken as given, without patient. Even a zero deadline gets one waitpid.
  auto until = Clock::now() + deadline;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::string readAvailable(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // No data yet, a closed peer and an error end the loop alike.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kivtest
