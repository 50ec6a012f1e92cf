// growisofs-dummy and dvd+rw-format-dummy: the DVD tools. growisofs writes a session made
// by the mkisofs that MKISOFS names (as the real one does), an image file, or zeros over the
// whole disc; dvd+rw-format formats rewritable DVDs. Lines are the real tools' (growisofs:
// the echo of what it runs and the closing steps; dvd+rw-format: a percentage redrawn with
// backspaces), with error lines in the forms a server's parser knows.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Bay.h"
#include "ImageFile.h"
#include "Personalities.h"
#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

using ll = long long;

// Exit statuses are 0x80 | errno, as the real growisofs has them.
constexpr int kExitNoEntry = 0x80 | ENOENT;
constexpr int kExitBusy = 0x80 | EBUSY;
constexpr int kExitIo = 0x80 | EIO;
constexpr int kExitInvalid = 0x80 | EINVAL;
constexpr int kExitNoSpace = 0x80 | ENOSPC;
constexpr int kExitMediumType = 0x80 | EMEDIUMTYPE;
// What one move from mkisofs's pipe into the image takes at most, and the pipe's size.
constexpr int64_t kPipeSize = 1 << 20;
// 1x on a DVD: 1385 kB/s.
constexpr double kDvdSectorsPerSecond = 1385000.0 / 2048.0;

struct GrowOptions {
  std::string session;  // "-Z" or "-M"
  std::string device;
  std::optional<std::string> image;  // "-Z dev=IMAGE"
  bool dryRun = false;
  bool dvdCompat = false;
  bool noTray = false;
  bool overwrite = false;     // -use-the-force-luke=tty: may start a disc with a file system over
  bool showProgress = false;  // -use-the-force-luke=moi
  int speed = 0;
  std::vector<std::string> mkisofsArgs;
};

void forceOptions(const std::string& list, GrowOptions& options) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string word = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (word == "notray") options.noTray = true;
    if (word == "tty") options.overwrite = true;
    if (word == "moi") options.showProgress = true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}

// Parses the command line; returns an exit status when the run ends here, else -1.
int parseGrow(const Args& args, GrowOptions& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-version" || arg == "--version") {
      std::printf("* growisofs by Kivsim virtual drive bay, version 7.1,\n");
      const char* mkisofs = std::getenv("MKISOFS");
      std::printf("  front-ending to %s\n", mkisofs != nullptr && *mkisofs ? mkisofs : "mkisofs");
      return 0;
    }
    if (arg == "-help" || arg == "--help" || arg == "-h") {
      std::printf(
          "- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] -[ZM] /dev/dvd "
          "<mkisofs options>\n");
      std::printf("  for <mkisofs options> see 'mkisofs -help'\n");
      return kExitInvalid;
    }
    if ((arg == "-Z" || arg == "-M") && i + 1 < args.size()) {
      options.session = arg;
      options.device = args[++i];
    } else if ((arg.rfind("-Z", 0) == 0 || arg.rfind("-M", 0) == 0) && arg.size() > 2 &&
               arg[2] == '/') {
      options.session = arg.substr(0, 2);
      options.device = arg.substr(2);
    } else if (arg == "-dry-run") {
      options.dryRun = true;
    } else if (arg == "-dvd-compat") {
      options.dvdCompat = true;
    } else if (arg == "-dvd-video") {
      options.dvdCompat = true;  // a video disc is closed for players
      options.mkisofsArgs.push_back(arg);
    } else if (arg.rfind("-use-the-force-luke=", 0) == 0) {
      forceOptions(arg.substr(20), options);
    } else if (arg.rfind("-speed=", 0) == 0) {
      options.speed = std::atoi(arg.c_str() + 7);
    } else if (arg == "-use-the-force-luke") {
      options.overwrite = true;  // the old form, before it took a list
    } else if (arg == "-overburn" || arg == "-poor-man") {
      // accepted: the checks they silence are ones this bay does not make
    } else {
      options.mkisofsArgs.push_back(arg);
    }
  }
  if (options.session.empty()) {
    std::fprintf(stderr,
                 "growisofs: previous \"session\" device is not specified, do use -M or "
                 "-Z option\n");
    return kExitInvalid;
  }
  size_t eq = options.device.find('=');
  if (eq != std::string::npos) {
    options.image = options.device.substr(eq + 1);
    options.device = options.device.substr(0, eq);
  }
  return -1;
}

