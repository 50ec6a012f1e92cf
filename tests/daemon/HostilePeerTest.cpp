// What peers that stall, flood, guess or pipeline get from the real daemon: every byte a
// client sent after "KivP" is read as it meant it, no peer holds a connection for ever, an
// over-long line is answered at once, passwords never reach the log, guessing costs time,
// and neither unknown commands nor refused connections can fill the disk. The daemon's time
// limits are shortened through its environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "protocol/Accounts.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class HostilePeerTest : public DaemonTest {
 protected:
  void begin(const std::string& config = "") {
    extraEnv_["KivserverTimeLimits"] =
        "firstCommand=0.5,uploadIdle=0.5,request=0.5,wrongPassword=0.01";
    d_ = start(config);
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  // A raw connection that has sent bytes, and everything it gets until the server closes.
  std::string exchange(const std::string& bytes) { return exchangeWith(d_.port, bytes); }
  // The lines after the greeting's "OK connected".
  static std::vector<std::string> afterGreeting(const std::string& got) {
    std::vector<std::string> lines;
    size_t at = got.find("OK connected\n");
    if (at == std::string::npos) return {"no greeting: " + got};
    std::string rest = got.substr(at + 13);
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find('\n', start);
      lines.push_back(rest.substr(start, end - start));
      start = end == std::string::npos ? rest.size() : end + 1;
    }
    return lines;
  }
  std::string log() const { return d_.child->out(); }
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Started d_;
};

TEST_F(HostilePeerTest, EverythingPipelinedAfterKivPIsRunAsSent) {
  begin();
  EXPECT_EQ(afterGreeting(exchange("KivP\r\nnoop\nquit\n")),
            (std::vector<std::string>{"OK ", "OK "}));

  std::string many = "KivP\r\n";
  for (int i = 0; i < 1000; ++i) many += "noop\n";
  std::vector<std::string> replies = afterGreeting(exchange(many + "quit\n"));
  EXPECT_EQ(replies.size(), 1001u);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "OK "), 1001);

  // A long line in the same write is refused whole; its tail never runs as a command.
  EXPECT_EQ(afterGreeting(exchange("KivP\r\n" + std::string(1100, 'x') + "quit\nnoop\n")),
            (std::vector<std::string>{"ERR error in command"}));
}

TEST_F(HostilePeerTest, AnOverLongLineIsAnsweredWithoutWaitingForItsEnd) {
  begin();
  Client client(d_.port);
  client.untilFinal();
  client.command("noop");
  client.send(std::string(1023, 'x'));  // no newline, and none will come
  EXPECT_EQ(client.rest(), "ERR error in command\n");
}

TEST_F(HostilePeerTest, StalledPeersAreLetGo) {
  begin("maxOpenConnections = 2\n");
  // Two clients that never send a command hold both connections, but not for long.
  Client first(d_.port), second(d_.port);
  first.untilFinal();
  second.untilFinal();
  EXPECT_EQ(first.rest(), "");
  EXPECT_EQ(second.rest(), "");
  // Both have counted themselves out once they have logged their end.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       occurrences(log(), "Server::~Server terminated") < 2 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hasLine(log(), 2, "no command within 0.5 seconds of the greeting: connection closed"))
      << log();
  Client third(d_.port);
  EXPECT_EQ(third.untilFinal().back(), "OK connected");
  // Once a client has spoken, it may take its time between commands.
  EXPECT_EQ(third.command("noop"), "OK ");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(third.command("noop"), "OK ");

  // An upload whose data stops coming ends its connection.
  EXPECT_EQ(third.command("newSession"), "OK ");
  third.send("putFile stalled 100 0644 0\n" + std::string(10, 'd'));
  EXPECT_EQ(third.rest().rfind("ERR ", 0), 0u);
  EXPECT_TRUE(d_.child->waitForOutput("no upload data for 0.5 seconds: connection closed"))
      << log();

  // A browser that stops inside its method word does not hold its thread either.
  EXPECT_EQ(exchange("GE"), "");
  EXPECT_TRUE(d_.child->waitForOutput("HTTP request not complete in time: connection closed"))
      << log();
}

