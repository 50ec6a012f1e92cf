// Accepting connections and handing them to their thread: limits, bind retries, the
// protocol decision and what a failing handler leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Exception.h"
#include "core/Kivserver.h"
#include "core/Log.h"
#include "core/ServerSocket.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

TEST(ConnectionSlotsTest, LimitsInAllAndPerPeer) {
  ConnectionSlots slots(/*maxConnections=*/3, /*maxPerPeer=*/2);
  auto a1 = slots.acquire("10.0.0.1");
  auto a2 = slots.acquire("10.0.0.1");
  auto a3 = slots.acquire("10.0.0.1");
  EXPECT_TRUE(a1.held());
  EXPECT_TRUE(a2.held());
  EXPECT_FALSE(a3.held()) << "a third from one peer";
  auto b1 = slots.acquire("10.0.0.2");
  EXPECT_TRUE(b1.held());
  auto c1 = slots.acquire("10.0.0.3");
  EXPECT_FALSE(c1.held()) << "a fourth in all";
  EXPECT_EQ(slots.inUse(), 3);

  {
    ConnectionSlots::Slot moved = std::move(a1);  // moving does not count twice
    EXPECT_EQ(slots.inUse(), 3);
  }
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
  EXPECT_NE(::fcntl(server.getFD(), F_GETFD) & FD_CLOEXEC, 0);
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  std::unique_ptr<Socket> accepted = server.accept();
  EXPECT_NE(::fcntl(accepted->getFD(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(accepted->getPeerName(), "127.0.0.1");
  ::close(client);
}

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
  handlers.serveHTTP = [](Socket&) { throw Exception(String("no such page: %s")); };
  handlers.serveCommands = [&commandSide](Socket&) { commandSide = true; };
  {
    Kivserver connection(std::make_unique<Socket>(UniqueFd(pair[0]), 100), handlers,
                         slots.acquire("peer"));
    EXPECT_EQ(slots.inUse(), 1);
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
