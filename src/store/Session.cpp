#include "store/Session.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/UniqueFile.h"
#include "store/Store.h"

namespace {

constexpr const char* kInfoFile = "/Kivserver.info";

int64_t kilobytes(int64_t bytes) { return (bytes + 1023) / 1024; }

// The number a directory entry carries when it reads as "track%d", or -1.
int trackNumber(const char* name) {
  int number = -1;
  if (std::sscanf(name, "track%d", &number) != 1) return -1;
  return number;
}

// The info file's lines: a name, a run of blanks, tabs and "=", the value.
void parseInfo(std::FILE* file, SessionInfo& info, bool sizeOnly) {
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t')) {
      text.remove_suffix(1);
    }
    size_t nameEnd = text.find_first_of(" \t=");
    if (nameEnd == std::string_view::npos) continue;
    std::string name(text.substr(0, nameEnd));
    size_t valueStart = text.find_first_not_of(" \t=", nameEnd);
    if (valueStart == std::string_view::npos) continue;
    std::string value(text.substr(valueStart));
    long long number = std::strtoll(value.c_str(), nullptr, 10);
    if (strcasecmp(name.c_str(), "sizeInKBytes") == 0) {
      info.sizeInKBytes = number;
    } else if (sizeOnly) {
      continue;
    } else if (strcasecmp(name.c_str(), "files") == 0) {
      info.files = static_cast<int>(number);
    } else if (strcasecmp(name.c_str(), "tracks") == 0) {
      info.tracks = static_cast<int>(number);
    }
  }
}

}  // namespace

bool isSession(const std::string& dir) {
  struct stat status {};
  return ::stat((dir + kInfoFile).c_str(), &status) == 0;
}

std::optional<int64_t> recordedSessionSize(const std::string& dir) {
  UniqueFile file(std::fopen((dir + kInfoFile).c_str(), "re"));
  if (!file) return std::nullopt;
  SessionInfo info;
  parseInfo(file.get(), info, true);
  return info.sizeInKBytes;
}

int64_t readSessionSize(const std::string& dir) {
  std::optional<int64_t> size = recordedSessionSize(dir);
  if (!size) throw Exception("internal error: can't read sessionInfo");
  return *size;
}

SessionInfo readSessionInfo(const std::string& dir) {
  UniqueFile file(std::fopen((dir + kInfoFile).c_str(), "re"));
  if (!file) throw Exception("internal error: Cannot read sessionInfo.");
  SessionInfo info;
  parseInfo(file.get(), info, false);
  file.reset();
  Log::get().write(3, String::tmpRoot.append("read previous session: files=")
                          .append(info.files)
                          .append(", tracks=")
                          .append(info.tracks)
                          .append(", size_KB=")
                          .append(info.sizeInKBytes));
  return info;
}

bool writeSessionInfo(const std::string& dir, const SessionInfo& info, bool flush) {
  char text[128];
  std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                static_cast<long long>(info.sizeInKBytes), info.files, info.tracks);
  return flush ? replaceFile(dir + kInfoFile, text, 0600)
               : replaceFileUnflushed(dir + kInfoFile, text, 0600);
}

