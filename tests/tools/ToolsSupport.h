#pragma once
// Running the separate programs as the server and its users run them: the real program, its
// output and exit status, and, for the rights checks, a set-user-ID root copy run by an
// ordinary user.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kivtest {

struct ToolRun {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
      if (line.starts_with("error:")) result.push_back(line);
    }
    return result;
  }
};

// Runs argv to its end; its output is kept in a directory of its own below dir.
inline ToolRun runTool(const std::vector<std::string>& argv, const TempDir& dir,
                       Child::Limits limits = {}) {
  static int serial = 0;
  std::string outDir = dir.file("run" + std::to_string(++serial));
  std::filesystem::create_directories(outDir);
  Child child(argv, {}, outDir, limits);
  int status = child.wait(60s);
  return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.out(), child.err()};
}

inline bool runningAsRoot() { return ::geteuid() == 0; }

// The ids of an ordinary user to run programs as (nobody).
struct OtherUser {
  uid_t uid = 65534;
  gid_t gid = 65534;
  OtherUser() {
    if (const passwd* pw = ::getpwnam("nobody"); pw != nullptr) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  Child::Limits limits() const {
    Child::Limits l;
    l.uid = static_cast<int>(uid);
    l.gid = static_cast<int>(gid);
    return l;
  }
};

// A copy of the program as it is installed: owned by root, set-user-ID. The directory is
// opened to every user so that the other user reaches the copy and the test's files.
inline std::string setuidCopy(const std::string& program, const TempDir& dir) {
  namespace fs = std::filesystem;
  std::string copy = dir.file(fs::path(program).filename().string() + "-setuid");
  fs::copy_file(binPath(program), copy, fs::copy_options::overwrite_existing);
  ::chown(copy.c_str(), 0, 0);
  ::chmod(copy.c_str(), 04755);
  ::chmod(dir.path().c_str(), 0755);
  return copy;
}

}  // namespace kivtest
