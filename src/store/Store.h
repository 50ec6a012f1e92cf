#pragma once
// The spool store: the one owner of the spool directory. It admits sessions (at most
// maxOpenSessions open at once, further connections wait in a queue), names, lists and
// deletes session directories, accounts the space they use in kilobytes, and performs every
// write of uploaded data, making room first by deleting the least recently used inactive
// sessions.
//
// The settings come from the Config the owner passes in: the limits fixed at construction
// (spool directory, slots, space figures, image files, the number of writers; a reload builds
// a new store), and the writers' records and the per-session limits read as they stand at the
// time of use.
//
// Threads: every connection thread shares the store. lock_ serialises admission, removal and
// the accounting of every write, and everything they call (freeSpace, removeOldestSession,
// removeSession, deleteTree). A write reserves its space under the lock (the kilobytes, the
// quota and free-space decisions, making room), writes its bytes without it, and takes the
// lock again to give back what did not reach the file; the blocks of the writes in flight
// count as used for the reservations made meanwhile. A file being written belongs to an open
// session, and open sessions are never removed, so a removal never deletes it. During a burn
// whose writing tool's buffer is not full, every upload waits (waitWhileWriting) before it
// reserves, without the lock; a removal waits before each entry it deletes, holding the lock,
// so that admissions and the other writes' accounting queue up behind it. The wait for a
// session slot happens outside the lock, in the waiting queue of its own. The counters the
// status pages read are atomics; a page may show a value a moment old.
//
// The file system is asked for its free blocks once per batch; while the reserve is far away
// (more than kFarBytes), the figure stands for a moment less what was reserved since, and it is
// asked again whenever an estimate would come near the limit.
//
// One store is current at a time (get/install). A reload builds a new one aside and installs
// it; sessions keep the store that admitted them alive, so the old one is released only when
// its last session has gone. The holder of the current store is never destroyed, so a
// connection thread still running while the process exits finds it intact.
//
// The size counters follow what the spool holds: a write adds the kilobytes of the bytes that
// reached the file, a finished upload is settled to its file's size, and whatever is removed
// or dropped is taken off again. At construction the store sets them from the files present:
// the reserved sessions of anonymous connections (their owners begin with ":"; the connections
// are gone) are deleted, what an interrupted upload left is removed, and each session's info
// file is recounted.
//
// Upload buffers come from a pool the sessions share, taken only while data flows (an upload
// keeps its buffer from one write to the next while it does), so that a stalled upload holds
// none.
//
// A session directory: absent -> open (admitted, in a slot) -> closed (slot freed, directory
// kept) -> open again ... -> deleted (remove, a fresh session of the same ID, or room needed).
// A symbolic link in a session's place is never used as one.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "config/Config.h"
#include "queue/Queue.h"
#include "store/Session.h"

class Config;

class WriterSlots;

class Store : public std::enable_shared_from_this<Store> {
 public:
  static constexpr size_t kMaxIdLength = 64;
  static constexpr int kWriters = static_cast<int>(Config::kMaxWriters);

  // Reads config's settings and the spool directory; throws on a configuration or file
  // system fault. config and writerSlots must outlive the store: the store and its sessions
  // read the configuration's members while they run, and uploads look at the writers' states.
  Store(const Config& config, WriterSlots& writerSlots);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The current store, or none (before start-up built one, or after a failed reload).
  static std::shared_ptr<Store> get();
  static void install(std::shared_ptr<Store> store);

  // owner "-" name, each "/" and "-" written as "_", the owner cut to 63 characters and the
  // whole to 64.
  static String sessionID(const String& owner, const String& name);

  // Waits for a session slot (the client sees its rank and may cancel), then creates
  // (fresh) or re-opens the session.
  std::unique_ptr<Session> createSession(StoreClient& client, const String& owner,
                                         const String& name, bool fresh);
  // Names of owner's sessions, in directory order, at most max.
  std::vector<String> listSessions(const String& owner, size_t max);
  SessionInfo sessionInfo(const String& owner, const String& name);
  std::string getSessionDir(const String& id) const;
  // Deletes a session that is not open; throws "Cannot remove an active session.".
  void remove(const String& id);
  // A session leaves its slot (its destructor calls this).
  void unregister(const Session& session);
  // Writes all bytes to fd, making room first; throws the write error texts. The bytes are
  // accounted as one piece, or, with pieces, as consecutive pieces of those lengths; only the
  // bytes that reached the file stay counted, and counted (when given) grows by their
  // kilobytes, also when the write fails.
  void write(const char* data, size_t length, int fd, int64_t* counted = nullptr);
  void write(const char* data, const std::vector<size_t>& pieces, int fd,
             int64_t* counted = nullptr);
  // Adds change kilobytes (taken off when negative) to the store's size, which never goes below 0.
  void adjust(int64_t change);

  // An upload buffer of kBatch bytes from the store's pool, given back when it goes. A batch
  // as large as a plain copy's block: a larger one goes out of the core's cache between its
  // read and its write when several uploads run at once, and costs them more than the calls
  // it saves.
  static constexpr size_t kBatch = 8 * ByteSource::kPiece;
  // A batch begins on a 4 KiB boundary. The socket copies a client's bytes out of the pages
  // they arrived in, and the write copies them into the file's pages: the bytes of a file sent
  // from the page cache (sendfile, splice) begin at the same offset within a page on both sides
  // then. A buffer a few bytes past a boundary (malloc's header of a mapped chunk, 16 bytes)
  // made every load of the receive copy share its low 12 address bits with a store just made,
  // which the CPU treats as a possible dependence and waits for: the receive copy took twice
  // as long, and the upload about a quarter more kernel time than a plain receiver's.
  struct alignas(4096) BatchBytes {
    char bytes[kBatch];
  };
  class Batch {
   public:
    explicit Batch(Store& store) : store_(store), bytes_(store.takeBatch()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { store_.giveBatch(std::move(bytes_)); }
    char* get() const { return bytes_->bytes; }

   private:
    Store& store_;
    std::unique_ptr<BatchBytes> bytes_;
  };

