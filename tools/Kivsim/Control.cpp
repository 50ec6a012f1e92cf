// `Kivsim`, the bay's control panel: make the bay, look at it, put discs in and take them
// out, read a disc back, and arrange faults and the auto loader. Every refused command
// throws before it commits, so the bay stays as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Bay.h"
#include "ImageFile.h"
#include "Personalities.h"
#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

// Printed by runControl for help and for a call without arguments. The forms here are repeated in
// the usage() calls of the handlers, so a changed option has to be changed in both places.
constexpr const char* kUsage =
    "usage: Kivsim init [--writers N] [--reader] [--force] | status [--json] |\n"
    "       insert DRIVE MEDIUM [--used | --closed] [--key KEY] | eject DRIVE | load DRIVE |\n"
    "       remove DRIVE | extract DRIVE FILE [--session K | --track N] | tracks DRIVE |\n"
    "       fault DRIVE none|write-error|becoming-ready|hang|reload|high-speed|corrupt |\n"
    "       auto DRIVE MEDIUM|off\n"
    "MEDIUM: CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, image:PATH (a pressed disc), or\n"
    "        from:DRIVE (the disc of that drive, taken out of it)\n";

// Builds the exception but leaves the throw to the caller, so that the end of the path is visible
// where the arguments are checked.
Exception usage(const char* form) { return Exception(String("usage: Kivsim ").append(form)); }

// Accepts 0 to 1000000; a tighter limit is up to the caller, as extract does for its session. An
// empty text needs its own test because strtol then stops at the terminator, just as it does after
// a good number. "12x" fails because strtol stops at the x, and a number too big for long is
// clamped by strtol and fails the upper limit.
int parseCount(const std::string& text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 1000000) {
    throw Exception(String(what).append(" must be a number: ").append(text));
  }
  return static_cast<int>(value);
}

// Like parseCount, but the upper limit comes from the bay: with three drives "3" passes, while "0"
// and "4" are refused. Handlers call it before they claim or read the drive, so those steps get a
// number within range.
int parseDrive(const Bay& bay, const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > bay.driveCount()) {
    throw Exception(String("DRIVE must be a drive number from 1 to ")
                        .append(bay.driveCount())
                        .append(": ")
                        .append(text));
  }
  return static_cast<int>(value);
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned: with a signed char, bytes from 0x80 up would be negative and
  // fall into the control character branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Six characters of escape and the terminator need seven bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The key in the preparer ID of the disc's last data session, if it carries one.
std::optional<std::string> lastSessionKey(const Bay& bay, int number, const Disc& disc) {
  // A blank disc has no session to look in, so its image is not opened at all.
  if (disc.blank()) return std::nullopt;
  ImageFile image = ImageFile::openForReading(bay.imagePath(number));
  auto volume = readVolume(image, disc.lastSessionStart());
  if (!volume) return std::nullopt;
  return preparerKey(volume->preparer);
}

