// Kivverify: compares a written disc with what it was written from.
//
//   Kivverify [maxSpeed=N] [start=N] REFERENCE DEVICE
//   Kivverify -readISOHeader START DEVICE
//
// REFERENCE is a directory tree (its files are compared with the disc's files), an ISO image
// file or a drive holding the master of a copy (compared sector by sector). DEVICE is the
// drive's raw device, or a file holding every 2048-byte sector of a disc at its address. The
// last session of the disc is compared: the one whose start the drive reports, or the one at
// start=N; a file without start= is read from sector 0.
//
// The tool may be installed set-user-ID root so that it can read a drive the caller cannot
// open. Those rights serve only to open an optical drive named as DEVICE; they are given up for
// good before anything else is read, so the reference is read with the caller's own rights.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KivrootGate/OpticalDrive.h"
#include "Kivverify/Cancel.h"
#include "Kivverify/Disc.h"
#include "Kivverify/IsoVolume.h"
#include "Kivverify/Libisofs.h"
#include "Kivverify/Verifier.h"
#include "core/UniqueFd.h"

namespace {

int usage() {
  std::fputs(
      "usage: Kivverify [maxSpeed=N] [start=SECTOR] REFERENCE DEVICE | -readISOHeader START "
      "DEVICE\n",
      stderr);
  return kUsage;
}

int fail(const std::string& text) {
  std::printf("Kivverify: %s\n", text.c_str());
  std::fflush(stdout);
  return kUsage;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The caller's ids and the ones the program was started with (set-user-ID). From the start
// the program acts as the caller and keeps its own ids in reserve for opening a drive.
class Rights {
 public:
  Rights() : uid_(::getuid()), euid_(::geteuid()), gid_(::getgid()), egid_(::getegid()) {
    actAsCaller();
  }
  bool setUserId() const { return uid_ != euid_ || gid_ != egid_; }
  void actAsCaller() const {
    if (!setUserId()) return;
    if (::setresgid(static_cast<gid_t>(-1), gid_, static_cast<gid_t>(-1)) != 0 ||
        ::setresuid(static_cast<uid_t>(-1), uid_, static_cast<uid_t>(-1)) != 0) {
      std::_Exit(kUsage);
    }
  }
  void actAsProgram() const {
    if (::setresuid(static_cast<uid_t>(-1), euid_, static_cast<uid_t>(-1)) != 0 ||
        ::setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1)) != 0) {
      std::_Exit(kUsage);
    }
  }
  // Gives up the program's ids for good; false when that did not hold.
  bool giveUp() const {
    if (::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0) return false;
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    return ::getresuid(&r, &e, &s) == 0 && ::getresgid(&rg, &eg, &sg) == 0 && r == uid_ &&
           e == uid_ && s == uid_ && rg == gid_ && eg == gid_ && sg == gid_;
  }

 private:
  uid_t uid_, euid_;
  gid_t gid_, egid_;
};

// Opens the disc with the caller's rights, or, failing that, with the program's own rights
// when it is an optical drive: never any other file the caller could not read. The node is
// looked at before it is opened, since opening some devices does something by itself, and then
// opened through that same look, so that the path cannot be swapped in between.
UniqueFd openDevice(const std::string& path, const Rights& rights, std::string& problem) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd node(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!node.valid() || ::fstat(node.get(), &st) != 0) {
    problem = "cannot open " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    problem = path + " is neither a drive nor a disc image";
    return UniqueFd();
  }
  std::string self = "/proc/self/fd/" + std::to_string(node.get());
  UniqueFd fd(::open(self.c_str(), flags));
  int error = errno;
  if (!fd.valid() && (error == EACCES || error == EPERM) && rights.setUserId() &&
      isOpticalDrive(st)) {
    rights.actAsProgram();
    fd.reset(::open(self.c_str(), flags));
    error = errno;
    rights.actAsCaller();
  }
  if (!fd.valid()) problem = "cannot open " + path + ": " + std::strerror(error);
  return fd;
}

struct Arguments {
  bool readISOHeader = false;
  int maxSpeed = 0;
  std::optional<int64_t> start;  // negative: not known, ask the disc
  std::string reference;
  std::string device;
};

std::optional<Arguments> parse(const std::vector<std::string_view>& args) {
  Arguments a;
  if (!args.empty() && args[0] == "-readISOHeader") {
    if (args.size() != 3) return std::nullopt;
    a.readISOHeader = true;
    a.start = parseNumber<int64_t>(args[1]);
    if (!a.start || *a.start > UINT32_MAX) return std::nullopt;
    a.device = args[2];
    return a;
  }
  size_t i = 0;
  for (; i + 2 < args.size(); ++i) {
    if (args[i].starts_with("maxSpeed=")) {
      std::optional<int> speed = parseNumber<int>(args[i].substr(9));
      if (!speed || *speed < 0) return std::nullopt;
      a.maxSpeed = *speed;
    } else if (args[i].starts_with("start=")) {
      a.start = parseNumber<int64_t>(args[i].substr(6));
      if (!a.start || *a.start < 0 || *a.start > UINT32_MAX) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (args.size() - i != 2 || args[i].empty() || args[i + 1].empty()) return std::nullopt;
  a.reference = args[i];
  a.device = args[i + 1];
  return a;
}

Status compareWithReference(Verifier& verifier, const std::string& path, Cancel& cancel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail("cannot read the reference " + path + ": " + std::strerror(errno));
    return kUsage;
  }
  if (S_ISDIR(st.st_mode)) return verifier.compareTree(path);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    fail("the reference " + path + " is neither a directory, an image nor a drive");
    return kUsage;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    fail("cannot read the reference " + path + ": " + std::strerror(errno));
    return kUsage;
  }
  Disc reference(std::move(fd), path, cancel);
  if (S_ISREG(st.st_mode)) {
    return verifier.compareImage(reference, 0, static_cast<uint64_t>(st.st_size));
  }
  // A master disc: its last session, as long as its volume says.
  uint32_t start = reference.lastSessionStart();
  try {
    uint64_t sectors = IsoVolume::sizeOf(reference, start);
    return verifier.compareImage(reference, start, sectors * Disc::kBlock);
  } catch (const std::runtime_error& e) {
    fail("no ISO 9660 volume on the master " + path + ": " + e.what());
    return kUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Rights rights;
  Cancel cancel;
  std::optional<Arguments> args =
      parse(std::vector<std::string_view>(argv + std::min(argc, 1), argv + argc));
  if (!args) return usage();

  std::string problem;
  UniqueFd fd = openDevice(args->device, rights, problem);
  if (!rights.giveUp()) return fail("cannot give up the set-user-ID rights");
  if (!fd.valid()) return fail(problem);

  if (iso_init() < 0) return fail("cannot start libisofs");
  // Our own lines say what went wrong; libisofs's messages would only interleave with them.
  iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                          const_cast<char*>("Kivverify: "));
  Status status = kUsage;
  {
    Disc disc(std::move(fd), args->device, cancel);
    disc.limitSpeed(args->maxSpeed);
    uint32_t start = args->start && *args->start >= 0 ? static_cast<uint32_t>(*args->start)
                                                      : disc.lastSessionStart();
    Report report;
    Verifier verifier(disc, start, cancel, report);
    status = args->readISOHeader ? verifier.readISOHeader()
                                 : compareWithReference(verifier, args->reference, cancel);
  }
  iso_finish();
  return status;
}