  // The configuration the store was built from; its sessions read their limits there.
  const Config& config() const { return config_; }

  // For the status pages.
  int getOpenSessions() const { return openSessions_.load(); }
  int getSessionsTotal() const { return sessionsTotal_.load(); }
  int64_t getSizeInKBytes() const { return sizeInKBytes_.load(); }
  int64_t getMaxSizeInKBytes() const { return maxSizeInKBytes_; }
  // The bytes of uploaded data that reached a file since the process started, over every
  // store it has had (a reload builds a new one).
  static int64_t bytesAccepted();

 private:
  std::unique_ptr<Session> createSession3(StoreClient& client, const String& id, bool fresh)
      REQUIRES(lock_);
  bool isActive(const String& id) const REQUIRES(lock_);
  // Makes room until the free blocks, less pending ones about to be written and those of the
  // other writes in flight (mine: this write's own, counted among them), exceed the reserve and
  // the quota holds.
  void freeSpace(int64_t pending = 0, int64_t mine = 0) REQUIRES(lock_);
  int64_t availableBlocks() const;
  // The free blocks less those reserved by the writes in flight: the file system's figure
  // (fresh, or not asked for again while far from the limit, an estimate).
  int64_t freeBlocks(bool fresh = false) REQUIRES(lock_);
  void writePieces(const char* data, const size_t* pieces, size_t count, int fd, int64_t* counted)
      EXCLUDES(lock_);
  // Accounts the pieces and makes room for them: the kilobytes added, the blocks pending.
  void reserve(const size_t* pieces, size_t count, int64_t& added, int64_t& pending)
      REQUIRES(lock_);
  // Ends a write's accounting: only the kilobytes of the written bytes stay counted.
  void settle(const size_t* pieces, size_t count, size_t written, int64_t added, int64_t* counted)
      REQUIRES(lock_);
  // Writes data[written, length) to fd without the lock, taking it to make room when the file
  // system is full; written follows what reached the file, mine is the write's reservation.
  void writeAll(const char* data, size_t length, int fd, size_t& written, int64_t mine)
      EXCLUDES(lock_);
  std::unique_ptr<BatchBytes> takeBatch();
  void giveBatch(std::unique_ptr<BatchBytes> batch);
  // Start-up: drops anonymous sessions and upload leftovers, recounts the rest; the total.
  int64_t recount(int& sessions);
  void removeSession(const String& id) REQUIRES(lock_);
  void removeOldestSession() REQUIRES(lock_);
  int64_t imageFileReserve() const;
  int64_t blocks(int64_t bytes) const;
  void waitWhileWriting() const;

  const Config& config_;
  WriterSlots& writerSlots_;  // read while uploads wait for a writing drive
  size_t writers_ = 0;        // the configured writers: a reload builds a new store
  Mutex lock_;  // guards sessions_, the spool directory's content and the counters' changes
  std::string spoolDir_;
  int maxOpenSessions_ = 0;
  std::atomic<int> openSessions_{0};
  std::atomic<int> sessionsTotal_{0};
  std::vector<const Session*> sessions_ GUARDED_BY(lock_);  // the open sessions; nullptr: free
  Queue waiting_;  // connections that hold or wait for a slot
  int64_t blockSize_ = 0;
  int64_t reservedBlocks_ = 0;
  int64_t maxSizeInKBytes_ = 0;
  std::atomic<int64_t> sizeInKBytes_{0};
  // Reserved by writes going on without the lock; changed under it, but for the end of a write
  // that reached the file whole, which has nothing else to settle.
  std::atomic<int64_t> inFlightBlocks_{0};
  // The file system's free blocks as last asked, and what was reserved since.
  static constexpr int64_t kFarBytes = int64_t{1} << 30;
  static constexpr std::chrono::milliseconds kEstimateAge{250};
  struct Space {
    int64_t free = 0;
    int64_t reservedSince = 0;
    std::chrono::steady_clock::time_point taken;
    bool far = false;        // the reserve was more than kFarBytes away
    bool estimated = false;  // the last figure given was an estimate
  };
  Space space_ GUARDED_BY(lock_);
  std::array<bool, kWriters> imageFileOnSpoolDevice_{};
  std::vector<std::string> imageFiles_;
  int64_t maxMBytesPerSession_ = 0;
  bool imageOnTheFly_ = true;
  Mutex batchLock_;
  std::vector<std::unique_ptr<BatchBytes>> batches_ GUARDED_BY(batchLock_);  // free upload buffers
};

// What a removal took away: the kilobytes of the regular files (as the counters count them)
// and their number.
struct Removed {
  int64_t kilobytes = 0;
  int files = 0;
};

// Deletes the file or tree at path without following links; errors of single entries are
// ignored. beforeEach runs before every entry is looked at (the store's wait for writers).
Removed deleteTree(const std::string& path, const std::function<void()>& beforeEach = {});
