// cdrdao-dummy: "copy --on-the-fly" from a master in one drive to a blank CD in another.
// Everything goes to standard error, as with the real cdrdao: the track list of the master
// (" 1      DATA ..." or " 1      AUDIO ...") and "Wrote N of M MB (Buffer P%)." progress
// redrawn with carriage returns. The copy holds every session of the master, each track
// sector for sector (an audio track with its samples) at the same address; the new disc is
// closed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Bay.h"
#include "ImageFile.h"
#include "Personalities.h"
#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

using ll = long long;

// The MB figures in the progress lines come from this size, while the copy itself counts in
// sectors. 306,000 sectors show as 686 MB.
constexpr int64_t kRawSector = 2352;  // cdrdao counts its MB in raw CD sectors

// Splits a sector count into minutes, seconds and frames at 75 sectors a second, 4500 a minute.
// 10000 gives 10000 / 4500 = 2, 133 % 60 = 13 and 10000 % 75 = 25, so "02:13:25". No pregap is
// added: address 0 prints as 00:00:00.
std::string msfText(int64_t sectors) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(sectors / 4500),
                static_cast<int>(sectors / 75 % 60), static_cast<int>(sectors % 75));
  return text;
}

void deviceLines(const std::string& name, const DriveInfo& drive, bool raw) {
  std::fprintf(stderr, "%s: %s %s\tRev: %s\n", name.c_str(), drive.vendor(), drive.model(),
               drive.revision());
  std::fprintf(stderr, "Using driver: Generic SCSI-3/MMC%s - Version 2.0 (options 0x0000)\n\n",
               raw ? " (raw writing)" : "");
}

// Waits for a drive that spins up; false (after cdrdao's complaint) for one without a disc.
bool unitReady(const DriveState& state) {
  Readiness readiness = state.readiness(nowMs());
  // A drive with the becoming-ready fault never gets ready, so waiting for readyAt would be wrong;
  // it goes through the complaints below like a drive without a disc.
  if (readiness == Readiness::becomingReady && state.fault != "becoming-ready") {
    waitUntil(state.readyAt);
    return true;
  }
  if (readiness == Readiness::ready) return true;
  for (int i = 0; i < 3; ++i) {
    std::fprintf(stderr, "WARNING: Unit not ready, still trying...\n");
    simulatedWait(1);
  }
  std::fprintf(stderr, "ERROR: Unit not ready, giving up.\n");
  return false;
}

}  // namespace

