#pragma once
// The disc under test, read as 2048-byte sectors at their absolute addresses: a CD/DVD drive's
// block (or raw character) device, or a regular file that holds every sector at its address (the
// drive simulator keeps its discs so). Every read goes through here, so the speed limit and the
// stop request apply to the image comparison and to libisofs's reads alike.
//
// Not thread-safe; one Disc per device and process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kivverify/Cancel.h"
#include "Kivverify/Libisofs.h"
#include "core/UniqueFd.h"

class Disc {
 public:
  static constexpr size_t kBlock = 2048;

  struct Read {
    size_t bytes = 0;      // bytes read; fewer than asked at the end of the disc or an error
    uint32_t blocks = 0;   // whole blocks among them
    int error = 0;         // errno of a failed read (the bytes are those before it)
    bool stopped = false;  // a stop was requested; nothing more is read
  };
  // The last sector libisofs could not read, and why (errno; 0: beyond the end of the disc).
  struct Failure {
    bool seen = false;
    uint32_t lba = 0;
    int error = 0;
  };

  // fd is open for reading; name is used in messages.
  Disc(UniqueFd fd, std::string name, Cancel& cancel);
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  const std::string& name() const { return name_; }
  bool isDrive() const { return drive_; }
  // Where the disc's last session starts: the drive's multi-session information, sector 0 for
  // a single-session disc or a file.
  uint32_t lastSessionStart() const;
  // Reads at most what a drive reads at CD speed factor cdSpeed (150 KiB/s each); 0: no limit.
  // A drive is also asked to spin at that speed, where it can.
  void limitSpeed(int cdSpeed);
  // Reads count blocks from sector lba into buffer (count * kBlock bytes).
  Read read(uint32_t lba, uint32_t count, uint8_t* buffer);

  // A libisofs data source reading from this disc; it lives as long as the Disc.
  IsoDataSource* isoSource() { return &source_; }
  // The read failure libisofs met since the last call, if any.
  Failure takeIsoFailure() { return std::exchange(isoFailure_, Failure{}); }
  bool stopped() const { return stopped_; }

 private:
  void throttle();
  static int readBlock(IsoDataSource* src, uint32_t lba, uint8_t* buffer);

  UniqueFd fd_;
  std::string name_;
  Cancel& cancel_;
  bool drive_ = false;
  bool stopped_ = false;
  double bytesPerSecond_ = 0;  // 0: no limit
  uint64_t bytesRead_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Failure isoFailure_;
  IsoDataSource source_{};
  // libisofs asks for one block at a time; the blocks after it are read with it, so that a
  // file's extent costs a read per window rather than one per block.
  static constexpr uint32_t kWindowBlocks = 128;
  std::vector<uint8_t> window_;
  uint32_t windowStart_ = 0;
  uint32_t windowBlocks_ = 0;
};