// Prints one line for one drive, as JSON or as name=value text. It takes no claim on the drive: it
// reads the state once and builds both forms from that copy, with the key and the session list
// worked out first.
void printStatus(const Bay& bay, int number, bool json) {
  const DriveInfo& info = bay.drive(number);
  DriveState state = bay.read(number);
  bool busy = bay.busy(number);
  std::optional<std::string> key;
  if (state.disc) key = lastSessionKey(bay, number, *state.disc);

  // The session list in the form asked for: sessions of 200 sectors at 0 and 300 at 11600 give
  // "0+200,11600+300" as text. JSON gets one object with start and length per session.
  std::string sessions;
  if (state.disc) {
    for (int s = 1; s <= state.disc->sessions(); ++s) {
      int64_t start = state.disc->sessionStart(s);
      int64_t length = state.disc->sessionEnd(s) - start;
      if (json) {
        sessions += std::string(s > 1 ? "," : "") + "{\"start\":" + std::to_string(start) +
                    ",\"length\":" + std::to_string(length) + "}";
      } else {
        sessions += (s > 1 ? "," : "") + std::to_string(start) + "+" + std::to_string(length);
      }
    }
  }
  const char* kind = info.reader ? "reader" : "writer";
  const char* tray = state.trayOpen ? "open" : "closed";
  if (json) {
    // Without a disc, medium and state are null but capacity is 0 and sessions an empty list, so
    // these two keep their type for a program that reads the line.
    std::string line =
        "{\"drive\":" + std::to_string(number) + ",\"dev\":" + jsonText(info.devArg()) +
        ",\"rawDevice\":" + jsonText(info.rawDevice()) + ",\"vendor\":" + jsonText(info.vendor()) +
        ",\"model\":" + jsonText(info.model()) + ",\"revision\":" + jsonText(info.revision()) +
        ",\"kind\":\"" + kind + "\",\"tray\":\"" + tray +
        "\",\"medium\":" + (state.disc ? jsonText(state.disc->medium) : "null") +
        ",\"state\":" + (state.disc ? jsonText(state.disc->stateText()) : "null") +
        ",\"capacity\":" + std::to_string(state.disc ? state.disc->capacity : 0) +
        ",\"sessions\":[" + sessions + "],\"key\":" + (key ? jsonText(*key) : "null") +
        ",\"auto\":" + (state.autoMedium.empty() ? "null" : jsonText(state.autoMedium)) +
        ",\"fault\":" + jsonText(state.fault) + ",\"busy\":" + (busy ? "true" : "false") + "}";
    std::printf("%s\n", line.c_str());
    return;
  }
  // The strings made inside the argument list live until printf has returned, so their c_str()
  // pointers stay valid for the call. Missing values are written as "none" or "off" to keep every
  // field present.
  std::printf(
      "%d %s %s vendor=%s model=\"%s\" revision=%s kind=%s tray=%s medium=%s state=%s "
      "capacity=%lld sessions=%s auto=%s fault=%s busy=%s key=%s\n",
      number, info.devArg().c_str(), info.rawDevice().c_str(), info.vendor(), info.model(),
      info.revision(), kind, tray, state.disc ? state.disc->medium.c_str() : "none",
      state.disc ? state.disc->stateText() : "none",
      static_cast<long long>(state.disc ? state.disc->capacity : 0),
      sessions.empty() ? "none" : sessions.c_str(),
      state.autoMedium.empty() ? "off" : state.autoMedium.c_str(), state.fault.c_str(),
      busy ? "yes" : "no", key ? ("\"" + *key + "\"").c_str() : "none");
}

// A small image made by the real image maker, for a disc that has been used before.
std::string makeUsedImage(const Bay& bay, const std::string& preparer) {
  namespace fs = std::filesystem;
  // The work directory lies in the bay's own directory, and mkdtemp replaces the X characters to
  // give each call its own name.
  std::string pattern = bay.dir() + "/.used-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so it needs a writable buffer that ends in a
  // zero byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    throw Exception(String("cannot make a directory in ").append(bay.dir()));
  }
  std::string work(name.data());
  // Removes the work directory on return and on a throw alike. The error_code form of remove_all
  // reports failure without throwing, which matters in a destructor that may run while another
  // exception is on its way.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{work};
  fs::create_directory(work + "/files");
  std::ofstream(work + "/files/README.TXT") << "A disc of the Kivsim virtual drive bay.\n";
  std::string iso = work + "/used.iso";
  UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Spawned child = spawn({kGenisoimage, "-quiet", "-R", "-J", "-V", "KIVSIM_USED", "-p", preparer,
                         "-o", iso, work + "/files"},
                        quiet.get());
  // The image is complete only once genisoimage has ended, so it is waited for before the file is
  // read.
  if (waitFor(child.pid) != 0) throw Exception("genisoimage could not make the used disc");
  std::ifstream in(iso, std::ios::binary);
  // The whole image is read into the result before cleanup deletes the file it came from.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A reader takes CD kinds, pressed or writable, and refuses all DVD kinds; a writer takes either.
// Callers run this before they put a disc into the drive.
void refuseForReader(const DriveInfo& info, const MediumKind& kind) {
  if (info.reader && kind.dvd) {
    throw Exception("drive %d is a CD-ROM drive: it cannot take a %s", info.number, kind.name);
  }
}

