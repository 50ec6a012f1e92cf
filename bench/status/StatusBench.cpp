// The live status page while a burn is being written: clients that ask for /status.html again
// and again, one request per connection as browsers do here, against the same clients fetching
// a static file of the same size from the same server (the page's own bytes, put into a copy
// of the web root), in alternating order. The page is made anew for every request from the
// writers, the queue, the spool and the history; the file is only copied. A burn on the
// simulator, paced like a real drive, goes on throughout: one burn after another on the same
// session, and every measurement starts while one is writing.
//
//   bench_status SERVER_BINARY WORK_DIR [--seconds N] [--clients N] [--rounds N]
//                [--burn-mb N]

#include <atomic>
#include <condition_variable>

#include "support/BenchSupport.h"

using namespace bench;

namespace {

// Source addresses of each client.
constexpr int kAddresses = 32;

// Files of 1 MiB, mb MiB in all; contents that do not compress.
void makeTree(const std::string& dir, long mb) {
  fs::create_directories(dir);
  std::vector<char> bytes(1 << 20);
  uint64_t x = 88172645463325252ULL;
  for (long i = 0; i < mb; ++i) {
    for (char& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<char>(x);
    }
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void uploadTree(Connection& c, const std::string& tree) {
  for (const auto& e : fs::directory_iterator(tree)) {
    std::string name = e.path().filename().string();
    c.send("putFile " + name + " " + std::to_string(e.file_size()) + " 0644 0\n", true);
    sendFile(c.fd(), e.path().string());
    std::string reply = c.final();
    if (reply != "OK file stored") fail("putFile refused: " + reply);
  }
}

// The simulator's control panel.
void sim(const Server& server, const std::vector<std::string>& args, const std::string& bin) {
  std::vector<std::string> argv = {bin + "/Kivsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Process child(argv, -1, null.get(), {{"KIVSIM_DIR", server.dir() + "/kivsim"}},
                server.dir() + "/kivsim-init");
  if (!child.succeeded()) fail("Kivsim " + args[0] + " failed");
}

// One request on a connection of its own; the whole answer, which must be a 200 one.
size_t fetch(int port, const char* from, const std::string& request) {
  Fd fd = connectTo(port, from);
  sendAll(fd.get(), request);
  std::string answer;
  char piece[16384];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) fail("no answer from the server");
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0) fail("read failed");
    if (n == 0) break;
    answer.append(piece, static_cast<size_t>(n));
  }
  if (answer.rfind("HTTP/1.0 200 ", 0) != 0) fail("not answered with 200: " + answer.substr(0, 80));
  return answer.size();
}

std::string body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) fail("an answer without a head");
  return answer.substr(end + 4);
}

std::string get(int port, const std::string& path) {
  Fd fd = connectTo(port);
  sendAll(fd.get(), "GET " + path + " HTTP/1.0\r\n\r\n");
  std::string answer;
  char piece[16384];
  ssize_t n;
  while ((n = ::read(fd.get(), piece, sizeof piece)) > 0)
    answer.append(piece, static_cast<size_t>(n));
  return answer;
}

