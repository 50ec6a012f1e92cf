#pragma once
// A disc's content: a sparse file in which sector s of the disc stands at byte s * 2048.
// Sectors that were never written read as zeros and take no space, so a DVD's 4.7 GB or a
// second session 11400 sectors behind the first cost only what was written. The samples of
// audio sectors (2352 bytes each) are kept the same way in a file of their own, sector s at
// byte s * 2352.

#include <cstdint>
#include <optional>
#include <string>

#include "core/UniqueFd.h"

namespace kivsim {

constexpr int64_t kSectorSize = 2048;
constexpr int64_t kAudioSectorSize = 2352;

class ImageFile {
 public:
  // Opens path for reading and writing, creating it when missing. sectorSize is the size of
  // the disc sectors the file holds.
  static ImageFile openForWriting(const std::string& path, int64_t sectorSize = kSectorSize);
  // Opens path for reading; a missing file reads as an empty disc.
  static ImageFile openForReading(const std::string& path, int64_t sectorSize = kSectorSize);

  // Fills bytes from byte offset; whatever lies beyond the file's end reads as zeros.
  void read(int64_t offset, char* buffer, int64_t bytes) const;
  // Writes at byte offset, leaving 2048-byte blocks of zeros as holes. The caller first cuts
  // the file at the start of what it writes, so that a hole never hides older data.
  void write(int64_t offset, const char* data, int64_t bytes);
  // Drops everything from sector on.
  void cutAt(int64_t sector);
  void sync();
  int64_t size() const;
  int64_t sectorSize() const { return sectorSize_; }
  int fd() const { return fd_.get(); }

 private:
  ImageFile(UniqueFd fd, std::string path, int64_t sectorSize)
      : fd_(std::move(fd)), path_(std::move(path)), sectorSize_(sectorSize) {}
  UniqueFd fd_;
  std::string path_;
  int64_t sectorSize_;
};

// What the ISO 9660 primary volume descriptor of a session (at its start + 16) says.
struct Volume {
  int64_t volumeSize = 0;  // sectors, as the descriptor counts them
  std::string volumeId;
  std::string preparer;
};
std::optional<Volume> readVolume(const ImageFile& image, int64_t sessionStart);

// The write-protection key in a preparer ID ("Key: " + key + ", " + ...), if there is one.
std::optional<std::string> preparerKey(const std::string& preparer);

// Copies the volume descriptors of the session at start of source to sector 16 of target,
// their volume size stretched to end: a reader from sector 16 then finds that session's tree,
// which refers to the files of earlier sessions where they are (as a multi-session drive
// shows a disc, and as growisofs grows the one file system of an overwritable DVD).
void copyVolumeDescriptors(const ImageFile& source, int64_t start, int64_t end, ImageFile& target);

// Copies sectors [from, from + count) of source to sector `to` of target, keeping holes; both
// hold sectors of the same size (data or audio).
void copySectors(const ImageFile& source, int64_t from, int64_t count, ImageFile& target,
                 int64_t to);

}  // namespace kivsim