// Takes the disc out of drive `from` (its tray stays open) and puts it into drive `to`, as a
// person carries a disc from one drive to the other: a disc burnt in a writer becomes the
// master in the reader.
int moveDisc(const Bay& bay, int from, int to) {
  // Checked before the claims, so that one drive is not claimed twice by the same command.
  if (from == to) throw Exception("drive %d holds that disc already", to);
  DriveClaim source(bay, from);
  source.settle();
  if (!source.state().disc) throw Exception("drive %d holds no disc", from);
  // A copy, because the source's own disc is reset further down while this one describes the disc
  // in the target.
  Disc disc = *source.state().disc;
  refuseForReader(bay.drive(to), disc.kind());
  DriveClaim target(bay, to);
  target.settle();
  if (target.state().disc) throw Exception("drive %d holds a disc already: remove it first", to);

  target.insert(disc);
  // Data and audio sectors lie in separate files with different sector sizes. The loop copies
  // whichever of the two exists; a disc without audio may have no audio file, and that is no
  // error.
  for (int64_t size : {kSectorSize, kAudioSectorSize}) {
    bool data = size == kSectorSize;
    std::string path = data ? bay.imagePath(from) : bay.audioPath(from);
    if (::access(path.c_str(), F_OK) != 0) continue;
    ImageFile in = ImageFile::openForReading(path, size);
    ImageFile out = ImageFile::openForWriting(data ? target.imagePath() : target.audioPath(), size);
    // The sector count is rounded up, so a file of two sectors and one byte is copied as three and
    // its tail is not lost.
    copySectors(in, 0, (in.size() + size - 1) / size, out, 0);
    out.sync();
  }
  // The target is committed once both files are copied and synced, and only then is the source
  // emptied. A copy that fails throws before either commit, with the source's image still in
  // place.
  target.commit();
  source.openTray();
  source.state().disc.reset();
  source.emptyImage();
  source.commit();
  return 0;
}

