#pragma once
// The virtual drive bay: its drives and their state in the directory named by KIVSIM_DIR,
// shared by every personality of every process.
//
// The directory holds
//   bay            "writers N" and "reader 0|1", written last by `Kivsim init`: its presence
//                  makes the directory a bay
//   driveK.state   drive K's tray, disc and tracks, next fault, auto loader (Drive.h)
//   driveK.img     drive K's disc content (ImageFile.h)
//
// A process that changes a drive holds a DriveClaim: an exclusive flock on driveK.state,
// taken on the file that the name points to at that moment. It reads the state through that
// descriptor, does its work (writing into driveK.img as it goes) and ends with commit(),
// which writes the new state aside, flushes it and renames it over driveK.state. The rename
// ends the claim: a process waiting on the old file finds that the name now points to
// another file and claims that one instead. So a claim commits at most once, as its last act,
// and a run that is killed before it commits leaves the drive as it found it. Readers take no
// lock; the rename shows them the whole old state or the whole new one.
//
// Tray events the auto loader schedules are applied by whoever looks at the drive next,
// once they are due (settle()).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "Drive.h"
#include "core/UniqueFd.h"

namespace kivsim {

class Bay {
 public:
  // The bay in KIVSIM_DIR. Throws when the variable is unset or names no bay.
  static Bay open();
  // Makes KIVSIM_DIR (created when missing) a bay with empty drives. An existing bay is
  // replaced only with force; otherwise nothing changes and it throws.
  static Bay create(int writers, bool reader, bool force);

  const std::string& dir() const { return dir_; }
  int driveCount() const { return static_cast<int>(drives_.size()); }
  // Throws "no drive N in the bay" for a number out of range.
  const DriveInfo& drive(int number) const;
  // The drive that a dev= text ("0,1,0", "ATAPI:0,1,0") or a device file name ("/dev/scd1",
  // "/dev/sr1") names; 0 when it names none of the bay's drives.
  int findDrive(std::string_view name) const;
  std::string statePath(int number) const;
  std::string imagePath(int number) const;

  // The drive's state as it stands, with a due tray event applied first when the drive is
  // not claimed by someone else.
  DriveState read(int number) const;
  // Whether some process holds a claim on the drive right now.
  bool busy(int number) const;

 private:
  std::string dir_;
  std::vector<DriveInfo> drives_;
};

class DriveClaim {
 public:
  // Waits up to patience for the drive; throws "drive N is busy" after that.
  DriveClaim(const Bay& bay, int number,
             std::chrono::milliseconds patience = std::chrono::milliseconds(500));
  DriveClaim(const DriveClaim&) = delete;
  DriveClaim& operator=(const DriveClaim&) = delete;

  DriveState& state() { return state_; }
  const DriveInfo& info() const { return info_; }
  const std::string& imagePath() const { return imagePath_; }

  // Applies the auto loader's exchange when it is due; true when something changed.
  bool settle();
  void openTray();
  // Closes the tray. An exchange that is not due yet is called off: the disc that was
  // taken out for a moment goes back in.
  void closeTray();
  // Puts disc into the drive (the tray closes) and gives it an empty image.
  void insert(const Disc& disc);
  // Empties the disc image (a new disc, a blanked one).
  void emptyImage();
  // The fault this write meets, taken off the drive: a fault lasts for one write, except a
  // drive that never becomes ready. A hang is carried out here: the claim commits and the
  // process waits without a word until it is killed.
  std::string takeWriteFault();

  // Writes the state aside and renames it into place; the claim ends here.
  void commit();

 private:
  UniqueFd fd_;
  DriveInfo info_;
  std::string path_;
  std::string imagePath_;
  DriveState state_;
};

// Seconds a real drive needs to spin a disc up after the tray closed.
constexpr double kSpinUpSeconds = 2.0;
// Seconds a real tray needs to open or close.
constexpr double kTrayMoveSeconds = 1.5;
// Seconds the auto loader leaves the tray open before it puts a new disc in.
constexpr double kAutoLoadSeconds = 3.0;

}  // namespace kivsim
