#pragma once
// The mkisofs command of a data session and the reading of mkisofs's output lines: pure
// functions of what the burn step hands in (the job options, the configuration values, the
// writer's record), so that a table shows every rule without starting anything. The only
// look at the machine is stat: the boot image's size and whether the default files exist.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct MkisofsRequest {
  bool printSize = false;   // first argument "-print-size" (size run of an on-the-fly image)
  std::string mkisofsArgs;  // value of the mkisofsArgs item, split at blanks and tabs
  std::string bootImage;    // job option setBootImage (a path in the tree), "" for none
  std::string sourceDir;    // the session's burn-source directory (the boot image lies below it)
  bool hfs = false, joliet = false, rockRidge = false;
  bool imageOnTheFly = true;
  std::string mediumType = "CD-R";  // the writer record's medium type
  std::string imageFile;            // the writer's image file
  std::string volumeID;             // job option, "" for the date default
  time_t now = 0;                   // for the default volume ID (local "YYYY-MM-DD HH:MM")
  std::string preparer;             // already decorated by the caller; cut to 128 here
  time_t burnStart = 0;             // publisher time, local "YYYYMMDD HH:MM:SS"
  std::string userName;             // the connection's user name
  std::string organization = "unknown";
  int64_t lastSessionStart = -1, nextWritableAddress = -1;
  bool blankTOC = false, hideContents = false;
  std::string devArg;           // the previous session's device, for -M
  std::string defaultFilesDir;  // added when it exists; trailing slashes removed
};

struct MkisofsCommand {
  std::vector<std::string> args;  // without the program path
  // On the fly onto a CD standard output carries the image, so the progress text needs a
  // pipe of its own. A -print-size run writes no image: its output stays in one pipe, where
  // the "Total extents scheduled" line (on stderr) is read together with the bare number.
  bool separateStderr = false;
};

// Every argument after the program path, in mkisofs's order; the working directory is the
// burn-source directory (the last argument is ".").
MkisofsCommand buildMkisofsArgs(const MkisofsRequest& request);

// The preparer before decoration: program name, edition and version ("Kivserver Pro 2.6.5c").
std::string basicPreparer();

// A configuration item that holds extra arguments: its pieces between blanks and tabs.
std::vector<std::string> splitArgs(const std::string& text);

// What one output line of mkisofs tells.
struct MkisofsLine {
  std::optional<int64_t> scheduledExtents;  // "Total extents scheduled to be written = %d"
  std::optional<int64_t> extentsWrittenKB;  // N " extents written": N * 2
  std::optional<int64_t> kbyte;             // N followed by a blank: HINT "KByte %ld" N * 2
  std::optional<double> percentDone;        // N "." ...: the line read as a number
  std::optional<int64_t> printedSize;       // a line that is only a number (-print-size stdout)
};
MkisofsLine parseMkisofsLine(const char* line);
