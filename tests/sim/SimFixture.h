#pragma once
// A fresh virtual bay in a temporary directory, the simulator's programs run as the server
// runs them, and their output cut into lines the way the server's line reader cuts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace simtest {

using kivtest::binPath;
using kivtest::TempDir;

struct Result {
  int status = -1;  // exit status; -1 when the program did not end by itself
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

// Lines as the server reads them: a newline or carriage return ends a line (a CR LF pair is
// one end), and a run of backspaces returns the text before it and then edits it in place.
inline std::vector<std::string> serverLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  char previous = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!(c == '\n' && previous == '\r')) lines.push_back(current);
      current.clear();
    } else if (c == '\b') {
      if (previous != '\b') lines.push_back(current);
      if (!current.empty()) current.pop_back();
    } else {
      current += c;
    }
    previous = c;
  }
  if (!current.empty()) lines.push_back(current);
  std::vector<std::string> nonEmpty;
  for (auto& line : lines) {
    if (!line.empty()) nonEmpty.push_back(line);
  }
  return nonEmpty;
}

// The lines that match pattern (a whole-line regular expression).
inline std::vector<std::string> matching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (const auto& line : serverLines(text)) {
    if (std::regex_match(line, re)) found.push_back(line);
  }
  return found;
}

inline bool hasLine(const std::string& text, const std::string& pattern) {
  return !matching(text, pattern).empty();
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result init = kivsim({"init", "--reader"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  std::string bayDir() const { return dir_.file("bay"); }

  // Runs a program of build/bin with the bay in the environment and no simulated time.
  // posix_spawn rather than fork: this test program is large under the sanitizers, and the
  // suite starts hundreds of programs.
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::string& stdinPath = "",
             const std::map<std::string, std::string>& env = {}) {
    statusText_.reset();  // any run may change the bay
    std::string base = dir_.file("run" + std::to_string(++runs_));
    std::vector<std::string> argv{program.find('/') == std::string::npos ? binPath(program)
                                                                         : program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged["KIVSIM_DIR"] = bayDir();
    merged["KIVSIM_SPEED"] = "0";
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : merged) envStrings.push_back(key + "=" + value);
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string outPath = base + ".out";
    std::string errPath = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    if (err != 0) return result;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = kivtest::readFile(outPath);
    result.err = kivtest::readFile(errPath);
    return result;
  }

  Result kivsim(const std::vector<std::string>& args) { return run("Kivsim", args); }
  Result cdrecord(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return run("cdrecord-dummy", args, stdinPath);
  }

  // The status line of a drive, as `Kivsim status` prints it. One status run serves every
  // look until the next run of anything; refresh() drops it when the bay changed otherwise
  // (a lock taken by the test, time passing).
  std::string status(int drive) {
    if (!statusText_) {
      std::string text = kivsim({"status"}).out;
      statusText_ = text;
    }
    std::regex line("^" + std::to_string(drive) + " .*$", std::regex::multiline);
    std::smatch m;
    return std::regex_search(*statusText_, m, line) ? m.str() : "";
  }
  void refresh() { statusText_.reset(); }

  // One field of a drive's status line.
  std::string field(int drive, const std::string& key) {
    std::string line = status(drive);
    std::smatch m;
    if (key == "key") {
      return std::regex_search(line, m, std::regex(" key=(.*)$")) ? m[1].str() : "";
    }
    std::regex re(" " + key + "=(\"[^\"]*\"|\\S+)");
    return std::regex_search(line, m, re) ? m[1].str() : "";
  }

  // A directory of small files, each holding its own name and a line of text.
  std::string tree(const std::string& name, const std::vector<std::string>& files) {
    std::string path = dir_.file(name);
    std::filesystem::create_directories(path);
    for (const auto& file : files) {
      std::ofstream(path + "/" + file) << file << ": written by the Kivsim tests\n";
    }
    return path;
  }

  // An ISO image of a tree made by mkisofs-sim with the given options.
  std::string image(const std::string& tree, const std::vector<std::string>& options = {}) {
    std::string path = dir_.file(std::filesystem::path(tree).filename().string() + ".iso");
    std::vector<std::string> args{"-quiet", "-R", "-o", path};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(tree);
    Result made = run("mkisofs-sim", args);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }

  // Reads what a tool reads from an extracted image: the file names an ISO reader lists.
  std::string isoFiles(const std::string& iso) {
    Result listed = run("/usr/bin/isoinfo", {"-R", "-f", "-i", iso});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  }

  std::string isoFile(const std::string& iso, const std::string& path) {
    return run("/usr/bin/isoinfo", {"-R", "-i", iso, "-x", path}).out;
  }

  TempDir dir_;
  int runs_ = 0;
  std::optional<std::string> statusText_;
};

}  // namespace simtest
