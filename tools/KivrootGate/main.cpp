// KivrootGate: the two things the server needs root for while it runs as its service user.
// It is installed set-user-ID root and runs on the caller's words, so it acts only on what it
// is for: it lists the IDE devices, and it hands an optical drive's device node to the caller.
//
//   KivrootGate -listIDEDevices
//   KivrootGate -prepareDevice dev=PATH uid=N
//
// A refusal is one line on standard error and exit status 1; a malformed call exits with 2.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KivrootGate/OpticalDrive.h"
#include "core/UniqueDir.h"
#include "core/UniqueFd.h"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
  std::fputs("usage: KivrootGate -listIDEDevices | -prepareDevice dev=PATH uid=N\n", stderr);
  return kUsage;
}

int refuse(const std::string& text) {
  std::fprintf(stderr, "KivrootGate: %s\n", text.c_str());
  return kRefused;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// One line per IDE device the kernel knows: device file, media kind, driver name. Without
// /proc/ide (every kernel without the old IDE layer) there is nothing to print.
int listIDEDevices() {
  const char* const base = "/proc/ide";
  UniqueDir dir(::opendir(base));
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name.size() > 2 && name.substr(0, 2) == "hd") names.emplace_back(name);
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string media = firstLine(std::string(base) + "/" + name + "/media");
    // The driver file reads like "ide-cdrom version 4.61": its first word is the name.
    std::string driver = firstLine(std::string(base) + "/" + name + "/driver");
    driver = driver.substr(0, driver.find_first_of(" \t"));
    if (media.empty() || driver.empty()) continue;
    std::printf("/dev/%s %s %s\n", name.c_str(), media.c_str(), driver.c_str());
  }
  return 0;
}

// A user id in plain decimal; (uid_t)-1 is not a user but "leave unchanged" to chown.
std::optional<uid_t> parseUid(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() ||
      value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// Makes the drive's node readable and writable for uid. The node is opened once, without
// following a link, and checked and changed through that one descriptor, so that swapping the
// path between the check and the change has no effect. The descriptor is an O_PATH one: the
// drive itself is never opened, so a disc in it is not spun up and a running burn that holds
// it exclusively does not make the change fail.
int prepareDevice(const std::string& path, uid_t uid) {
  uid_t caller = ::getuid();
  if (caller != 0 && uid != caller) {
    return refuse("uid=" + std::to_string(uid) + " is not the caller's user id " +
                  std::to_string(caller));
  }
  UniqueFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node.valid()) return refuse(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(node.get(), &st) != 0) return refuse(path + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse(path + " is a symbolic link, not a device node");
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return refuse(path + " is not a device node");
  if (!isOpticalDrive(st)) return refuse(path + " is not an optical drive");
  mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
  if (::fchownat(node.get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    return refuse("cannot give " + path + " to user " + std::to_string(uid) + ": " +
                  std::strerror(errno));
  }
  // The descriptor's own entry in /proc names exactly the inode checked above.
  std::string self = "/proc/self/fd/" + std::to_string(node.get());
  if (::chmod(self.c_str(), mode) != 0) {
    return refuse("cannot make " + path + " readable and writable: " + std::strerror(errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (args.size() == 1 && args[0] == "-listIDEDevices") return listIDEDevices();
  if (args.size() == 3 && args[0] == "-prepareDevice" && args[1].starts_with("dev=") &&
      args[2].starts_with("uid=")) {
    std::string path(args[1].substr(4));
    std::optional<uid_t> uid = parseUid(args[2].substr(4));
    if (path.empty() || !uid) return usage();
    return prepareDevice(path, *uid);
  }
  return usage();
}
