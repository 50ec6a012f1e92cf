#pragma once
// The virtual drive bay: its drives and their state in the directory named by KIVSIM_DIR,
// shared by every personality of every process.
//
// The directory holds
//   bay            "writers N" and "reader 0|1", written last by `Kivsim init`: its presence
//                  makes the directory a bay
//   driveK.state   drive K's tray, disc and tracks, next fault, auto loader (Drive.h)
//   driveK.img     drive K's disc content (ImageFile.h)
//   driveK.audio   the samples of the audio sectors of drive K's disc (ImageFile.h)
//
// A process that changes a drive holds a DriveClaim: an exclusive flock on driveK.state,
// taken on the file that the name points to at that moment. It reads the state through that
// descriptor, does its work (writing into driveK.img as it goes) and ends with commit().
// Every state it saves (save(), and commit() as its last act) goes into a new file beside the
// old one that is locked before it is renamed over driveK.state: the claim moves to the new
// file, and a process waiting on the old one finds that the name now points to another file
// and waits for that one instead. Commit also lets the claim go. A run that is killed leaves
// the drive as it last saved it: a write saves the damaged disc it would leave before it
// writes a sector (Drive.h), and one killed before that leaves the drive as it found it.
// Readers take no lock; the rename shows them a whole old state or a whole new one.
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
  std::string audioPath(int number) const;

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
  const std::string& audioPath() const { return audioPath_; }

  // Applies the auto loader's exchange when it is due; true when something changed.
  bool settle();
  void openTray();
  // Closes the tray. An exchange that is not due yet is called off: the disc that was
  // taken out for a moment goes back in.
  void closeTray();
  // Puts disc into the drive (the tray closes) and gives it an empty image.
  void insert(const Disc& disc);
  // Empties the disc image and its audio samples (a new disc, a blanked one).
  void emptyImage();
  // The fault this write meets, taken off the drive: a fault lasts for one write, except a
  // drive that never becomes ready. A hang is carried out here: the claim commits and the
  // process waits without a word until it is killed. The faults only cdrecord knows how to
  // report (reload, high-speed) stay on the drive for a write by another tool, which then
  // meets none. A corrupt fault lets the write succeed and returns "none"; commit then
  // spoils one sector of the data the write added.
  std::string takeWriteFault(bool cdrecord = false);

  // Writes the state as it stands into place; the claim goes on.
  void save();
  // Writes the state into place and ends the claim.
  void commit();

 private:
  UniqueFd fd_;
  DriveInfo info_;
  std::string path_;
  std::string imagePath_;
  std::string audioPath_;
  DriveState state_;
  // A corrupt fault taken by this write: the end of the last data track when it was taken,
  // so that commit damages only what this write added.
  std::optional<int64_t> corruptAfter_;
};

// Seconds a real drive needs to spin a disc up after the tray closed.
constexpr double kSpinUpSeconds = 2.0;
// Seconds a real tray needs to open or close.
constexpr double kTrayMoveSeconds = 1.5;
// Seconds the auto loader leaves the tray open before it puts a new disc in.
constexpr double kAutoLoadSeconds = 3.0;

}  // namespace kivsim
