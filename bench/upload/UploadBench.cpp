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

#include "support/BenchSupport.h"

using namespace bench;

namespace {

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

struct Data {
  std::string file;
  std::string tree;
  std::vector<std::string> names;
  double megabytesFile = 0;
  double megabytesTree = 0;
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

double plainTree(const Data& data, const std::string& target) {
  fs::create_directories(target);
  int port = 0;
  int listener = listenOn(port);
  auto start = Clock::now();
  int sender = connectTo(port);
  int receiving = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  pid_t x = spawn({"tar", "x", "-C", target}, receiving, -1);
  pid_t c =
      spawn({"tar", "c", "-C", fs::path(data.tree).parent_path().string(), "tree"}, -1, sender);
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
