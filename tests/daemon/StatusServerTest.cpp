// The status port of the real daemon: a browser that connects there is sent on to the main
// port, whatever it asked for; a malformed or stalled request costs only itself, and a status
// port that cannot be opened leaves the daemon serving. The daemon's listening sockets are
// read from /proc, so that "nothing listens" is seen as well as "something answers".

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// The TCP ports on which the process listens.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) {
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// A port other than the one given on which nothing listens.
int otherFreePort(int taken) {
  for (;;) {
    int port = freePort();
    if (port != taken) return port;
  }
}

class StatusServerTest : public DaemonTest {
 protected:
  // The daemon with the status port, if any, and the status server's debug lines.
  void startWith(const std::string& statusLine) {
    extraEnv_["KivserverTimeLimits"] = "request=1";
    d_ = start(statusLine + "debug = StatusServer\n");
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  // Waits until the daemon listens on port.
  bool listensOn(int port) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (listeningPorts(d_.child->pid()).count(port) != 0) return true;
    }
    return false;
  }
  std::string log() const { return d_.child->out(); }
  std::string mainPort() const { return std::to_string(d_.port); }

  Started d_;
};

std::string locationOf(const std::string& answer) {
  size_t at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) return "<no location>";
  at += 12;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

TEST_F(StatusServerTest, WithoutAStatusPortOnlyTheMainPortListens) {
  startWith("statusPortNo = 0\n");
  // Whatever else starts after the accept loop, no second port is ever opened.
  EXPECT_TRUE(httpGet(d_.port).rfind("HTTP/1.0 ", 0) == 0) << log();
  EXPECT_EQ(listeningPorts(d_.child->pid()), std::set<int>{d_.port});
  EXPECT_EQ(log().find("StatusServer started"), std::string::npos) << log();
}

TEST_F(StatusServerTest, EveryRequestIsSentOnToTheMainPort) {
  int status = otherFreePort(0);
  startWith("statusPortNo = " + std::to_string(status) + "\n");
  ASSERT_TRUE(listensOn(status)) << log();
  EXPECT_EQ(listeningPorts(d_.child->pid()), (std::set<int>{d_.port, status}));

  // The whole answer: no path, whatever was asked for, and the error page as body.
  std::string answer = exchangeWith(status, "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string body =
      "<html>\n<head><title>Moved Permanently</title></head>\n"
      "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n";
  EXPECT_EQ(answer, "HTTP/1.0 301 Moved Permanently\r\nLocation: http://127.0.0.1:" + mainPort() +
                        "\r\nServer: Kivserver/2.6.5c\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body);

  struct Case {
    const char* request;
    std::string location;
  };
  const Case kCases[] = {
      // The port the browser used for the status port is not the main one.
      {"GET / HTTP/1.0\r\nHost: kiv.example:8080\r\n\r\n", "http://kiv.example:" + mainPort()},
      {"GET /status.html HTTP/1.0\r\n\r\n", "http://:" + mainPort()},
      {"GET / HTTP/1.0\r\nHost: [::1]:80\r\n\r\n", "http://[::1]:" + mainPort()},
      // A host that is none is not echoed: the address the peer reached stands in.
      {"GET / HTTP/1.0\r\nHost: <script>\r\n\r\n", "http://127.0.0.1:" + mainPort()},
      {"POST /config/x HTTP/1.0\r\nHost: a.b\r\nContent-Length: 3\r\n\r\nx=1",
       "http://a.b:" + mainPort()},
      // Nothing after an unknown method word is read, not even its host.
      {"PUT /x HTTP/1.0\r\nHost: a.b\r\n\r\n", "http://:" + mainPort()},
  };
  for (const Case& c : kCases) {
    std::string got = exchangeWith(status, c.request);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.0 301 Moved Permanently") << c.request;
    EXPECT_EQ(locationOf(got), c.location) << c.request;
  }

  // Each request has its number, and none of them an access line.
  ASSERT_TRUE(d_.child->waitForOutput("StatusServer Status-Request 7 terminated")) << log();
  EXPECT_TRUE(hasLine(log(), 5, "StatusServer started")) << log();
  EXPECT_TRUE(hasLine(log(), 5, "StatusServer Status-Request 1 accepted")) << log();
  EXPECT_EQ(log().find("\"GET /status.html HTTP/1.0\""), std::string::npos) << log();
}

TEST_F(StatusServerTest, AMalformedOrStalledRequestCostsOnlyItself) {
  int status = otherFreePort(0);
  startWith("statusPortNo = " + std::to_string(status) + "\n");
  ASSERT_TRUE(listensOn(status)) << log();

  EXPECT_EQ(exchangeWith(status, "GET /status.html\r\n\r\n"), "");
  ASSERT_TRUE(d_.child->waitForOutput("StatusServer Exception: protocol expected")) << log();
  // The failed request used up its number.
  EXPECT_EQ(locationOf(exchangeWith(status, "GET / HTTP/1.0\r\n\r\n")), "http://:" + mainPort());
  EXPECT_TRUE(d_.child->waitForOutput("StatusServer Status-Request 2 terminated")) << log();

  // A peer that says nothing holds the status port for the request time limit (one second
  // here), not for the close's wait as well: the next peer is answered well within the
  // deadline below, and the silent one is let go.
  int silent = connectTo(status);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(d_.child->waitForOutput("StatusServer Status-Request 3 accepted")) << log();
  int next = connectTo(status);
  ASSERT_GE(next, 0);
  sendAll(next, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(locationOf(readAll(next, 8s)), "http://:" + mainPort()) << log();
  EXPECT_EQ(readAll(silent, 8s), "");
  ::close(next);
  ::close(silent);
  EXPECT_TRUE(d_.child->waitForOutput("L5 StatusServer Exception: timeout\n")) << log();
}

TEST_F(StatusServerTest, AStatusPortInUseLeavesTheDaemonServing) {
  // Held by the test, listening on every address as the daemon would.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  int status = ntohs(address.sin_port);

  startWith("statusPortNo = " + std::to_string(status) + "\n");
  EXPECT_TRUE(d_.child->waitForOutput("L1 StatusServer: cannot bind socket to port " +
                                      std::to_string(status) + "\n"))
      << log();
  EXPECT_TRUE(httpGet(d_.port).rfind("HTTP/1.0 ", 0) == 0) << log();
  EXPECT_EQ(listeningPorts(d_.child->pid()), std::set<int>{d_.port});
  ::close(held);
}

}  // namespace
