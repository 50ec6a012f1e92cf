#include "store/Session.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
// Files of the session directory that an unfinished rewrite or upload leaves behind.
constexpr const char* kInfoTemporary = "Kivserver.info.new-";
constexpr const char* kUploadPrefix = ".upload-";

int64_t kilobytes(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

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
  // Only a real directory: a link in a session's place would lead its uploads elsewhere.
  return ::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         ::lstat((dir + kInfoFile).c_str(), &status) == 0;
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

namespace {

// Writes text as the info file of the directory dirFd: into a new file beside it, renamed over
// the old one, all relative to the directory, so that no link on the way is followed.
bool replaceInfo(int dirFd, const char* text, bool flush) {
  static std::atomic<unsigned> serial{0};
  char name[64];
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    std::snprintf(name, sizeof name, "%s%d-%u", kInfoTemporary, static_cast<int>(::getpid()),
                  serial++);
    fd.reset(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return false;
  }
  if (!fd.valid()) return false;
  size_t length = std::strlen(text);
  bool ok = ::write(fd.get(), text, length) == static_cast<ssize_t>(length) &&
            (!flush || ::fsync(fd.get()) == 0);
  int err = errno;
  fd.reset();
  if (ok && ::renameat(dirFd, name, dirFd, kInfoFile + 1) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dirFd, name, 0);
    errno = err;
    return false;
  }
  if (flush) ::fsync(dirFd);
  return true;
}

void formatInfo(const SessionInfo& info, char (&text)[128]) {
  std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                static_cast<long long>(info.sizeInKBytes), info.files, info.tracks);
}

UniqueFd openDirectory(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Adds the regular files below path (not following links) to info; files inside folders count
// as files of a data track.
void countTree(const std::string& path, bool inTrack, SessionInfo& info) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    info.sizeInKBytes += kilobytes(static_cast<int64_t>(status.st_size));
    if (inTrack) ++info.files;
    return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  std::vector<std::string> names;
  listDirectory(path, names);
  for (const std::string& name : names) countTree(path + "/" + name, true, info);
}

}  // namespace

bool writeSessionInfo(const std::string& dir, const SessionInfo& info, bool flush) {
  UniqueFd dirFd = openDirectory(dir);
  if (!dirFd.valid()) return false;
  char text[128];
  formatInfo(info, text);
  return replaceInfo(dirFd.get(), text, flush);
}

SessionInfo recountSession(const std::string& dir) {
  struct stat dirStatus {};
  ::lstat(dir.c_str(), &dirStatus);
  SessionInfo recorded = readSessionInfo(dir);
  SessionInfo found;
  std::vector<std::string> names;
  listDirectory(dir, names);
  bool removed = false;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (name.starts_with(kUploadPrefix) || name.starts_with(kInfoTemporary)) {
      // An upload or an info rewrite that never finished.
      deleteTree(path);
      removed = true;
      continue;
    }
    if (name == kInfoFile + 1) continue;
    found.tracks = std::max(found.tracks, trackNumber(name.c_str()));
    countTree(path, false, found);
  }
  found.tracks = std::max(found.tracks, recorded.tracks);
  if (found.sizeInKBytes != recorded.sizeInKBytes || found.files != recorded.files ||
      found.tracks != recorded.tracks) {
    Log::get().write(3, String::tmpRoot.append("recounted ")
                            .append(dir)
                            .append(": files=")
                            .append(found.files)
                            .append(", tracks=")
                            .append(found.tracks)
                            .append(", size_KB=")
                            .append(found.sizeInKBytes));
    writeSessionInfo(dir, found, true);
    removed = true;
  }
  if (removed) {
    // The least recently used sessions go first when room is needed: a recount is no use.
    timespec times[2] = {dirStatus.st_atim, dirStatus.st_mtim};
    ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return found;
}

