// Upload throughput and memory: a large file, a tree of large files, a tree of many small
// files and several large files at once sent through the command protocol, against the same
// data sent the way a user would without the server (a file over a plain loopback TCP
// connection into a file, a tree as tar through a loopback connection into tar x; the many
// small files are sent with their commands pipelined, as tar streams them too); and the
// daemon's memory per stalled upload against a plain thread-per-connection receiver's. Server
// and baseline alternate in their order, pair after pair; both start timing with the first
// byte sent and leave the spool or their output removed, untimed, before the next one; every
// stored byte is checked. The client rows send the large file and the tree of large files with
// Kivclient (the program a user runs, from the server binary's folder), timed from its start
// to its end, against the plain copies and against this benchmark's own client, the three in
// turn.
//
//   bench_upload SERVER_BINARY WORK_DIR [--file-mb N] [--files N] [--file-kb N]
//       [--small-files N] [--small-kb N] [--parallel N] [--parallel-mb N] [--stalled N]
//       [--pairs N] [--parallel-pairs N] [--pin 0|1] [--client 0|1]
// --parallel N measures 1, 2, 4, ... up to N uploads at once; 0 leaves a row out. With --pin 1
// (the default) senders and receivers run on separate halves of the CPUs.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Secrets.h"
#include "support/BenchSupport.h"

using namespace bench;

namespace {

void makeFile(const std::string& path, size_t bytes, unsigned seed) {
  std::vector<uint64_t> block(std::min<size_t>(bytes / sizeof(uint64_t) + 1, 1 << 17));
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
  if (!out) fail("cannot write " + path);
}

// A directory "tree" of files, made once, sent whole.
struct Tree {
  std::string parent;  // holds the directory "tree"
  std::vector<std::string> names;
  double megabytes = 0;

  Tree(const std::string& parentDir, size_t files, size_t bytes, unsigned seed)
      : parent(parentDir) {
    fs::create_directories(parent + "/tree");
    for (size_t i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05zu.bin", i);
      names.emplace_back(name);
      makeFile(parent + "/tree/" + name, bytes, seed + static_cast<unsigned>(i));
    }
    megabytes = static_cast<double>(files * bytes) / 1e6;
  }
  std::string file(const std::string& name) const { return parent + "/tree/" + name; }
  // Every file of the tree has its copy below root ("root/tree/NAME").
  void check(const std::function<std::string(const std::string&)>& copyOf) const {
    for (const std::string& name : names) {
      if (!sameFile(file(name), copyOf("tree/" + name)))
        fail("a copy of tree/" + name + " differs");
    }
  }
};

// --- through the server -------------------------------------------------------------------

void putFile(Connection& c, const std::string& name, const std::string& path) {
  // The announcement goes out with the file's first bytes, as one segment when they fit.
  c.send("putFile " + name + " " + std::to_string(fs::file_size(path)) + " 0644 0\n", true);
  sendFile(c.fd(), path);
  std::string reply = c.final();
  if (reply != "OK file stored") fail("putFile refused: " + reply);
}

// Seconds for `count` uploads of the file at once, each into a session of its own.
double serverFiles(Server& server, const std::string& file, int count) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < count; ++i) connections.push_back(server.session());
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < count; ++i) {
    Connection& c = *connections[static_cast<size_t>(i)];
    jobs.emplace_back([&c, &file, i] { putFile(c, "big" + std::to_string(i) + ".bin", file); });
  }
  auto start = Clock::now();
  inParallel(jobs);
  double s = seconds(start);
  for (int i = 0; i < count; ++i) {
    if (!sameFile(file, server.stored("big" + std::to_string(i) + ".bin"))) {
      fail("a stored file differs");
    }
  }
  server.end(connections);
  return s;
}

double serverTree(Server& server, const Tree& tree) {
  std::unique_ptr<Connection> c = server.session();
  auto start = Clock::now();
  for (const std::string& name : tree.names) putFile(*c, "tree/" + name, tree.file(name));
  double s = seconds(start);
  tree.check([&server](const std::string& name) { return server.stored(name); });
  server.end(c);
  return s;
}

