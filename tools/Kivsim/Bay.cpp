#include "Bay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "ImageFile.h"
#include "Sim.h"
#include "base/Exception.h"
#include "core/Files.h"

namespace kivsim {

namespace {

// The bus has 16 targets; a bay fills them from target 0.
constexpr int kMaxDrives = 16;

std::string stateDir() {
  const char* dir = std::getenv("KIVSIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw Exception("KIVSIM_DIR is not set (it names the directory of the virtual drive bay)");
  }
  // Tools hand image paths to programs they start, which may run elsewhere: the paths are
  // absolute.
  std::error_code ignored;
  std::string path = std::filesystem::absolute(dir, ignored).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string readWhole(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

bool readFileText(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  text = readWhole(fd.get());
  return true;
}

Exception writeFailure(const std::string& path) {
  return Exception(String("cannot write ").append(path).append(": ").append(std::strerror(errno)));
}

void writeState(const std::string& path, const std::string& text) {
  if (!replaceFile(path, text, 0644)) throw writeFailure(path);
}

// Replaces path with a new file holding text that is locked (flock) before its name replaces
// the old one, and returns its descriptor: whoever holds the old file's lock holds the new
// file's from the moment it can be found.
UniqueFd replaceLocked(const std::string& path, const std::string& text) {
  std::string pattern = path + ".new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) throw writeFailure(path);
  bool ok = ::flock(fd.get(), LOCK_EX) == 0 && ::fchmod(fd.get(), 0644) == 0;
  giveToBayOwner(fd.get(), path);
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0 && ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    int err = errno;
    ::unlink(name.data());
    errno = err;
    throw writeFailure(path);
  }
  return fd;
}

bool autoDue(const DriveState& state, int64_t now) {
  return !state.autoMedium.empty() && state.trayOpen && state.openedAt > 0 &&
         now >= state.openedAt + scaledMs(kAutoLoadSeconds);
}

const Track* lastDataTrack(const DriveState& state) {
  if (!state.disc) return nullptr;
  for (auto it = state.disc->tracks.rbegin(); it != state.disc->tracks.rend(); ++it) {
    if (!it->audio) return &*it;
  }
  return nullptr;
}

int64_t lastDataEnd(const DriveState& state) {
  const Track* last = lastDataTrack(state);
  return last != nullptr ? last->end() : 0;
}

}  // namespace

Bay Bay::open() {
  Bay bay;
  bay.dir_ = stateDir();
  std::string text;
  if (!readFileText(bay.dir_ + "/bay", text)) {
    throw Exception(String("KIVSIM_DIR (")
                        .append(bay.dir_)
                        .append(") holds no virtual drive bay: run Kivsim init first"));
  }
  int writers = -1;
  int reader = -1;
  std::istringstream in(text);
  for (std::string key; in >> key;) {
    if (key == "writers") in >> writers;
    if (key == "reader") in >> reader;
  }
  if (writers < 1 || reader < 0 || reader > 1 || writers + reader > kMaxDrives) {
    throw Exception(String("damaged bay file ").append(bay.dir_).append("/bay"));
  }
  for (int i = 1; i <= writers + reader; ++i) bay.drives_.push_back({i, i > writers});
  return bay;
}

Bay Bay::create(int writers, bool reader, bool force) {
  if (writers < 1 || writers + (reader ? 1 : 0) > kMaxDrives) {
    throw Exception("a bay holds 1 to %d drives", kMaxDrives);
  }
  std::string dir = stateDir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Exception(String("cannot make ").append(dir).append(": ").append(std::strerror(errno)));
  }
  struct stat st {};
  if (::stat((dir + "/bay").c_str(), &st) == 0 && !force) {
    throw Exception(String("KIVSIM_DIR (")
                        .append(dir)
                        .append(") holds a bay already: add --force to replace it"));
  }
  // The bay file goes first out of the way and comes last: a bay that is half made is
  // no bay.
  ::unlink((dir + "/bay").c_str());
  Bay bay;
  bay.dir_ = dir;
  for (int i = 1; i <= kMaxDrives; ++i) {
    ::unlink(bay.imagePath(i).c_str());
    ::unlink(bay.audioPath(i).c_str());
    ::unlink(bay.statePath(i).c_str());
  }
  int count = writers + (reader ? 1 : 0);
  for (int i = 1; i <= count; ++i) {
    bay.drives_.push_back({i, i > writers});
    writeState(bay.statePath(i), DriveState().serialize());
  }
  writeState(dir + "/bay", "writers " + std::to_string(writers) + "\nreader " +
                               std::to_string(reader ? 1 : 0) + "\n");
  return bay;
}

const DriveInfo& Bay::drive(int number) const {
  if (number < 1 || number > driveCount()) {
    throw Exception("no drive %d in the bay (it has %d)", number, driveCount());
  }
  return drives_[static_cast<size_t>(number - 1)];
}

int Bay::findDrive(std::string_view name) const {
  for (const auto& drive : drives_) {
    std::string dev = drive.devArg();
    std::string index = std::to_string(drive.target());
    if (name == dev || name == "ATAPI:" + dev || name == drive.rawDevice() ||
        name == "/dev/sr" + index) {
      return drive.number;
    }
  }
  return 0;
}

std::string Bay::statePath(int number) const {
  return dir_ + "/drive" + std::to_string(number) + ".state";
}

std::string Bay::imagePath(int number) const {
  return dir_ + "/drive" + std::to_string(number) + ".img";
}

std::string Bay::audioPath(int number) const {
  return dir_ + "/drive" + std::to_string(number) + ".audio";
}

DriveState Bay::read(int number) const {
  drive(number);
  std::string path = statePath(number);
  std::string text;
  if (!readFileText(path, text)) {
    throw Exception(String("cannot read ").append(path).append(": ").append(std::strerror(errno)));
  }
  DriveState state = DriveState::parse(text, path);
  if (!autoDue(state, nowMs())) return state;
  try {
    DriveClaim claim(*this, number, std::chrono::milliseconds(0));
    if (claim.settle()) claim.commit();
    return claim.state();
  } catch (const Exception&) {
    return state;  // someone else has the drive and will settle it
  }
}

bool Bay::busy(int number) const {
  UniqueFd fd(::open(statePath(number).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

DriveClaim::DriveClaim(const Bay& bay, int number, std::chrono::milliseconds patience)
    : info_(bay.drive(number)),
      path_(bay.statePath(number)),
      imagePath_(bay.imagePath(number)),
      audioPath_(bay.audioPath(number)) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      throw Exception(
          String("cannot open ").append(path_).append(": ").append(std::strerror(errno)));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = std::move(fd);
        break;
      }
      continue;  // replaced while we waited: claim the file the name points to now
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw Exception(
          String("cannot lock ").append(path_).append(": ").append(std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw Exception("drive %d is busy", number);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state_ = DriveState::parse(readWhole(fd_.get()), path_);
}

bool DriveClaim::settle() {
  int64_t now = nowMs();
  if (!autoDue(state_, now)) return false;
  const MediumKind* kind = mediumKind(state_.autoMedium);
  if (kind == nullptr || !kind->writable) return false;
  insert(Disc::blankOf(*kind));
  return true;
}

void DriveClaim::openTray() {
  if (state_.trayOpen) return;
  state_.trayOpen = true;
  state_.openedAt = nowMs();
}

void DriveClaim::closeTray() {
  if (!state_.trayOpen) return;
  // With time running, an exchange that fell due happened while nobody looked: the loader
  // closed the tray over a new disc. Without time, closing right after opening is a reload.
  if (speedFactor() > 0 && settle()) return;
  state_.trayOpen = false;
  state_.openedAt = 0;
  state_.readyAt = state_.disc ? nowMs() + scaledMs(kSpinUpSeconds) : 0;
}

void DriveClaim::insert(const Disc& disc) {
  emptyImage();
  state_.disc = disc;
  state_.trayOpen = false;
  state_.openedAt = 0;
  state_.readyAt = nowMs() + scaledMs(kSpinUpSeconds);
}

void DriveClaim::emptyImage() {
  ImageFile::openForWriting(imagePath_).cutAt(0);
  // A drive that never held audio has no sample file; it stays so.
  if (::access(audioPath_.c_str(), F_OK) == 0) {
    ImageFile::openForWriting(audioPath_, kAudioSectorSize).cutAt(0);
  }
}

std::string DriveClaim::takeWriteFault(bool cdrecord) {
  std::string fault = state_.fault;
  if (fault == "becoming-ready") return fault;
  if (!cdrecord && (fault == "reload" || fault == "high-speed")) return "none";
  state_.fault = "none";
  if (fault == "corrupt") {
    corruptAfter_ = lastDataEnd(state_);
    return "none";
  }
  if (fault == "hang") {
    commit();
    hangForever();
  }
  return fault;
}

void DriveClaim::save() {
  if (!fd_.valid()) throw Exception("drive %d: the claim has ended already", info_.number);
  fd_ = replaceLocked(path_, state_.serialize());
}

void DriveClaim::commit() {
  if (corruptAfter_ && state_.disc) {
    // The middle sector of the new data: inside the file data of any image that is more
    // than a few sectors long, so that both a sector and a file comparison see it.
    const Track* last = lastDataTrack(state_);
    if (last != nullptr && last->end() > *corruptAfter_) {
      int64_t from = std::max(last->start, *corruptAfter_);
      int64_t sector = from + (last->end() - from) / 2;
      ImageFile image = ImageFile::openForWriting(imagePath_);
      std::vector<char> data(static_cast<size_t>(kSectorSize));
      image.read(sector * kSectorSize, data.data(), kSectorSize);
      for (char& c : data) c = static_cast<char>(~c);
      // A sector of zeros would be left as a hole over the old data: keep one byte set.
      data[0] = static_cast<char>(data[0] | 1);
      image.write(sector * kSectorSize, data.data(), kSectorSize);
      image.sync();
    }
    corruptAfter_.reset();
  }
  save();
  fd_.reset();
}

}  // namespace kivsim
