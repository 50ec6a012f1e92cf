#include "store/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/NoDestructor.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "queue/WriterSlots.h"

namespace {

// Never destroyed: SIGTERM ends the daemon with exit() while detached connection threads
// still run, and a connection that ends then gives its session back through get(). A holder
// destroyed by exit() would release the store under them and leave them loading from freed
// memory.
NoDestructor<std::atomic<std::shared_ptr<Store>>> current;

int64_t kilobytes(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

std::string joinPath(const std::string& dir, std::string_view name) {
  return normalisePath(dir + "/" + std::string(name));
}

}  // namespace

Removed deleteTree(const std::string& path, const std::function<void()>& beforeEach) {
  Removed removed;
  if (beforeEach) beforeEach();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return removed;
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) == 0 && S_ISREG(status.st_mode)) {
      removed.kilobytes = kilobytes(static_cast<int64_t>(status.st_size));
      removed.files = 1;
    }
    return removed;
  }
  std::vector<std::string> names;
  if (listDirectory(path, names)) {
    for (const std::string& name : names) {
      Removed entry = deleteTree(path + "/" + name, beforeEach);
      removed.kilobytes += entry.kilobytes;
      removed.files += entry.files;
    }
  }
  ::rmdir(path.c_str());
  return removed;
}

std::shared_ptr<Store> Store::get() { return current.get().load(); }

void Store::install(std::shared_ptr<Store> store) { current.get().store(std::move(store)); }

String Store::sessionID(const String& owner, const String& name) {
  std::string id;
  auto put = [&id](char c) { id += (c == '/' || c == '-') ? '_' : c; };
  for (char c : owner.view()) {
    if (id.size() >= kMaxIdLength - 1) break;
    put(c);
  }
  id += '-';
  for (char c : name.view()) {
    if (id.size() >= kMaxIdLength) break;
    put(c);
  }
  return String(id);
}

Store::Store(const Config& config, WriterSlots& writerSlots)
    : config_(config), writerSlots_(writerSlots) {
  if (!config.hasItem("spoolDir")) throw Exception("spoolDir does not exist");
  spoolDir_ = normalisePath(config.getActiveValue("spoolDir").str());
  maxOpenSessions_ = std::max(config.getActiveInt("maxOpenSessions"), 0);
  sessions_.assign(static_cast<size_t>(maxOpenSessions_), nullptr);

  auto m = config.members();
  maxMBytesPerSession_ = m->maxMBytesPerSession;
  writers_ = std::min<size_t>(m->writers.size(), kWriters);
  imageOnTheFly_ = m->imageOnTheFly;
  struct statvfs fs {};
  // Space is compared in blocks of this file system; without its block size nothing could be
  // compared.
  if (::statvfs(spoolDir_.c_str(), &fs) != 0 || fs.f_frsize == 0) {
    throw Exception("spoolDir does not exist");
  }
  blockSize_ = static_cast<int64_t>(fs.f_frsize);
  reservedBlocks_ = int64_t{m->reservedMBytes} * 1048576 / blockSize_;
  maxSizeInKBytes_ = int64_t{m->maxMBytesInSpoolDir} * 1024;

  Log& log = Log::get();
  if (!imageOnTheFly_) {
    for (size_t i = 0; i < m->writers.size() && i < kWriters; ++i) {
      const std::string image = m->writers[i].imageFile.str();
      imageFiles_.push_back(image);
      UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd.valid()) throw Exception("can't create imageFile");
      struct stat imageStatus {};
      struct stat spoolStatus {};
      if (::fstat(fd.get(), &imageStatus) != 0) throw Exception("can't stat imageFile");
      if (::stat(spoolDir_.c_str(), &spoolStatus) != 0) throw Exception("can't stat spoolDir");
      log.printf3("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageStatus.st_dev),
                  static_cast<int>(spoolStatus.st_dev));
      imageFileOnSpoolDevice_[i] = imageStatus.st_dev == spoolStatus.st_dev;
      if (imageFileOnSpoolDevice_[i]) maxSizeInKBytes_ -= maxMBytesPerSession_ * 1024;
    }
  }

  int total = 0;
  int64_t size = recount(total);
  sessionsTotal_ = total;
  sizeInKBytes_ = size;
  log.write(3, String::tmpRoot.append("sessionsTotal=")
                   .append(total)
                   .append(", sizeInKBytes = ")
                   .append(size)
                   .append(", reservedBlocks = ")
                   .append(reservedBlocks_));
}

Store::~Store() = default;

