// cdrecord-dummy: the CD writer's command line and output. The lines are those of the
// original cdrecord that a server's parsers read (the inquiry's "Identifikation", the
// verbose SCSI transport on standard error, progress redrawn with carriage returns, the
// countdown with backspaces); exit status 0 on success, 255 for a refused run, 254 when a
// write failed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Bay.h"
#include "ImageFile.h"
#include "Personalities.h"
#include "Scsi.h"
#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

using ll = long long;

constexpr int kExitBad = 255;
constexpr int kExitWriteFailed = 254;
constexpr int64_t kPregap = 150;
// How far a drive writes past the nominal capacity with -overburn.
constexpr int64_t kOverburnLimit = 6750;

struct TrackPlan {
  std::string path;  // "-": standard input
  bool audio = false;
  bool pad = false;
  bool isosize = false;
  int64_t tsize = -1;  // bytes; -1: as much as the source holds
  int64_t padsize = 0;
  // Filled when the run is planned:
  int64_t bytes = -1;  // data bytes read from the source; -1: unknown (standard input)
  int64_t start = 0;
  int64_t sectors = 0;     // on the disc, padding included
  int64_t padSectors = 0;  // of padsize=
  int audioOffset = 0;     // a WAV file's header length
  int sourceDrive = 0;     // -isosize from a drive's device file
};

struct Options {
  std::string dev;
  bool haveDev = false;
  int verbose = 0;
  int scsiVerbose = 0;
  bool version = false, help = false, scanbus = false, inq = false, toc = false, atip = false,
       msinfo = false, eject = false, load = false;
  bool multi = false, dummy = false, overburn = false, waiti = false, force = false;
  std::string mode = "TAO";
  int speed = -1;
  int gracetime = 9;
  std::string blank;
  std::vector<TrackPlan> tracks;
};

void usage() {
  std::fputs(
      "Usage: cdrecord [options] track1...trackn\n"
      "Options:\n"
      "\t-version\tprint version information and exit\n"
      "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
      "\tgracetime=#\tset the grace time before starting to write to #.\n"
      "\ttimeout=#\tset the default SCSI command timeout to #.\n"
      "\t-v\t\tincrement general verbose level by one\n"
      "\t-V\t\tincrement SCSI command transport verbose level by one\n"
      "\t-scanbus\tscan the SCSI bus and exit\n"
      "\t-inq\t\tdo an inquiry for the drive and exit\n"
      "\t-toc\t\tretrieve and print TOC/PMA data\n"
      "\t-atip\t\tretrieve and print ATIP data\n"
      "\t-multi\t\tgenerate a TOC that allows multi session\n"
      "\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10\n"
      "\t-dummy\t\tdo everything with laser turned off\n"
      "\t-eject\t\teject the disk after doing the work\n"
      "\t-load\t\tload the disk and exit (works only with tray loader)\n"
      "\t-dao\t\tWrite disk in SAO mode.\n"
      "\t-tao\t\tWrite disk in TAO mode.\n"
      "\t-overburn\tallow to write more than the official size of a medium\n"
      "\tspeed=#\t\tset speed of drive\n"
      "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
      "\tdriveropts=opt\topt= one of the driver options (burnfree)\n"
      "\t-waiti\t\twait until input is available before opening SCSI\n"
      "\ttsize=#\t\tannounce exact size of a track\n"
      "\tpadsize=#\tAmount of padding for next track\n"
      "\t-isosize\tUse iso9660 file system size for next data track\n"
      "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)\n"
      "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
      "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
      "\t\t\tPad audio tracks to a multiple of 2352 bytes\n",
      stderr);
}

void blankUsage() {
  std::fputs(
      "Blanking options:\n"
      "\tall\t\tblank the entire disk\n"
      "\tdisc\t\tblank the entire disk\n"
      "\tdisk\t\tblank the entire disk\n"
      "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
      "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
      "\tunclose\t\tunclose last session\n"
      "\tsession\t\tblank last session\n",
      stderr);
}

// A size as cdrecord reads it: a number with an optional unit (s sectors, b 512 bytes, k, m,
// g); -1 when the text is no size.
int64_t parseSize(const std::string& text) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0) return -1;
  std::string unit(end);
  if (unit.empty()) return value;
  if (unit == "s") return value * kSectorSize;
  if (unit == "b") return value * 512;
  if (unit == "k") return value * 1024;
  if (unit == "m") return value * 1024 * 1024;
  if (unit == "g") return value * 1024 * 1024 * 1024;
  return -1;
}

bool endsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Options cdrecord knows that change nothing the bay models.
bool accepted(const std::string& arg) {
  static const char* const kKeys[] = {
      "driveropts=", "timeout=", "fs=",   "ts=",       "debug=",     "kdebug=",
      "minbuf=",     "mcn=",     "isrc=", "textfile=", "defpregap=", "pregap="};
  static const char* const kFlags[] = {"-immed",    "-text",   "-swab",  "-nofix",
                                       "-fix",      "-silent", "-s",     "-preemp",
                                       "-nopreemp", "-copy",   "-nocopy"};
  for (const char* key : kKeys) {
    if (arg.rfind(key, 0) == 0) return true;
  }
  for (const char* flag : kFlags) {
    if (arg == flag) return true;
  }
  return false;
}

