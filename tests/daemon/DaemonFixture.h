#pragma once
// The real daemon started for one test: a free loopback port, a state directory of its own,
// the log captured from standard output, and the drive simulator's bay (two writers and a
// reader) as its drives.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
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
  std::string bayDir() const { return dir_.file("kivsim"); }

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
    makeBay();
    Started s;
    s.port = port != 0 ? port : freePort();
    // The simulation lines come last, so that a test's own lines keep their numbers, and a
    // test that sets one of them itself has its own line only.
    writeFile(configPath(), "portNo = " + std::to_string(s.port) + "\nlogDir = " + logDir() +
                                "\nspoolDir = " + spoolDir() + "\nexportDir = " + exportDir() +
                                "\nprojectsDir = " + projectsDir() + "\nlogLevel = 5\n" +
                                extraConfig + linesNotIn(simulation(), extraConfig));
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
  // BINDIR makes the simulation programs of the build the defaults, KIVSIM_DIR names the bay.
  // A test's extraEnv_ comes on top.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> variables = {
        {"pidFile", pidPath()},
        {"KivserverConfig", configPath()},
        {"BINDIR", std::filesystem::path(binPath("Kivsim")).parent_path().string()},
        {"KIVSIM_DIR", bayDir()},
        {"PATH", dir_.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    for (const auto& [name, value] : extraEnv_) variables[name] = value;
    return variables;
  }

  // The lines that put the daemon in simulation mode: the simulator stands in for the drives
  // and their tools, mkisofs is the simulator's, which merges sessions from virtual discs.
  static std::string simulation() {
    std::string lines = "simulation = on\nmkisofsInternalPath = " + binPath("mkisofs-sim") + "\n";
    // Debian's growisofs package leaves out dvd+rw-mediainfo and the simulator has none; only
    // its presence is checked so far.
    if (!std::filesystem::exists("/usr/bin/dvd+rw-mediainfo")) {
      lines += "dvd+rw-mediainfoPath = /bin/true\n";
    }
    return lines;
  }

  // The lines of text whose names no line of other sets.
  static std::string linesNotIn(const std::string& text, const std::string& other) {
    auto nameOf = [](const std::string& line) {
      std::string name = line.substr(0, line.find_first_of(" \t="));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    };
    std::set<std::string> taken;
    std::istringstream others(other);
    for (std::string line; std::getline(others, line);) taken.insert(nameOf(line));
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (taken.count(nameOf(line)) == 0) kept += line + "\n";
    }
    return kept;
  }

  // Two writers and a reader, made once per test directory.
  void makeBay() {
    if (std::filesystem::exists(bayDir())) return;
    std::filesystem::create_directories(bayDir());
    std::filesystem::create_directories(dir_.file("kivsim-init"));
    Child init({binPath("Kivsim"), "init", "--writers", "2", "--reader"},
               {{"KIVSIM_DIR", bayDir()}}, dir_.file("kivsim-init"));
    int status = init.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << init.err();
    // A daemon that continues as a service user must still use the bay.
    std::filesystem::permissions(bayDir(), std::filesystem::perms::all);
  }

  bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 30s) {
    auto until = std::chrono::steady_clock::now() + patient(deadline);
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(logFile()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_;
  // Further variables of the daemon's environment.
  std::map<std::string, std::string> extraEnv_;
};

// "HHMMSS Tnnnnn Ln text" with the text found on some line of the log.
inline bool hasLine(const std::string& log, int level, const std::string& text) {
  std::regex line("(^|\n)[0-9]{6} T[0-9]{5,} L" + std::to_string(level) + " " +
                  std::regex_replace(text, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)") + "\n");
  return std::regex_search(log, line);
}

// What a command client is told while a configuration error stands.
inline std::string configurationErrorReply(int port) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return "ERR Server Configuration Error - see http://" + std::string(host) + ":" +
         std::to_string(port) + "/ for details";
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
