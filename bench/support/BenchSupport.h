#pragma once
// What the benchmarks share: a daemon started from a given binary with a state directory of
// its own, a command connection, loopback sockets and child programs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot find a free port");
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int connectTo(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("cannot connect to port " + std::to_string(port));
}

inline int listenOn(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    fail("cannot listen");
  }
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

inline void sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    done += static_cast<size_t>(n);
  }
}

inline void sendFile(int socket, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  struct stat s {};
  ::fstat(fd, &s);
  off_t offset = 0;
  while (offset < s.st_size) {
    ssize_t n = ::sendfile(socket, fd, &offset, static_cast<size_t>(s.st_size - offset));
    if (n <= 0) fail("sendfile failed");
  }
  ::close(fd);
}

// Reads reply lines until a final one; returns it.
class Replies {
 public:
  explicit Replies(int fd) : fd_(fd) {}
  std::string final() {
    for (;;) {
      std::string line = next();
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
  }

 private:
  std::string next() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char piece[4096];
      ssize_t n = ::read(fd_, piece, sizeof piece);
      if (n <= 0) fail("the server closed the connection");
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::string buffer_;
};

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class Server {
 public:
  Server(const std::string& binary, const std::string& dir) : dir_(dir) {
    port_ = freePort();
    fs::create_directories(dir + "/spool");
    fs::create_directories(dir + "/log");
    std::ofstream(dir + "/config")
        << "portNo = " << port_ << "\nlogDir = " << dir << "/log\nspoolDir = " << dir
        << "/spool\nexportDir = " << dir << "\nprojectsDir = " << dir
        << "\nlogLevel = 2\nmaxMBytesPerSession = 100000\n"
        << "maxMBytesInSpoolDir = 1000000\nreservedMBytes = 100\n";
    // Simulation mode with a bay of one virtual writer: without drives and their tools the
    // daemon answers every connection with its configuration error.
    std::string bin = fs::absolute(binary).parent_path().string();
    std::ofstream(dir + "/config", std::ios::app)
        << "simulation = on\nmkisofsInternalPath = " << bin
        << "/mkisofs-sim\ndvd+rw-mediainfoPath = /bin/true\n";
    fs::create_directories(dir + "/sim");
    std::string init = "cd " + dir + "/sim && KIVSIM_DIR=" + dir + "/sim " + bin +
                       "/Kivsim init --writers 1 >/dev/null 2>&1";
    if (!fs::exists(dir + "/sim/bay") && std::system(init.c_str()) != 0) fail("Kivsim init");
    if (::geteuid() == 0) std::ofstream(dir + "/config-root") << "user root\ngroup root\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("KivserverConfig", (dir + "/config").c_str(), 1);
      ::setenv("pidFile", (dir + "/pid").c_str(), 1);
      ::setenv("BINDIR", bin.c_str(), 1);
      ::setenv("KIVSIM_DIR", (dir + "/sim").c_str(), 1);
      std::string config = "--config=" + dir + "/config";
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(binary.c_str(), binary.c_str(), "--fg", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A command connection with an open, freshly emptied session.
  int session() {
    // The previous run's session is deleted when its connection ends; wait for that.
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!fs::is_empty(dir_ + "/spool") && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int fd = connectTo(port_);
    sendAll(fd, "KivP\r\n");
    replies_ = std::make_unique<Replies>(fd);
    if (replies_->final() != "OK connected") fail("no greeting");
    sendAll(fd, "newSession\n");
    if (replies_->final() != "OK ") fail("newSession refused");
    return fd;
  }
  Replies& replies() { return *replies_; }
  // The data track of the only session in the spool.
  std::string track() const { return sessionDir() + "/track001"; }
  // The only session in the spool.
  std::string sessionDir() const {
    for (const auto& e : fs::directory_iterator(dir_ + "/spool")) return e.path().string();
    return "";
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Replies> replies_;
};

// Starts a program with stdin and stdout from the given descriptors (-1: inherited).
inline pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace bench
