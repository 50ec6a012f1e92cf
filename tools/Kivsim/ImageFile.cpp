/*
 * Reads and writes disc images as files addressed by byte offset or sector, and picks out the ISO
 * 9660 volume data in them. Whatever the file does not hold reads as zeros, and writing leaves
 * zero blocks as holes, so a large, mostly empty disc can take little space. The free functions
 * build on those two habits: a missing or blank image simply shows no volume descriptor. Failed
 * opens, reads and writes throw with the path and the system's error text, except that a missing
 * file opened for reading is accepted.
 */
#include "ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

// Takes the reason from errno, so it must be called before another system call can change it.
Exception ioFailure(const char* what, const std::string& path) {
  return Exception(String("cannot ").append(what).append(" ").append(path).append(": ").append(
      std::strerror(errno)));
}

// With one byte the comparison covers nothing and the first test alone decides.
bool allZero(const char* data, int64_t bytes) {
  // Zero at the start and every byte equal to the one before it.
  return bytes == 0 ||
         (data[0] == 0 && std::memcmp(data, data + 1, static_cast<size_t>(bytes - 1)) == 0);
}

// The descriptor text of an ISO 9660 a-/d-character field without its padding blanks.
std::string fieldText(const char* field, size_t width) {
  std::string text(field, width);
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

ImageFile ImageFile::openForWriting(const std::string& path, int64_t sectorSize) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) throw ioFailure("open", path);
  giveToBayOwner(fd.get(), path);
  return ImageFile(std::move(fd), path, sectorSize);
}

ImageFile ImageFile::openForReading(const std::string& path, int64_t sectorSize) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file gives an object without a descriptor: it reads as zeros and its size is 0.
  if (!fd.valid() && errno != ENOENT) throw ioFailure("open", path);
  return ImageFile(std::move(fd), path, sectorSize);
}

void ImageFile::read(int64_t offset, char* buffer, int64_t bytes) const {
  // Clearing first means a read that stops at the end of the file leaves zeros in the rest.
  std::memset(buffer, 0, static_cast<size_t>(bytes));
  if (!fd_.valid()) return;
  int64_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pread(fd_.get(), buffer + done, static_cast<size_t>(bytes - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ioFailure("read", path_);
    if (n == 0) break;
    done += n;
  }
}

// Blocks of zeros are skipped, not written, so older data under them would stay; runGrowisofs cuts
// the image at its start address before it writes.
void ImageFile::write(int64_t offset, const char* data, int64_t bytes) {
  // Pieces end at 2048-byte boundaries of the file so that a hole is always a whole block of
  // it; runs of pieces with data go out in one call.
  auto pieceEnd = [&](int64_t done) {
    int64_t at = offset + done;
    // At offset 1000 the first piece is 1048 bytes, up to 2048; later ones are 2048 each, the last
    // cut short by the byte count.
    return std::min(bytes, done + kSectorSize - at % kSectorSize);
  };
  int64_t done = 0;
  while (done < bytes) {
    int64_t end = pieceEnd(done);
    if (allZero(data + done, end - done)) {
      done = end;
      continue;
    }
    while (end < bytes && !allZero(data + end, pieceEnd(end) - end)) end = pieceEnd(end);
    while (done < end) {
      ssize_t n = ::pwrite(fd_.get(), data + done, static_cast<size_t>(end - done), offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ioFailure("write", path_);
      done += n;
    }
  }
  // A trailing hole still counts as written content: the file must reach the end.
  struct stat st {};
  // 4096 zero bytes written to an empty file cause no pwrite at all; this makes it 4096 long. It
  // never shortens a file.
  if (::fstat(fd_.get(), &st) == 0 && st.st_size < offset + bytes) {
    if (::ftruncate(fd_.get(), offset + bytes) != 0) throw ioFailure("extend", path_);
  }
}

// Only shortens: a file that already ends at or before the sector is left as it is.
void ImageFile::cutAt(int64_t sector) {
  if (size() > sector * sectorSize_ && ::ftruncate(fd_.get(), sector * sectorSize_) != 0) {
    throw ioFailure("cut", path_);
  }
}

void ImageFile::sync() {
  if (fd_.valid() && ::fsync(fd_.get()) != 0) throw ioFailure("sync", path_);
}

int64_t ImageFile::size() const {
  struct stat st {};
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return 0;
  return st.st_size;
}

std::optional<Volume> readVolume(const ImageFile& image, int64_t sessionStart) {
  std::vector<char> sector(kSectorSize);
  image.read((sessionStart + 16) * kSectorSize, sector.data(), kSectorSize);
  if (sector[0] != 1 || std::memcmp(sector.data() + 1, "CD001", 5) != 0) return std::nullopt;
  Volume volume;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sector.data());
  // The size is stored lowest byte first, in sectors.
  volume.volumeSize = static_cast<int64_t>(bytes[80]) | static_cast<int64_t>(bytes[81]) << 8 |
                      static_cast<int64_t>(bytes[82]) << 16 | static_cast<int64_t>(bytes[83]) << 24;
  volume.volumeId = fieldText(sector.data() + 40, 32);
  volume.preparer = fieldText(sector.data() + 446, 128);
  return volume;
}

std::optional<std::string> preparerKey(const std::string& preparer) {
  if (preparer.rfind("Key: ", 0) != 0 && preparer.rfind("key: ", 0) != 0) return std::nullopt;
  // "Key: AB12, rest" gives "AB12"; without the ", " after it there is no key.
  size_t end = preparer.find(", ", 5);
  if (end == std::string::npos) return std::nullopt;
  return preparer.substr(5, end - 5);
}

void copySectors(const ImageFile& source, int64_t from, int64_t count, ImageFile& target,
                 int64_t to) {
  constexpr int64_t kChunk = 64;
  // The source's sector size sets the offsets on both sides, so the target must use the same one.
  const int64_t size = source.sectorSize();
  std::vector<char> buffer(static_cast<size_t>(kChunk * size));
  for (int64_t done = 0; done < count; done += kChunk) {
    int64_t n = std::min(kChunk, count - done);
    source.read((from + done) * size, buffer.data(), n * size);
    target.write((to + done) * size, buffer.data(), n * size);
  }
}

// Copies a session's descriptors to sector 16 onwards, so that a reader starting there finds the
// newest session. Source and target may be the same image.
void copyVolumeDescriptors(const ImageFile& source, int64_t start, int64_t end, ImageFile& target) {
  std::vector<char> sector(kSectorSize);
  for (int64_t i = 0; i < 64; ++i) {
    source.read((start + 16 + i) * kSectorSize, sector.data(), kSectorSize);
    if (std::memcmp(sector.data() + 1, "CD001", 5) != 0) return;
    auto type = static_cast<unsigned char>(sector[0]);
    if (type == 1 || type == 2) {
      auto size = static_cast<uint32_t>(end);
      for (int b = 0; b < 4; ++b) {
        sector[80 + b] = static_cast<char>(size >> (8 * b));
        // The size is held in both byte orders: 0x12345 becomes 45 23 01 00 at 80 and 00 01 23 45
        // at 84.
        sector[87 - b] = static_cast<char>(size >> (8 * b));
      }
    }
    target.write((16 + i) * kSectorSize, sector.data(), kSectorSize);
    // The terminator, type 255, is copied too before the loop ends.
    if (type == 255) return;
  }
}

}  // namespace kivsim
