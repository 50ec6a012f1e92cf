#pragma once
// The real daemon started for one test: a free loopback port, a state directory of its own,
// the log captured from standard output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace kivtest {

struct Started {
  std::unique_ptr<Child> child;
  int port = 0;
};

class DaemonTest : public ::testing::Test {
 protected:
  std::string configPath() const { return dir_.file("config"); }
  std::string logDir() const { return dir_.file("log"); }
  std::string logFile() const { return logDir() + "/log"; }
  std::string pidPath() const { return dir_.file("Kivserver.pid"); }
  std::string spoolDir() const { return dir_.file("spool"); }
  std::string exportDir() const { return dir_.file("export"); }
  std::string projectsDir() const { return dir_.file("projects"); }

  // Starts the daemon in the foreground; with toStdout its log is the captured output.
  Started start(const std::string& extraConfig = "", bool toStdout = true,
                Child::Limits limits = {}, int port = 0) {
    std::filesystem::create_directories(logDir());
    // A daemon that continues as a service user must still reach its spool: the test's
    // directory is searchable and its three data folders writable by anyone.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711),
                                 std::filesystem::perm_options::add);
    for (const std::string& d : {spoolDir(), exportDir(), projectsDir()}) {
      std::filesystem::create_directories(d);
      std::filesystem::permissions(d, std::filesystem::perms(0777));
    }
    Started s;
    s.port = port != 0 ? port : freePort();
    writeFile(configPath(), "portNo = " + std::to_string(s.port) + "\nlogDir = " + logDir() +
                                "\nspoolDir = " + spoolDir() + "\nexportDir = " + exportDir() +
                                "\nprojectsDir = " + projectsDir() + "\nlogLevel = 5\n" +
                                extraConfig);
    // A root run stays root unless a test names another account: whether the default
    // service account exists on this machine must not matter.
    if (::geteuid() == 0 && !std::filesystem::exists(configPath() + "-root")) {
      writeFile(configPath() + "-root", "user root\ngroup root\n");
    }
    std::vector<std::string> argv = {binPath("Kivserver"), "--fg", "--config=" + configPath()};
    if (toStdout) argv.push_back("--stdout");
    s.child = std::make_unique<Child>(argv, env(), dir_.path(), limits);
    return s;
  }

  // The daemon's environment; a test's own programs (a recording mail) come first on PATH.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"pidFile", pidPath()},
            {"KivserverConfig", configPath()},
            {"PATH", dir_.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

  bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 30s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(logFile()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_;
};

// "HHMMSS Tnnnnn Ln text" with the text found on some line of the log.
inline bool hasLine(const std::string& log, int level, const std::string& text) {
  std::regex line("(^|\n)[0-9]{6} T[0-9]{5,} L" + std::to_string(level) + " " +
                  std::regex_replace(text, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)") + "\n");
  return std::regex_search(log, line);
}

inline std::string httpGet(int port) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
  std::string answer = readAll(fd, 20s);
  ::close(fd);
  return answer;
}

}  // namespace kivtest
