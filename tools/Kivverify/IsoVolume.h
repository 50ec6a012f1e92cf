#pragma once
// The ISO 9660 file system of one session of a Disc, read by libisofs (Rock Ridge names where
// the session has them, else Joliet, else the plain ISO names). Owns the libisofs objects.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kivverify/Disc.h"
#include "Kivverify/Libisofs.h"

class IsoVolume {
 public:
  // A file of the volume, open for reading; closed and released with the object.
  class File {
   public:
    explicit File(IsoFileSource* source) : source_(source) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const struct stat& status() const { return status_; }
    // libisofs's result text of a failed open, or "" when the file is open.
    std::string open();
    // As read(2): bytes read, 0 at the end, < 0 a libisofs error code.
    int read(uint8_t* buffer, size_t count);

   private:
    friend class IsoVolume;
    IsoFileSource* source_;
    struct stat status_ {};
    bool open_ = false;
  };

  // Reads the volume descriptors of the session that starts at sector start; throws
  // std::runtime_error with the reason when there is no readable ISO 9660 volume there.
  IsoVolume(Disc& disc, uint32_t start);
  ~IsoVolume();
  IsoVolume(const IsoVolume&) = delete;
  IsoVolume& operator=(const IsoVolume&) = delete;

  // The data preparer text of the volume descriptor.
  std::string preparer() const;
  // The size of the volume in sectors, as its descriptor records it; throws std::runtime_error.
  static uint32_t sizeOf(Disc& disc, uint32_t start);

  // The file at path (relative, "/"-separated) as a file tree names it. When the volume has no
  // Rock Ridge or Joliet names, a name is also found in the upper-case, restricted form that
  // ISO 9660 gives it. nullptr when there is none.
  std::unique_ptr<File> find(const std::string& path);

 private:
  const std::vector<std::string>& listing(const std::string& dir);

  Disc& disc_;
  IsoReadOpts* opts_ = nullptr;
  IsoImageFilesystem* fs_ = nullptr;
  std::map<std::string, std::vector<std::string>> listings_;  // disc directory -> names
};

// libisofs's text for one of its result codes.
std::string isoErrorText(int code);
