#pragma once
// One user's disc project while a connection has it open: a directory in the spool that
// holds the uploads as numbered tracks (trackNNN a data track directory, trackNNN.wav an
// audio track, trackNNN.iso an image track), the info file Kivserver.info with the session's
// counters, and the file or audio track being uploaded at the moment.
//
// A session belongs to its connection's thread; the only other user is the same connection's
// burn, which walks the tracks. Every write of uploaded bytes goes through the store, which
// accounts them and checks the space. The info file is rewritten as a whole at every close and,
// while uploads go on, at most once a second (a rewrite per file costs more than a small file);
// it is written through the directory opened without following a link. Counters that a crash
// left stale are recomputed from the files present when the store starts, before any session
// can be reopened, and a reopened session takes the larger of the recorded track counter and
// the highest track present, so that a new track never reuses an old number.
//
// The checks that no link lies on an upload's way are made once per folder: the folder found
// clean is kept open, and the uploads into it look their names up and are linked in through
// it, until something that could change the folders (a link made, a removal, an upload over
// a name that was taken) happens in the session.
//
// An upload is whole or absent: a file or track being uploaded is written into an unnamed file
// of the session directory (or, where the file system has none, a hidden name that the next
// start-up removes), which gets its name only when it is complete. An upload that ends early
// leaves the name as it was and takes its kilobytes off again. A continued image track is
// appended to in place and cut back to its earlier length when a piece fails.
//
// upload file:  closed -> open (putFileStart) -> stored (putFileEnd, next putFileStart)
//                                              -> dropped (a failed piece, the session's end)
// audio track:  none -> converting (newTrack of wav/mp3/ogg) -> stored (closeAudioTrack)
//                                                            -> dropped (a failed putTrack)

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "core/ByteSource.h"
#include "core/UniqueFd.h"

class AudioToWAV;
class Queue;
class Store;

// The counters an info file records.
struct SessionInfo {
  int files = 0;
  int tracks = 0;
  int64_t sizeInKBytes = 0;
};

// The connection a session is opened for, as the store sees it.
class StoreClient {
 public:
  virtual ~StoreClient() = default;
  virtual int connectionNumber() const = 0;
  // Waits until id stands at rank threshold or better in queue, telling the client its rank;
  // non-zero when the client cancelled.
  virtual int waitForService(Queue& queue, int threshold, int id) = 0;
};

// On a session directory.
bool isSession(const std::string& dir);
// The recorded size in KB, or none when the info file cannot be read.
std::optional<int64_t> recordedSessionSize(const std::string& dir);
// The same; throws "internal error: can't read sessionInfo" when there is none.
int64_t readSessionSize(const std::string& dir);
// Throws "internal error: Cannot read sessionInfo.".
SessionInfo readSessionInfo(const std::string& dir);
// Rewrites the info file as a whole, flushed to disk or not, never through a link; false when
// it could not be written.
bool writeSessionInfo(const std::string& dir, const SessionInfo& info, bool flush);
// Start-up: removes what interrupted uploads left in the session directory, counts the files
// present and rewrites the info file when its counters differ (the directory keeps its time,
// the order in which sessions are removed for room). Throws as readSessionInfo.
SessionInfo recountSession(const std::string& dir);

class Session {
 public:
  // Creates the directory and its empty info file, or reads the counters of its last use.
  Session(std::shared_ptr<Store> store, int connection, String id, std::string dir);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Begins the next track; returns its number.
  int newTrack(const String& type, bool convert);
  void putFileStart(const String& name);
  void putFileContinue(const char* bytes, size_t length);
  void putFileData(ByteSource& in, int64_t length);
  // mode < 0: close only.
  void putFileEnd(int mode, time_t time);
  void putFile(ByteSource& in, const String& name, int64_t length, int mode, time_t time);
  void putTrack(ByteSource& in, int64_t length);
  void closeAudioTrack();
  void linkFile(const String& source, const String& name);
  void linkTrack(const String& source, const String& type);
  void mkdir(const String& name, int mode, time_t time);
  void remove(const String& name);
  // A space-checked write through the store, counted for the session.
  void copy(const char* bytes, size_t length, int fd);

  // The burn source and the tracks after it; none past the last (or a missing) number.
  std::optional<std::string> firstTrack();
  std::optional<std::string> nextTrack();

