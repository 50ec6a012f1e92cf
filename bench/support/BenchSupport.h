#pragma once
// What the benchmarks share: a daemon started from a given binary with a state directory and
// a simulated drive bay of its own, owned so that it is stopped on every way out; command
// connections, loopback sockets, child programs, and the table of figures they print.
//
// A failure throws Failure; runMain prints it and ends with 1 after every owner has let go.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/UniqueFd.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what) { throw Failure(what); }

// The name the rows of this program carry in their summary lines (bench_upload: "upload").
inline std::string& programName() {
  static std::string name;
  return name;
}

// Runs a benchmark "NAME SERVER_BINARY WORK_DIR [options]" in a fresh WORK_DIR, removed
// afterwards; a failure is printed and ends it with 1 once the body has unwound.
inline int runMain(int argc, char** argv, const char* usage,
                   const std::function<void(const std::string&, const std::string&)>& body) {
  try {
    if (argc < 3) fail(std::string("usage: ") + usage);
    const std::string work = argv[2];
    std::string program = fs::path(argv[0]).filename().string();
    programName() = program.rfind("bench_", 0) == 0 ? program.substr(6) : program;
    fs::remove_all(work);
    fs::create_directories(work);
    body(argv[1], work);
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}

// A descriptor with one owner.
using Fd = UniqueFd;

// With pinning, the two sides of every transfer run on CPUs of their own: the benchmark itself
// (the clients, the senders, tar c) on the first half of the CPUs it may use, the receivers (the
// daemon, the plain copy's receiving process, tar x) on the other half. Left to the scheduler,
// a receiver would share its sender's CPU or not depending on the run, and a receiver thread in
// the sender's own process is placed differently from one in a process of its own.
struct Cpus {
  bool pinned = false;
  cpu_set_t senders{};
  cpu_set_t receivers{};
};
inline Cpus& cpus() {
  static Cpus c;
  return c;
}
// Splits the CPUs and moves the calling (main) thread, and so every thread and child it starts
// afterwards, to the senders' half; false when there are fewer than two.
inline bool pinSides() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return false;
  Cpus& c = cpus();
  CPU_ZERO(&c.senders);
  CPU_ZERO(&c.receivers);
  int half = CPU_COUNT(&all) / 2;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, seen++ < half ? &c.senders : &c.receivers);
  }
  c.pinned = ::sched_setaffinity(0, sizeof c.senders, &c.senders) == 0;
  return c.pinned;
}
// Moves the calling thread (or a child between fork and exec) to the receivers' half.
inline void onReceiverCpus() {
  if (cpus().pinned) ::sched_setaffinity(0, sizeof cpus().receivers, &cpus().receivers);
}

// Runs the jobs on threads of their own and waits for all; the first failure is thrown then.
inline void inParallel(const std::vector<std::function<void()>>& jobs) {
  std::mutex lock;  // guards failure
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (const auto& job : jobs) {
    threads.emplace_back([&job, &lock, &failure] {
      try {
        job();
      } catch (...) {
        std::scoped_lock guard(lock);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

inline sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) fail(std::string("bad address ") + address);
  return a;
}

// A port nothing is bound to on any address, not even a closed connection that lingers (the
// daemon listens on all addresses).
inline int freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0, "0.0.0.0");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail("cannot find a free port");
  }
  socklen_t n = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A connection to the port, from the given loopback address (the daemon counts connections
// per peer address).
inline Fd connectTo(int port, const char* from = "127.0.0.1", int attempts = 500) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is chosen at connect, so that many clients do not use up the ports to bind.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source = loopback(0, from);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      fail(std::string("cannot bind to ") + from);
    }
    sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("cannot connect to port " + std::to_string(port) + " from " + from + ": " +
       std::strerror(errno));
}

inline Fd listenOn(int& port, int backlog = 16) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    fail("cannot listen");
  }
  socklen_t n = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

inline Fd acceptOn(const Fd& listener) {
  Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (c.get() < 0) fail("accept failed");
  return c;
}

// With more, the text goes out together with what is sent next.
inline void sendAll(int fd, const std::string& text, bool more = false) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n <= 0) fail("send failed");
    done += static_cast<size_t>(n);
  }
}

inline void sendFile(int socket, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open " + path);
  struct stat s {};
  ::fstat(fd.get(), &s);
  off_t offset = 0;
  while (offset < s.st_size) {
    ssize_t n = ::sendfile(socket, fd.get(), &offset, static_cast<size_t>(s.st_size - offset));
    if (n <= 0) fail("sendfile failed");
  }
}

