#include "burn/DvdArgs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/UniqueDir.h"
#include "core/UniqueFd.h"

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isDirectory(const std::string& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The options both growisofs runs end with: a write without the laser, and the job's speed.
void addLaserAndSpeed(bool laserOff, bool laser, int speed, std::vector<std::string>& args) {
  if (laserOff || !laser) args.emplace_back("-dry-run");
  if (speed > 0) args.push_back("-speed=" + std::to_string(speed));
}

bool isRewritableDvd(const std::string& mediumType) {
  return mediumType == "DVD+RW" || mediumType == "DVD-RW";
}

}  // namespace

DvdCommand buildGrowisofsArgs(const GrowisofsRequest& request) {
  DvdCommand command;
  std::vector<std::string>& args = command.args;
  // A new disc when the job wants one, for an image (always a whole disc), and on a blank
  // disc; otherwise a session is added to what is there.
  bool fresh =
      request.blankTOC || request.format || !request.sourceIsDirectory || request.blankState == 1;
  args.emplace_back(fresh ? "-Z" : "-M");
  args.push_back(request.sourceIsDirectory ? request.rawDevice
                                           : request.rawDevice + "=" + request.sourcePath);
  // notray: the server moves the tray itself. tty: without a terminal to ask at, growisofs
  // refuses to start a disc over that holds a file system; the job has asked for just that.
  bool wipes = request.blankTOC || request.format;
  args.emplace_back(wipes ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
  if (request.dvdVideo && isDirectory(withoutTrailingSlashes(request.sourcePath) + "/VIDEO_TS")) {
    args.emplace_back("-dvd-video");
  }
  addLaserAndSpeed(request.laserOff, request.laser, request.speed, args);
  command.env.emplace_back("MKISOFS", request.mkisofsPath);
  if (request.sourceIsDirectory) {
    MkisofsRequest mkisofs = request.mkisofs;
    mkisofs.printSize = false;
    for (std::string& arg : buildMkisofsArgs(mkisofs).args) args.push_back(std::move(arg));
    command.workingDirectory = request.sourcePath;
  }
  return command;
}

bool isDvdBlank(const std::string& mediumType) { return isRewritableDvd(mediumType); }

DvdCommand buildDvdBlankArgs(const DvdBlankRequest& request) {
  DvdCommand command;
  std::vector<std::string>& args = command.args;
  args.emplace_back("-Z");
  if (request.mode == "all") {
    args.push_back(request.rawDevice + "=/dev/zero");
  } else {
    // An empty session over the start of the disc: what is behind it can no longer be found.
    args.push_back(request.rawDevice);
    args.push_back(request.blankDirectory);
  }
  args.emplace_back("-use-the-force-luke");
  addLaserAndSpeed(request.laserOff, request.laser, request.speed, args);
  // growisofs makes that session with mkisofs: the configured one, as for a write.
  command.env.emplace_back("MKISOFS", request.mkisofsPath);
  return command;
}

std::vector<std::string> buildDvdFormatArgs(bool force, const std::string& rawDevice) {
  std::vector<std::string> args;
  if (force) args.emplace_back("-force");
  args.push_back(rawDevice);
  return args;
}

std::optional<bool> formatBeforeWrite(bool formatOption, int blankState,
                                      const std::string& mediumType) {
  if (formatOption) return true;
  if (blankState == 1 && isRewritableDvd(mediumType)) return false;
  return std::nullopt;
}

bool retryGrowisofs(const std::string& error, int attemptsMade) {
  return error.rfind("unable to open", 0) == 0 && attemptsMade < kGrowisofsAttempts;
}

std::string blankDirectoryOf(const std::string& spoolDir) {
  return withoutTrailingSlashes(spoolDir) + "/dvdblank";
}

bool makeBlankDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Looked at through a descriptor of the directory itself, never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info = {};
  if (::fstat(fd.get(), &info) != 0) return false;
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return false;
  int listing = ::dup(fd.get());
  if (listing < 0) return false;
  UniqueDir dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      errno = ENOTEMPTY;
      return false;
    }
  }
  return true;
}
