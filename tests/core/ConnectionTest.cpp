// Accepting connections and handing them to their thread: limits, bind retries, the
// protocol decision and what a failing handler leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Exception.h"
#include "core/Kivserver.h"
#include "core/Log.h"
#include "core/ServerSocket.h"
#include "core/TimeLimits.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// Checks the steps a connection passes through, from the listening socket to the end of its
// thread. The limit on connections hands out slots, a slot moves into the connection object, and
// destroying that object gives it back. Refused peers are logged at a limited rate; that test
// passes its own points in time and so needs no waiting. The socket tests use real loopback
// connections on a free port, and the handler test uses a socket pair and runs the connection on
// its own thread of control.
TEST(RefusalLogTest, OneLineASecondPerPeerAndNoCountLost) {
  using namespace std::chrono;
  RefusalLog refusals;
  RefusalLog::Clock::time_point t0{};
  EXPECT_EQ(refusals.admit("10.0.0.1", t0), 0);
  EXPECT_EQ(refusals.admit("10.0.0.1", t0 + 100ms), std::nullopt);
  EXPECT_EQ(refusals.admit("10.0.0.1", t0 + 900ms), std::nullopt);
  EXPECT_EQ(refusals.admit("10.0.0.2", t0 + 900ms), 0) << "each peer has its own second";
  // A full second after the logged line the peer may be logged again, and the result is the number
  // of refusals left out meanwhile: those at 100 and 900 ms. The count then starts anew, so the
  // one at 1500 ms is the 1 handed back below.
  EXPECT_EQ(refusals.admit("10.0.0.1", t0 + 1000ms), 2);
  EXPECT_EQ(refusals.admit("10.0.0.1", t0 + 1500ms), std::nullopt);
  // A peer that went quiet with refusals left out is handed back once, with its count.
  EXPECT_EQ(refusals.takeQuiet(t0 + 1900ms),
            (std::vector<std::pair<std::string, int>>{}));  // 10.0.0.2 is forgotten silently
  EXPECT_EQ(refusals.takeQuiet(t0 + 2000ms),
            (std::vector<std::pair<std::string, int>>{{"10.0.0.1", 1}}));
  // The count was already handed back, so it must not be reported a second time here.
  EXPECT_EQ(refusals.admit("10.0.0.1", t0 + 2100ms), 0);
  // Past the bound, new peers are logged every time instead of being remembered.
  for (size_t i = 0; i < RefusalLog::kMaxPeers; ++i) {
    refusals.admit("peer" + std::to_string(i), t0 + 2100ms);
  }
  EXPECT_EQ(refusals.admit("late", t0 + 2100ms), 0);
  EXPECT_EQ(refusals.admit("late", t0 + 2100ms), 0);
}

TEST(TimeLimitsTest, TheEnvironmentListShortensTheLimits) {
  using namespace std::chrono;
  // Values are in seconds and may have a fraction; limits the list doesn't name keep their
  // defaults.
  std::optional<TimeLimits> limits = TimeLimits::parse("firstCommand=0.5,uploadIdle=2");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->firstCommand, 500ms);
  EXPECT_EQ(limits->uploadIdle, 2000ms);
  EXPECT_EQ(limits->request, 30000ms);
  EXPECT_EQ(limits->wrongPassword, 1000ms);
  EXPECT_EQ(limits->converterIdle, 60000ms);
  EXPECT_EQ(limits->cdrecordSilence, 3600000ms);
  limits = TimeLimits::parse("converterIdle=0.25,request=1,cdrecordSilence=2");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->converterIdle, 250ms);
  EXPECT_EQ(limits->request, 1000ms);
  // Each parse starts from the defaults, so the 2 seconds of the first list don't carry over.
  EXPECT_EQ(limits->uploadIdle, 120000ms);
  EXPECT_EQ(limits->cdrecordSilence, 2000ms);
  // One bad item refuses the whole list, even after a good one: "request=1," fails because of the
  // empty item at its end. Units, signs and other separators aren't accepted either.
  for (const char* bad :
       {"", "firstCommand", "firstCommand=", "firstCommand=x", "nope=1", "request=-1", "request=1,",
        "request=1;uploadIdle=2", "converterIdle=1s"}) {
    EXPECT_FALSE(TimeLimits::parse(bad)) << bad;
  }
  EXPECT_EQ(TimeLimits::secondsText(60000ms), "60");
  EXPECT_EQ(TimeLimits::secondsText(500ms), "0.5");
  EXPECT_EQ(TimeLimits::secondsText(1250ms), "1.25");
}

