/*
 * Holds the table of disc kinds, works out where sessions lie on a disc, and turns a drive's state
 * into text and back. Session questions are answered from the track list alone, which relies on
 * tracks standing in address order. The kind's table entry and the disc's flags then decide
 * whether and where more can be written. serialize and parse must change together: parse refuses
 * keys it does not know and needs the medium line before the lines that describe the disc.
 */
#include "Drive.h"

#include <array>
#include <sstream>

#include "base/Exception.h"

namespace kivsim {

namespace {

// Capacities: an 80-minute CD and a single-layer DVD.
constexpr int64_t kCd = 359849;
constexpr int64_t kDvd = 2295104;

// mediumKind hands out pointers into this table, which stay valid for the whole run. The first
// entry also serves as the fallback of Disc::kind.
constexpr std::array<MediumKind, 8> kKinds{{
    {"CD-R", kCd, false, false, true, 25, 48, 0x09},
    {"CD-RW", kCd, false, true, true, 40, 24, 0x0A},
    {"DVD-R", kDvd, true, false, true, 1, 16, 0x11},
    {"DVD-RW", kDvd, true, true, true, 2, 8, 0x14},
    {"DVD+R", kDvd, true, false, true, 3, 16, 0x1B},
    {"DVD+RW", kDvd, true, true, true, 4, 8, 0x1A},
    {"CD-ROM", 0, false, false, false, 0, 0, 0x08},
    {"DVD-ROM", 0, true, false, false, 0, 0, 0x10},
}};

constexpr int64_t kFirstGap = 11400;
constexpr int64_t kLaterGap = 6900;

}  // namespace

// Targets count from 0, so drive 1 is "0,0,0" here and /dev/scd0 in rawDevice.
std::string DriveInfo::devArg() const { return "0," + std::to_string(target()) + ",0"; }

std::string DriveInfo::rawDevice() const { return "/dev/scd" + std::to_string(target()); }

const MediumKind* mediumKind(std::string_view name) {
  for (const auto& kind : kKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

bool isBlankKind(std::string_view name) {
  const MediumKind* kind = mediumKind(name);
  return kind != nullptr && kind->writable;
}

bool isFaultKind(std::string_view kind) {
  return kind == "none" || kind == "write-error" || kind == "becoming-ready" || kind == "hang" ||
         kind == "reload" || kind == "high-speed" || kind == "corrupt";
}

// A medium name that is not in the table is treated as CD-R, so callers get a valid reference in
// any case.
const MediumKind& Disc::kind() const {
  const MediumKind* found = mediumKind(medium);
  return found != nullptr ? *found : kKinds[0];
}

int64_t Disc::sessionStart(int session) const {
  for (const auto& track : tracks) {
    if (track.session == session) return track.start;
  }
  return 0;
}

// Keeps the end of the last matching track, where sessionStart stops at the first. Both give 0 for
// a session that is not on the disc.
int64_t Disc::sessionEnd(int session) const {
  int64_t end = 0;
  for (const auto& track : tracks) {
    if (track.session == session) end = track.end();
  }
  return end;
}

bool Disc::sessionHasData(int session) const {
  for (const auto& track : tracks) {
    if (track.session == session && !track.audio) return true;
  }
  return false;
}

bool Disc::overwritable() const { return medium == "DVD+RW" || (medium == "DVD-RW" && formatted); }

// A CD-R whose first session ends at 201 continues at 201 + 11400 = 11601; a DVD-R rounds that up
// to 11616. An overwritable disc ending at 201 continues at 208, and one ending at 208 stays
// there. This gives a position only; whether the disc can take more is for appendable to say.
int64_t Disc::nextWritable() const {
  if (blank()) return 0;
  if (overwritable()) return (tracks.back().end() + 15) / 16 * 16;
  int64_t next = tracks.back().end() + (sessions() == 1 ? kFirstGap : kLaterGap);
  if (kind().dvd) next = (next + 15) / 16 * 16;
  return next;
}

const char* Disc::stateText() const {
  if (blank()) return "blank";
  // Tested before appendable, which is false for a damaged disc too and would have it shown as
  // closed.
  if (damaged()) return "damaged";
  return appendable() ? "appendable" : "closed";
}

Disc Disc::blankOf(const MediumKind& kind) {
  Disc disc;
  disc.medium = kind.name;
  disc.capacity = kind.capacity;
  return disc;
}

// The order decides: the becoming-ready fault hides even an open tray or a missing disc. The
// spin-up time counts only for a disc in a closed tray, which is ready from the moment now reaches
// readyAt.
Readiness DriveState::readiness(int64_t now) const {
  if (fault == "becoming-ready") return Readiness::becomingReady;
  if (trayOpen) return Readiness::trayOpen;
  if (!disc) return Readiness::noDiscTrayClosed;
  if (now < readyAt) return Readiness::becomingReady;
  return Readiness::ready;
}

// One line per fact, key first. The medium line precedes the other disc lines because parse
// creates the disc when it meets it.
std::string DriveState::serialize() const {
  std::ostringstream out;
  out << "tray " << (trayOpen ? "open" : "closed") << "\n";
  if (disc) {
    out << "medium " << disc->medium << "\n";
    out << "capacity " << disc->capacity << "\n";
    out << "closed " << (disc->closed ? 1 : 0) << "\n";
    out << "formatted " << (disc->formatted ? 1 : 0) << "\n";
    for (const auto& track : disc->tracks) {
      out << "track " << track.session << " " << (track.audio ? "audio" : "data") << " "
          << track.start << " " << track.length << (track.damaged ? " damaged" : "") << "\n";
    }
  } else {
    out << "medium none\n";
  }
  out << "auto " << (autoMedium.empty() ? "off" : autoMedium) << "\n";
  out << "fault " << fault << "\n";
  out << "opened " << openedAt << "\n";
  out << "ready " << readyAt << "\n";
  return out.str();
}

DriveState DriveState::parse(const std::string& text, const std::string& path) {
  DriveState state;
  std::istringstream in(text);
  bool sawTray = false;
  auto unreadable = [&path] { return Exception(String("damaged state file ").append(path)); };
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "tray") {
      std::string value;
      fields >> value;
      if (value != "open" && value != "closed") throw unreadable();
      state.trayOpen = value == "open";
      sawTray = true;
    } else if (key == "medium") {
      std::string value;
      fields >> value;
      // Leaves disc unset, so a capacity or track line after "medium none" is refused.
      if (value == "none") continue;
      const MediumKind* kind = mediumKind(value);
      if (kind == nullptr) throw unreadable();
      state.disc = Disc::blankOf(*kind);
    } else if (key == "capacity" || key == "closed" || key == "formatted") {
      int64_t value = -1;
      if (!state.disc || !(fields >> value) || value < 0) throw unreadable();
      // Replaces the table's capacity set by blankOf, which is 0 for a pressed disc.
      if (key == "capacity") state.disc->capacity = value;
      if (key == "closed") state.disc->closed = value != 0;
      if (key == "formatted") state.disc->formatted = value != 0;
    } else if (key == "track") {
      Track track;
      std::string mode;
      if (!state.disc || !(fields >> track.session >> mode >> track.start >> track.length) ||
          (mode != "audio" && mode != "data")) {
        throw unreadable();
      }
      track.audio = mode == "audio";
      std::string mark;
      // The mark is optional, but a word other than "damaged" in its place makes the file
      // unreadable.
      if (fields >> mark) {
        if (mark != "damaged") throw unreadable();
        track.damaged = true;
      }
      state.disc->tracks.push_back(track);
    } else if (key == "auto") {
      std::string value;
      fields >> value;
      state.autoMedium = value == "off" ? "" : value;
    } else if (key == "fault") {
      fields >> state.fault;
      if (!isFaultKind(state.fault)) throw unreadable();
    } else if (key == "opened") {
      if (!(fields >> state.openedAt)) throw unreadable();
    } else if (key == "ready") {
      if (!(fields >> state.readyAt)) throw unreadable();
    } else if (!key.empty()) {
      throw unreadable();
    }
  }
  // Refuses an empty file, which would otherwise pass as a closed drive without a disc.
  if (!sawTray) throw unreadable();
  return state;
}

}  // namespace kivsim