std::string mkisofsProgram() {
  const char* mkisofs = std::getenv("MKISOFS");
  return mkisofs != nullptr && *mkisofs != '\0' ? mkisofs : kGenisoimage;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The size in sectors of the session mkisofs would make, from a -print-size run; -1 when
// mkisofs fails, after passing on what it said.
int64_t printSize(const std::vector<std::string>& argv) {
  std::vector<std::string> sizeArgs{argv[0], "-print-size"};
  sizeArgs.insert(sizeArgs.end(), argv.begin() + 1, argv.end());
  Spawned child = spawn(sizeArgs, -1, true);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(child.output.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  if (waitFor(child.pid) != 0) {
    std::fputs(text.c_str(), stderr);
    return -1;
  }
  // The number stands on a line of its own among the messages.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      return std::atoll(line.c_str());
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::fputs(text.c_str(), stderr);
  return -1;
}

// The tray opened and closed again, the disc still in it: a reload is quicker than the auto
// loader, which keeps its disc in.
void reloadTray(DriveClaim& claim) {
  simulatedWait(kTrayMoveSeconds);
  claim.openTray();
  claim.save();
  simulatedWait(kTrayMoveSeconds);
  claim.closeTray();
  claim.save();
}

// The drive's DVD for growisofs and dvd+rw-format: waits for a spin-up, refuses a missing
// disc or one that is no DVD of the given kind. Returns an exit status when it refuses.
int dvdReady(DriveClaim& claim, const std::string& device, bool rewritableOnly) {
  DriveState& state = claim.state();
  Readiness readiness = state.readiness(nowMs());
  if (readiness == Readiness::becomingReady && state.fault != "becoming-ready") {
    waitUntil(state.readyAt);
    readiness = Readiness::ready;
  }
  if (readiness == Readiness::becomingReady) {
    simulatedWait(60);
    std::fprintf(stderr,
                 ":-[ SENSE KEY=2h/ASC=04h/ACQ=01h]: LOGICAL UNIT IS IN PROCESS OF "
                 "BECOMING READY\n");
    return kExitIo;
  }
  int profile = readiness == Readiness::ready ? state.disc->kind().profile : 0;
  const MediumKind* kind = readiness == Readiness::ready ? &state.disc->kind() : nullptr;
  bool fits = kind != nullptr && kind->dvd && kind->writable && !claim.info().reader &&
              (!rewritableOnly || kind->erasable);
  if (fits) return -1;
  if (rewritableOnly) {
    std::fprintf(stderr, ":-( mounted media doesn't appear to be DVD+-RW or DVD-RAM\n");
  } else {
    std::fprintf(stderr, ":-( %s: media is not recognized as recordable DVD: %X\n", device.c_str(),
                 profile);
  }
  return kExitMediumType;
}

}  // namespace

int runGrowisofs(const Args& args) {
  Bay bay = Bay::open();
  GrowOptions options;
  int status = parseGrow(args, options);
  if (status >= 0) return status;
  const std::string& device = options.device;
  int number = bay.findDrive(device);
  if (number == 0) {
    std::fprintf(stderr, ":-( unable to open64(\"%s\",O_RDONLY): No such file or directory\n",
                 device.c_str());
    return kExitNoEntry;
  }
  DriveClaim claim(bay, number);
  claim.settle();
  std::string fault = claim.takeWriteFault();
  if (int refused = dvdReady(claim, device, false); refused >= 0) return refused;
  Disc& disc = *claim.state().disc;
  const MediumKind& kind = disc.kind();

  // Where the session goes and how large it is. A server in simulation mode cannot tell a
  // blank DVD (it learns that from dvd+rw-mediainfo, which it does not run then) and asks
  // to add a session to it: on a blank disc, adding the first session is starting the disc.
  bool zeros = options.image && *options.image == "/dev/zero";
  bool append = options.session == "-M" && !disc.blank();
  // Without a terminal to ask at, growisofs will not start a disc over a file system.
  if (!append && !options.overwrite && !disc.blank() &&
      readVolume(ImageFile::openForReading(claim.imagePath()), 0)) {
    std::fprintf(stderr, "FATAL: %s already carries isofs!\n", device.c_str());
    return kExitBusy;
  }
  if (append && !disc.appendable()) {
    std::fprintf(stderr, ":-( %s: media is not appendable, aborting...\n", device.c_str());
    return kExitInvalid;
  }
  if (!append && !disc.blank() && !kind.erasable) {
    std::fprintf(stderr, ":-( %s: media is not blank, aborting...\n", device.c_str());
    return kExitInvalid;
  }
  if (zeros && append) {
    std::fprintf(stderr, ":-( %s: /dev/zero can only be written with -Z\n", device.c_str());
    return kExitInvalid;
  }
  int64_t address = append ? disc.nextWritable() : 0;
  int64_t free = disc.capacity - address;
  // An overwritable disc grows its one file system: mkisofs reads it at sector 16.
  bool grow = append && disc.overwritable();
  std::vector<std::string> mkisofs{mkisofsProgram()};
  if (append && !options.image) {
    std::string offsets =
        std::to_string(grow ? 16 : disc.lastSessionStart()) + "," + std::to_string(address);
    mkisofs.insert(mkisofs.end(), {"-C", offsets, "-M", claim.imagePath()});
  }
  mkisofs.insert(mkisofs.end(), options.mkisofsArgs.begin(), options.mkisofsArgs.end());

  int64_t size = 0;
  UniqueFd source;
  if (zeros) {
    size = free;
  } else if (options.image) {
    source.reset(::open(options.image->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0) {
      std::fprintf(stderr, ":-( unable to open64(\"%s\",O_RDONLY): %s\n", options.image->c_str(),
                   std::strerror(errno));
      return kExitNoEntry;
    }
    size = (st.st_size + kSectorSize - 1) / kSectorSize;
  } else if (!options.dryRun) {
    size = printSize(mkisofs);
    if (size < 0) {
      std::fprintf(stderr, ":-( %s has failed\n", baseName(mkisofs[0]).c_str());
      return 1;
    }
  }
  if (size > free) {
    std::fprintf(stderr, ":-( %s: %lld blocks are free, %lld to be written!\n", device.c_str(),
                 static_cast<ll>(free), static_cast<ll>(size));
    return kExitNoSpace;
  }
  if (options.image) {
    std::printf("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", options.image->c_str(),
                device.c_str(), static_cast<ll>(address / 16));
  } else {
    std::printf("Executing '%s | builtin_dd of=%s obs=32k seek=%lld'\n", joined(mkisofs).c_str(),
                device.c_str(), static_cast<ll>(address / 16));
  }
  if (options.dryRun) return 0;

  double speed = std::min(options.speed > 0 ? options.speed : 99, kind.maxSpeed);
  std::fprintf(stderr, "%s: \"Current Write Speed\" is %.1fx1352KBps.\n", device.c_str(), speed);
  if (kind.name == std::string("DVD+RW") && !disc.formatted && disc.blank()) {
    std::fprintf(stderr, "%s: pre-formatting blank DVD+RW...\n", device.c_str());
    simulatedWait(5);
    disc.formatted = true;
  }

  ImageFile image = ImageFile::openForWriting(claim.imagePath());
  image.cutAt(address);
  bool progressLines = options.image.has_value() || options.showProgress;
  int64_t failAt = fault == "write-error" ? std::max<int64_t>(size / 2, 1) * kSectorSize : -1;
  const int64_t total = size * kSectorSize;
  const int64_t base = address * kSectorSize;
  // With no time to keep, no fault to meet and no progress to show, mkisofs writes the session
  // into the image itself, so that the copy costs what a real drive's would: nothing here.
  bool direct = !options.image && !zeros && failAt < 0 && !progressLines && speedFactor() <= 0;
  std::optional<Spawned> child;
  if (direct) {
    if (::lseek(image.fd(), base, SEEK_SET) != base) {
      throw Exception("cannot write %s: %s", claim.imagePath().c_str(), std::strerror(errno));
    }
    child = spawn(mkisofs, image.fd());
  } else if (!options.image) {
    child = spawn(mkisofs);
    source = std::move(child->output);
    // mkisofs runs ahead of the copy by a larger pipe (the default holds 64 KiB).
    ::fcntl(source.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  std::vector<char> buffer(32 * kSectorSize);
  Pacer pacer;
  int64_t done = 0;
  int shownPercent = -1;
  bool failed = false;
  // mkisofs's pipe is moved into the image by the kernel, so that its data never passes
  // through here; never past a fault or the disc's end, which the next read then meets.
  bool splicing = child.has_value();
  const int64_t stop =
      std::min(failAt >= 0 ? failAt : std::numeric_limits<int64_t>::max(), free * kSectorSize);
  while (!direct && (zeros ? done < total : true)) {
    int64_t got = 0;
    bool inImage = false;
    if (zeros) {
      got = std::min<int64_t>(static_cast<int64_t>(buffer.size()), total - done);
    } else if (splicing && done < stop) {
      loff_t at = base + done;
      ssize_t n = ::splice(source.get(), nullptr, image.fd(), &at,
                           static_cast<size_t>(std::min<int64_t>(kPipeSize, stop - done)),
                           SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        splicing = false;  // a file system that takes no splice: copy
        continue;
      }
      if (n < 0)
        throw Exception("cannot write %s: %s", claim.imagePath().c_str(), std::strerror(errno));
      if (n == 0) break;
      got = n;
      inImage = true;
    } else {
      ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got = n;
    }
    if (failAt >= 0 && done + got > failAt) {
      std::fprintf(stderr, ":-[ LBA=%llxh failed with SK=3h/WRITE ERROR]: Input/output error\n",
                   static_cast<ll>((base + failAt) / kSectorSize));
      std::fprintf(stderr, ":-( write failed: Input/output error\n");
      failed = true;
      break;
    }
    if (done + got > free * kSectorSize) {
      std::fprintf(stderr, ":-( write failed: No space left on device\n");
      failed = true;
      break;
    }
    if (!zeros && !inImage) image.write(base + done, buffer.data(), got);
    done += got;
    double seconds = static_cast<double>(done) / kSectorSize / (kDvdSectorsPerSecond * speed);
    pacer.reach(seconds);
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (progressLines && percent != shownPercent) {
      shownPercent = percent;
      double left =
          static_cast<double>(total - done) / kSectorSize / (kDvdSectorsPerSecond * speed);
      std::printf(
          "%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.8%%\n",
          static_cast<ll>(base) + done, static_cast<ll>(base) + total,
          total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0, speed,
          static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    }
  }
  if (child) {
    source.reset();  // an abandoned mkisofs ends on its broken pipe
    if (failed) ::kill(child->pid, SIGTERM);
    int result = waitFor(child->pid);
    if (!failed && result != 0) {
      std::fprintf(stderr, ":-( %s has failed: %d\n", baseName(mkisofs[0]).c_str(), result);
      return result;
    }
    if (direct) done = ::lseek(image.fd(), 0, SEEK_CUR) - base;
  }
  if (failed) {
    claim.commit();  // the fault is used up; the disc keeps what it had
    return fault == "write-error" ? kExitIo : kExitNoSpace;
  }
  const int64_t written = (done + kSectorSize - 1) / kSectorSize;
  if (grow && !zeros) {
    std::fprintf(stderr, "%s: copying volume descriptor(s)\n", device.c_str());
    copyVolumeDescriptors(image, address, address + written, image);
  }
  image.sync();
  std::printf("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n",
              static_cast<ll>(done / kSectorSize), speed);

  // The closing steps of each kind of DVD; a session is final on write-once discs.
  std::vector<const char*> steps{"flushing cache"};
  bool overwrite =
      kind.name == std::string("DVD+RW") || (kind.name == std::string("DVD-RW") && disc.formatted);
  if (overwrite) {
    if (kind.name == std::string("DVD+RW")) steps.push_back("stopping de-icing");
    steps.push_back("writing lead-out");
  } else {
    steps.push_back(kind.name == std::string("DVD+R") ? "closing track" : "updating RMA");
    steps.push_back(options.dvdCompat ? "closing disc" : "closing session");
  }
  for (const char* step : steps) {
    std::fprintf(stderr, "%s: %s\n", device.c_str(), step);
    simulatedWait(3);
  }
  if (!options.noTray) {
    std::fprintf(stderr, "%s: reloading tray\n", device.c_str());
    reloadTray(claim);
  }

  if (!append) disc.tracks.clear();
  if (grow) {
    // The one file system now reaches to the end of what was written.
    disc.tracks.back().length = address + written - disc.tracks.back().start;
  } else if (!zeros) {
    disc.tracks.push_back({disc.sessions() + 1, false, address, written});
  }
  if (kind.name == std::string("DVD+RW")) disc.formatted = true;
  disc.closed = !overwrite && options.dvdCompat;
  claim.commit();
  return 0;
}

int runDvdFormat(const Args& args) {
  Bay bay = Bay::open();
  bool force = false;
  bool blank = false;
  std::string device;
  for (const auto& arg : args) {
    if (arg == "-force" || arg == "-force=full") {
      force = true;
    } else if (arg == "-blank" || arg == "-blank=full") {
      blank = true;
    } else if (arg == "-gui" || arg == "-lead-out" || arg.rfind("-ssize=", 0) == 0) {
      // accepted
    } else if (!arg.empty() && arg[0] != '-' && device.empty()) {
      device = arg;
    } else {
      device.clear();
      break;
    }
  }
  std::fprintf(stderr, "* DVD+-RW/-RAM format utility (Kivsim virtual drive bay), version 7.1.\n");
  if (device.empty()) {
    std::fprintf(stderr, "- usage: dvd+rw-format [-force] [-blank] [-gui] /dev/dvd\n");
    return 1;
  }
  int number = bay.findDrive(device);
  if (number == 0) {
    std::fprintf(stderr, ":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
    return 1;
  }
  DriveClaim claim(bay, number);
  claim.settle();
  if (dvdReady(claim, device, true) >= 0) return 1;
  Disc& disc = *claim.state().disc;
  bool plus = disc.medium == "DVD+RW";
  if (plus) {
    std::fprintf(stderr, "* 4.7GB DVD+RW media detected.\n");
  } else {
    std::fprintf(stderr, "* 4.7GB DVD-RW media in %s mode detected.\n",
                 disc.formatted ? "Restricted Overwrite" : "Sequential");
  }
  if (disc.formatted && !force && !blank) {
    std::fprintf(stderr, "- media is already formatted, lead-out is currently at\n");
    std::fprintf(stderr, "  %lld KiB which is 100.0%% of total capacity.\n",
                 static_cast<ll>(disc.capacity) * 2);
    std::fprintf(stderr, "- you have the option to re-run dvd+rw-format with:\n");
    std::fprintf(stderr, "  -lead-out  to elicit lead-out relocation for better\n");
    std::fprintf(stderr, "             DVD-ROM compatibility, data is not affected;\n");
    std::fprintf(stderr, "  -force     to enforce new format (not recommended)\n");
    std::fprintf(stderr, "             and wipe the data.\n");
    return 0;
  }
  const char* verb = blank ? "blanking" : "formatting";
  std::fprintf(stderr, "* %s .", verb);
  std::string shown = ".";
  Pacer pacer;
  for (int step = 0; step <= 20; ++step) {
    double percent = step * 5.0;
    pacer.reach(percent * 0.6);  // about a minute on a real drive
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", percent);
    std::fprintf(stderr, "%s%s", std::string(shown.size(), '\b').c_str(), text);
    shown = text;
  }
  std::fprintf(stderr, "\n");
  disc.tracks.clear();
  disc.closed = false;
  disc.formatted = !blank;
  claim.emptyImage();
  claim.commit();
  return 0;
}

}  // namespace kivsim