// Handles three kinds of MEDIUM: from:DRIVE goes to moveDisc, image:PATH becomes a pressed disc
// whose kind follows from its size, and a kind name gives a blank disc or, with --used or
// --closed, one that already holds a small session.
int insert(const Bay& bay, const Args& args) {
  if (args.size() < 3) throw usage("insert DRIVE MEDIUM [--used | --closed] [--key KEY]");
  int number = parseDrive(bay, args[1]);
  std::string medium = args[2];
  bool used = false;
  bool closed = false;
  std::optional<std::string> key;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--used") {
      used = true;
    } else if (args[i] == "--closed") {
      closed = true;
    } else if (args[i] == "--key" && i + 1 < args.size()) {
      key = args[++i];
    } else {
      throw usage("insert DRIVE MEDIUM [--used | --closed] [--key KEY]");
    }
  }
  if (used && closed) throw Exception("--used and --closed exclude each other");
  if (key && !used && !closed) throw Exception("--key needs --used or --closed");
  // rfind with position 0 tests for a prefix without searching the rest of the text. The five
  // characters of "from:" are cut off, so "from:2" passes "2" to parseDrive.
  if (medium.rfind("from:", 0) == 0) {
    if (used || closed) throw Exception("a disc from another drive stays as it is");
    return moveDisc(bay, parseDrive(bay, medium.substr(5)), number);
  }
  bool pressed = medium.rfind("image:", 0) == 0;
  if (pressed && (used || closed)) throw Exception("a pressed disc is closed already");
  const MediumKind* kind = pressed ? nullptr : mediumKind(medium);
  // CD-ROM and DVD-ROM are known kinds but not writable, so they are refused by name here and can
  // be had only through image:PATH.
  if (!pressed && (kind == nullptr || !kind->writable)) {
    throw Exception(String("unknown medium ")
                        .append(medium)
                        .append(" (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, image:PATH or "
                                "from:DRIVE)"));
  }

  // Everything that can fail without touching the drive comes first.
  std::optional<ImageFile> source;
  int64_t sectors = 0;
  std::string content;
  if (pressed) {
    std::string path = medium.substr(6);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Exception(String("cannot read the image ").append(path));
    }
    source.emplace(ImageFile::openForReading(path));
    // A pressed disc must have a volume that readVolume finds from sector 0, or the file is
    // refused before the drive is claimed.
    if (!readVolume(*source, 0)) {
      throw Exception(String(path).append(" is no ISO 9660 image"));
    }
    // Rounded up, so that a last sector that is only partly filled still counts.
    sectors = (source->size() + kSectorSize - 1) / kSectorSize;
    // An image that fits on a CD-R becomes a CD-ROM, a larger one a DVD-ROM: 359849 sectors still
    // make a CD, 359850 make a DVD.
    kind = mediumKind(sectors > mediumKind("CD-R")->capacity ? "DVD-ROM" : "CD-ROM");
  }
  // Comes after the kind of a pressed image is known, so an image too large for a CD is refused in
  // a reader as well.
  refuseForReader(bay.drive(number), *kind);

  DriveClaim claim(bay, number);
  claim.settle();
  if (claim.state().disc) {
    throw Exception("drive %d holds a disc already: remove it first", number);
  }
  // The image is made after the drive is known to be empty, so a refused insert does not run
  // genisoimage. It still comes before claim.insert, so a failure there leaves the drive's disc
  // alone.
  if (used || closed) {
    content = makeUsedImage(bay, key ? "Key: " + *key + ", Kivsim" : std::string("Kivsim"));
    sectors = static_cast<int64_t>(content.size()) / kSectorSize;
  }

  Disc disc = Disc::blankOf(*kind);
  claim.insert(disc);
  if (pressed || used || closed) {
    ImageFile image = ImageFile::openForWriting(claim.imagePath());
    if (source) {
      copySectors(*source, 0, sectors, image, 0);
      // Pressed kinds have capacity 0 in the table, so the content sets it.
      disc.capacity = sectors;
    } else {
      image.write(0, content.data(), static_cast<int64_t>(content.size()));
    }
    image.sync();
    // One data track of session 1 from sector 0. A used CD-R with 200 sectors can then take its
    // next session at 200 + 11400 = 11600.
    disc.tracks.push_back({1, false, 0, sectors});
    disc.closed = pressed || closed;
    // True for DVD-RW and DVD+RW. It makes a used DVD-RW overwritable, so a later session follows
    // the data without the gap.
    disc.formatted = kind->dvd && kind->erasable;
    // The tracks and flags were added to the local disc after claim.insert, so the state has to be
    // given the finished description before the commit.
    claim.state().disc = disc;
  }
  claim.commit();
  return 0;
}

// Shared by eject, load and remove, told apart by args[0]. Eject leaves the disc in the open tray,
// while remove opens the tray, drops the disc from the state and empties its image.
int trayCommand(const Bay& bay, const Args& args) {
  if (args.size() != 2) throw usage((args[0] + " DRIVE").c_str());
  int number = parseDrive(bay, args[1]);
  DriveClaim claim(bay, number);
  // Closing the tray decides for itself about an exchange the loader has pending.
  if (args[0] != "load") claim.settle();
  if (args[0] == "eject") {
    claim.openTray();
  } else if (args[0] == "load") {
    claim.closeTray();
  } else {
    if (!claim.state().disc) throw Exception("drive %d holds no disc", number);
    claim.openTray();
    claim.state().disc.reset();
    claim.emptyImage();
  }
  claim.commit();
  return 0;
}

// Lists tracks by their position on the disc, counted on across sessions. This is the number that
// extract takes with --track.
int tracks(const Bay& bay, const Args& args) {
  if (args.size() != 2) throw usage("tracks DRIVE");
  int number = parseDrive(bay, args[1]);
  DriveState state = bay.read(number);
  if (!state.disc) throw Exception("drive %d holds no disc", number);
  int n = 0;
  for (const auto& track : state.disc->tracks) {
    std::printf("track %d session %d %s start %lld length %lld%s\n", ++n, track.session,
                track.audio ? "audio" : "data", static_cast<long long>(track.start),
                static_cast<long long>(track.length), track.damaged ? " damaged" : "");
  }
  return 0;
}