// Parses the command line; false (after saying why) when an option is unknown.
bool parse(const Args& args, Options& options) {
  TrackPlan next;
  bool audioSet = false;
  for (const auto& arg : args) {
    auto value = [&arg](const char* key) -> std::optional<std::string> {
      size_t n = std::strlen(key);
      if (arg.compare(0, n, key) == 0) return arg.substr(n);
      return std::nullopt;
    };
    bool bad = false;
    if (auto v = value("dev=")) {
      options.dev = *v;
      options.haveDev = true;
    } else if (auto speed = value("speed=")) {
      options.speed = std::atoi(speed->c_str());
    } else if (auto grace = value("gracetime=")) {
      options.gracetime = std::max(0, std::atoi(grace->c_str()));
    } else if (auto blank = value("blank=")) {
      options.blank = *blank;
    } else if (auto tsize = value("tsize=")) {
      next.tsize = parseSize(*tsize);
      bad = next.tsize < 0;
    } else if (auto padsize = value("padsize=")) {
      next.padsize = parseSize(*padsize);
      bad = next.padsize < 0;
    } else if (arg == "-v" || arg == "-vv" || arg == "-verbose") {
      options.verbose += arg == "-vv" ? 2 : 1;
    } else if (arg == "-V" || arg == "-VV") {
      options.scsiVerbose += arg == "-VV" ? 2 : 1;
    } else if (arg == "-version" || arg == "--version") {
      options.version = true;
    } else if (arg == "-help" || arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "-scanbus") {
      options.scanbus = true;
    } else if (arg == "-inq") {
      options.inq = true;
    } else if (arg == "-toc") {
      options.toc = true;
    } else if (arg == "-atip") {
      options.atip = true;
    } else if (arg == "-msinfo") {
      options.msinfo = true;
    } else if (arg == "-eject") {
      options.eject = true;
    } else if (arg == "-load") {
      options.load = true;
    } else if (arg == "-multi") {
      options.multi = true;
    } else if (arg == "-dummy") {
      options.dummy = true;
    } else if (arg == "-overburn") {
      options.overburn = true;
    } else if (arg == "-waiti") {
      options.waiti = true;
    } else if (arg == "-force") {
      options.force = true;
    } else if (arg == "-dao" || arg == "-sao") {
      options.mode = "SAO";
    } else if (arg == "-tao") {
      options.mode = "TAO";
    } else if (arg == "-raw" || arg == "-raw96r") {
      options.mode = "RAW/R96R";
    } else if (arg == "-data" || arg == "-mode2" || arg == "-xa" || arg == "-xa1") {
      next.audio = false;
      audioSet = true;
    } else if (arg == "-audio") {
      next.audio = true;
      audioSet = true;
    } else if (arg == "-pad") {
      next.pad = true;
    } else if (arg == "-nopad") {
      next.pad = false;
    } else if (arg == "-isosize") {
      next.isosize = true;
    } else if (accepted(arg)) {
      // nothing here depends on it
    } else if (arg == "-" || arg.empty() || arg[0] != '-') {
      TrackPlan track = next;
      track.path = arg;
      // cdrecord takes .wav and .au files as audio unless told otherwise.
      if (!audioSet && (endsWith(arg, ".wav") || endsWith(arg, ".au"))) track.audio = true;
      options.tracks.push_back(track);
      next.tsize = -1;
      next.padsize = 0;
      next.isosize = false;
    } else {
      bad = true;
    }
    if (bad) {
      std::fprintf(stderr, "cdrecord: Bad Option: %s.\n", arg.c_str());
      usage();
      return false;
    }
  }
  return true;
}

void banner() { std::printf("Cdrecord-Sim 2.01 (Kivsim virtual drive bay)\n"); }

void deviceLines(const DriveInfo& drive) {
  std::printf("scsidev: '%s'\n", drive.devArg().c_str());
  std::printf("scsibus: 0 target: %d lun: 0\n", drive.target());
}

void inquiry(const DriveInfo& drive) {
  std::printf("Device type    : Removable CD-ROM\n");
  std::printf("Version        : 0\n");
  std::printf("Response Format: 2\n");
  std::printf("Capabilities   : \n");
  std::printf("Vendor_info    : '%-8.8s'\n", drive.vendor());
  std::printf("Identifikation : '%-16.16s'\n", drive.model());
  std::printf("Revision       : '%-4.4s'\n", drive.revision());
  std::printf("Device seems to be: %s\n",
              drive.reader ? "Generic mmc CD-ROM." : "Generic mmc2 DVD-R/DVD-RW.");
}