  const String& getId() const { return id_; }
  const std::string& getDir() const { return dir_; }
  int getConnection() const { return connection_; }
  SessionInfo counters() const { return {files_, tracks_, sizeInKBytes_}; }

 private:
  // A file or track being written: an unnamed file (or a hidden one) that becomes path when
  // complete, or, with base >= 0, an existing file of base bytes that is appended to.
  struct Upload {
    UniqueFd fd;
    std::string path;
    std::string hidden;
    int64_t base = -1;
    int64_t kilobytes = 0;  // counted for it so far
    // A file of the data track whose name was checked at its start: the count of folder
    // changes then, and whether the name was taken.
    bool checked = false;
    uint64_t changes = 0;
    bool present = true;
    bool valid() const { return fd.valid(); }
  };
  // The folder the uploads of the data track go into, found clean (a real folder, no link on
  // the way down from the session directory) while changes_ stood at changes.
  struct Folder {
    std::string path;
    UniqueFd fd;  // opened without following a link; names are looked up and linked through it
    uint64_t changes = 0;
  };
  // An unnamed file for path; false when none can be made.
  bool beginUpload(Upload& upload, const std::string& path);
  // Gives the upload its name, over whatever was there; its counters follow its size.
  void commitUpload(Upload& upload);
  // Forgets the upload and what was counted for it.
  void dropUpload(Upload& upload);
  void countWrite(Upload* upload, int64_t kilobytes);
  void addKilobytes(int64_t change);
  // A track that never got its file gives its number back, so that the tracks stay numbered
  // without a gap.
  void abandonTrack();
  void dropAudioTrack();

  std::string dataTrack();
  // The name as a path below the data track, through no link; "error in command" when it
  // names the data track itself. present (when given) tells whether the name is taken.
  std::string pathInDataTrack(const String& name, bool* present = nullptr);
  // Throws "file name contains link" when path or a folder above it, up to the session
  // directory, is a link; whether path is there.
  bool checkLinks(const std::string& path) const;
  // Whether path is the folder found clean, and nothing changed the folders since.
  bool folderStands(std::string_view path) const;
  // Makes the folder path (whose way down checkLinks has just found clean) and keeps it for
  // the uploads that follow; false when it cannot be made or opened.
  bool openFolder(const std::string& path);
  void recordCounters();
  // Space-checked writes through the store, counted for the session and for upload.
  void write(Upload* upload, const char* bytes, const std::vector<size_t>& pieces, int fd);
  // remaining counts down as bytes are read, so that a caller can drop what is still due.
  void copy2(ByteSource& in, Upload& upload, int64_t& remaining);
  // maxMBytesPerSession of the store's configuration as it stands now, in KB.
  int64_t limitInKBytes() const;

  std::shared_ptr<Store> store_;
  int connection_;
  String id_;
  std::string dir_;
  UniqueFd dirFd_;  // the session directory, opened without following a link
  Upload file_;     // the putFileStart ... putFileEnd file
  Upload audio_;    // the audio track being converted
  std::string currentTrack_;
  int currentTrackNo_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  int64_t sizeInKBytes_ = 0;
  int links_ = 0;
  // The data track's folders change only through this session (the burn only reads them):
  // every change that could put a link on an upload's way or take a folder away (a link made,
  // a removal, an upload over a name that was taken) counts here. What the checks found of a
  // folder holds while the count stands, so the uploads into one folder walk down to it once.
  uint64_t changes_ = 0;
  Folder folder_;
  // When the info file was last rewritten while the session is open.
  std::chrono::steady_clock::time_point lastRecord_;
  bool recorded_ = false;
  // The audio half (SessionAudio.cpp).
  struct ConverterDeleter {
    void operator()(AudioToWAV* converter) const;
  };
  void startConverter(const String& type);
  void putConverted(ByteSource& in, int64_t length);
  // Every chunk the converter has ready, into the audio track.
  void copyChunks();
  std::unique_ptr<AudioToWAV, ConverterDeleter> converter_;
  // The first bytes of each batch of an upload are awaited here, so that a stalled upload holds
  // no batch of the store's pool; the lengths of the pieces read ahead of one write.
  std::array<char, 4096> first_{};
  std::vector<size_t> pieces_;
};