// Writes track n as it stands on the disc: an audio track as a WAV file of CD audio (the
// canonical 44-byte header, then the samples of its sectors, the padding zeros of the last
// one included), a data track as its sectors.
int extractTrack(const Bay& bay, int number, const Disc& disc, int n, const std::string& outPath) {
  // Track numbers start at 1, so n is checked before it becomes the index n - 1.
  if (n < 1 || n > static_cast<int>(disc.tracks.size())) {
    throw Exception("the disc in drive %d has %zu track(s)", number, disc.tracks.size());
  }
  const Track& track = disc.tracks[static_cast<size_t>(n - 1)];
  ::unlink(outPath.c_str());
  ImageFile out = ImageFile::openForWriting(outPath);
  if (!track.audio) {
    ImageFile image = ImageFile::openForReading(bay.imagePath(number));
    copySectors(image, track.start, track.length, out, 0);
    out.sync();
    return 0;
  }
  // The casts keep the low byte first, so 44100 (0xAC44) is written as 44 AC whatever the byte
  // order of the machine. le32 writes its low half first in the same way.
  auto le16 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto le32 = [&le16](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  const int64_t bytes = track.length * kAudioSectorSize;
  // The RIFF size is 36 + bytes: the 44-byte header less the 8 bytes of the tag and the size
  // itself. The format is PCM with 2 channels of 16 bits, so a sample frame takes 4 bytes and a
  // second 44100 * 4 = 176400.
  std::string header = "RIFF" + le32(static_cast<uint32_t>(36 + bytes)) + "WAVEfmt " + le32(16) +
                       le16(1) + le16(2) + le32(44100) + le32(44100 * 4) + le16(4) + le16(16) +
                       "data" + le32(static_cast<uint32_t>(bytes));
  out.write(0, header.data(), static_cast<int64_t>(header.size()));
  ImageFile samples = ImageFile::openForReading(bay.audioPath(number), kAudioSectorSize);
  constexpr int64_t kChunk = 64 * kAudioSectorSize;
  std::vector<char> buffer(kChunk);
  // Copies at most 64 sectors at a time to keep memory use fixed for long tracks. A track of 100
  // sectors goes in pieces of 64 and 36.
  for (int64_t done = 0; done < bytes; done += kChunk) {
    int64_t piece = std::min(kChunk, bytes - done);
    // Samples stand at the track's absolute address in the audio file, but right behind the header
    // in the output.
    samples.read(track.start * kAudioSectorSize + done, buffer.data(), piece);
    out.write(static_cast<int64_t>(header.size()) + done, buffer.data(), piece);
  }
  out.sync();
  return 0;
}

// Writes what an ISO reader sees of session k through a drive that reads multi-session
// discs: every sector up to the session's end at its address, with the session's own volume
// descriptors at sector 16 and their volume size stretched over the whole, so that files
// the session keeps from earlier sessions are found where they are. With --track, one track.
int extract(const Bay& bay, const Args& args) {
  bool byTrack = args.size() == 5 && args[3] == "--track";
  // Three arguments, or five with one of the two options; an option without its value gives four
  // and is refused.
  if (args.size() != 3 && !(args.size() == 5 && (args[3] == "--session" || byTrack))) {
    throw usage("extract DRIVE FILE [--session K | --track N]");
  }
  int number = parseDrive(bay, args[1]);
  DriveState state = bay.read(number);
  if (!state.disc) throw Exception("drive %d holds no disc", number);
  const Disc& disc = *state.disc;
  if (disc.blank()) throw Exception("the disc in drive %d is blank", number);
  if (byTrack) return extractTrack(bay, number, disc, parseCount(args[4], "N"), args[2]);
  // Without --session the last session is taken, the one whose file system a reader mounts by
  // default.
  int session = args.size() == 5 ? parseCount(args[4], "K") : disc.sessions();
  if (session < 1 || session > disc.sessions()) {
    throw Exception("the disc in drive %d has %d session(s)", number, disc.sessions());
  }
  if (!disc.sessionHasData(session)) {
    throw Exception("session %d of the disc in drive %d holds no data track", session, number);
  }
  ImageFile image = ImageFile::openForReading(bay.imagePath(number));
  int64_t start = disc.sessionStart(session);
  int64_t end = disc.sessionEnd(session);
  std::string outPath = args[2];
  ::unlink(outPath.c_str());
  ImageFile out = ImageFile::openForWriting(outPath);
  // Without a volume there are no file addresses to keep, so just the session's sectors are copied
  // and the output starts at its first one.
  if (!readVolume(image, start)) {
    copySectors(image, start, end - start, out, 0);  // raw data: the track as it stands
    out.sync();
    return 0;
  }
  // Files in a later session are addressed from the start of the disc, so everything before it is
  // copied too: a session from 11600 to 11900 gives 11900 sectors. The descriptors are copied
  // afterwards, because this copy would overwrite them.
  copySectors(image, 0, end, out, 0);
  copyVolumeDescriptors(image, start, end, out);
  out.sync();
  return 0;
}

// Stores the fault in the drive's state. "none" passes the same check as the other kinds and so
// clears a fault set earlier.
int fault(const Bay& bay, const Args& args) {
  if (args.size() != 3) {
    throw usage("fault DRIVE none|write-error|becoming-ready|hang|reload|high-speed|corrupt");
  }
  int number = parseDrive(bay, args[1]);
  if (!isFaultKind(args[2])) {
    throw Exception(
        String("unknown fault ")
            .append(args[2])
            .append(" (none, write-error, becoming-ready, hang, reload, high-speed or corrupt)"));
  }
  DriveClaim claim(bay, number);
  claim.settle();
  claim.state().fault = args[2];
  claim.commit();
  return 0;
}

int autoLoader(const Bay& bay, const Args& args) {
  if (args.size() != 3) throw usage("auto DRIVE MEDIUM|off");
  int number = parseDrive(bay, args[1]);
  bool off = args[2] == "off";
  if (!off) {
    // isBlankKind accepts only names found in the table, which is what makes it safe to
    // dereference mediumKind(args[2]) below.
    if (!isBlankKind(args[2])) {
      throw Exception(String("unknown medium ")
                          .append(args[2])
                          .append(" (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW)"));
    }
    refuseForReader(bay.drive(number), *mediumKind(args[2]));
  }
  DriveClaim claim(bay, number);
  claim.settle();
  // Empty text stands for off in the state; the word "off" is used on the command line and in the
  // saved file.
  claim.state().autoMedium = off ? "" : args[2];
  // A tray that stands open already gets its disc as if it had opened now.
  if (claim.state().trayOpen) claim.state().openedAt = nowMs();
  claim.commit();
  return 0;
}

// Starts at index 1 because args[0] is the command itself. Without options the bay gets two
// writers and no reader.
int init(const Args& args) {
  int writers = 2;
  bool reader = false;
  bool force = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--writers" && i + 1 < args.size()) {
      writers = parseCount(args[++i], "--writers");
    } else if (args[i] == "--reader") {
      reader = true;
    } else if (args[i] == "--force") {
      force = true;
    } else {
      throw usage("init [--writers N] [--reader] [--force]");
    }
  }
  Bay::create(writers, reader, force);
  return 0;
}

}  // namespace

// Runs one command and returns the exit code. A call without arguments is an error, with usage on
// stderr and code 2; help asked for goes to stdout with code 0. Refusals leave as exceptions for
// the caller to report.
int runControl(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string& command = args[0];
  // init runs before Bay::open because it makes the bay that the other commands open.
  if (command == "init") return init(args);
  Bay bay = Bay::open();
  if (command == "status") {
    bool json = args.size() == 2 && args[1] == "--json";
    if (args.size() > 2 || (args.size() == 2 && !json)) throw usage("status [--json]");
    for (int number = 1; number <= bay.driveCount(); ++number) printStatus(bay, number, json);
    return 0;
  }
  if (command == "insert") return insert(bay, args);
  if (command == "eject" || command == "load" || command == "remove") {
    return trayCommand(bay, args);
  }
  if (command == "extract") return extract(bay, args);
  if (command == "tracks") return tracks(bay, args);
  if (command == "fault") return fault(bay, args);
  if (command == "auto") return autoLoader(bay, args);
  throw Exception(String("unknown command ").append(command).append(" (Kivsim help lists them)"));
}

}  // namespace kivsim
