#pragma once
// One user's disc project while a connection has it open: a directory in the spool that
// holds the uploads as numbered tracks (trackNNN a data track directory, trackNNN.wav an
// audio track, trackNNN.iso an image track), the info file Kivserver.info with the session's
// counters, and the file or audio track being uploaded at the moment.
//
// A session belongs to its connection's thread; the only other user is the same connection's
// burn, which walks the tracks. Every write of uploaded bytes goes through the store, which
// serialises them. The info file is rewritten as a whole after every finished file and track,
// so that a crash leaves counters that never make a new track reuse an old number.
//
// upload file:  closed -> open (putFileStart) -> closed (putFileEnd, next putFileStart, end)
// audio track:  none -> converting (newTrack of wav/mp3/ogg) -> finished (closeAudioTrack)

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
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
// Rewrites the info file as a whole, flushed to disk or not; false when it could not be
// written.
bool writeSessionInfo(const std::string& dir, const SessionInfo& info, bool flush);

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
  // Space-checked writes through the store.
  void copy(const char* bytes, size_t length, int fd);
  // remaining counts down as bytes are read, so that a caller can drop what is still due.
  void copy2(ByteSource& in, int fd, int64_t& remaining);

  // The burn source and the tracks after it; none past the last (or a missing) number.
  std::optional<std::string> firstTrack();
  std::optional<std::string> nextTrack();

  const String& getId() const { return id_; }
  const std::string& getDir() const { return dir_; }
  int getConnection() const { return connection_; }
  SessionInfo counters() const { return {files_, tracks_, sizeInKBytes_}; }

 private:
  std::string dataTrack();
  // The name as a path below the data track, through no link; "error in command" when it
  // names the data track itself.
  std::string pathInDataTrack(const String& name);
  void recordCounters();
  // maxMBytesPerSession of the store's configuration as it stands now, in KB.
  int64_t limitInKBytes() const;

  std::shared_ptr<Store> store_;
  int connection_;
  String id_;
  std::string dir_;
  UniqueFd openFile_;
  std::string openFilePath_;
  std::string currentTrack_;
  int currentTrackNo_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  int64_t sizeInKBytes_ = 0;
  int links_ = 0;
  // The audio half (SessionAudio.cpp).
  struct ConverterDeleter {
    void operator()(AudioToWAV* converter) const;
  };
  void startConverter(const String& type);
  void putConverted(ByteSource& in, int64_t length, int fd);
  // Every chunk the converter has ready, into fd.
  void copyChunks(int fd);
  std::unique_ptr<AudioToWAV, ConverterDeleter> converter_;
  // Upload pieces read ahead of one write.
  static constexpr size_t kBatch = 16 * ByteSource::kPiece;
  std::unique_ptr<char[]> batch_;
  std::vector<size_t> pieces_;
};
