#pragma once
// What one virtual drive is and holds: its fixed identity on the bus, the kinds of discs,
// and the state that changes (tray, disc, tracks, the next fault, the auto loader).
//
// A disc's sectors stand at their absolute addresses. Tracks are kept in address order; a
// session is the run of tracks that carry its number. After a session the next one may
// start 11400 sectors after its end on a disc with one session, 6900 after later ones (the
// lead-out, lead-in and pregap a real disc spends), rounded up to a 16-sector ECC block on a
// DVD.
//
// An overwritable DVD (DVD+RW, restricted-overwrite DVD-RW) has no sessions of its own: a
// later "session" is written right behind the file system and its volume descriptors are
// copied to sector 16, so that the disc holds one track that grows.
//
// A write that fails or is killed leaves a damaged session: the tracks it had begun, each
// marked damaged, the one it was writing cut where the write stopped (or at its planned end
// when the writer was killed). The session was never closed properly, so the disc is neither
// blank nor appendable: its tracks are listed, but no next session can be placed behind them
// until a rewritable disc is blanked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivsim {

// The fixed identity of the drive at position `number` (from 1) of the bus scan.
struct DriveInfo {
  int number = 1;
  bool reader = false;

  int target() const { return number - 1; }
  // The dev= text of the default transport: bus 0, target number - 1, lun 0.
  std::string devArg() const;
  // The device file a server computes for the drive on a machine without such files.
  std::string rawDevice() const;
  const char* vendor() const { return "KIVSIM"; }
  // The model texts carry the markers a server's detection reads: "RW", "DVD-RW" and "DVD+"
  // make a writer of every CD and DVD type, "CD-ROM" a reader.
  const char* model() const { return reader ? "CD-ROM SIM-40" : "DVD-RW DVD+RW"; }
  const char* revision() const { return "1.00"; }
};

// A kind of disc.
struct MediumKind {
  const char* name;  // "CD-R" ... "DVD+RW", "CD-ROM" and "DVD-ROM" for pressed discs
  int64_t capacity;  // sectors of 2048 bytes; 0 for pressed discs (their content decides)
  bool dvd;
  bool erasable;     // can be blanked or overwritten
  bool writable;     // false for pressed discs
  int manufacturer;  // the ATIP manufacturer index
  int maxSpeed;      // the highest write speed factor the drive uses for it
  int profile;       // the MMC profile number the DVD tools report
};

// The kind named exactly by text, or nullptr.
const MediumKind* mediumKind(std::string_view name);
// Whether name is one of the six kinds that can be bought blank.
bool isBlankKind(std::string_view name);

struct Track {
  int session = 1;
  bool audio = false;
  int64_t start = 0;
  int64_t length = 0;
  bool damaged = false;  // its session's write failed or was killed
  int64_t end() const { return start + length; }
};

struct Disc {
  std::string medium;  // a MediumKind name
  int64_t capacity = 0;
  bool closed = false;     // finalised: nothing can be appended
  bool formatted = false;  // DVD+RW / DVD-RW: formatted for overwriting
  std::vector<Track> tracks;

  const MediumKind& kind() const;
  bool blank() const { return tracks.empty(); }
  // Whether the last session is one that a failed or killed write left.
  bool damaged() const { return !tracks.empty() && tracks.back().damaged; }
  bool appendable() const { return !blank() && !closed && !damaged() && kind().writable; }
  // A DVD+RW, or a DVD-RW formatted for restricted overwrite: written block by block like a
  // hard disk, so that a later session is one file system grown in place (see nextWritable).
  bool overwritable() const;
  int sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
  int64_t sessionStart(int session) const;
  int64_t sessionEnd(int session) const;
  bool sessionHasData(int session) const;
  int64_t lastSessionStart() const { return sessions() == 0 ? 0 : sessionStart(sessions()); }
  // Where the next session starts: 0 on a blank disc, else after the gap behind the last one;
  // on an overwritable disc at the next 16-sector block after the data, with no gap.
  int64_t nextWritable() const;
  // "blank", "appendable", "closed" or "damaged".
  const char* stateText() const;
  // A blank disc of a kind that can be bought blank.
  static Disc blankOf(const MediumKind& kind);
};

// How a TEST UNIT READY would end.
enum class Readiness { ready, noDiscTrayClosed, trayOpen, becomingReady };

struct DriveState {
  bool trayOpen = false;
  std::optional<Disc> disc;
  std::string autoMedium;      // empty: the auto loader is off
  std::string fault = "none";  // the fault the next write meets
  int64_t openedAt = 0;        // ms since the epoch when the tray opened (0: closed)
  int64_t readyAt = 0;         // ms since the epoch when the disc has spun up

  Readiness readiness(int64_t now) const;

  std::string serialize() const;
  // Throws Exception "damaged state file PATH" for text it did not write.
  static DriveState parse(const std::string& text, const std::string& path);
};

// The fault kinds `Kivsim fault` accepts.
bool isFaultKind(std::string_view kind);

}  // namespace kivsim