void driverLines(const DriveInfo& drive) {
  if (drive.reader) {
    std::printf("Using generic SCSI-3/mmc CD-ROM driver (mmc_cd).\n");
    std::printf("Driver flags   : \n");
    std::printf("Supported modes: \n");
    return;
  }
  std::printf("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
  std::printf("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
  std::printf("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
}

void msf(int64_t frames, int& m, int& s, int& f) {
  constexpr int64_t kFramesPerMinute = 4500;  // 75 frames a second
  m = static_cast<int>(frames / kFramesPerMinute);
  s = static_cast<int>(frames / 75 % 60);
  f = static_cast<int>(frames % 75);
}

void atipLines(const Disc& disc) {
  const MediumKind& kind = disc.kind();
  std::printf("Current Secsize: 2048\n");
  if (!kind.writable) return;  // a pressed disc has no ATIP
  if (kind.dvd) {
    std::printf("Mounted media type:      %s\n", kind.name);
    std::printf("  %s\n", kind.erasable ? "Is erasable" : "Is not erasable");
    std::printf("Manuf. index: %d\n", kind.manufacturer);
    return;
  }
  int m = 0;
  int s = 0;
  int f = 0;
  msf(disc.capacity, m, s, f);
  std::printf("ATIP info from disk:\n");
  std::printf("  Indicated writing power: 5\n");
  std::printf("  Is unrestricted\n");
  std::printf("  %s\n", kind.erasable ? "Is erasable" : "Is not erasable");
  if (kind.erasable) std::printf("  Disk sub type: High speed Rewritable (CAV) media (1)\n");
  std::printf("  ATIP start of lead in:  -11849 (97:24/01)\n");
  std::printf("  ATIP start of lead out: %lld (%02d:%02d/%02d)\n", static_cast<ll>(disc.capacity),
              m, s, f);
  std::printf("Disk type:    %s\n",
              kind.erasable ? "Phase change" : "Long strategy type (Cyanine, AZO or similar)");
  std::printf("Manuf. index: %d\n", kind.manufacturer);
  std::printf("Manufacturer: Kivsim virtual media\n");
}

// Finds the drive dev= names; prints cdrecord's complaint and returns 0 when there is none.
int driveOf(const Bay& bay, const Options& options) {
  if (!options.haveDev) {
    std::fprintf(stderr, "cdrecord: No device given: use dev=b,t,l (cdrecord -scanbus lists).\n");
    return 0;
  }
  int number = bay.findDrive(options.dev);
  if (number == 0) {
    std::fprintf(stderr, "cdrecord: No such file or directory. Cannot open SCSI driver!\n");
    std::fprintf(stderr, "cdrecord: For possible targets try 'cdrecord -scanbus'.\n");
  }
  return number;
}

// The TEST UNIT READY every command starts with; prints it with -V.
Readiness testUnitReady(const DriveInfo& drive, const DriveState& state, const Options& options) {
  Readiness readiness = state.readiness(nowMs());
  printCommand(drive, options.scsiVerbose > 0, "test unit ready", {0, 0, 0, 0, 0, 0},
               readinessSense(readiness), false);
  return readiness;
}

// Waits for the disc to spin up, as cdrecord does before it works with it; false (after
// "No disk / Wrong disk!") when no disc becomes ready.
bool waitUnitReady(const DriveInfo& drive, const DriveState& state, const Options& options) {
  Readiness readiness = testUnitReady(drive, state, options);
  if (readiness == Readiness::becomingReady) {
    if (state.fault == "becoming-ready") {
      simulatedWait(60);
    } else {
      waitUntil(state.readyAt);
      return true;
    }
  }
  if (readiness == Readiness::ready) return true;
  std::fprintf(stderr, "cdrecord: No disk / Wrong disk!\n");
  return false;
}

int scanbus(const Bay& bay, const Options& options) {
  if (options.haveDev && options.dev == "ATAPI") return 0;  // no IDE transport here
  banner();
  std::printf("scsibus0:\n");
  int targets = std::max(8, bay.driveCount());
  for (int target = 0; target < targets; ++target) {
    if (target >= bay.driveCount()) {
      std::printf("\t0,%d,0\t%3d) *\n", target, target);
      continue;
    }
    const DriveInfo& drive = bay.drive(target + 1);
    std::printf("\t0,%d,0\t%3d) '%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM\n", target, target,
                drive.vendor(), drive.model(), drive.revision());
  }
  return 0;
}

int toc(const DriveInfo& drive, const DriveState& state, const Options& options) {
  if (!waitUnitReady(drive, state, options)) return kExitBad;
  driverLines(drive);
  const Disc& disc = *state.disc;
  if (disc.blank()) {
    printCommand(drive, options.scsiVerbose > 0, "read toc", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0},
                 &kInvalidField, true);
    std::fprintf(stderr, "cdrecord: Cannot read TOC header\n");
    std::fprintf(stderr, "cdrecord: Cannot read TOC/PMA\n");
    return 0;
  }
  std::printf("first: 1 last %zu\n", disc.tracks.size());
  int number = 0;
  auto line = [](const char* label, int64_t lba, bool audio, int mode) {
    int m = 0;
    int s = 0;
    int f = 0;
    msf(lba + 150, m, s, f);
    std::printf("track:%s lba: %9lld (%9lld) %02d:%02d:%02d adr: 1 control: %d mode: %d\n", label,
                static_cast<ll>(lba), static_cast<ll>(lba) * 4, m, s, f, audio ? 0 : 4, mode);
  };
  for (const auto& track : disc.tracks) {
    char label[8];
    std::snprintf(label, sizeof label, " %3d", ++number);
    line(label, track.start, track.audio, track.audio ? -1 : 1);
  }
  line("lout", disc.tracks.back().end(), false, -1);
  return 0;
}

int atip(const DriveInfo& drive, const DriveState& state, const Options& options) {
  if (!waitUnitReady(drive, state, options)) return kExitBad;
  driverLines(drive);
  atipLines(*state.disc);
  return 0;
}

int msinfo(const DriveInfo& drive, const DriveState& state, const Options& options) {
  if (!waitUnitReady(drive, state, options)) return kExitBad;
  const Disc& disc = *state.disc;
  if (disc.blank()) {
    printCommand(drive, options.scsiVerbose > 0, "read toc", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0},
                 &kInvalidField, true);
    std::fprintf(stderr, "cdrecord: Cannot read session offset\n");
    return 0;
  }
  if (!disc.appendable()) {
    std::fprintf(stderr, "cdrecord: Cannot read first writable address\n");
    return 0;
  }
  std::printf("%lld,%lld\n", static_cast<ll>(disc.lastSessionStart()),
              static_cast<ll>(disc.nextWritable()));
  return 0;
}

int trayMove(const Bay& bay, int number, bool open) {
  DriveClaim claim(bay, number);
  if (open) {
    claim.settle();
    if (!claim.state().trayOpen) simulatedWait(kTrayMoveSeconds);
    claim.openTray();
  } else {
    if (claim.state().trayOpen) simulatedWait(kTrayMoveSeconds);
    claim.closeTray();
  }
  claim.commit();
  return 0;
}

// The countdown before a write: the last moment a caller can stop the tool. The line is
// handed over before anything is written, and once more with the next line, so that a
// reader that stops the tool at this line does so before the disc changes.
void lastChance(const Options& options, const char* after) {
  const char* what = options.dummy ? "dummy" : "real";
  std::printf("Last chance to quit, starting %s write in %4d seconds.", what, options.gracetime);
  for (int left = options.gracetime - 1; left >= 0; --left) {
    simulatedWait(1);
    std::printf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", left);
  }
  std::printf(" Operation starts.\n");
  handOver();
  std::printf("%s\n", after);
  handOver();
}

// The sections of a WAV file: returns the offset of its samples and their length, or false
// when it is no CD audio (44.1 kHz, 16 bits, two channels, PCM).
bool wavData(const std::string& path, int& offset, int64_t& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  unsigned char header[12];
  if (::pread(fd.get(), header, 12, 0) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    return false;
  }
  auto le32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  bool formatOk = false;
  off_t at = 12;
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char chunk[24];
    if (::pread(fd.get(), chunk, 8, at) != 8) return false;
    uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || ::pread(fd.get(), chunk + 8, 16, at + 8) != 16) return false;
      formatOk = chunk[8] == 1 && chunk[9] == 0 && chunk[10] == 2 && le32(chunk + 12) == 44100 &&
                 chunk[22] == 16;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!formatOk) return false;
      offset = static_cast<int>(at + 8);
      struct stat st {};
      ::fstat(fd.get(), &st);
      bytes = std::min<int64_t>(size, st.st_size - (at + 8));
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// Plans every track: its source, size in bytes and sectors. Prints cdrecord's complaint and
// returns false for a track that cannot be written.
bool planTracks(const Bay& bay, Options& options, int64_t start) {
  int64_t at = start;
  int number = 0;
  for (auto& track : options.tracks) {
    ++number;
    if (track.path == "-") {
      track.bytes = track.tsize;
    } else {
      struct stat st {};
      int raw = bay.findDrive(track.path);
      if (raw != 0 && track.isosize) {
        track.sourceDrive = raw;
        DriveState source = bay.read(raw);
        if (!source.disc || source.readiness(nowMs()) != Readiness::ready) {
          std::fprintf(stderr, "cdrecord: No medium found. Cannot open '%s'.\n",
                       track.path.c_str());
          return false;
        }
      } else if (::stat(track.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "cdrecord: No such file or directory. Cannot open '%s'.\n",
                     track.path.c_str());
        return false;
      }
      if (track.isosize) {
        ImageFile image = ImageFile::openForReading(
            track.sourceDrive != 0 ? bay.imagePath(track.sourceDrive) : track.path);
        auto volume = readVolume(image, 0);
        if (!volume) {
          std::fprintf(stderr, "cdrecord: Cannot get iso9660 size of '%s'.\n", track.path.c_str());
          return false;
        }
        track.bytes = volume->volumeSize * kSectorSize;
      } else if (track.audio && (endsWith(track.path, ".wav") || endsWith(track.path, ".WAV"))) {
        if (!wavData(track.path, track.audioOffset, track.bytes)) {
          std::fprintf(stderr, "cdrecord: Inappropriate audio coding in '%s'.\n",
                       track.path.c_str());
          return false;
        }
      } else {
        track.bytes = st.st_size;
      }
      if (track.tsize >= 0) track.bytes = std::min(track.bytes, track.tsize);
    }
    if (track.audio) {
      if (track.bytes >= 0 && track.bytes % kAudioSectorSize != 0 && !track.pad) {
        std::fprintf(stderr, "cdrecord: Bad audio track size %lld for track %02d.\n",
                     static_cast<ll>(track.bytes), number);
        std::fprintf(stderr, "cdrecord: Audio tracks must be a multiple of 2352 bytes (-pad).\n");
        return false;
      }
      track.sectors = track.bytes < 0 ? 0 : (track.bytes + kAudioSectorSize - 1) / kAudioSectorSize;
    } else {
      track.sectors = track.bytes < 0 ? 0 : (track.bytes + kSectorSize - 1) / kSectorSize;
      track.padSectors = (track.padsize + kSectorSize - 1) / kSectorSize;
      track.sectors += track.padSectors;
    }
    if (number > 1) at += kPregap;
    track.start = at;
    at += track.sectors;
  }
  return true;
}