Session::Session(std::shared_ptr<Store> store, int connection, String id, std::string dir)
    : store_(std::move(store)), connection_(connection), id_(std::move(id)), dir_(std::move(dir)) {
  struct stat status {};
  if (::lstat(dir_.c_str(), &status) != 0) {
    UniqueFd info;
    if (makeDirectories(dir_)) {
      dirFd_ = openDirectory(dir_);
      if (dirFd_.valid()) {
        info.reset(::openat(dirFd_.get(), kInfoFile + 1,
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      }
    }
    if (!info.valid()) throw Exception("internal error: Cannot create infofile.");
    return;
  }
  dirFd_ = openDirectory(dir_);
  if (!dirFd_.valid()) throw Exception("file name contains link");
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
  // A file the client never ended is not whole.
  dropUpload(file_);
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
  // At most once a second while uploads go on: a rewrite costs more than a small file. What
  // a crash leaves stale the next start-up recounts from the files present; the session's end
  // writes the counters as they stand (see the destructor).
  auto now = std::chrono::steady_clock::now();
  if (recorded_ && now - lastRecord_ < std::chrono::seconds(1)) return;
  recorded_ = true;
  lastRecord_ = now;
  // Not flushed: on ext4 a flush here would also force out the data of the file just
  // uploaded, which costs more than the upload itself. The counters reach the disk when the
  // session closes; a track number is never reused after a crash anyway (see the constructor).
  char text[128];
  formatInfo(counters(), text);
  if (!replaceInfo(dirFd_.get(), text, false)) {
    Log::get().write(1, String::tmpRoot.append("cannot write ")
                            .append(dir_)
                            .append(kInfoFile)
                            .append(": ")
                            .append(std::strerror(errno)));
  }
}

void Session::addKilobytes(int64_t change) {
  sizeInKBytes_ = std::max<int64_t>(sizeInKBytes_ + change, 0);
}

void Session::countWrite(Upload* upload, int64_t kilobytes) {
  addKilobytes(kilobytes);
  if (upload != nullptr) upload->kilobytes += kilobytes;
}

bool Session::beginUpload(Upload& upload, const std::string& path) {
  upload = Upload();
  upload.path = path;
  upload.fd.reset(::openat(dirFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (upload.fd.valid()) return true;
  // A file system without unnamed files: a hidden name in the session directory, which no
  // track walk takes and the next start-up removes if it is still there.
  std::string pattern = dir_ + "/" + kUploadPrefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  upload.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!upload.fd.valid()) return false;
  upload.hidden = name.data();
  return true;
}

void Session::commitUpload(Upload& upload) {
  if (!upload.valid()) return;
  struct stat status {};
  int64_t size = ::fstat(upload.fd.get(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
  // Pieces were counted one by one in whole kilobytes; the file counts as its size.
  int64_t before = upload.base >= 0 ? kilobytes(upload.base) : 0;
  int64_t change = kilobytes(size) - before - upload.kilobytes;
  addKilobytes(change);
  store_->adjust(change);
  if (upload.base >= 0) {
    upload = Upload();
    return;
  }
  Log& log = Log::get();
  bool stored = false;
  try {
    size_t leaf = upload.path.rfind('/');
    // When nothing changed the folders since the start, what the start found still holds.
    bool standing = upload.checked && upload.changes == changes_ &&
                    folderStands(std::string_view(upload.path).substr(0, leaf));
    if (!standing) {
      // Between the start and now the client may have put a link on the way.
      checkLinks(upload.path);
      makeDirectories(parentPath(upload.path));
    }
    if (!standing || upload.present) {
      Removed replaced = deleteTree(upload.path);
      addKilobytes(-replaced.kilobytes);
      store_->adjust(-replaced.kilobytes);
      files_ = std::max(files_ - replaced.files, 0);
      // What was there may have been a folder: the checks of the folders below it are void.
      // The folder that held it is untouched.
      ++changes_;
      if (standing) folder_.changes = changes_;
    }
    if (upload.hidden.empty()) {
      std::string self = "/proc/self/fd/" + std::to_string(upload.fd.get());
      stored = standing ? ::linkat(AT_FDCWD, self.c_str(), folder_.fd.get(),
                                   upload.path.c_str() + leaf + 1, AT_SYMLINK_FOLLOW) == 0
                        : ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, upload.path.c_str(),
                                   AT_SYMLINK_FOLLOW) == 0;
    } else {
      stored = ::rename(upload.hidden.c_str(), upload.path.c_str()) == 0;
      if (stored) upload.hidden.clear();
    }
    if (!stored) {
      log.write(1, String::tmpRoot.append("cannot store ")
                       .append(upload.path)
                       .append(": ")
                       .append(std::strerror(errno)));
      throw Exception("unknown error");
    }
  } catch (const Exception&) {
    dropUpload(upload);
    throw;
  }
  upload = Upload();
}

void Session::dropUpload(Upload& upload) {
  if (!upload.valid()) return;
  addKilobytes(-upload.kilobytes);
  store_->adjust(-upload.kilobytes);
  if (upload.base >= 0) {
    // A continued track goes back to what it was before this piece.
    if (::ftruncate(upload.fd.get(), upload.base) != 0) {
      Log::get().write(1, String::tmpRoot.append("cannot cut back ")
                              .append(upload.path)
                              .append(": ")
                              .append(std::strerror(errno)));
    }
  }
  if (!upload.hidden.empty()) ::unlink(upload.hidden.c_str());
  upload = Upload();
}

void Session::abandonTrack() {
  struct stat status {};
  if (currentTrackNo_ == tracks_ && tracks_ > 0 && !currentTrack_.empty() &&
      ::lstat(currentTrack_.c_str(), &status) != 0) {
    --tracks_;
    currentTrackNo_ = tracks_;
    currentTrack_.clear();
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
  // A track that holds the folder found clean is a real directory.
  if (!currentTrack_.empty() && folder_.fd.valid() && folder_.changes == changes_ &&
      folder_.path.starts_with(currentTrack_) &&
      (folder_.path.size() == currentTrack_.size() || folder_.path[currentTrack_.size()] == '/')) {
    return currentTrack_;
  }
  struct stat status {};
  // Only a real directory is reused: a link in its place would lead the uploads elsewhere.
  if (!currentTrack_.empty() && ::lstat(currentTrack_.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    return currentTrack_;
  }
  newTrack(String("dir"), false);
  return currentTrack_;
}

bool Session::checkLinks(const std::string& path) const {
  // Every folder from the session directory down, and the name itself, is looked at without
  // following links: data must never be written through a link into the server's own file
  // system. The folders down to the one found clean need no second look.
  size_t leaf = path.rfind('/');
  struct stat status {};
  int found = -1;
  if (leaf != std::string::npos && folderStands(std::string_view(path).substr(0, leaf))) {
    found = ::fstatat(folder_.fd.get(), path.c_str() + leaf + 1, &status, AT_SYMLINK_NOFOLLOW);
  } else {
    for (size_t end = dir_.size(); end != std::string::npos; end = path.find('/', end + 1)) {
      if (::lstat(path.substr(0, end).c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        throw Exception("file name contains link");
      }
    }
    found = ::lstat(path.c_str(), &status);
  }
  if (found == 0 && S_ISLNK(status.st_mode)) throw Exception("file name contains link");
  return found == 0;
}

bool Session::folderStands(std::string_view path) const {
  return folder_.fd.valid() && folder_.changes == changes_ && folder_.path == path;
}

bool Session::openFolder(const std::string& path) {
  if (folderStands(path)) return true;
  folder_ = Folder();
  if (!makeDirectories(path)) return false;
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  folder_ = Folder{path, std::move(fd), changes_};
  return true;
}

std::string Session::pathInDataTrack(const String& name, bool* present) {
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
  std::string path = track;
  for (std::string_view part : parts) {
    path += '/';
    path += part;
  }
  bool there = checkLinks(path);
  if (present != nullptr) *present = there;
  return path;
}

void Session::putFileStart(const String& name) {
  if (file_.valid()) putFileEnd(-1, 0);
  bool present = true;
  std::string path = pathInDataTrack(name, &present);
  if (!openFolder(parentPath(path)) || !beginUpload(file_, path)) {
    Log::get().write(
        3, String::tmpRoot.append("Session::putFileStart: fopen: ").append(std::strerror(errno)));
    throw Exception("cannot open file");
  }
  file_.checked = true;
  file_.changes = changes_;
  file_.present = present;
}

void Session::putFileContinue(const char* bytes, size_t length) {
  if (!file_.valid()) {
    Log::get().write(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  int64_t kb = kilobytes(static_cast<int64_t>(length));
  try {
    if (sizeInKBytes_ + kb > limitInKBytes()) throw Exception("session to big");
    write(&file_, bytes, {length}, file_.fd.get());
  } catch (const Exception&) {
    dropUpload(file_);
    throw;
  }
}

void Session::putFileData(ByteSource& in, int64_t length) {
  if (!file_.valid()) {
    in.discard(length);
    Log::get().write(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  int64_t remaining = length;
  try {
    copy2(in, file_, remaining);
  } catch (const Exception&) {
    // The file is not whole: it is not stored.
    dropUpload(file_);
    in.discard(remaining);
    throw;
  }
}

void Session::putFileEnd(int mode, time_t time) {
  if (!file_.valid()) return;
  if (mode >= 0) {
    // Whatever the client asks, the server keeps reading and writing its own files.
    ::fchmod(file_.fd.get(), static_cast<mode_t>((mode & 0777) | 0600));
    timespec times[2] = {{time, 0}, {time, 0}};
    ::futimens(file_.fd.get(), times);
  }
  commitUpload(file_);
  ++files_;
  recordCounters();
}

void Session::putFile(ByteSource& in, const String& name, int64_t length, int mode, time_t time) {
  try {
    putFileStart(name);
  } catch (const Exception&) {
    in.discard(length);
    throw;
  }
  putFileData(in, length);
  putFileEnd(mode, time);
}

void Session::write(Upload* upload, const char* bytes, const std::vector<size_t>& pieces, int fd) {
  int64_t counted = 0;
  try {
    store_->write(bytes, pieces, fd, &counted);
  } catch (const Exception&) {
    countWrite(upload, counted);
    throw;
  }
  countWrite(upload, counted);
}

void Session::copy(const char* bytes, size_t length, int fd) {
  int64_t kb = kilobytes(static_cast<int64_t>(length));
  if (sizeInKBytes_ + kb > limitInKBytes()) throw Exception("session to big");
  if (fd < 0) throw Exception("Session::copy: fd == -1");
  write(nullptr, bytes, {length}, fd);
}

void Session::copy2(ByteSource& in, Upload& upload, int64_t& remaining) {
  if (sizeInKBytes_ + kilobytes(remaining) > limitInKBytes()) {
    throw Exception("session to big");
  }
  // The bytes are read as the batch holds them and accounted in pieces of at most 16 KiB; the
  // store checks each and writes a batch of them at once, which keeps the system calls per byte
  // as few as a plain copy makes. A batch is filled only with bytes that are there already: the
  // wait for more happens with the batch given back. While bytes keep coming, the upload keeps
  // its batch from one write to the next, in its own core's cache, instead of taking whichever
  // buffer another upload gave back last.
  auto count = [this](size_t n) {
    constexpr size_t kPiece = ByteSource::kPiece;
    for (; n > kPiece; n -= kPiece) pieces_.push_back(kPiece);
    pieces_.push_back(n);
  };
  auto upTo = [&remaining](size_t most) {
    return static_cast<size_t>(std::min(remaining, static_cast<int64_t>(most)));
  };
  while (remaining > 0) {
    size_t n = in.readSome(first_.data(), upTo(first_.size()));
    if (n == 0) throw Exception("unexpected end of inStream");
    remaining -= static_cast<int64_t>(n);
    Store::Batch batch(*store_);
    std::memcpy(batch.get(), first_.data(), n);
    while (n > 0) {
      size_t filled = n;
      pieces_.clear();
      count(n);
      while (filled < Store::kBatch && remaining > 0) {
        n = in.readReady(batch.get() + filled, upTo(Store::kBatch - filled));
        if (n == 0) break;
        remaining -= static_cast<int64_t>(n);
        filled += n;
        count(n);
      }
      write(&upload, batch.get(), pieces_, upload.fd.get());
      n = remaining > 0 ? in.readReady(batch.get(), upTo(Store::kBatch)) : 0;
      remaining -= static_cast<int64_t>(n);
    }
  }
}

void Session::putTrack(ByteSource& in, int64_t length) {
  if (converter_) {
    if (!audio_.valid() && !beginUpload(audio_, currentTrack_)) {
      in.discard(length);
      dropAudioTrack();
      throw Exception("cannot store track");
    }
    try {
      putConverted(in, length);
    } catch (const Exception&) {
      // The track is not whole: it goes, with its number.
      dropAudioTrack();
      throw;
    }
    recordCounters();
    return;
  }
  Upload track;
  struct stat status {};
  bool stored = !currentTrack_.empty() && ::lstat(currentTrack_.c_str(), &status) == 0;
  if (stored && S_ISREG(status.st_mode)) {
    // A piece of a track continued in place.
    track.fd.reset(::open(currentTrack_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    track.path = currentTrack_;
    track.base = static_cast<int64_t>(status.st_size);
  } else if (!stored && !currentTrack_.empty()) {
    beginUpload(track, currentTrack_);
  }
  if (!track.valid()) {
    in.discard(length);
    throw Exception("cannot store track");
  }
  int64_t remaining = length;
  try {
    copy2(in, track, remaining);
    commitUpload(track);
  } catch (const Exception&) {
    dropUpload(track);
    if (!stored) abandonTrack();
    in.discard(remaining);
    throw;
  }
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
  ++changes_;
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
  ++changes_;
  Removed removed = deleteTree(path);
  if (removed.kilobytes == 0 && removed.files == 0) return;
  addKilobytes(-removed.kilobytes);
  store_->adjust(-removed.kilobytes);
  files_ = std::max(files_ - removed.files, 0);
  recordCounters();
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