// Everything the socket delivers until its end, into a new file, written in whole 128 KiB
// blocks (the last one short), as the server writes its batches. The kernel gives a write of a
// whole aligned block a page-cache folio of that size and odd-sized writes smaller ones, which
// cost differently (on a virtual machine whose host takes freed memory back, a large folio is
// far more often memory the host must fetch again): both sides write the same way. The block
// begins on a 4 KiB boundary, as the server's batches do: where a buffer lies within its page
// changes what the kernel's copies cost (16 bytes past a boundary, half as much again), and a
// heap buffer's place depends on what the process allocated before.
inline void receiveInto(const Fd& socket, const std::string& target) {
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) fail("cannot create " + target);
  constexpr size_t kBlock = 128 << 10;
  struct alignas(4096) Block {
    char bytes[kBlock];
  };
  auto block = std::make_unique_for_overwrite<Block>();
  char* piece = block->bytes;
  for (bool end = false; !end;) {
    size_t filled = 0;
    while (filled < kBlock) {
      ssize_t n = ::read(socket.get(), piece + filled, kBlock - filled);
      if (n < 0) fail("read failed");
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    if (::write(out.get(), piece, filled) != static_cast<ssize_t>(filled)) {
      fail("write failed");
    }
  }
}

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline bool sameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y) return false;
  // Buffers of a size the allocator keeps: a tree of many small files is checked file by
  // file, and a large buffer would be mapped and faulted in anew for each.
  std::vector<char> p(64 << 10);
  std::vector<char> q(64 << 10);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