TEST(SocketTest, KeepAliveProbesAVanishedPeer) {
  int port = freePort();
  ServerSocket server(port);
  // The kernel completes the connection while it waits in the listening queue, so one thread can
  // connect first and accept afterwards.
  int client = connectTo(port);
  std::unique_ptr<Socket> accepted = server.accept();
  ASSERT_TRUE(accepted->keepAlive());
  auto option = [&](int level, int name) {
    // Starts at 0, so an option that can't be read fails the comparison.
    int value = 0;
    socklen_t size = sizeof value;
    ::getsockopt(accepted->getFD(), level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // After 60 idle seconds come up to 6 probes 10 seconds apart, so a peer that vanished is noticed
  // after about 60 + 6 * 10 = 120 seconds.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
  ::close(client);
}

TEST(ConnectionSlotsTest, LimitsInAllAndPerPeer) {
  ConnectionSlots slots(/*maxConnections=*/3, /*maxPerPeer=*/2);
  auto a1 = slots.acquire("10.0.0.1");
  auto a2 = slots.acquire("10.0.0.1");
  auto a3 = slots.acquire("10.0.0.1");
  EXPECT_TRUE(a1.held());
  EXPECT_TRUE(a2.held());
  EXPECT_FALSE(a3.held()) << "a third from one peer";
  // Succeeds only if the refused a3 took no place: with it counted, all three would be gone.
  auto b1 = slots.acquire("10.0.0.2");
  EXPECT_TRUE(b1.held());
  auto c1 = slots.acquire("10.0.0.3");
  EXPECT_FALSE(c1.held()) << "a fourth in all";
  EXPECT_EQ(slots.inUse(), 3);

  {
    ConnectionSlots::Slot moved = std::move(a1);  // moving does not count twice
    EXPECT_EQ(slots.inUse(), 3);
  }
  // The slot went with the moved object and was released at the end of its block; a2 and b1
  // remain.
  EXPECT_EQ(slots.inUse(), 2);
  EXPECT_TRUE(slots.acquire("10.0.0.3").held());  // released again right away
  EXPECT_TRUE(slots.acquire("10.0.0.1").held());
  EXPECT_EQ(slots.inUse(), 2);
}

TEST(ServerSocketTest, BusyPortIsRetriedAndThenRefused) {
  int port = freePort();
  ServerSocket first(port);
  auto started = std::chrono::steady_clock::now();
  try {
    ServerSocket second(port, /*bindAttempts=*/3, std::chrono::milliseconds(50));
    FAIL() << "bound a port that is in use";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), ("cannot bind socket to port " + std::to_string(port)).c_str());
  }
  // Two waits between three attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ServerSocketTest, AcceptedSocketsAreCloseOnExec) {
  int port = freePort();
  ServerSocket server(port);
  // Without the flag, a program started by the server would inherit the descriptor and could keep
  // the port or connection open.
  EXPECT_NE(::fcntl(server.getFD(), F_GETFD) & FD_CLOEXEC, 0);
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  std::unique_ptr<Socket> accepted = server.accept();
  // Checked separately because on Linux an accepted socket doesn't inherit this flag from the
  // listening one.
  EXPECT_NE(::fcntl(accepted->getFD(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(accepted->getPeerName(), "127.0.0.1");
  ::close(client);
}

// Reports through references because the thread owns and destroys the object, leaving the test
// nothing to ask. The two atomics must outlive it.
class Flagged : public Thread {
 public:
  Flagged(std::atomic<int>& ran, std::atomic<int>& destroyed) : ran_(ran), destroyed_(destroyed) {}
  ~Flagged() override { destroyed_ = 1; }
  void run() override { ran_ = 1; }

 private:
  std::atomic<int>& ran_;
  std::atomic<int>& destroyed_;
};

TEST(ThreadTest, StartedThreadRunsAndDestroysItsObject) {
  std::atomic<int> ran{0}, destroyed{0};
  ASSERT_TRUE(Thread::start(std::make_unique<Flagged>(ran, destroyed)));
  // Waits for the destructor, the last of the two events, for up to 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(destroyed, 1);
}

TEST(KivserverTest, HandlerExceptionIsLoggedAndTheThreadEnds) {
  TempDir dir;
  LogCapture capture(dir, 5, "threads");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  kivtest::sendAll(pair[1], "GET / HTTP/1.0\r\n\r\n");  // speaks at once: HTTP
  ConnectionSlots slots;
  ConnectionHandlers handlers;
  std::atomic<bool> commandSide{false};
  // The "%s" must reach the log unchanged, which shows that an exception's text isn't used as a
  // format.
  handlers.serveHTTP = [](Socket&) { throw Exception(String("no such page: %s")); };
  handlers.serveCommands = [&commandSide](Socket&) { commandSide = true; };
  {
    Kivserver connection(std::make_unique<Socket>(UniqueFd(pair[0]), 100), handlers,
                         slots.acquire("peer"));
    EXPECT_EQ(slots.inUse(), 1);
    // Called directly rather than through Thread::start, so the log is complete on return; an
    // exception that got out of run() would fail the test.
    connection.run();
    EXPECT_EQ(slots.inUse(), 1) << "the slot is the thread's until it is gone";
  }
  EXPECT_EQ(slots.inUse(), 0);
  EXPECT_FALSE(commandSide);
  std::string log = readFile(dir.file("log"));
  EXPECT_NE(log.find(" L1 Exception: no such page: %s\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L5 threads terminated\n"), std::string::npos) << log;
  // The peer sees the connection end.
  EXPECT_EQ(readAll(pair[1], 5s), "");
  ::close(pair[1]);
}

}  // namespace