// Whether [at, at + bytes) of a file lies in a hole.
bool holeAt(int fd, int64_t at, int64_t bytes) {
  off_t data = ::lseek(fd, at, SEEK_DATA);
  if (data < 0) return errno == ENXIO;  // nothing but a hole up to the end
  return data >= at + bytes;
}

// One write run: where its tracks go and how it stands.
struct WriteRun {
  const Bay& bay;
  const DriveInfo& drive;
  const Options& options;
  double speed;
  ImageFile* image;  // the data sectors; nullptr for a dummy write
  ImageFile* audio;  // the samples of audio sectors; nullptr for a dummy write
  Pacer pacer;
  double seconds = 0;  // real drive time the data took so far
  enum class Failure { none, writeError, pastEdge, shortInput } failure = Failure::none;
  int64_t failedAt = 0;  // the first sector the run did not write

  // Accounts for bytes of a track with sectors of unit bytes going to the drive.
  void pace(int64_t bytes, int64_t unit) {
    seconds += static_cast<double>(bytes) / static_cast<double>(unit) / (75.0 * speed);
    pacer.reach(seconds);
  }
  // The failing WRITE command at failedAt and its sense data.
  void reportFailedWrite() const {
    int64_t lba = failedAt;
    printCommand(drive, options.scsiVerbose > 0, "write_g1",
                 {0x2A, 0, static_cast<int>(lba >> 24 & 0xFF), static_cast<int>(lba >> 16 & 0xFF),
                  static_cast<int>(lba >> 8 & 0xFF), static_cast<int>(lba & 0xFF), 0, 0, 0x1F, 0},
                 failure == Failure::writeError ? &kWriteError : &kLbaOutOfRange, true);
  }
};

