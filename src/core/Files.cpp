/*
 * Puts content into files and creates directories with plain POSIX calls, answering false on
 * failure. The three replacement functions differ in the flags they pass to one shared routine,
 * which fills a temporary file beside the target, sets mode and owner through its descriptor and
 * renames it last, so the target changes in a single step. writeNewFile instead writes straight
 * into a target that is new or empty.
 */
#include "core/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/UniqueDir.h"
#include "core/UniqueFd.h"

namespace {

// One write may take part of the data: if 4 of 10 bytes go out, the loop goes on with the other 6.
// A write of 0 bytes sets no errno, so EIO is supplied.
bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "log" gives ".", "/log" gives "/" and "/var/log" gives "/var".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool replace(const std::string& path, std::string_view content, mode_t mode, uid_t owner,
             gid_t group, bool flush, bool keepMode) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  std::string pattern = path + ".new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;

  mode_t wanted = exists && keepMode ? (old.st_mode & 07777) : mode;
  uid_t wantedOwner = exists ? old.st_uid : owner;
  gid_t wantedGroup = exists ? old.st_gid : group;
  // mkostemp creates the file as 0600; fchmod sets the final mode whatever the umask is.
  bool ok = writeAll(fd.get(), content) && ::fchmod(fd.get(), wanted) == 0;
  if (ok && (wantedOwner != static_cast<uid_t>(-1) || wantedGroup != static_cast<gid_t>(-1))) {
    // Only root can give a file away; anyone else keeps the file as their own.
    if (::fchown(fd.get(), wantedOwner, wantedGroup) != 0 && ::geteuid() == 0) ok = false;
  }
  // The content must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && (!flush || ::fsync(fd.get()) == 0);
  // Closing and unlinking can change errno, so the value of the failure is kept and put back
  // before returning.
  int err = errno;
  fd.reset();
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    errno = err;
    return false;
  }
  if (!flush) return true;
  // The rename itself reaches the disk with the directory.
  UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner,
                 gid_t group) {
  return replace(path, content, mode, owner, group, true, true);
}

bool replaceFileWithMode(const std::string& path, std::string_view content, mode_t mode,
                         uid_t owner, gid_t group) {
  return replace(path, content, mode, owner, group, true, false);
}

bool replaceFileUnflushed(const std::string& path, std::string_view content, mode_t mode) {
  return replace(path, content, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1), false, true);
}

bool writeNewFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner,
                  gid_t group) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno != EEXIST) return false;
    // Without O_TRUNC nothing is lost before the size check, and O_NONBLOCK keeps a FIFO at this
    // path from blocking the open.
    fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_size != 0) {
      errno = EEXIST;
      return false;
    }
  }
  if (!writeAll(fd.get(), content)) return false;
  if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) {
    int ignored = ::fchown(fd.get(), owner, group);  // a failed change of owner is not fatal
    (void)ignored;
  }
  return true;
}

bool missingOrEmpty(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

bool listDirectory(const std::string& dir, std::vector<std::string>& names) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return false;
  while (dirent* entry = ::readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return true;
}

// For "/a/b/c" where just "/a" exists, the first mkdir fails with ENOENT, the recursion creates
// "/a/b" and the second mkdir succeeds.
bool makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == ENOENT && path.size() > 1) {
    std::string parent = directoryOf(path);
    if (parent != path && makeDirectories(parent)) {
      if (::mkdir(path.c_str(), 0700) == 0) return true;
    }
  }
  struct stat status {};
  // A directory that was there already, or that another process made meanwhile, counts as success.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