// Burns the session open on c again and again until stop, telling through writing whether a
// burn's data is being written right now.
class BurnLoop {
 public:
  explicit BurnLoop(Connection& c) : c_(c), thread_([this] { loop(); }) {}
  ~BurnLoop() {
    stop_ = true;
    thread_.join();
  }
  // Waits until a burn writes; fails when none does within a few minutes.
  void waitForWriting() {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::minutes(5),
                           [this] { return writing_ || failed_; }) ||
        failed_) {
      fail("no burn is being written: " + failure_);
    }
  }
  bool writing() {
    std::scoped_lock guard(lock_);
    return writing_;
  }
  int burns() const { return burns_; }

 private:
  void loop() {
    try {
      while (!stop_) {
        c_.send("burnSession\n");
        c_.skipTo("HINT cdrecord started");
        set(true);
        std::string reply = c_.final();
        set(false);
        if (reply != "OK cdrecord success") fail("burn failed: " + reply);
        ++burns_;
        c_.send("openSession\n");
        if (c_.final() != "OK ") fail("openSession refused");
      }
    } catch (const std::exception& e) {
      std::scoped_lock guard(lock_);
      failed_ = true;
      writing_ = false;
      failure_ = e.what();
      changed_.notify_all();
    }
  }
  void set(bool writing) {
    std::scoped_lock guard(lock_);
    writing_ = writing;
    changed_.notify_all();
  }

  Connection& c_;
  std::atomic<bool> stop_{false};
  std::atomic<int> burns_{0};
  std::mutex lock_;  // guards writing_, failed_, failure_
  std::condition_variable changed_;
  bool writing_ = false;
  bool failed_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  return runMain(
      argc, argv, "bench_status SERVER_BINARY WORK_DIR [options]",
      [&](const std::string& program, const std::string& work) {
        long secondsEach = 10, clients = 8, rounds = 5, burnMb = 32;
        Options(argc, argv, 3,
                {{"--seconds", &secondsEach},
                 {"--clients", &clients},
                 {"--rounds", &rounds},
                 {"--burn-mb", &burnMb}});
        const std::string bin = fs::absolute(program).parent_path().string();
        const std::string webRoot = work + "/www";
        fs::copy(KIV_WEB_ROOT, webRoot, fs::copy_options::recursive);
        const std::string tree = work + "/tree";
        makeTree(tree, burnMb);

        // The simulated drives write at the pace of real ones: a burn lasts as long as it would
        // at the writer's speed.
        ::setenv("KIVSIM_SPEED", "1", 1);
        Server server(program, work + "/server", 10,
                      "httpDir = " + fs::absolute(webRoot).string() +
                          "\nejectOnReservation = off\nremoveSessions = off\n");
        for (const char* drive : {"1", "2"}) sim(server, {"auto", drive, "CD-R"}, bin);
        for (const char* drive : {"1", "2"}) sim(server, {"insert", drive, "CD-R"}, bin);
        Connection c(server.port());
        c.newSession();
        uploadTree(c, tree);
        BurnLoop burning(c);
        burning.waitForWriting();

        // The page as it is during the burn, as the file of the same size.
        std::string page = body(get(server.port(), "/status.html"));
        if (page.find("<html") == std::string::npos) fail("no status page: " + page.substr(0, 80));
        std::ofstream(webRoot + "/status-copy.txt", std::ios::binary) << page;
        std::printf(
            "status: %ld clients for %ld s each, %ld rounds, a page of %zu bytes, "
            "during a burn of %ld MB\n",
            clients, secondsEach, rounds, page.size(), burnMb);

        int duringWrite = 0;
        int measured = 0;
        auto rate = [&](const std::string& path) {
          return [&, path] {
            burning.waitForWriting();
            const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
            std::atomic<long> done{0};
            auto until = Clock::now() + std::chrono::seconds(secondsEach);
            auto start = Clock::now();
            std::vector<std::function<void()>> jobs;
            for (long i = 0; i < clients; ++i) {
              jobs.emplace_back([&, i] {
                // Every client comes from addresses of its own, a new one for each request in
                // turn: the server closes first, and the connections it keeps in TIME_WAIT
                // would otherwise meet the client's reused ports.
                std::vector<std::string> sources;
                for (int k = 0; k < kAddresses; ++k) {
                  sources.push_back("127." + std::to_string(1 + k) + ".0." + std::to_string(2 + i));
                }
                for (size_t n = 0; Clock::now() < until; ++n) {
                  fetch(server.port(), sources[n % sources.size()].c_str(), request);
                  ++done;
                }
              });
            }
            inParallel(jobs);
            double elapsed = seconds(start);
            ++measured;
            if (burning.writing()) ++duringWrite;
            return static_cast<double>(done) / elapsed;
          };
        };
        Row row("status page", "req/s", {{Goal::kServer, true, 1000}, {Goal::kRatio, true, 0.50}});
        alternate(row, static_cast<int>(rounds), rate("/status.html"), rate("/status-copy.txt"));
        row.print();
        std::printf("a burn was writing at the end of %d of %d measurements; %d burns finished\n",
                    duringWrite, measured, burning.burns());
      });
}
