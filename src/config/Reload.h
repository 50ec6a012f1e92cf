#pragma once
// What a reload checks after reading the files: the external tools (present, runnable with
// root rights where they need them, the versions the server expects) and the drives (the bus
// scans, the inquiry of every drive, the device files made usable for the server user).
//
// Everything here runs on the thread that reloads, while no command connection is open. The
// tools run as children through Process; each check throws an Exception whose text and hint
// become the configuration error. Parsing a tool's output is kept apart in pure functions of
// one line, so that real output lines test them without starting anything.
//
// The drive records are built aside in a WriterDetection and published as a whole when the
// detection is done, so that a status page on another thread sees the old drives or the new
// ones, never a table half filled.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/String.h"
#include "config/Config.h"

class Process;

// ---- tool checks ----

// How long a tool run by a check may stay silent. A hung program or drive must not hold the
// reload, and the command connections that wait for its end, for ever.
inline constexpr int kToolTimeout = 120;
// The next line of a checked tool's output, nullptr at its end; throws the program's path +
// " did not answer within 120 seconds" when it stays silent that long.
const char* toolLine(Process& process);

// Flags of checkTool.
inline constexpr int kOwnCopy = 1;    // the server keeps its own copy (cdrdao, cdrecord, mkisofs)
inline constexpr int kDvdTool = 2;    // one of the DVD tools; no effect on the check
inline constexpr int kRunAsRoot = 4;  // must be able to run with root rights

// The program of a tool exists (and, with kOwnCopy outside simulation mode, the server's own
// copy can be read); with kOwnCopy or kRunAsRoot it can run as root, unless it is one of the
// simulator's programs.
void checkTool(const Config& config, const char* name, int flags);
// Passes when the server runs as root, or the file is set-user-ID root and executable by the
// server's group or by everybody.
void checkRunAsRoot(const Config& config, const String& path);
// cdrecord's version line, the resmgr test and the refusal of patched DVD releases.
void checkCdrecord(Config& config);
// gracetime := 2 when cdrecord's help offers gracetime=#.
void checkGracetime(Config& config);
// growisofs must be 5.10 or newer.
void checkGrowisofs(Config& config);
// The decoders' versions for the about page; ogg123 release candidates are refused.
void checkMpg123(Config& config);
void checkOgg123(Config& config);
void checkSox(Config& config);

// The server user can read and write the file (or tree) at path; nothing to check as root.
void checkFileAccess(const Config& config, const char* label, const String& path);
// The server user can create files in the configuration directory, as every rewrite there
// (accounts, password, the editor's save) needs; nothing to check as root.
void checkConfigDirectory(const Config& config);
// Hands the log files to the configured user and group (start-up, while still root).
void chownLogFiles(const Config& config);

// Whether the server user (uid, gid) may read and write path and, for a directory, everything
// below it down to depth levels (links followed).
bool readableWritableTree(const std::string& path, int depth, uid_t uid, gid_t gid);
// Whether path and everything below it is owned by uid (links followed at levels 0 and 1).
bool ownedTree(const std::string& path, int level, uid_t uid);

// ---- tool output, one line at a time ----

// cdrecord -version: the first two blank-separated words.
std::optional<std::pair<std::string, std::string>> cdrecordVersion(std::string_view line);
// The mkisofs -version lines before the version line: the note about a .mkisofsrc file, and
// the two lines with which genisoimage started as mkisofs says that the version it printed
// first is a fake (the real name and version follow them).
bool isMkisofsPreamble(std::string_view line);
// Name and version, the first two fields split at blanks and tabs.
std::optional<std::pair<std::string, std::string>> mkisofsVersion(std::string_view line);
// growisofs -version's first line: the version text (cut before a comma), or current when the
// line names none. Throws "Unexpected output of \"growisofs -version\"" or
// "growisofs M.m is to old" with the dvd+rw-tools hint.
String growisofsVersionText(std::string_view line, const String& current);
// The decoders' version lines; nullopt for any other line.
std::optional<std::string> mpg123Version(std::string_view line);
std::optional<std::string> ogg123Version(std::string_view line);
std::optional<std::string> soxVersion(std::string_view line);

// One drive of cdrecord -scanbus.
struct ScanEntry {
  int bus = 0;
  int target = 0;
  int lun = 0;
  std::string display;  // vendor, the blank between the fields, model
  std::string key;      // vendor and model without blanks
};
// A drive line ("CD-ROM" or "WORM" in it, "b,t,l" at its start, quoted fields); nullopt for
// any other line.
std::optional<ScanEntry> parseScanLine(std::string_view line);
// Whether a drive's display text marks a CD writer.
bool marksCDWriter(std::string_view display);
// cdrecord -inq: the quoted text of a vendor, model or revision line, trailing blanks
// removed; nullopt for other lines and for an empty field.
std::optional<std::string> inquiryText(std::string_view line);

// ---- drive detection ----

class WriterDetection {
 public:
  explicit WriterDetection(Config& config) : config_(config) {}

  // Rebuilds the records: the IDE listing, the bus scans, the order (drives that cannot write
  // first, then the writers by falling CD-R speed), the image files. Throws when no usable
  // writer is found.
  void detectWriters();
  // Reads a running scan's output and appends one record per new drive.
  void parseScanbus(Process& process, const char* transport);
  // The device file of the index-th drive of one scan.
  String rawDevicePath(int index, const char* transport) const;
  // The record's name becomes the drive's vendor, model and revision as it reports them.
  void inquireWriter(size_t index);
  // Every writer's device file readable and writable for the server user (not in simulation
  // mode).
  void prepareDevices();

  // Puts the records, maxSpeed and readerAvailable in force.
  void publish();
  // Forgets the records: every detection starts from none.
  void clear();

  const std::vector<WriterRecord>& writers() const { return writers_; }
  int maxSpeed() const { return maxSpeed_; }
  bool readerAvailable() const { return readerAvailable_; }

  // Where the kernel lists its IDE drives; a test points it at a directory of its own.
  void setProcIde(std::string dir) { procIde_ = std::move(dir); }

 private:
  // The root gate's listing: the IDE CD drives (device paths) in listing order.
  std::vector<std::string> listIdeCdDrives();
  int activeSpeed(const String& key, const char* medium) const;
  // Creates the per-drive item key + "." + medium with value unless it exists.
  void createSpeedItem(const String& key, const char* medium, int value);

  Config& config_;
  std::vector<WriterRecord> writers_;
  int maxSpeed_ = 1;
  bool readerAvailable_ = false;
  int ideCdCount_ = 0;
  std::string ideScsiHints_;  // "hdc=ide-scsi hdd=ide-scsi"
  bool scanFailed_ = false;
  std::string procIde_ = "/proc/ide";
};