// The same with the commands pipelined, as the protocol allows: each putFile and its bytes go
// out without waiting for the replies, gathered into large sends, while a thread of its own
// reads the replies in step, one "OK file stored" per file. Timed until the last reply.
double serverTreePipelined(Server& server, const Tree& tree) {
  std::unique_ptr<Connection> c = server.session();
  constexpr size_t kSend = 256 << 10;
  std::string out;
  out.reserve(2 * kSend);
  std::vector<char> piece(64 << 10);
  auto start = Clock::now();
  inParallel({[&c, &tree] {
                for (size_t i = 0; i < tree.names.size(); ++i) {
                  std::string reply = c->final();
                  if (reply != "OK file stored") fail("putFile refused: " + reply);
                }
              },
              [&] {
                for (const std::string& name : tree.names) {
                  const std::string path = tree.file(name);
                  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                  if (in.get() < 0) fail("cannot open " + path);
                  struct stat status {};
                  ::fstat(in.get(), &status);
                  out +=
                      "putFile tree/" + name + " " + std::to_string(status.st_size) + " 0644 0\n";
                  ssize_t n;
                  while ((n = ::read(in.get(), piece.data(), piece.size())) > 0) {
                    out.append(piece.data(), static_cast<size_t>(n));
                  }
                  if (n < 0) fail("cannot read " + path);
                  if (out.size() >= kSend) {
                    c->send(out);
                    out.clear();
                  }
                }
                c->send(out);
              }});
  double s = seconds(start);
  tree.check([&server](const std::string& name) { return server.stored(name); });
  server.end(c);
  return s;
}

// --- through the server with Kivclient -----------------------------------------------------

// A daemon that keeps its sessions, with an account for Kivclient to log in with (only a
// logged-in user's session outlives the connection, so that its files can be checked).
class ClientServer {
 public:
  ClientServer(const std::string& binary, const std::string& dir)
      : server_(binary, dir, 16, "removeSessions = off\n"),
        client_((fs::path(fs::absolute(binary)).parent_path() / "Kivclient").string()),
        passwordFile_(server_.dir() + "/bench-password") {
    if (!fs::exists(client_)) fail("no Kivclient beside the server: " + client_);
    std::ofstream(server_.dir() + "/accounts")
        << "bench:" << hashPassword(String("bench-secret")) << ":\n";
    std::ofstream(passwordFile_) << "bench-secret\n";
  }

  // Seconds for Kivclient to upload what into a session of its own; check gets the data
  // track's folder, and the session is removed afterwards, untimed.
  double upload(const std::string& what, const std::function<void(const std::string&)>& check) {
    std::string session = "run" + std::to_string(++runs_);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto start = Clock::now();
    Process client({client_, "--server", "127.0.0.1:" + std::to_string(server_.port()), "--user",
                    "bench", "--password-file", passwordFile_, "--quiet", "upload", "--session",
                    session, "--no-link", what},
                   -1, null.get());
    if (!client.succeeded()) fail("Kivclient failed to upload " + what);
    double s = seconds(start);
    std::string stored = server_.dir() + "/spool/bench-" + session + "/track001";
    check(stored);
    fs::remove_all(server_.dir() + "/spool/bench-" + session);
    return s;
  }

 private:
  Server server_;
  std::string client_;
  std::string passwordFile_;
  int runs_ = 0;
};

// Kivclient, the plain copy and the benchmark's own client in turn, the order rotating pair
// after pair; Kivclient's figures are the server side of both rows.
void alternateClient(Row& againstPlain, Row& againstOwn, int pairs,
                     const std::function<double()>& client, const std::function<double()>& plain,
                     const std::function<double()>& own) {
  for (int pair = 0; pair < pairs; ++pair) {
    double figures[3] = {0, 0, 0};
    const std::function<double()>* runs[3] = {&client, &plain, &own};
    for (int i = 0; i < 3; ++i) {
      int which = (pair + i) % 3;
      ::sync();
      figures[which] = (*runs[which])();
    }
    againstPlain.server.push_back(figures[0]);
    againstPlain.baseline.push_back(figures[1]);
    againstOwn.server.push_back(figures[0]);
    againstOwn.baseline.push_back(figures[2]);
    std::printf("  %s pair %d: Kivclient %s, plain %s, own client %s %s\n",
                againstPlain.what.c_str(), pair + 1, againstPlain.figure(figures[0]).c_str(),
                againstPlain.figure(figures[1]).c_str(), againstPlain.figure(figures[2]).c_str(),
                againstPlain.unit.c_str());
    std::fflush(stdout);
  }
}

