#pragma once
// The command lines of the DVD tools: growisofs for a write and for a blank, dvd+rw-format,
// and the small decisions around them (format first or not, try again or not). Pure functions
// of what the DVD steps hand in, so that a table shows every rule without starting anything;
// the only looks at the machine are stat (a VIDEO_TS folder, mkisofs's own) and, for the
// blank directory, making it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burn/MkisofsArgs.h"

// What the DVD steps assume a DVD holds, in 2048-byte blocks, whatever the disc says.
constexpr int64_t kDvdBlocks = 2295104;

// A tool's command as the step starts it: always with standard error mixed into standard
// output.
struct DvdCommand {
  std::vector<std::string> args;  // without the program path
  // Variables the child gets on top of the server's environment, which stays unchanged.
  std::vector<std::pair<std::string, std::string>> env;
  std::string workingDirectory;  // "" for none
};

struct GrowisofsRequest {
  std::string rawDevice;   // the writer's raw device
  std::string sourcePath;  // the burn source: the session's directory or its image file
  bool sourceIsDirectory = true;
  int blankState = -1;  // the writer record's, 1 for a blank disc
  bool blankTOC = false;
  bool format = false;      // job option setFormat
  bool dvdVideo = false;    // job option setDVDVideo
  bool laserOff = false;    // job option setLaserOff
  bool laser = true;        // configuration setting
  int speed = 0;            // job option setSpeed; 0 or less: the drive's choice
  std::string mkisofsPath;  // the mkisofs growisofs is to run (toolPath "mkisofs")
  // For a directory: mkisofs's options, as for a CD image; its medium type is the record's
  // DVD type, which leaves out "-o", "-C" and "-M" (growisofs places the session itself).
  MkisofsRequest mkisofs;
};

// growisofs's arguments, then mkisofs's for a directory (started in it), and MKISOFS.
DvdCommand buildGrowisofsArgs(const GrowisofsRequest& request);

struct DvdBlankRequest {
  std::string mode;  // "all" overwrites the whole disc; any other mode writes an empty session
  std::string rawDevice;
  std::string blankDirectory;  // see makeBlankDirectory
  bool laserOff = false;
  bool laser = true;
  int speed = 0;
  std::string mkisofsPath;  // what growisofs runs to make the empty session
};

// Whether the blank step takes the DVD form: only for rewritable DVDs (the job's medium type);
// anything else is blanked as a CD.
bool isDvdBlank(const std::string& mediumType);
DvdCommand buildDvdBlankArgs(const DvdBlankRequest& request);

std::vector<std::string> buildDvdFormatArgs(bool force, const std::string& rawDevice);
// Before a DVD write: format with "-force" when the job asks for it (true), without when a
// blank rewritable DVD needs it (false), not at all otherwise.
std::optional<bool> formatBeforeWrite(bool formatOption, int blankState,
                                      const std::string& mediumType);

// growisofs is tried this often when it cannot open the drive (a drive busy a moment longer).
constexpr int kGrowisofsAttempts = 3;
// After attemptsMade runs, the last of which failed with error: whether to run once more.
bool retryGrowisofs(const std::string& error, int attemptsMade);

// The directory whose empty session blanks a DVD: one of the server's own in its spool, where
// no session can be named so (session names all hold "-").
std::string blankDirectoryOf(const std::string& spoolDir);
// Makes path an empty directory of mode 0700 owned by this process's user, or finds it so
// (changing its mode when it is ours). False, with errno set, when something else is there:
// a link, a file, another user's directory, or one with entries (ENOTEMPTY).
bool makeBlankDirectory(const std::string& path);