// Writes one track the way cdrecord's track writer goes: its data in pieces, the last one
// filled up to a whole sector, then the padding; with -v a progress line redrawn (CR first)
// each time another MB is written, the pad's own progress, and the closing "Total bytes" line
// on a line of its own. A failure (`failure` after stopAfter bytes, >= 0, or input that ends
// early) stops the track where it strikes, with the sectors before it on the disc.
void writeTrack(WriteRun& run, TrackPlan& track, int number, int64_t stopAfter,
                WriteRun::Failure failure) {
  // Pieces of 1 MiB (of data sectors): a disc image of hundreds of MB goes through in few
  // system calls, so that the bay keeps pace with whatever feeds it.
  constexpr int64_t kChunkSectors = 512;
  constexpr int64_t kMb = int64_t{1} << 20;
  const int64_t unit = track.audio ? kAudioSectorSize : kSectorSize;
  std::vector<char> buffer(static_cast<size_t>(kChunkSectors * unit));
  UniqueFd source;
  std::optional<ImageFile> sourceImage;
  if (track.path == "-") {
    // A pipe of 1 MiB lets the image's maker write ahead as a drive's buffer would; failing
    // that, the pipe stays as it is.
    static_cast<void>(::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20));
    source.reset(::dup(STDIN_FILENO));
  } else if (track.sourceDrive != 0) {
    sourceImage.emplace(ImageFile::openForReading(run.bay.imagePath(track.sourceDrive)));
  } else {
    source.reset(::open(track.path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  const bool fromFile = !sourceImage && track.path != "-";
  if (run.options.waiti && track.path == "-") {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ::poll(&p, 1, -1);
  }

  const bool verbose = run.options.verbose > 0;
  const int64_t size = track.bytes;  // -1: until the input ends
  ImageFile* target = track.audio ? run.audio : run.image;
  const int64_t base = track.start * unit;
  int64_t bytesRead = 0;  // taken from the source
  int64_t bytes = 0;      // written to the disc, each piece filled up to whole sectors
  int64_t shown = 0;      // what the last progress line reported, in whole MB
  bool neednl = false;    // a redrawn line stands without its newline
  if (verbose) {
    if (size > 0) {
      std::printf("\rTrack %02d:    0 of %4lld MB written.", number, static_cast<ll>(size >> 20));
    } else {
      std::printf("\rTrack %02d:    0 MB written.", number);
    }
    neednl = true;
  }
  // Ends the track after `done` bytes of it reached the disc; a failed write names the piece
  // that failed and the bytes of that piece written.
  auto failAt = [&](WriteRun::Failure why, int64_t done, const char* what, int64_t reported) {
    run.failure = why;
    run.failedAt = track.start + done / unit;
    if (why == WriteRun::Failure::shortInput) {
      if (neednl) std::printf("\n");
      return;
    }
    run.reportFailedWrite();
    std::printf("%s%s: error after %lld bytes\n", neednl ? "\n" : "", what,
                static_cast<ll>(reported));
  };

  while (size < 0 || bytesRead < size) {
    int64_t want =
        size < 0 ? kChunkSectors * unit : std::min(kChunkSectors * unit, size - bytesRead);
    int64_t got = 0;
    if (sourceImage) {
      sourceImage->read(bytesRead, buffer.data(), want);
      got = want;
    } else if (fromFile && holeAt(source.get(), track.audioOffset + bytesRead, want)) {
      // A hole of a sparse file: zeros, without reading them.
      std::memset(buffer.data(), 0, static_cast<size_t>(want));
      got = want;
    }
    while (got < want) {
      ssize_t n = fromFile
                      ? ::pread(source.get(), buffer.data() + got, static_cast<size_t>(want - got),
                                track.audioOffset + bytesRead + got)
                      : ::read(source.get(), buffer.data() + got, static_cast<size_t>(want - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got < want && size >= 0) {
      std::fprintf(stderr, "cdrecord: Input/output error. Input ended after %lld of %lld bytes.\n",
                   static_cast<ll>(bytesRead) + got, static_cast<ll>(size));
      failAt(WriteRun::Failure::shortInput, bytes, "write track data", bytes);
      return;
    }
    if (got == 0) break;  // the end of an input of unknown length ends the track
    bytesRead += got;
    int64_t count = got;
    if (count % unit != 0) {
      // The last sector is filled up with zeros.
      std::memset(buffer.data() + got, 0, static_cast<size_t>(unit - count % unit));
      count += unit - count % unit;
      std::printf("\nWARNING: padding up to secsize.\n");
      neednl = false;
    }
    if (stopAfter >= 0 && bytes + count > stopAfter) {
      int64_t part = stopAfter - bytes;
      if (target != nullptr && part > 0) target->write(base + bytes, buffer.data(), part);
      bytes += part;
      run.pace(part, unit);
      failAt(failure, bytes, "write track data", bytes);
      return;
    }
    if (target != nullptr) target->write(base + bytes, buffer.data(), count);
    bytes += count;
    run.pace(count, unit);
    if (verbose && bytes >= shown + kMb) {
      if (size > 0) {
        std::printf("\rTrack %02d: %4lld of %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.",
                    number, static_cast<ll>(bytes >> 20), static_cast<ll>(size >> 20), run.speed);
      } else {
        std::printf("\rTrack %02d: %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.", number,
                    static_cast<ll>(bytes >> 20), run.speed);
      }
      shown = bytes >> 20 << 20;
      neednl = true;
    }
    if (got < want) break;
  }
  if (size < 0) {
    track.bytes = bytesRead;
    track.sectors = bytes / unit + track.padSectors;
  }

  if (track.padSectors > 0) {
    const int64_t padBytes = track.padSectors * unit;
    if (neednl) std::printf("\n");
    neednl = false;
    if (padBytes >> 20 > 0) {
      std::printf("\rTrack %02d:    0 of %4lld MB pad written.", number,
                  static_cast<ll>(padBytes >> 20));
      neednl = true;
    } else if (verbose) {
      std::printf("Track %02d: writing %3lld KB of pad data.\n", number,
                  static_cast<ll>(padBytes >> 10));
    }
    // The padding is zeros, which the image holds already behind the cut it was given.
    int64_t padded = 0;
    int64_t padShown = 0;
    while (padded < padBytes) {
      int64_t count = std::min(kChunkSectors * unit, padBytes - padded);
      if (stopAfter >= 0 && bytes + padded + count > stopAfter) {
        int64_t part = stopAfter - bytes - padded;
        padded += part;
        run.pace(part, unit);
        failAt(failure, bytes + padded, "write track pad data", padded);
        return;
      }
      padded += count;
      run.pace(count, unit);
      if (verbose && padded >= padShown + kMb) {
        std::printf("\rTrack %02d: %4lld of %4lld MB pad written [buf  99%%] %5.1fx.", number,
                    static_cast<ll>(padded >> 20), static_cast<ll>(padBytes >> 20), run.speed);
        padShown = padded >> 20 << 20;
        neednl = true;
      }
    }
    bytes += padded;
  }
  std::printf("%sTrack %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n",
              neednl ? "\n" : "", number, static_cast<ll>(bytesRead), static_cast<ll>(bytes),
              static_cast<ll>(bytes / unit));
}

// Whether the drive still holds the disc it held before (with time running, the auto loader
// may have exchanged it while the tray stood open).
bool sameDisc(const Disc& before, const DriveState& state) {
  return state.disc && state.disc->medium == before.medium &&
         state.disc->capacity == before.capacity &&
         state.disc->tracks.size() == before.tracks.size();
}

// A drive that wants its disc reloaded: it opens the tray and asks for the disc back. The
// answer is read from standard input or, when a track comes from there, from the file of
// standard error, as cdrecord does; a file that cannot be read leaves only SIGUSR1 to go on.
// The tray stands open in the bay until the answer comes. Returns false (after saying why)
// when the input ends first.
bool reloadMedia(DriveClaim& claim, const Options& options) {
  std::fprintf(stderr, "cdrecord: Drive needs to reload the media to return to proper status.\n");
  simulatedWait(kTrayMoveSeconds);
  claim.openTray();
  claim.save();
  std::printf("Re-load disk and hit <CR>");
  // A caller reading the output through a pipe gets the prompt as a line of its own.
  if (::isatty(STDERR_FILENO) == 0) std::printf("\n");
  bool dataOnStdin = std::any_of(options.tracks.begin(), options.tracks.end(),
                                 [](const TrackPlan& track) { return track.path == "-"; });
  int answer = dataOnStdin ? STDERR_FILENO : STDIN_FILENO;
  int mode = ::fcntl(answer, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY) {
    // Blocked before the line goes out, so that a signal sent at once is not lost.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
    std::printf("Controlling file not open for reading, send SIGUSR1 to continue.\n");
    int got = 0;
    while (::sigwait(&wanted, &got) != 0) {
    }
  } else {
    bool any = false;
    char c = 0;
    while (true) {
      ssize_t n = ::read(answer, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      any = true;
    }
    if (!any && c != '\n') {
      std::fprintf(stderr, "cdrecord: Aborted by EOF on input.\n");
      return false;
    }
  }
  simulatedWait(kTrayMoveSeconds);
  claim.closeTray();
  claim.save();
  waitUntil(claim.state().readyAt);
  return true;
}

// The reload fault before a write or a blank: true when the disc that comes back is the one
// that went out; otherwise the run ends (its state saved) after saying why.
bool reloadKeepsDisc(DriveClaim& claim, const DriveState& state, const Options& options) {
  const Disc before = *state.disc;
  if (!reloadMedia(claim, options)) {
    claim.commit();
    return false;
  }
  if (!sameDisc(before, state)) {
    std::fprintf(stderr, "cdrecord: No disk / Wrong disk!\n");
    claim.commit();
    return false;
  }
  return true;
}

// The refusal of a rewritable disc that wants a faster writer than the drive.
bool refuseHighSpeed(const std::string& fault, const Options& options) {
  if (fault != "high-speed" || options.force) return false;
  std::fprintf(stderr, "cdrecord: Trying to use high speed medium on low speed writer.\n");
  return true;
}

void startingLine(const Options& options, double speed, const char* mode, bool multi) {
  std::printf("Starting to write CD/DVD at speed %5.1f in %s%s %s mode for %s session.\n", speed,
              options.dummy ? "dummy" : "real", options.force ? " force" : "", mode,
              multi ? "multi" : "single");
}

int blankDisc(const Bay& bay, int number, const Options& options) {
  const std::string& type = options.blank;
  if (type == "help") {
    blankUsage();
    return 0;
  }
  bool all = type == "all" || type == "disc" || type == "disk";
  bool fast = type == "fast" || type == "minimal";
  if (!all && !fast && type != "session" && type != "unclose") {
    std::fprintf(stderr, "cdrecord: Bad blanking option '%s'.\n", type.c_str());
    blankUsage();
    return kExitBad;
  }
  DriveClaim claim(bay, number);
  claim.settle();
  std::string fault = claim.takeWriteFault(true);
  DriveState& state = claim.state();
  const DriveInfo& drive = claim.info();
  banner();
  deviceLines(drive);
  inquiry(drive);
  if (!waitUnitReady(drive, state, options)) return kExitBad;
  driverLines(drive);
  if (state.disc->kind().dvd) {
    std::fprintf(stderr, "cdrecord: Found DVD media but DVD-R/DVD-RW support code is missing.\n");
    return kExitBad;
  }
  if (drive.reader || !state.disc->kind().erasable) {
    printCommand(drive, options.scsiVerbose > 0, "blank unit",
                 {0xA1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &kIncompatibleFormat, true);
    std::fprintf(stderr, "cdrecord: Cannot blank disk, aborting.\n");
    return kExitBad;
  }
  if (options.verbose > 0) atipLines(*state.disc);
  if (fault == "reload" && !reloadKeepsDisc(claim, state, options)) return kExitBad;
  Disc& disc = *state.disc;
  if (refuseHighSpeed(fault, options)) {
    claim.commit();
    return kExitBad;
  }
  double speed = std::min(options.speed > 0 ? options.speed : 99, disc.kind().maxSpeed);
  startingLine(options, speed, "BLANK", false);
  lastChance(options, "Performing OPC...");
  if (fault == "write-error") {
    printCommand(drive, options.scsiVerbose > 0, "blank unit",
                 {0xA1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &kWriteError, true);
    std::fprintf(stderr, "cdrecord: Cannot blank disk, aborting.\n");
    claim.commit();
    return kExitBad;
  }
  const char* what = all                 ? "Blanking entire disk"
                     : fast              ? "Blanking PMA, TOC, pregap"
                     : type == "session" ? "Blanking last session"
                                         : "Unclosing last session";
  if (options.verbose > 0) std::printf("%s\n", what);
  Pacer pacer;
  double seconds = all ? static_cast<double>(disc.capacity) / 75.0 / speed : 240.0 / speed;
  pacer.reach(seconds + 9);
  if (!options.dummy) {
    if (type == "unclose") {
      disc.closed = false;
    } else if (type == "session" && disc.sessions() > 1) {
      int last = disc.sessions();
      int64_t from = disc.sessionStart(last);
      std::erase_if(disc.tracks, [last](const Track& t) { return t.session == last; });
      disc.closed = false;
      ImageFile::openForWriting(claim.imagePath()).cutAt(from);
      if (::access(claim.audioPath().c_str(), F_OK) == 0) {
        ImageFile::openForWriting(claim.audioPath(), kAudioSectorSize).cutAt(from);
      }
    } else {
      disc.tracks.clear();
      disc.closed = false;
      claim.emptyImage();
    }
  }
  claim.commit();
  if (options.verbose > 0) {
    std::printf("Blanking time: %4d.%03ds\n", static_cast<int>(seconds + 9), 0);
  }
  return 0;
}

// The listing of the tracks a write is about to write, in cdrecord's forms.
void trackLines(const Options& options) {
  int number = 0;
  for (const auto& track : options.tracks) {
    ++number;
    if (track.audio) {
      // Audio time is counted in the samples the source holds: 176400 bytes a second.
      int64_t hundredths = track.bytes < 0 ? 0 : track.bytes * 100 / 176400;
      bool padded = track.pad && track.bytes >= 0 &&
                    (track.bytes < 300 * kAudioSectorSize || track.bytes % kAudioSectorSize != 0);
      if (track.bytes < 0) {
        std::printf("Track %02d: audio unknown length    no preemp%s", number,
                    padded ? " pad" : "");
      } else {
        std::printf("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) no preemp%s", number,
                    static_cast<ll>(track.bytes >> 20), static_cast<ll>(hundredths / 6000),
                    static_cast<ll>(hundredths / 100 % 60), static_cast<ll>(hundredths % 100),
                    padded ? " pad" : "");
      }
      std::printf("     ");
    } else if (track.bytes < 0) {
      std::printf("Track %02d: data  unknown length", number);
    } else {
      std::printf("Track %02d: data  %4lld MB        ", number, static_cast<ll>(track.bytes >> 20));
    }
    if (track.padSectors > 0) {
      int64_t padBytes = track.padSectors * kSectorSize;
      if (padBytes >> 20 > 0) {
        std::printf(" padsize: %4lld MB", static_cast<ll>(padBytes >> 20));
      } else {
        std::printf(" padsize: %4lld KB", static_cast<ll>(padBytes >> 10));
      }
    }
    std::printf("\n");
  }
}

// The size lines after the listing: cdrecord counts the whole in CD sectors of 2352 bytes,
// the lead-out 150 sectors (two seconds) behind it.
void sizeLines(int64_t sectors) {
  int64_t hundredths = sectors * 100 / 75;
  std::printf("Total size:     %4lld MB (%02lld:%02lld.%02lld) = %lld sectors\n",
              static_cast<ll>(sectors * kAudioSectorSize >> 20), static_cast<ll>(hundredths / 6000),
              static_cast<ll>(hundredths / 100 % 60), static_cast<ll>(hundredths % 100),
              static_cast<ll>(sectors));
  int m = 0;
  int s = 0;
  int f = 0;
  msf(sectors + 150, m, s, f);
  std::printf("Lout start:     %4lld MB (%02d:%02d/%02d) = %lld sectors\n",
              static_cast<ll>((sectors + 150) * kAudioSectorSize >> 20), m, s, f,
              static_cast<ll>(sectors));
}

int writeDisc(const Bay& bay, int number, Options& options) {
  DriveClaim claim(bay, number);
  claim.settle();
  std::string fault = claim.takeWriteFault(true);
  DriveState& state = claim.state();
  const DriveInfo& drive = claim.info();
  banner();
  deviceLines(drive);
  if (options.verbose > 0) inquiry(drive);
  if (!waitUnitReady(drive, state, options)) return kExitBad;
  if (options.verbose > 0) driverLines(drive);
  if (drive.reader) {
    std::fprintf(stderr, "cdrecord: Sorry, no CD/DVD-Drive found on this target.\n");
    return kExitBad;
  }
  if (state.disc->kind().dvd) {
    // The CD write parameters page does not fit a DVD: the drive refuses it.
    printCommand(drive, options.scsiVerbose > 0, "mode select g1",
                 {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x3C, 0}, &kPerhapsDvd, true);
    std::fprintf(stderr, "cdrecord: Cannot set up drive for writing.\n");
    return kExitBad;
  }
  if (!state.disc->blank() && !state.disc->appendable()) {
    std::fprintf(stderr, "cdrecord: Cannot read first writable address\n");
    return kExitBad;
  }
  const int64_t start = state.disc->nextWritable();
  if (!planTracks(bay, options, start)) return kExitBad;

  int64_t sectors = 0;
  for (const auto& track : options.tracks) sectors = track.start + track.sectors - start;
  if (options.verbose > 0) {
    trackLines(options);
    sizeLines(sectors);
    atipLines(*state.disc);
  }
  if (fault == "reload" && !reloadKeepsDisc(claim, state, options)) return kExitBad;
  Disc& disc = *state.disc;
  const int64_t current = disc.capacity - start;
  const int64_t remaining = current - sectors;
  const double speed = std::min(options.speed > 0 ? options.speed : 99, disc.kind().maxSpeed);
  if (options.verbose > 0) {
    std::printf("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
                static_cast<ll>(disc.capacity), static_cast<ll>(current),
                static_cast<ll>(remaining));
  }
  if (remaining < 0) {
    std::fprintf(stderr, "cdrecord: WARNING: Data may not fit on current disk.\n");
    if (!options.overburn) {
      std::fprintf(stderr,
                   "cdrecord: Notice: Most recorders do not support to write beyond the"
                   " official disk capacity.\n");
      std::fprintf(stderr, "cdrecord: Notice: Use -overburn to try it anyway.\n");
      return kExitBad;
    }
    std::fprintf(stderr,
                 "cdrecord: Notice: Overburning active. Trying to write more than the"
                 " official disk capacity.\n");
  }
  if (refuseHighSpeed(fault, options)) {
    claim.commit();
    return kExitBad;
  }

  startingLine(options, speed, options.mode.c_str(), options.multi);
  lastChance(options, "Waiting for reader process to fill input buffer ... input buffer ready.");
  if (options.verbose > 0) std::printf("Performing OPC...\n");

  const bool audio = std::any_of(options.tracks.begin(), options.tracks.end(),
                                 [](const TrackPlan& track) { return track.audio; });
  std::optional<ImageFile> image;
  std::optional<ImageFile> samples;
  if (!options.dummy) {
    image.emplace(ImageFile::openForWriting(claim.imagePath()));
    image->cutAt(start);
    if (audio) {
      samples.emplace(ImageFile::openForWriting(claim.audioPath(), kAudioSectorSize));
      samples->cutAt(start);
    }
  }
  WriteRun run{bay, drive, options, speed, nullptr, nullptr, Pacer()};
  if (image) run.image = &*image;
  if (samples) run.audio = &*samples;

  // What the disc holds if the run ends after `begun` tracks: the tracks before this run and
  // the begun ones, the last of them cut to lastLength sectors (-1: as planned). The new
  // session is damaged until the run has finished it; a track without a sector is not on
  // the disc at all.
  const int session = disc.sessions() + 1;
  const size_t before = disc.tracks.size();
  auto leave = [&](size_t begun, int64_t lastLength, bool damaged) {
    disc.tracks.resize(before);
    for (size_t i = 0; i < begun; ++i) {
      const TrackPlan& track = options.tracks[i];
      int64_t length = i + 1 == begun && lastLength >= 0 ? lastLength : track.sectors;
      // A track of unknown length that is cut short holds at least the sector it began with.
      if (damaged && lastLength < 0 && length == 0) length = 1;
      if (length > 0) disc.tracks.push_back({session, track.audio, track.start, length, damaged});
    }
  };

  // A write error strikes half way through the data of the first track; a track that does
  // not fit stops where even overburning ends.
  const int64_t edge = disc.capacity + kOverburnLimit;
  size_t begun = 0;
  for (auto& track : options.tracks) {
    ++begun;
    const int trackNumber = static_cast<int>(begun);
    int64_t unit = track.audio ? kAudioSectorSize : kSectorSize;
    int64_t stopAfter = -1;
    auto failure = WriteRun::Failure::none;
    if (track.start + track.sectors > edge) {
      stopAfter = std::max<int64_t>(edge - track.start, 0) * unit;
      failure = WriteRun::Failure::pastEdge;
    }
    if (trackNumber == 1 && fault == "write-error") {
      int64_t dataSectors = track.bytes < 0 ? 2 : (track.bytes + unit - 1) / unit;
      stopAfter = std::max<int64_t>(dataSectors / 2, 1) * unit;
      failure = WriteRun::Failure::writeError;
    }
    if (options.verbose > 0) {
      std::printf("Starting new track at sector: %lld\n", static_cast<ll>(track.start));
    }
    if (image) {
      leave(begun, -1, true);
      claim.save();
    }
    writeTrack(run, track, trackNumber, stopAfter, failure);
    if (run.failure != WriteRun::Failure::none) break;
  }
  const bool failed = run.failure != WriteRun::Failure::none;
  if (run.failure == WriteRun::Failure::writeError || run.failure == WriteRun::Failure::pastEdge) {
    std::fprintf(stderr, "cdrecord: A write error occured.\n");
    std::fprintf(stderr, "cdrecord: Please properly read the error message above.\n");
  }
  double seconds = run.seconds;
  if (options.verbose > 0) {
    auto ms = static_cast<ll>(seconds * 1000);
    std::printf("Writing  time: %4lld.%03llds\n", ms / 1000, ms % 1000);
    std::printf("Average write speed %5.1fx.\n", speed);
    std::printf("Min drive buffer fill was 99%%\n");
    std::printf("Fixating...\n");
  }
  // Fixation writes the lead-in and lead-out: longer for a first session, longer again on
  // rewritable media.
  double lead = start == 0 ? 11250 : 6750;
  double fixation = lead / 75.0 / speed * (disc.kind().erasable ? 2.2 : 1.4);
  simulatedWait(fixation);
  if (image) {
    image->sync();
    if (samples) samples->sync();
    if (failed) {
      leave(begun, run.failedAt - options.tracks[begun - 1].start, true);
    } else {
      leave(begun, -1, false);
      disc.closed = !options.multi;
    }
  }
  if (failed) {
    claim.commit();  // the fault is used up; the disc keeps the damaged session
    if (options.verbose > 0) std::printf("Fixating time: %4d.%03ds\n", 0, 1);
    return kExitWriteFailed;
  }
  if (options.eject) claim.openTray();
  claim.commit();
  if (options.verbose > 0) {
    auto ms = static_cast<ll>(fixation * 1000);
    std::printf("Fixating time: %4lld.%03llds\n", ms / 1000, ms % 1000);
  }
  return 0;
}

}  // namespace

int runCdrecord(const Args& args) {
  Bay bay = Bay::open();
  Options options;
  if (!parse(args, options)) return kExitBad;
  if (options.version) {
    banner();
    return 0;
  }
  if (options.help) {
    usage();
    return 0;
  }
  if (options.scanbus) return scanbus(bay, options);
  if (options.blank == "help") {
    blankUsage();
    return 0;
  }
  int number = driveOf(bay, options);
  if (number == 0) return kExitBad;
  const DriveInfo& drive = bay.drive(number);

  if (!options.blank.empty()) return blankDisc(bay, number, options);
  if (!options.tracks.empty()) return writeDisc(bay, number, options);
  if (options.msinfo) return msinfo(drive, bay.read(number), options);
  if (options.inq || options.toc || options.atip) {
    banner();
    deviceLines(drive);
    DriveState state = bay.read(number);
    int status = 0;
    if (options.inq) {
      testUnitReady(drive, state, options);
      printCommand(drive, options.scsiVerbose > 0, "inquiry", {0x12, 0, 0, 0, 0x60, 0}, nullptr,
                   false);
      inquiry(drive);
    }
    if (options.atip && status == 0) status = atip(drive, state, options);
    if (options.toc && status == 0) status = toc(drive, state, options);
    return status;
  }
  if (options.eject || options.load) {
    banner();
    return trayMove(bay, number, options.eject);
  }
  std::fprintf(stderr, "cdrecord: No tracks specified. Need at least one.\n");
  usage();
  return kExitBad;
}

}  // namespace kivsim