// --- without the server -------------------------------------------------------------------

// Seconds for `count` plain copies of the file at once, each over a loopback connection of
// its own into a file of its own, received by a process of its own with a thread per
// connection, as the server receives them (a receiver in the sender's own process is favoured:
// it measured about a tenth faster here, the switches between its threads being cheaper).
double plainFiles(const std::string& file, const std::string& work, int count) {
  int port = 0;
  Fd listener = listenOn(port, count + 4);
  auto target = [&work](int i) { return work + "/plain" + std::to_string(i) + ".bin"; };
  Process receiver = Process::forked([&listener, &target, count] {
    onReceiverCpus();
    std::vector<Fd> receivers;
    for (int i = 0; i < count; ++i) receivers.push_back(acceptOn(listener));
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < count; ++i) {
      Fd& in = receivers[static_cast<size_t>(i)];
      jobs.emplace_back([&in, &target, i] { receiveInto(in, target(i)); });
    }
    inParallel(jobs);
    return 0;
  });
  listener.reset();
  std::vector<Fd> senders;
  for (int i = 0; i < count; ++i) senders.push_back(connectTo(port));
  std::vector<std::function<void()>> jobs;
  for (Fd& out : senders) {
    jobs.emplace_back([&out, &file] {
      sendFile(out.get(), file);
      out.reset();
    });
  }
  auto start = Clock::now();
  inParallel(jobs);
  if (!receiver.succeeded()) fail("the plain receiver failed");
  double s = seconds(start);
  for (int i = 0; i < count; ++i) {
    if (!sameFile(file, target(i))) fail("a copied file differs");
    fs::remove(target(i));
  }
  return s;
}

