// Upload throughput: a large file and a tree of many files sent through the command protocol,
// against the same data sent the way a user would without the server (the file over a plain
// loopback TCP connection into a file, the tree as tar through a loopback connection into
// tar x). The two ways alternate, pair after pair; every stored byte is checked; the figures
// and the ratios (median and spread) are printed.
//
//   bench_upload SERVER_BINARY WORK_DIR [--file-mb N] [--files N] [--file-kb N] [--pairs N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_upload: %s\n", what.c_str());
  std::exit(1);
}

int freePort() {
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

int connectTo(int port) {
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

int listenOn(int& port) {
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

void sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    done += static_cast<size_t>(n);
  }
}

void sendFile(int socket, const std::string& path) {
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

void makeFile(const std::string& path, size_t bytes, unsigned seed) {
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < bytes;) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  std::vector<char> p(1 << 20);
  std::vector<char> q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Data {
  std::string file;
  std::string tree;
  std::vector<std::string> names;
  double megabytesFile = 0;
  double megabytesTree = 0;
};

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
    if (::geteuid() == 0) std::ofstream(dir + "/config-root") << "user root\ngroup root\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("KivserverConfig", (dir + "/config").c_str(), 1);
      ::setenv("pidFile", (dir + "/pid").c_str(), 1);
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
  std::string track() const {
    for (const auto& e : fs::directory_iterator(dir_ + "/spool")) {
      return e.path().string() + "/track001";
    }
    return "";
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Replies> replies_;
};

double serverFile(Server& server, const Data& data) {
  int fd = server.session();
  auto start = Clock::now();
  sendAll(fd, "putFile big.bin " + std::to_string(fs::file_size(data.file)) + " 0644 0\n");
  sendFile(fd, data.file);
  if (server.replies().final() != "OK file stored") fail("putFile refused");
  double s = seconds(start);
  if (!sameFile(data.file, server.track() + "/big.bin")) fail("the stored file differs");
  ::close(fd);
  return data.megabytesFile / s;
}

double serverTree(Server& server, const Data& data) {
  int fd = server.session();
  auto start = Clock::now();
  for (const std::string& name : data.names) {
    std::string path = data.tree + "/" + name;
    sendAll(fd, "putFile tree/" + name + " " + std::to_string(fs::file_size(path)) + " 0644 0\n");
    sendFile(fd, path);
    if (server.replies().final() != "OK file stored") fail("putFile refused");
  }
  double s = seconds(start);
  for (const std::string& name : data.names) {
    if (!sameFile(data.tree + "/" + name, server.track() + "/tree/" + name)) {
      fail("a stored tree file differs");
    }
  }
  ::close(fd);
  return data.megabytesTree / s;
}

double plainFile(const Data& data, const std::string& target) {
  int port = 0;
  int listener = listenOn(port);
  auto start = Clock::now();
  std::thread receiver([listener, &target] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> piece(128 << 10);
    ssize_t n;
    while ((n = ::read(c, piece.data(), piece.size())) > 0) {
      if (::write(out, piece.data(), static_cast<size_t>(n)) != n) fail("write failed");
    }
    ::close(out);
    ::close(c);
  });
  int fd = connectTo(port);
  sendFile(fd, data.file);
  ::close(fd);
  receiver.join();
  double s = seconds(start);
  ::close(listener);
  if (!sameFile(data.file, target)) fail("the copied file differs");
  fs::remove(target);
  return data.megabytesFile / s;
}

pid_t spawnTar(const std::vector<std::string>& args, int in, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("tar", argv.data());
    ::_exit(127);
  }
  return pid;
}

double plainTree(const Data& data, const std::string& target) {
  fs::create_directories(target);
  int port = 0;
  int listener = listenOn(port);
  auto start = Clock::now();
  int sender = connectTo(port);
  int receiving = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  pid_t x = spawnTar({"tar", "x", "-C", target}, receiving, -1);
  pid_t c =
      spawnTar({"tar", "c", "-C", fs::path(data.tree).parent_path().string(), "tree"}, -1, sender);
  ::close(sender);
  ::close(receiving);
  int status = 0;
  ::waitpid(c, &status, 0);
  ::waitpid(x, &status, 0);
  double s = seconds(start);
  ::close(listener);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("tar x failed");
  for (const std::string& name : data.names) {
    if (!sameFile(data.tree + "/" + name, target + "/tree/" + name)) fail("a tar file differs");
  }
  fs::remove_all(target);
  return data.megabytesTree / s;
}

struct Figures {
  std::vector<double> server, plain;
  void print(const char* what) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < server.size(); ++i) ratios.push_back(server[i] / plain[i]);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "%-5s server %7.0f MB/s  plain %7.0f MB/s  ratio median %.2f (min %.2f, max %.2f)\n", what,
        median(server), median(plain), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_upload SERVER_BINARY WORK_DIR [options]");
  std::string binary = argv[1];
  std::string work = argv[2];
  size_t fileMB = 1024;
  size_t files = 1000;
  size_t fileKB = 1024;
  int pairs = 5;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    size_t value = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--file-mb") fileMB = value;
    if (option == "--files") files = value;
    if (option == "--file-kb") fileKB = value;
    if (option == "--pairs") pairs = static_cast<int>(value);
  }
  fs::remove_all(work);
  fs::create_directories(work + "/data/tree");
  Data data;
  data.file = work + "/data/big.bin";
  data.tree = work + "/data/tree";
  std::printf("making %zu MiB file and %zu files of %zu KiB...\n", fileMB, files, fileKB);
  makeFile(data.file, fileMB << 20, 1);
  for (size_t i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04zu.bin", i);
    data.names.emplace_back(name);
    makeFile(data.tree + "/" + name, fileKB << 10, static_cast<unsigned>(i + 2));
  }
  data.megabytesFile = static_cast<double>(fileMB << 20) / 1e6;
  data.megabytesTree = static_cast<double>(files * (fileKB << 10)) / 1e6;

  auto server = std::make_unique<Server>(binary, work + "/server");
  Figures file;
  Figures tree;
  for (int pair = 0; pair < pairs; ++pair) {
    file.server.push_back(serverFile(*server, data));
    file.plain.push_back(plainFile(data, work + "/plain.bin"));
    tree.plain.push_back(plainTree(data, work + "/plain-tree"));
    tree.server.push_back(serverTree(*server, data));
    std::printf("pair %d: file %.0f / %.0f MB/s, tree %.0f / %.0f MB/s\n", pair + 1,
                file.server.back(), file.plain.back(), tree.server.back(), tree.plain.back());
    std::fflush(stdout);
  }
  file.print("file");
  tree.print("tree");
  std::printf("goals: file ratio >= 0.90, tree ratio >= 1.00\n");
  server.reset();
  fs::remove_all(work);
  return 0;
}
