// When the configuration is checked: at start-up, where a failing check turns command clients
// away, and at a reload, which never runs while a command connection is open. Nothing in the
// daemon asks for a reload yet (the web editor will), so that rule is tested on the handler
// itself, in this process, against the simulator's bay.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/Config.h"
#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DaemonTest, AFailingCheckAtStartTurnsCommandClientsAway) {
  Started d = start("soxPath = " + dir_.file("no-sox") + "\n");
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out();
  EXPECT_TRUE(hasLine(d.child->out(), 1,
                      "reload(): The tool sox (" + dir_.file("no-sox") + ") does not exist"))
      << d.child->out();
  Client client(d.port);
  std::vector<std::string> lines = client.untilFinal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("ERR Server Configuration Error - see http://", 0), 0u)
      << lines.back();
}

class ReloadWhenIdle : public DaemonTest {
 protected:
  void SetUp() override {
    for (const std::string& d : {logDir(), spoolDir(), exportDir(), projectsDir()}) {
      std::filesystem::create_directories(d);
    }
    makeBay();
    if (::geteuid() == 0) {
      writeFile(configPath() + "-root", "user root\ngroup root\n");
      ::chmod((configPath() + "-root").c_str(), 0644);
    }
    writeConfig(1);
    for (const auto& [name, value] : env())
      env_.push_back(std::make_unique<EnvVar>(name.c_str(), value.c_str()));
    log_ = std::make_unique<LogCapture>(logDir());
    Config::get().load("");
  }
  void TearDown() override {
    log_.reset();
    Store::install(nullptr);
  }

  // The file the reload reads; historyLength shows which one is in force.
  void writeConfig(int historyLength) const {
    writeFile(configPath(),
              "logDir = " + logDir() + "\nspoolDir = " + spoolDir() +
                  "\nexportDir = " + exportDir() + "\nprojectsDir = " + projectsDir() +
                  "\nhistoryLength = " + std::to_string(historyLength) + "\n" + simulation());
  }
  int reloads() const { return count(log_->text(), "Config::reload() started"); }
  static int inForce() { return Config::get().getActiveInt("historyLength"); }

  std::vector<std::unique_ptr<EnvVar>> env_;
  std::unique_ptr<LogCapture> log_;
};

TEST_F(ReloadWhenIdle, AReloadAskedForDuringACommandConnectionRunsWhenItEnds) {
  Server::reloadWhenIdle();  // nobody connected: at once
  ASSERT_EQ(Config::get().getErrorText().str(), "") << log_->text();
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(Config::get().members()->writers.size(), 3u);
  std::shared_ptr<Store> first = Store::get();
  ASSERT_NE(first, nullptr);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto connection = std::make_unique<ServerPro>(pair[0], Services::current());
  writeConfig(2);
  Server::reloadWhenIdle();
  // Left pending: the session keeps the configuration, the drives and the store it met.
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(inForce(), 1);
  EXPECT_EQ(Store::get(), first);

  // The last connection to end runs it.
  connection.reset();
  ::close(pair[1]);
  EXPECT_EQ(reloads(), 2);
  EXPECT_EQ(inForce(), 2);
  EXPECT_EQ(Config::get().getErrorText().str(), "");
  EXPECT_NE(Store::get(), nullptr);
  EXPECT_NE(Store::get(), first);

  // Nothing stays pending: the next connection's end reloads nothing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  connection = std::make_unique<ServerPro>(pair[0], Services::current());
  connection.reset();
  ::close(pair[1]);
  EXPECT_EQ(reloads(), 2);
}

TEST_F(ReloadWhenIdle, AReloadThatFindsAnErrorLeavesNoStore) {
  Server::reloadWhenIdle();
  ASSERT_NE(Store::get(), nullptr) << log_->text();
  writeFile(configPath(), readFile(configPath()) + "soxPath = " + dir_.file("no-sox") + "\n");
  Server::reloadWhenIdle();
  EXPECT_EQ(Config::get().getErrorText().str(),
            "The tool sox (" + dir_.file("no-sox") + ") does not exist");
  EXPECT_EQ(Store::get(), nullptr);

  // A store that cannot be built is the error of the reload: here its first writer's image
  // file cannot be made.
  // (A line taken out of the file leaves its item as it was: the sox line is mended instead.)
  writeConfig(1);
  writeFile(configPath(), readFile(configPath()) + "soxPath = /usr/bin/sox\nimageOnTheFly = off\n");
  std::filesystem::create_directories(spoolDir() + "/cdimage0.iso");
  Server::reloadWhenIdle();
  EXPECT_EQ(Config::get().getErrorText().str(), "can't create imageFile");
  EXPECT_EQ(Store::get(), nullptr);
  EXPECT_TRUE(hasLine(log_->text(), 1, "reload(): can't create imageFile")) << log_->text();

  // Mended, the next reload builds one.
  std::filesystem::remove(spoolDir() + "/cdimage0.iso");
  Server::reloadWhenIdle();
  EXPECT_EQ(Config::get().getErrorText().str(), "");
  EXPECT_NE(Store::get(), nullptr);
}

}  // namespace