// A child program, killed (after SIGTERM, with a grace period) and reaped by its owner. The
// child dies with the thread that started it, so children are started by the main thread.
class Process {
 public:
  Process() = default;
  // A copy of this process that runs body and ends with its result.
  static Process forked(const std::function<int()>& body) {
    pid_t parent = ::getpid();
    Process p;
    p.pid_ = ::fork();
    if (p.pid_ < 0) fail("fork failed");
    if (p.pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int result = 1;
      try {
        result = body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
      }
      ::_exit(result);
    }
    return p;
  }
  // Starts args[0] (searched on PATH) with stdin, stdout and stderr from the given descriptors
  // (-1: inherited), the variables of env on top of this environment, in cwd (empty: this one),
  // on the receivers' CPUs when it is one.
  Process(const std::vector<std::string>& args, int in, int out,
          const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
          bool receiver = false, int err = -1) {
    // Everything is prepared before fork: the child only duplicates, changes and executes.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (env.count(v.substr(0, v.find('='))) == 0) variables.push_back(v);
    }
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      // A benchmark that is killed takes its children along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (receiver) onReceiverCpus();
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) ::dup2(out, 1);
      if (err >= 0) ::dup2(err, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  // The wait status; the child is gone afterwards.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool succeeded() {
    int status = wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // SIGTERM, up to ten seconds to end, then SIGKILL; always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A command connection: the greeting read, reply lines read until a final one.
class Connection {
 public:
  Connection(int port, const char* from = "127.0.0.1") : fd_(connectTo(port, from)) {
    send("KivP\r\n");
    std::string greeting = final();
    if (greeting != "OK connected") fail("no greeting: " + greeting);
  }
  int fd() const { return fd_.get(); }
  void send(const std::string& text, bool more = false) const { sendAll(fd_.get(), text, more); }
  // The final line (OK or ERR) of the answer; lines before it are passed over.
  std::string final() {
    for (;;) {
      std::string line = next();
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
  }
  void newSession() {
    send("newSession\n");
    std::string reply = final();
    if (reply != "OK ") fail("newSession refused: " + reply);
  }
  // Passes lines over up to and including line; fails on a final line before it.
  void skipTo(const std::string& line) {
    for (;;) {
      std::string next = this->next();
      if (next == line) return;
      if (next.rfind("OK", 0) == 0 || next.rfind("ERR", 0) == 0) fail("no " + line + ": " + next);
    }
  }
  // Whether the server has said something (or ended) that was not read yet.
  bool answered() const {
    if (!buffer_.empty()) return true;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  std::string next() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 300'000) != 1) fail("no reply from the server");
      char piece[4096];
      ssize_t n = ::read(fd_.get(), piece, sizeof piece);
      if (n <= 0) fail("the server closed the connection");
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }
  Fd fd_;
  std::string buffer_;
};

// The daemon in simulation mode (the simulator's bay of two writers and a reader as drives,
// the simulator's mkisofs), with a state directory of its own and generous limits; stopped
// and reaped when its owner goes.
class Server {
 public:
  // extraConfig: further lines of the configuration file.
  Server(const std::string& program, const std::string& directory, int sessions = 10,
         const std::string& extraConfig = "")
      : dir_(fs::absolute(directory).string()), port_(freePort()) {
    // Children start in directories of their own: every path is absolute.
    const std::string binary = fs::absolute(program).string();
    const std::string& dir = dir_;
    std::string bin = fs::path(binary).parent_path().string();
    for (const char* sub : {"/spool", "/log", "/export", "/projects", "/kivsim", "/kivsim-init"}) {
      fs::create_directories(dir + sub);
    }
    std::map<std::string, std::string> env = {{"KIVSIM_DIR", dir + "/kivsim"}, {"BINDIR", bin}};
    Process init({bin + "/Kivsim", "init", "--writers", "2", "--reader"}, -1, -1, env,
                 dir + "/kivsim-init");
    if (!init.succeeded()) fail("Kivsim init failed");
    std::ofstream config(dir + "/config");
    config << "portNo = " << port_ << "\nlogDir = " << dir << "/log\nspoolDir = " << dir
           << "/spool\nexportDir = " << dir << "/export\nprojectsDir = " << dir
           << "/projects\nlogLevel = 2\nmaxMBytesPerSession = 100000\n"
           << "maxMBytesInSpoolDir = 1000000\nreservedMBytes = 100\n"
           << "maxOpenConnections = 10000\nmaxOpenSessions = " << sessions << "\n"
           << (extraConfig.find("removeSessions") == std::string::npos ? "removeSessions = on\n"
                                                                       : "")
           << "simulation = on\nmkisofsInternalPath = " << bin << "/mkisofs-sim\n"
           << extraConfig;
    // The simulator has no dvd+rw-mediainfo, and some systems lack it; only its presence
    // is checked.
    if (!fs::exists("/usr/bin/dvd+rw-mediainfo")) config << "dvd+rw-mediainfoPath = /bin/true\n";
    config.close();
    if (::geteuid() == 0) std::ofstream(dir + "/config-root") << "user root\ngroup root\n";
    env["KivserverConfig"] = dir + "/config";
    env["pidFile"] = dir + "/pid";
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    daemon_ =
        Process({binary, "--fg", "--config=" + dir + "/config"}, -1, null.get(), env, dir, true);
    Connection first(port_);  // fails unless the daemon serves clients
  }

  int port() const { return port_; }
  pid_t pid() const { return daemon_.pid(); }
  const std::string& dir() const { return dir_; }

  // A connection with an open session.
  std::unique_ptr<Connection> session(const char* from = "127.0.0.1") {
    auto c = std::make_unique<Connection>(port_, from);
    c->newSession();
    return c;
  }
  // Ends the connections and waits until the daemon has removed their sessions.
  void end(std::vector<std::unique_ptr<Connection>>& connections) {
    connections.clear();
    waitForEmptySpool();
  }
  void end(std::unique_ptr<Connection>& connection) {
    connection.reset();
    waitForEmptySpool();
  }
  // Sessions are the spool's directories; the daemon keeps files of its own beside them.
  void waitForEmptySpool() const {
    auto sessions = [this] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(dir_ + "/spool")) n += e.is_directory() ? 1 : 0;
      return n;
    };
    auto until = Clock::now() + std::chrono::seconds(300);
    while (sessions() > 0) {
      if (Clock::now() > until) fail("the sessions stay in the spool");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Where the file of the given name, put into the data track, is stored (in whichever
  // session holds it).
  std::string stored(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(dir_ + "/spool")) {
      std::string path = e.path().string() + "/track001/" + name;
      if (fs::exists(path)) return path;
    }
    return "";
  }
  // The daemon's resident memory in KiB.
  long rssKiB() const { return residentKiB(daemon_.pid()); }

  static long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    fail("no VmRSS for process " + std::to_string(pid));
  }

 private:
  std::string dir_;
  int port_;
  Process daemon_;
};

// What a row must reach: its ratio's median or the server's median figure at least or at
// most a value. A row may have several; without any it only reports.
struct Goal {
  enum Of { kRatio, kServer };
  Of of;
  bool atLeast;
  double value;

  std::string text(const std::string& unit) const {
    char t[64];
    if (of == kRatio) {
      std::snprintf(t, sizeof t, "ratio %s %.2f", atLeast ? ">=" : "<=", value);
    } else {
      std::snprintf(t, sizeof t, "%s %g %s", atLeast ? ">=" : "<=", value, unit.c_str());
    }
    return t;
  }
  bool met(double ratio, double server) const {
    double v = of == kRatio ? ratio : server;
    return atLeast ? v >= value : v <= value;
  }
};

// One row of figures: the server's and its baseline's, measured in alternating order, pair
// after pair; printed with their medians and the ratio's median and range, and once more as
// one summary line that bench/run.sh all gathers into its table:
//   ROW program what|unit|server|baseline|ratio|min|max|goal|met, missed or -
struct Row {
  Row(std::string what_, std::string unit_, std::vector<Goal> goals_ = {})
      : what(std::move(what_)), unit(std::move(unit_)), goals(std::move(goals_)) {}
  std::string what;
  std::string unit;
  std::vector<Goal> goals;
  std::vector<double> server, baseline;

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t half = v.size() / 2;
    return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
  }
  // Seconds get three decimals, rates and sizes one.
  std::string figure(double v) const {
    char text[32];
    std::snprintf(text, sizeof text, unit == "s" ? "%.3f" : "%.1f", v);
    return text;
  }
  void print() const {
    if (server.empty() || server.size() != baseline.size()) return;
    std::vector<double> ratios;
    for (size_t i = 0; i < server.size(); ++i) ratios.push_back(server[i] / baseline[i]);
    double ratio = median(ratios);
    double low = *std::min_element(ratios.begin(), ratios.end());
    double high = *std::max_element(ratios.begin(), ratios.end());
    std::printf("%-14s server %10s %-8s baseline %10s %-8s ratio %.2f (%.2f-%.2f)\n", what.c_str(),
                figure(median(server)).c_str(), unit.c_str(), figure(median(baseline)).c_str(),
                unit.c_str(), ratio, low, high);
    std::string goal;
    bool met = true;
    for (const Goal& g : goals) {
      goal += (goal.empty() ? "" : ", ") + g.text(unit);
      met = met && g.met(ratio, median(server));
    }
    std::printf("ROW %s%s%s|%s|%s|%s|%.2f|%.2f|%.2f|%s|%s\n", programName().c_str(),
                programName().empty() ? "" : " ", what.c_str(), unit.c_str(),
                figure(median(server)).c_str(), figure(median(baseline)).c_str(), ratio, low, high,
                goal.empty() ? "-" : goal.c_str(),
                goals.empty() ? "-"
                : met         ? "met"
                              : "missed");
    std::fflush(stdout);
  }
};