int64_t Store::recount(int& sessions) {
  std::vector<std::string> names;
  if (!listDirectory(spoolDir_, names)) throw Exception("spoolDir does not exist");
  Log& log = Log::get();
  int64_t size = 0;
  for (const std::string& name : names) {
    std::string dir = joinPath(spoolDir_, name);
    if (!isSession(dir)) continue;
    if (name.starts_with(':')) {
      // Reserved for an anonymous connection, which no longer exists: nobody can reach it.
      log.write(3, String::tmpRoot.append("remove(").append(dir).append(")"));
      deleteTree(dir);
      continue;
    }
    ++sessions;
    try {
      size += recountSession(dir).sizeInKBytes;
    } catch (const Exception& e) {
      // One unreadable info file must not keep the server from starting; it counts as empty.
      log.write(1, String::tmpRoot.append(dir).append(": ").append(e.getMessage()));
    }
  }
  return size;
}

std::string Store::getSessionDir(const String& id) const { return joinPath(spoolDir_, id.view()); }

bool Store::isActive(const String& id) const {
  for (const Session* s : sessions_) {
    if (s != nullptr && s->getId() == id) return true;
  }
  return false;
}

std::unique_ptr<Session> Store::createSession(StoreClient& client, const String& owner,
                                              const String& name, bool fresh) {
  String id = sessionID(owner, name);
  int number = client.connectionNumber();
  waiting_.add(number);
  try {
    if (client.waitForService(waiting_, maxOpenSessions_ - 1, number) != 0) {
      throw Exception("Waiting for session cancelled.");
    }
    MutexLock guard(lock_);
    return createSession3(client, id, fresh);
  } catch (...) {
    waiting_.remove(number);
    throw;
  }
}

std::unique_ptr<Session> Store::createSession3(StoreClient& client, const String& id, bool fresh) {
  if (isActive(id)) throw Exception("The session ID is already active.");
  std::string dir = getSessionDir(id);
  bool isNew = true;
  if (isSession(dir)) {
    if (fresh) {
      removeSession(id);
    } else {
      isNew = false;
      // Marks it as recently used: the last candidate for removal when room is needed.
      time_t now = std::time(nullptr);
      if (now >= 1) ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0);
    }
  } else {
    struct stat status {};
    if (::lstat(dir.c_str(), &status) == 0) {
      // A link there would send the session's uploads and its info file elsewhere.
      if (S_ISLNK(status.st_mode)) throw Exception("file name contains link");
      throw Exception("Cannot get session directory.");
    }
  }
  auto slot = std::find(sessions_.begin(), sessions_.end(), nullptr);
  if (slot == sessions_.end()) throw Exception("internal error in Store::createSession3");
  auto session = std::make_unique<Session>(shared_from_this(), client.connectionNumber(), id, dir);
  if (isNew) ++sessionsTotal_;
  *slot = session.get();
  ++openSessions_;
  return session;
}

void Store::unregister(const Session& session) {
  {
    MutexLock guard(lock_);
    auto slot = std::find(sessions_.begin(), sessions_.end(), &session);
    if (slot == sessions_.end()) {
      Log::get().write(3, "internal error in Store::unregister");
    } else {
      *slot = nullptr;
      --openSessions_;
    }
  }
  waiting_.remove(session.getConnection());
}

void Store::remove(const String& id) {
  MutexLock guard(lock_);
  if (isActive(id)) throw Exception("Cannot remove an active session.");
  removeSession(id);
}

void Store::removeSession(const String& id) {
  std::string dir = getSessionDir(id);
  if (isSession(dir)) {
    --sessionsTotal_;
    // An info file that cannot be read accounted nothing, so nothing is taken off.
    int64_t left = sizeInKBytes_.load() - recordedSessionSize(dir).value_or(0);
    sizeInKBytes_ = left < 0 ? 0 : left;
  }
  String line = String::tmpRoot.append("remove(").append(dir).append(")");
  Log::get().write(3, line);
  deleteTree(dir, [this] { waitWhileWriting(); });
  Log::get().write(3, line);
}

