#include "Kivverify/Disc.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// One CD speed factor in bytes per second (75 sectors of 2048 bytes).
constexpr double kCdSpeedBytes = 150.0 * 1024;

int sourceOpened(IsoDataSource* /*src*/) { return ISO_SUCCESS; }
void sourceFreed(IsoDataSource* /*src*/) {}

}  // namespace

Disc::Disc(UniqueFd fd, std::string name, Cancel& cancel)
    : fd_(std::move(fd)), name_(std::move(name)), cancel_(cancel) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) drive_ = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  // A drive's block device may still cache sectors read before the disc was written.
  if (drive_) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
  source_.version = 0;
  source_.refcount = 1;
  source_.open = sourceOpened;
  source_.close = sourceOpened;
  source_.read_block = readBlock;
  source_.free_data = sourceFreed;
  source_.data = this;
}

uint32_t Disc::lastSessionStart() const {
  if (!drive_) return 0;
  cdrom_multisession ms{};
  ms.addr_format = CDROM_LBA;
  if (::ioctl(fd_.get(), CDROMMULTISESSION, &ms) != 0 || ms.xa_flag == 0 || ms.addr.lba < 0) {
    return 0;
  }
  return static_cast<uint32_t>(ms.addr.lba);
}

void Disc::limitSpeed(int cdSpeed) {
  bytesPerSecond_ = cdSpeed > 0 ? cdSpeed * kCdSpeedBytes : 0;
  // Not every drive can be told its speed; the rate limit below holds anyway.
  if (drive_ && cdSpeed > 0) ::ioctl(fd_.get(), CDROM_SELECT_SPEED, cdSpeed);
  bytesRead_ = 0;
  started_ = std::chrono::steady_clock::now();
}

void Disc::throttle() {
  if (bytesPerSecond_ <= 0) return;
  auto due = started_ +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(bytesRead_) / bytesPerSecond_));
  auto now = std::chrono::steady_clock::now();
  if (due > now && !cancel_.sleepFor(due - now)) stopped_ = true;
}

Disc::Read Disc::read(uint32_t lba, uint32_t count, uint8_t* buffer) {
  Read result;
  if (stopped_ || cancel_.requested()) {
    stopped_ = true;
    result.stopped = true;
    return result;
  }
  size_t want = static_cast<size_t>(count) * kBlock;
  off_t offset = static_cast<off_t>(lba) * static_cast<off_t>(kBlock);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_.get(), buffer + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      if (cancel_.requested()) break;
      continue;
    }
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  result.bytes = got;
  result.blocks = static_cast<uint32_t>(got / kBlock);
  bytesRead_ += got;
  throttle();
  result.stopped = stopped_ || cancel_.requested();
  stopped_ = result.stopped;
  return result;
}

int Disc::readBlock(IsoDataSource* src, uint32_t lba, uint8_t* buffer) {
  auto* disc = static_cast<Disc*>(src->data);
  if (lba < disc->windowStart_ || lba - disc->windowStart_ >= disc->windowBlocks_) {
    disc->window_.resize(kWindowBlocks * kBlock);
    Read r = disc->read(lba, kWindowBlocks, disc->window_.data());
    // A read that failed part way keeps the blocks before the failure; the next request
    // reads from the failing block again and reports it there.
    disc->windowStart_ = lba;
    disc->windowBlocks_ = r.stopped ? 0 : r.blocks;
    if (r.blocks == 0 || r.stopped) {
      if (r.stopped) return ISO_DATA_SOURCE_FATAL;
      disc->isoFailure_ = {true, lba, r.error};
      return ISO_DATA_SOURCE_MISHAP;
    }
  }
  std::memcpy(buffer, disc->window_.data() + static_cast<size_t>(lba - disc->windowStart_) * kBlock,
              kBlock);
  return ISO_SUCCESS;
}