// Measures the server and its baseline pairs times, the server first in even pairs and the
// baseline first in odd ones, so that neither always runs on a warmer or busier machine. Before
// each measurement what the last one left for the disk is written out, untimed, so that
// neither inherits the other's writeback.
inline void alternate(Row& row, int pairs, const std::function<double()>& server,
                      const std::function<double()>& baseline) {
  auto measure = [](const std::function<double()>& run) {
    ::sync();
    return run();
  };
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      row.server.push_back(measure(server));
      row.baseline.push_back(measure(baseline));
    } else {
      row.baseline.push_back(measure(baseline));
      row.server.push_back(measure(server));
    }
    std::printf("  %s pair %d: server %s, baseline %s %s\n", row.what.c_str(), pair + 1,
                row.figure(row.server.back()).c_str(), row.figure(row.baseline.back()).c_str(),
                row.unit.c_str());
    std::fflush(stdout);
  }
}

// The benchmark's options: "--name value" pairs, each known by name.
class Options {
 public:
  Options(int argc, char** argv, int first, const std::map<std::string, long*>& known) {
    for (int i = first; i < argc; i += 2) {
      auto it = known.find(argv[i]);
      if (it == known.end() || i + 1 >= argc) fail(std::string("unknown option ") + argv[i]);
      char* end = nullptr;
      long value = std::strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || value < 0) fail(std::string("bad value for ") + argv[i]);
      *it->second = value;
    }
  }
};

}  // namespace bench