Session::Session(std::shared_ptr<Store> store, int connection, String id, std::string dir)
    : store_(std::move(store)), connection_(connection), id_(std::move(id)), dir_(std::move(dir)) {
  struct stat status {};
  if (::stat(dir_.c_str(), &status) != 0) {
    UniqueFd info;
    if (makeDirectories(dir_)) {
      info.reset(::open((dir_ + kInfoFile).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!info.valid()) throw Exception("internal error: Cannot create infofile.");
    return;
  }
  SessionInfo info = readSessionInfo(dir_);
  files_ = info.files;
  sizeInKBytes_ = info.sizeInKBytes;
  tracks_ = info.tracks;
  // Counters of a session that ended without its last rewrite may lag behind its tracks: a
  // new track must never take the number of one that is there.
  std::vector<std::string> names;
  listDirectory(dir_, names);
  for (const std::string& name : names) tracks_ = std::max(tracks_, trackNumber(name.c_str()));
}

Session::~Session() {
  if (converter_) closeAudioTrack();
  if (openFile_.valid()) putFileEnd(-1, 0);
  writeSessionInfo(dir_, counters(), true);
  store_->unregister(*this);
  if (store_->config().members()->removeSessions) {
    try {
      store_->remove(id_);
    } catch (const Exception& e) {
      Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
    }
  }
}

int64_t Session::limitInKBytes() const {
  return int64_t{store_->config().members()->maxMBytesPerSession} * 1024;
}

void Session::recordCounters() {
  // Not flushed: on ext4 a flush here would also force out the data of the file just
  // uploaded, which costs more than the upload itself. The counters reach the disk when the
  // session closes; a track number is never reused after a crash anyway (see the constructor).
  if (!writeSessionInfo(dir_, counters(), false)) {
    Log::get().write(1, String::tmpRoot.append("cannot write ")
                            .append(dir_)
                            .append(kInfoFile)
                            .append(": ")
                            .append(std::strerror(errno)));
  }
}

int Session::newTrack(const String& type, bool convert) {
  if (converter_) closeAudioTrack();
  const char* extension = "";
  bool audio = false;
  if (strcasecmp(type.cstr(), "image") == 0 || strcasecmp(type.cstr(), "iso") == 0) {
    extension = ".iso";
  } else if (strcasecmp(type.cstr(), "wav") == 0 || strcasecmp(type.cstr(), "mp3") == 0 ||
             strcasecmp(type.cstr(), "ogg") == 0) {
    extension = ".wav";
    audio = true;
  }
  if (audio && convert) startConverter(type);
  ++tracks_;
  char name[64];
  std::snprintf(name, sizeof name, "track%03d%s", tracks_, extension);
  currentTrack_ = dir_ + "/" + name;
  currentTrackNo_ = tracks_;
  return tracks_;
}

std::string Session::dataTrack() {
  struct stat status {};
  // Only a real directory is reused: a link in its place would lead the uploads elsewhere.
  if (!currentTrack_.empty() && ::lstat(currentTrack_.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    return currentTrack_;
  }
  newTrack(String("dir"), false);
  return currentTrack_;
}

std::string Session::pathInDataTrack(const String& name) {
  std::string track = dataTrack();
  std::vector<std::string_view> parts;
  std::string_view rest = name.view();
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Nothing left would name the data track itself.
  if (parts.empty()) throw Exception("error in command");
  // Every prefix, the track itself included, is looked at without following links: data
  // must never be written through a link into the server's own file system.
  std::string path = track;
  auto checkLink = [](const std::string& prefix) {
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      throw Exception("file name contains link");
    }
  };
  checkLink(path);
  for (std::string_view part : parts) {
    path += '/';
    path += part;
    checkLink(path);
  }
  return path;
}

void Session::putFileStart(const String& name) {
  if (openFile_.valid()) putFileEnd(-1, 0);
  std::string path = pathInDataTrack(name);
  openFilePath_ = path;
  makeDirectories(parentPath(path));
  deleteTree(path);
  openFile_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!openFile_.valid()) {
    Log::get().write(
        3, String::tmpRoot.append("Session::putFileStart: fopen: ").append(std::strerror(errno)));
    throw Exception("cannot open file");
  }
  ++files_;
}

void Session::putFileContinue(const char* bytes, size_t length) {
  if (!openFile_.valid()) {
    Log::get().write(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  copy(bytes, length, openFile_.get());
}

void Session::putFileData(ByteSource& in, int64_t length) {
  if (!openFile_.valid()) {
    in.discard(length);
    Log::get().write(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  int64_t remaining = length;
  try {
    copy2(in, openFile_.get(), remaining);
  } catch (const Exception&) {
    in.discard(remaining);
    throw;
  }
}

void Session::putFileEnd(int mode, time_t time) {
  if (!openFile_.valid()) return;
  if (mode >= 0) {
    // Whatever the client asks, the server keeps reading and writing its own files.
    ::fchmod(openFile_.get(), static_cast<mode_t>((mode & 0777) | 0600));
    timespec times[2] = {{time, 0}, {time, 0}};
    ::futimens(openFile_.get(), times);
  }
  openFile_.reset();
  recordCounters();
}

void Session::putFile(ByteSource& in, const String& name, int64_t length, int mode, time_t time) {
  try {
    putFileStart(name);
  } catch (const Exception&) {
    in.discard(length);
    throw;
  }
  try {
    putFileData(in, length);
  } catch (const Exception&) {
    putFileEnd(mode, time);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::copy(const char* bytes, size_t length, int fd) {
  int64_t kb = kilobytes(static_cast<int64_t>(length));
  if (sizeInKBytes_ + kb > limitInKBytes()) throw Exception("session to big");
  if (fd < 0) throw Exception("Session::copy: fd == -1");
  sizeInKBytes_ += kb;
  store_->write(bytes, length, fd);
}

void Session::copy2(ByteSource& in, int fd, int64_t& remaining) {
  if (sizeInKBytes_ + kilobytes(remaining) > limitInKBytes()) {
    throw Exception("session to big");
  }
  if (fd < 0) throw Exception("Session::copy2: fd == -1");
  // Pieces of at most 16 KiB are read and accounted one by one; the store checks each and
  // writes a batch of them at once, which keeps the system calls per byte as few as a plain
  // copy makes.
  if (!batch_) batch_ = std::make_unique<char[]>(kBatch);
  while (remaining > 0) {
    size_t filled = 0;
    bool ended = false;
    while (filled < kBatch && remaining > 0) {
      size_t want = static_cast<size_t>(
          std::min<int64_t>(remaining, static_cast<int64_t>(ByteSource::kPiece)));
      want = std::min(want, kBatch - filled);
      size_t n = in.readSome(batch_.get() + filled, want);
      if (n == 0) {
        ended = true;
        break;
      }
      remaining -= static_cast<int64_t>(n);
      sizeInKBytes_ += kilobytes(static_cast<int64_t>(n));
      pieces_.push_back(n);
      filled += n;
    }
    if (filled > 0) store_->write(batch_.get(), pieces_, fd);
    pieces_.clear();
    if (ended) throw Exception("unexpected end of inStream");
  }
}

void Session::putTrack(ByteSource& in, int64_t length) {
  UniqueFd track;
  if (!currentTrack_.empty()) {
    track.reset(::open(currentTrack_.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!track.valid()) {
    in.discard(length);
    throw Exception("cannot store track");
  }
  if (converter_) {
    putConverted(in, length, track.get());
  } else {
    int64_t remaining = length;
    try {
      copy2(in, track.get(), remaining);
    } catch (const Exception&) {
      in.discard(remaining);
      throw;
    }
  }
  track.reset();
  recordCounters();
}

void Session::linkFile(const String& source, const String& name) {
  std::string path = pathInDataTrack(name);
  makeDirectories(parentPath(path));
  if (::symlink(source.cstr(), path.c_str()) != 0) {
    Log::get().write(
        3,
        String::tmpRoot.append("symlink ").append(path).append(": ").append(std::strerror(errno)));
  }
  ++links_;
}

void Session::mkdir(const String& name, int /*mode*/, time_t time) {
  std::string path = pathInDataTrack(name);
  makeDirectories(path);
  timespec times[2] = {{time, 0}, {time, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void Session::remove(const String& name) {
  std::string path = pathInDataTrack(name);
  makeDirectories(parentPath(path));
  deleteTree(path);
}

std::optional<std::string> Session::firstTrack() {
  if (converter_) closeAudioTrack();
  currentTrackNo_ = 0;
  return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
  std::vector<std::string> names;
  if (!listDirectory(dir_, names)) return std::nullopt;
  std::string found;
  for (const std::string& name : names) {
    if (trackNumber(name.c_str()) == currentTrackNo_ + 1) {
      found = dir_ + "/" + name;
      break;
    }
  }
  struct stat status {};
  if (found.empty() || ::stat(found.c_str(), &status) != 0) return std::nullopt;
  currentTrack_ = found;
  ++currentTrackNo_;
  return found;
}