int runCdrdao(const Args& args) {
  Bay bay = Bay::open();
  if (args.empty() || args[0] != "copy") {
    std::fprintf(stderr, "Cdrdao version 1.2.4 (Kivsim virtual drive bay)\n");
    std::fprintf(stderr, "ERROR: Illegal command: %s\n", args.empty() ? "" : args[0].c_str());
    std::fprintf(stderr, "Usage: cdrdao copy [options] (only \"copy\" is simulated)\n");
    return 1;
  }
  std::string source;
  std::string target;
  bool simulate = false;
  int speed = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that needs a value but stands last on the line fails every test below and ends as
    // an illegal option.
    bool hasValue = i + 1 < args.size();
    if (arg == "-n" || arg == "--on-the-fly" || arg == "--eject" || arg == "--reload" ||
        arg == "--force" || arg == "--keepimage" || arg == "--overburn") {
      continue;
    }
    if (arg == "--simulate") {
      simulate = true;
    } else if (arg == "--speed" && hasValue) {
      // Text that is no number gives 0, which counts further down as no speed given.
      speed = std::atoi(args[++i].c_str());
    } else if (arg == "--source-device" && hasValue) {
      source = args[++i];
    } else if (arg == "--device" && hasValue) {
      target = args[++i];
    } else if ((arg == "-v" || arg == "--source-driver" || arg == "--driver" ||
                arg == "--buffers" || arg == "--paranoia-mode" || arg == "--datafile") &&
               hasValue) {
      ++i;
    } else {
      std::fprintf(stderr, "ERROR: Illegal option: %s\n", arg.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "Cdrdao version 1.2.4 (Kivsim virtual drive bay)\n\n");
  int from = bay.findDrive(source);
  int to = bay.findDrive(target);
  // The target comes first, so when neither name is known the complaint is about the target.
  for (const auto& [number, name] : {std::pair{to, target}, std::pair{from, source}}) {
    if (number == 0) {
      std::fprintf(stderr, "ERROR: Unable to open SCSI device %s: No such file or directory.\n",
                   name.c_str());
      std::fprintf(stderr, "ERROR: Cannot setup device %s.\n", name.c_str());
      return 1;
    }
  }
  // Drive numbers are compared, not names, so two spellings of one drive ("0,1,0" and
  // "ATAPI:0,1,0") are caught as well.
  if (from == to) {
    std::fprintf(stderr, "ERROR: Two different device are required for on-the-fly copying.\n");
    return 1;
  }

  // The claim lasts until commit() or the return. The refusals below return without a commit, so
  // the fault taken off the state here is not saved as used up and waits for the next write.
  DriveClaim claim(bay, to);
  claim.settle();
  std::string fault = claim.takeWriteFault();
  deviceLines(target, claim.info(), false);
  deviceLines(source, bay.drive(from), true);
  // A copy of the source's state, taken once and without a claim: the track list stays the same
  // for the whole run.
  DriveState master = bay.read(from);
  // Has to come before the two dereferences below, since a drive without a disc does not get past
  // it.
  if (!unitReady(master) || !unitReady(claim.state())) return 1;
  // A reference into the claim's state: what is assigned to it after the copy is what commit()
  // saves.
  Disc& disc = *claim.state().disc;
  const Disc& original = *master.disc;
  if (original.blank()) {
    std::fprintf(stderr, "ERROR: Source disk is empty.\n");
    return 1;
  }
  if (claim.info().reader || disc.kind().dvd || !disc.kind().writable) {
    std::fprintf(stderr, "ERROR: Cannot write to the medium in %s.\n", target.c_str());
    return 1;
  }
  if (!disc.blank()) {
    std::fprintf(stderr, "ERROR: Inserted disk is not empty.\n");
    return 1;
  }
  // The end address of the last session, so gaps between tracks count towards the fit. The sum in
  // `sectors` below leaves them out and serves progress and pacing only.
  const int64_t length = original.sessionEnd(original.sessions());
  if (length > disc.capacity) {
    std::fprintf(stderr, "ERROR: The source disk does not fit on the inserted disk.\n");
    return 1;
  }
  // 99 stands for no wish, so the disc's own limit decides: on a disc with a limit of 24, no
  // --speed gives 24 and --speed 8 gives 8.
  speed = std::min(speed > 0 ? speed : 99, disc.kind().maxSpeed);
  std::fprintf(stderr, "Starting on-the-fly CD copy%s at speed %d...\n\n",
               simulate ? " simulation" : "", speed);
  std::fprintf(stderr, "Track   Mode    Flags  Start                Length\n");
  std::fprintf(stderr, "------------------------------------------------------------\n");
  int number = 0;
  int64_t sectors = 0;
  bool audio = false;
  for (const auto& track : original.tracks) {
    audio = audio || track.audio;
    sectors += track.length;
    std::fprintf(stderr, "%2d      %s   %x      %s(%6lld)     %s(%6lld)\n", ++number,
                 track.audio ? "AUDIO" : "DATA ", track.audio ? 0 : 4, msfText(track.start).c_str(),
                 static_cast<ll>(track.start), msfText(track.length).c_str(),
                 static_cast<ll>(track.length));
  }
  std::fprintf(stderr, "Leadout %s   %x      %s(%6lld)\n\n", audio ? "AUDIO" : "DATA ",
               audio ? 0 : 4, msfText(length).c_str(), static_cast<ll>(length));
  if (original.tracks[0].audio) {
    std::fprintf(stderr, "Copying audio tracks 1-%d: start 00:00:00, length %s to \"-\"...\n",
                 number, msfText(length).c_str());
    std::fprintf(stderr, "Writing track 01 (mode AUDIO/AUDIO )...\n");
  } else {
    std::fprintf(stderr,
                 "Copying data track 1 (MODE1_RAW): start 00:00:00, length %s to \"-\"...\n",
                 msfText(length).c_str());
    std::fprintf(stderr, "Writing track 01 (mode MODE1_RAW/MODE1_RAW )...\n");
  }

  // Every track of every session goes to the same address on the copy: data sectors from
  // the master's image, audio sectors from its samples.
  ImageFile input = ImageFile::openForReading(bay.imagePath(from));
  ImageFile inputSamples = ImageFile::openForReading(bay.audioPath(from), kAudioSectorSize);
  std::optional<ImageFile> output;
  std::optional<ImageFile> outputSamples;
  // In a simulation both outputs stay empty; the loop below then only keeps time and shows
  // progress.
  if (!simulate) {
    output.emplace(ImageFile::openForWriting(claim.imagePath()));
    output->cutAt(0);
    if (audio) {
      outputSamples.emplace(ImageFile::openForWriting(claim.audioPath(), kAudioSectorSize));
      outputSamples->cutAt(0);
    }
  }
  const int64_t totalMb = sectors * kRawSector >> 20;
  // The chunk that would cross this mark is not written at all: for a single track of 1000 sectors
  // the mark is 500, and the run stops after 7 chunks, 448 sectors.
  const int64_t failAt = fault == "write-error" ? std::max<int64_t>(sectors / 2, 1) : -1;
  constexpr int64_t kChunk = 64;
  Pacer pacer;
  int64_t shownMb = -1;
  int64_t done = 0;
  for (const auto& track : original.tracks) {
    for (int64_t at = 0; at < track.length;) {
      // A chunk never crosses the end of a track, so it holds either data or audio sectors and
      // goes to one file.
      int64_t n = std::min(kChunk, track.length - at);
      if (failAt >= 0 && done + n > failAt) {
        std::fprintf(stderr, "\nERROR: Write data failed.\n");
        std::fprintf(stderr, "ERROR: Writing failed.\n");
        std::fprintf(stderr, "ERROR: On-the-fly CD copying failed.\n");
        claim.commit();  // the fault is used up; the disc keeps what it had
        return 1;
      }
      if (track.audio && outputSamples) {
        copySectors(inputSamples, track.start + at, n, *outputSamples, track.start + at);
      } else if (!track.audio && output) {
        copySectors(input, track.start + at, n, *output, track.start + at);
      }
      at += n;
      done += n;
      // The time is worked out from the total so far, at 75 sectors a second for speed 1: 6000
      // sectors at speed 8 are due after 10 seconds.
      pacer.reach(static_cast<double>(done) / (75.0 * speed));
      // The full total is shown only with the last sector; until then the figure stays at least
      // one below it. For a copy under 1 MB that makes it -1, which the test below keeps off the
      // screen until the end.
      int64_t mb = done == sectors ? totalMb : std::min(done * kRawSector >> 20, totalMb - 1);
      if (mb != shownMb && mb >= 0) {
        std::fprintf(stderr, "Wrote %lld of %lld MB (Buffer 100%%).\r", static_cast<ll>(mb),
                     static_cast<ll>(totalMb));
        shownMb = mb;
      }
    }
  }
  std::fprintf(stderr, "\nWrote %lld blocks. Buffer fill min 100%%/max 100%%.\n",
               static_cast<ll>(sectors));
  std::fprintf(stderr, "Flushing cache...\n");
  // 150 seconds at speed 1, so 15 at speed 10; a simulation waits as long.
  simulatedWait(11250.0 / 75.0 / speed);
  // The images are synced before commit() saves a track list that refers to them. After a
  // simulation the disc stays blank.
  if (output) {
    output->sync();
    if (outputSamples) outputSamples->sync();
    // The list can be taken over whole, session numbers and damage marks included, because every
    // sector went to the address it has on the master.
    disc.tracks = original.tracks;
    disc.closed = true;
  }
  claim.commit();
  std::fprintf(stderr, "Writing finished successfully.\n");
  std::fprintf(stderr, "On-the-fly CD copying finished successfully.\n");
  return 0;
}

}  // namespace kivsim