// tar c into a pipe, the pipe spliced into a loopback connection, tar x from its other end;
// timed from the first byte tar c gives.
double plainTree(const Tree& tree, const std::string& target) {
  fs::create_directories(target);
  int port = 0;
  Fd listener = listenOn(port);
  Fd sender = connectTo(port);
  Process x;
  {
    Fd receiving = acceptOn(listener);
    x = Process({"tar", "x", "-C", target}, receiving.get(), -1, {}, "", true);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  Fd fromTar(ends[0]);
  Process c;
  {
    Fd intoPipe(ends[1]);
    ::fcntl(intoPipe.get(), F_SETPIPE_SZ, 1 << 20);
    c = Process({"tar", "c", "-C", tree.parent, "tree"}, -1, intoPipe.get());
  }
  pollfd ready{fromTar.get(), POLLIN, 0};
  if (::poll(&ready, 1, 60'000) != 1) fail("tar c gives nothing");
  auto start = Clock::now();
  for (;;) {
    ssize_t n = ::splice(fromTar.get(), nullptr, sender.get(), nullptr, 1 << 20,
                         SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n == 0) break;
    if (n < 0) fail("splice failed");
  }
  sender.reset();
  if (!c.succeeded()) fail("tar c failed");
  if (!x.succeeded()) fail("tar x failed");
  double s = seconds(start);
  tree.check([&target](const std::string& name) { return target + "/" + name; });
  fs::remove_all(target);
  return s;
}

// --- stalled uploads ----------------------------------------------------------------------

// The loopback address of the i-th of many clients: 50 to an address, from 127.0.0.2 on,
// below the daemon's limit per peer address.
std::string clientAddress(int i) { return "127.0.0." + std::to_string(2 + i / 50); }

const std::string kStalledHeader = " 1073741824 0644 0\nfirst bytes";

// Waits until the process's resident memory stops changing; returns it.
long settledKiB(pid_t pid) {
  long last = Server::residentKiB(pid);
  auto until = Clock::now() + std::chrono::seconds(20);
  int same = 0;
  while (same < 3 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = Server::residentKiB(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// KiB of the daemon's memory per upload that announced a large file and then stalled; a
// daemon of its own each time, since memory a process once had stays with it.
double serverStalled(const std::string& binary, const std::string& dir, int count) {
  fs::remove_all(dir);
  Server server(binary, dir, count + 8);
  long idle = settledKiB(server.pid());
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Connection>(server.port(), clientAddress(i).c_str());
    c->newSession();
    c->send("putFile stalled" + std::to_string(i) + ".bin" + kStalledHeader);
    connections.push_back(std::move(c));
  }
  long busy = settledKiB(server.pid());
  for (const auto& c : connections) {
    if (c->answered()) fail("a stalled upload was answered: " + c->final());
  }
  server.end(connections);
  return static_cast<double>(busy - idle) / count;
}

// The same for a receiver that serves each connection with a thread of its own, which reads
// the announcement and what follows into a buffer of the plain copy's size.
double plainStalled(int count) {
  int port = 0;
  Fd listener = listenOn(port, count + 4);
  Process receiver = Process::forked([&listener, count] {
    onReceiverCpus();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      auto c = std::make_shared<Fd>(acceptOn(listener));
      threads.emplace_back([c] {
        auto piece = std::make_unique_for_overwrite<char[]>(128 << 10);
        while (::read(c->get(), piece.get(), 128 << 10) > 0) {
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return 0;
  });
  long idle = settledKiB(receiver.pid());
  std::vector<Fd> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(connectTo(port, clientAddress(i).c_str()));
    sendAll(connections.back().get(),
            "putFile stalled" + std::to_string(i) + ".bin" + kStalledHeader);
  }
  long busy = settledKiB(receiver.pid());
  connections.clear();
  if (!receiver.succeeded()) fail("the plain receiver failed");
  return static_cast<double>(busy - idle) / count;
}

}  // namespace

int main(int argc, char** argv) {
  return runMain(
      argc, argv, "bench_upload SERVER_BINARY WORK_DIR [options]",
      [argc, argv](const std::string& binary, const std::string& work) {
        long fileMB = 1024;
        long files = 1000;
        long fileKB = 1024;
        long smallFiles = 10000;
        long smallKB = 4;
        long parallel = 8;
        long parallelMB = -1;
        long stalled = 500;
        long pairs = 5;
        long parallelPairs = 3;
        long pin = 1;
        long client = 1;
        Options(argc, argv, 3,
                {{"--file-mb", &fileMB},
                 {"--files", &files},
                 {"--file-kb", &fileKB},
                 {"--small-files", &smallFiles},
                 {"--small-kb", &smallKB},
                 {"--parallel", &parallel},
                 {"--parallel-mb", &parallelMB},
                 {"--stalled", &stalled},
                 {"--pairs", &pairs},
                 {"--parallel-pairs", &parallelPairs},
                 {"--pin", &pin},
                 {"--client", &client}});
        if (pin != 0 && !pinSides()) std::printf("fewer than two CPUs: nothing pinned\n");
        if (parallelMB < 0) parallelMB = fileMB;
        fs::create_directories(work + "/data");
        std::printf("making a %ld MiB file, %ld files of %ld KiB, %ld files of %ld KiB...\n",
                    fileMB, files, fileKB, smallFiles, smallKB);
        std::fflush(stdout);
        const std::string file = work + "/data/big.bin";
        makeFile(file, static_cast<size_t>(fileMB) << 20, 1);
        const std::string parallelFile = work + "/data/parallel.bin";
        if (parallel > 0) makeFile(parallelFile, static_cast<size_t>(parallelMB) << 20, 2);
        const Tree large(work + "/data/large", static_cast<size_t>(files),
                         static_cast<size_t>(fileKB) << 10, 3);
        const Tree small(work + "/data/small", static_cast<size_t>(smallFiles),
                         static_cast<size_t>(smallKB) << 10, 100000);

        std::vector<Row> rows;
        // The daemon is stopped before its directory goes.
        {
          Server server(binary, work + "/server", 16);
          auto megabytesPerSecond = [](double megabytes, const std::function<double()>& run) {
            return [megabytes, run] { return megabytes / run(); };
          };
          const double fileMegabytes = static_cast<double>(fileMB << 20) / 1e6;
          if (fileMB > 0) {
            Row row{"file", "MB/s", {{Goal::kRatio, true, 1.00}}};
            alternate(
                row, static_cast<int>(pairs),
                megabytesPerSecond(fileMegabytes, [&] { return serverFiles(server, file, 1); }),
                megabytesPerSecond(fileMegabytes, [&] { return plainFiles(file, work, 1); }));
            rows.push_back(row);
          }
          if (files > 0) {
            Row row{"tree", "MB/s", {{Goal::kRatio, true, 1.00}}};
            alternate(
                row, static_cast<int>(pairs),
                megabytesPerSecond(large.megabytes, [&] { return serverTree(server, large); }),
                megabytesPerSecond(large.megabytes,
                                   [&] { return plainTree(large, work + "/plain-tree"); }));
            rows.push_back(row);
          }
          if (smallFiles > 0) {
            Row row{"small files", "files/s", {{Goal::kRatio, true, 0.50}}};
            auto count = static_cast<double>(smallFiles);
            alternate(
                row, static_cast<int>(pairs),
                [&] { return count / serverTreePipelined(server, small); },
                [&] { return count / plainTree(small, work + "/plain-tree"); });
            rows.push_back(row);
          }
          const double parallelMegabytes = static_cast<double>(parallelMB << 20) / 1e6;
          for (int n = 1; parallel > 0 && n <= parallel; n *= 2) {
            Row row{"parallel " + std::to_string(n), "MB/s", {{Goal::kRatio, true, 0.80}}};
            alternate(row, static_cast<int>(parallelPairs),
                      megabytesPerSecond(n * parallelMegabytes,
                                         [&] { return serverFiles(server, parallelFile, n); }),
                      megabytesPerSecond(n * parallelMegabytes,
                                         [&] { return plainFiles(parallelFile, work, n); }));
            rows.push_back(row);
          }
          if (client != 0) {
            ClientServer clientServer(binary, work + "/client-server");
            auto rate = [](double megabytes, const std::function<double()>& run) {
              return [megabytes, run] { return megabytes / run(); };
            };
            if (fileMB > 0) {
              Row plainRow{"client file", "MB/s", {{Goal::kRatio, true, 0.90}}};
              Row ownRow{"vs own file", "MB/s", {{Goal::kRatio, true, 0.95}}};
              alternateClient(plainRow, ownRow, static_cast<int>(pairs),
                              rate(fileMegabytes,
                                   [&] {
                                     return clientServer.upload(
                                         file, [&](const std::string& stored) {
                                           if (!sameFile(file, stored + "/big.bin"))
                                             fail("a stored file differs");
                                         });
                                   }),
                              rate(fileMegabytes, [&] { return plainFiles(file, work, 1); }),
                              rate(fileMegabytes, [&] { return serverFiles(server, file, 1); }));
              rows.push_back(plainRow);
              rows.push_back(ownRow);
            }
            if (files > 0) {
              Row plainRow{"client tree", "MB/s", {{Goal::kRatio, true, 0.90}}};
              Row ownRow{"vs own tree", "MB/s", {{Goal::kRatio, true, 0.95}}};
              alternateClient(
                  plainRow, ownRow, static_cast<int>(pairs),
                  rate(large.megabytes,
                       [&] {
                         return clientServer.upload(
                             large.parent + "/tree", [&](const std::string& stored) {
                               large.check(
                                   [&](const std::string& name) { return stored + "/" + name; });
                             });
                       }),
                  rate(large.megabytes, [&] { return plainTree(large, work + "/plain-tree"); }),
                  rate(large.megabytes, [&] { return serverTree(server, large); }));
              rows.push_back(plainRow);
              rows.push_back(ownRow);
            }
          }
          if (stalled > 0) {
            // The memory goal holds for many connections at once: with few, the daemon's own
            // growth (a thread stack's first pages, the allocator's arenas) weighs more.
            std::vector<Goal> goals;
            if (stalled >= 500) goals.push_back({Goal::kServer, false, 64});
            Row row{"stalled " + std::to_string(stalled), "KiB/conn", goals};
            alternate(
                row, static_cast<int>(pairs),
                [&] { return serverStalled(binary, work + "/stalled", static_cast<int>(stalled)); },
                [&] { return plainStalled(static_cast<int>(stalled)); });
            rows.push_back(row);
          }
        }
        std::printf("\n");
        for (const Row& row : rows) row.print();
        std::printf(
            "goals: file and tree ratio >= 1.00, small files >= 0.50, parallel >= 0.80; client "
            "file and tree >= 0.90, vs own >= 0.95; the stalled row's ratio is memory (lower "
            "is better), at most 64 KiB per connection at 500\n");
      });
}