void Store::removeOldestSession() {
  std::vector<std::string> names;
  if (!listDirectory(spoolDir_, names)) throw Exception("can't open spoolDir");
  std::string oldest;
  timespec oldestTime{};
  for (const std::string& name : names) {
    if (isActive(String(name))) continue;
    std::string dir = joinPath(spoolDir_, name);
    struct stat status {};
    if (!isSession(dir) || ::stat(dir.c_str(), &status) != 0) continue;
    const timespec& t = status.st_mtim;
    if (oldest.empty() || t.tv_sec < oldestTime.tv_sec ||
        (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
      oldest = name;
      oldestTime = t;
    }
  }
  if (oldest.empty()) throw Exception("out of disk space");
  removeSession(String(oldest));
}

int64_t Store::blocks(int64_t bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

int64_t Store::imageFileReserve() const {
  if (imageOnTheFly_) return 0;
  int64_t reserve = 0;
  for (size_t i = 0; i < imageFiles_.size(); ++i) {
    if (!imageFileOnSpoolDevice_[i]) continue;
    reserve += blocks(maxMBytesPerSession_ * 1048576);
    struct stat status {};
    if (::stat(imageFiles_[i].c_str(), &status) == 0) reserve -= blocks(status.st_size);
  }
  return reserve;
}

int64_t Store::availableBlocks() const {
  struct statvfs fs {};
  if (::statvfs(spoolDir_.c_str(), &fs) != 0) {
    // Without the file system's figures no room can be judged; the write is refused.
    Log::get().write(1,
                     String::tmpRoot.append("freeSpace: statvfs: ").append(std::strerror(errno)));
    throw Exception("unknown error");
  }
  return static_cast<int64_t>(fs.f_bavail);
}

void Store::freeSpace(int64_t pending, int64_t mine) {
  Log& log = Log::get();
  for (;;) {
    int64_t free = freeBlocks(true) - pending + mine;
    int64_t reserved = imageFileReserve() + reservedBlocks_;
    int64_t size = sizeInKBytes_.load();
    if (free > reserved && size <= maxSizeInKBytes_) return;
    log.write(4, String::tmpRoot.append("freeSpace: free = ")
                     .append(free)
                     .append(", reserved = ")
                     .append(reserved));
    if (size > maxSizeInKBytes_) {
      log.write(4, String::tmpRoot.append("sizeInKBytes = ")
                       .append(size)
                       .append(", maxSizeInKBytes = ")
                       .append(maxSizeInKBytes_));
    }
    removeOldestSession();
  }
}

int64_t Store::freeBlocks(bool fresh) {
  auto now = std::chrono::steady_clock::now();
  int64_t inFlight = inFlightBlocks_.load();
  int64_t estimate = space_.free - space_.reservedSince - inFlight;
  if (!fresh && space_.far && now - space_.taken < kEstimateAge &&
      estimate - reservedBlocks_ > blocks(kFarBytes / 2)) {
    space_.estimated = true;
    return estimate;
  }
  space_.free = availableBlocks();
  space_.taken = now;
  space_.reservedSince = 0;
  space_.estimated = false;
  // Far from the limit the next batches count on this figure less what they reserve, for a
  // moment: the file system is asked again long before the reserve could be reached.
  int64_t headroom = space_.free - inFlight - reservedBlocks_;
  space_.far = headroom > blocks(kFarBytes);
  return space_.free - inFlight;
}

void Store::waitWhileWriting() const {
  while (writerSlots_.writingBelowFullBuffer(writers_)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Store::write(const char* data, size_t length, int fd, int64_t* counted) {
  const size_t pieces[] = {length};
  writePieces(data, pieces, 1, fd, counted);
}

void Store::write(const char* data, const std::vector<size_t>& pieces, int fd, int64_t* counted) {
  writePieces(data, pieces.data(), pieces.size(), fd, counted);
}

void Store::adjust(int64_t change) {
  MutexLock guard(lock_);
  int64_t size = sizeInKBytes_.load() + change;
  sizeInKBytes_ = size < 0 ? 0 : size;
}

std::unique_ptr<Store::BatchBytes> Store::takeBatch() {
  {
    MutexLock guard(batchLock_);
    if (!batches_.empty()) {
      std::unique_ptr<BatchBytes> batch = std::move(batches_.back());
      batches_.pop_back();
      return batch;
    }
  }
  // Not cleared: only bytes read into it are ever written out.
  return std::make_unique_for_overwrite<BatchBytes>();
}

void Store::giveBatch(std::unique_ptr<BatchBytes> batch) {
  // A few are kept for the uploads that go on; the rest of a burst goes back to the system.
  constexpr size_t kKept = 8;
  MutexLock guard(batchLock_);
  if (batch && batches_.size() < kKept) batches_.push_back(std::move(batch));
}

namespace {
// Process-wide: the counter outlives the stores that a reload replaces.
std::atomic<int64_t> acceptedBytes{0};
}  // namespace

int64_t Store::bytesAccepted() { return acceptedBytes.load(std::memory_order_relaxed); }

void Store::writePieces(const char* data, const size_t* pieces, size_t count, int fd,
                        int64_t* counted) {
  // The wait happens before the lock is taken: other uploads wait for the same writer on
  // their own, and admissions and removals go on meanwhile.
  waitWhileWriting();
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += pieces[i];
  size_t written = 0;
  int64_t added = 0;
  int64_t pending = 0;
  {
    MutexLock guard(lock_);
    try {
      reserve(pieces, count, added, pending);
    } catch (const Exception&) {
      settle(pieces, count, written, added, counted);
      throw;
    }
    inFlightBlocks_ += pending;
  }
  // The bytes go to the file without the lock: the space is reserved, and the session they
  // belong to is open, so no removal takes the file away.
  try {
    writeAll(data, length, fd, written, pending);
  } catch (const Exception&) {
    acceptedBytes.fetch_add(static_cast<int64_t>(written), std::memory_order_relaxed);
    MutexLock guard(lock_);
    inFlightBlocks_ -= pending;
    settle(pieces, count, written, added, counted);
    throw;
  }
  acceptedBytes.fetch_add(static_cast<int64_t>(length), std::memory_order_relaxed);
  // Every byte reached the file: what was reserved stays counted, and only the blocks in flight
  // change, which needs no lock (the writes of the other uploads go on meanwhile).
  inFlightBlocks_ -= pending;
  if (counted != nullptr) *counted += added;
}

void Store::settle(const size_t* pieces, size_t count, size_t written, int64_t added,
                   int64_t* counted) {
  // What did not reach the file is taken off again, also when the write failed.
  int64_t kept = 0;
  size_t left = written;
  for (size_t i = 0; i < count && left > 0; ++i) {
    size_t part = std::min(left, pieces[i]);
    kept += kilobytes(static_cast<int64_t>(part));
    left -= part;
  }
  int64_t size = sizeInKBytes_.load() - (added - kept);
  sizeInKBytes_ = size < 0 ? 0 : size;
  if (counted != nullptr) *counted += kept;
}

void Store::reserve(const size_t* pieces, size_t count, int64_t& added, int64_t& pending) {
  // Each piece is accounted and checked on its own, as if it were written alone: the file
  // system is asked once, and the blocks of the pieces before it count as used.
  int64_t free = freeBlocks();
  int64_t reserved = imageFileReserve() + reservedBlocks_;
  for (size_t i = 0; i < count; ++i) {
    int64_t kb = kilobytes(static_cast<int64_t>(pieces[i]));
    sizeInKBytes_ += kb;
    added += kb;
    if (free - pending <= reserved || sizeInKBytes_.load() > maxSizeInKBytes_) {
      // An estimate is trusted only far from the limit: near it the decision is taken on the
      // file system's own figures.
      if (space_.estimated) free = freeBlocks(true);
      if (free - pending <= reserved || sizeInKBytes_.load() > maxSizeInKBytes_) {
        freeSpace(pending);
        free = freeBlocks(true);
        reserved = imageFileReserve() + reservedBlocks_;
      }
    }
    pending += blocks(static_cast<int64_t>(pieces[i]));
  }
  space_.reservedSince += pending;
}

void Store::writeAll(const char* data, size_t length, int fd, size_t& written, int64_t mine) {
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        break;
      case ENOSPC: {
        // The file system is full although its figures said otherwise (reserved blocks,
        // other writers): one more session must go, or the write fails.
        MutexLock guard(lock_);
        int before = sessionsTotal_.load();
        freeSpace(0, mine);
        if (sessionsTotal_.load() == before) removeOldestSession();
        break;
      }
      case EBADF:
        throw Exception("bad file descriptor");
      case EFBIG:
        throw Exception("file to big");
      case EIO:
        throw Exception("hardware error");
      default:
        throw Exception("unknown error");
    }
  }
}

std::vector<String> Store::listSessions(const String& owner, size_t max) {
  std::string prefix = sessionID(owner, String()).str();
  std::vector<std::string> names;
  if (!listDirectory(spoolDir_, names)) throw Exception("can't open spoolDir");
  std::vector<String> found;
  for (const std::string& name : names) {
    if (found.size() >= max) break;
    if (name.starts_with(prefix)) found.emplace_back(name.substr(prefix.size()));
  }
  return found;
}

SessionInfo Store::sessionInfo(const String& owner, const String& name) {
  std::string dir = getSessionDir(sessionID(owner, name));
  Log::get().write(3, String::tmpRoot.append("dir = ").append(dir));
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return {};
  return readSessionInfo(dir);
}
