#include "KivrootGate/OpticalDrive.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <string>

namespace {

// The SCSI CD-ROM driver's block major (sr).
constexpr unsigned kScsiCdromMajor = 11;
// SCSI peripheral device type of a CD/DVD drive.
const char* const kScsiTypeRom = "5";

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool isOpticalDrive(const struct stat& st) {
  bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISCHR(st.st_mode)) return false;
  unsigned maj = major(st.st_rdev);
  unsigned min = minor(st.st_rdev);
  if (block && maj == kScsiCdromMajor) return true;
  // sysfs describes the device behind the numbers: SCSI devices have "type", IDE ones "media".
  std::string device = std::string("/sys/dev/") + (block ? "block/" : "char/") +
                       std::to_string(maj) + ":" + std::to_string(min) + "/device/";
  if (firstLine(device + "type") == kScsiTypeRom) return true;
  return block && firstLine(device + "media") == "cdrom";
}