TEST_F(HostilePeerTest, PasswordsAndWhatFollowsThemNeverReachTheLog) {
  begin();
  Client client(d_.port);
  client.untilFinal();
  client.command("setProtocol 4");
  client.command("login alice s3cr3t-pw EXTRA words");
  client.command("changePassword n3w-pw SECOND");
  ASSERT_TRUE(d_.child->waitForOutput("command: <changePassword *>")) << log();
  EXPECT_NE(log().find("command: <login alice *>"), std::string::npos) << log();
  for (const char* secret : {"s3cr3t-pw", "EXTRA", "words", "n3w-pw", "SECOND"}) {
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

TEST_F(HostilePeerTest, TenWrongPasswordsEndTheConnection) {
  Accounts(String(dir_.file("accounts"))).add(String("carol"), String("right"), String("c@x.org"));
  begin();
  Client client(d_.port);
  client.untilFinal();
  client.command("setProtocol 4");
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(client.command("login carol wrong"), "ERR Invalid password.");
  // Unknown IDs are not counted as guesses of a password.
  EXPECT_EQ(client.command("login nobody x"), "ERR Unknown user.");
  EXPECT_EQ(client.command("noop"), "OK ");
  client.send("login carol wrong\n");
  EXPECT_EQ(client.rest(), "ERR Invalid password.\n");
  EXPECT_TRUE(hasLine(log(), 1, "10 wrong passwords from 127.0.0.1: connection closed")) << log();

  Client again(d_.port);
  again.untilFinal();
  again.command("setProtocol 4");
  EXPECT_EQ(again.command("login carol right"), "OK LOGIN completed");
}

TEST_F(HostilePeerTest, UnknownCommandsKeepAtMostAThousandDumps) {
  begin();
  std::string lines = "KivP\r\n";
  for (int i = 0; i < 1100; ++i) lines += "x" + std::to_string(i) + "\n";
  std::vector<std::string> replies = afterGreeting(exchange(lines + "quit\n"));
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "ERR unknown command"), 1100);
  size_t dumps = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(logDir() + "/lineStr")) {
    ++dumps;
  }
  EXPECT_EQ(dumps, 1000u);
}

TEST_F(HostilePeerTest, RefusedConnectionsAreSummarisedInTheLog) {
  begin();
  // The peer's 64 connections wait in silence for their protocol to be known.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(connectTo(d_.port));
  ASSERT_TRUE(d_.child->waitForOutput("Connection 64 accepted")) << log();
  for (int i = 0; i < 200; ++i) ::close(connectTo(d_.port));
  // A second after the daemon took the last of them (it may lag behind the connects), the
  // next refusal is logged again.
  ASSERT_TRUE(d_.child->waitForOutput("Connection 264 accepted")) << log();
  std::this_thread::sleep_for(1100ms);
  ::close(connectTo(d_.port));
  // Its refusal is the last line about the flood: any count of left-out refusals comes
  // before it or in it. ("Connection 265 accepted" comes earlier still.)
  ASSERT_TRUE(d_.child->waitForOutput("Connection 265 from 127.0.0.1 refused")) << log();
  std::string text = log();
  std::regex refused(" L1 Connection [0-9]+ from 127.0.0.1 refused: too many connections");
  auto lines = std::distance(std::sregex_iterator(text.begin(), text.end(), refused),
                             std::sregex_iterator());
  EXPECT_LE(lines, 3) << text;
  // Every refusal is accounted for: those left out are counted in later lines.
  std::regex counted(
      "\\(([0-9]+) more refused since the line before\\)|L1 ([0-9]+) more connections from "
      "127.0.0.1 refused");
  long total = lines;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), counted);
       it != std::sregex_iterator(); ++it) {
    total += std::stol((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  EXPECT_EQ(total, 201) << text;
  for (int fd : held) ::close(fd);
}

}  // namespace
