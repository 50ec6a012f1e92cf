#pragma once
// What one copy of a CD or DVD burn needs to know of its job. The job's handler fills it once,
// before its workers start, and every worker gets its own copy (the restart without
// multi-session changes a worker's closeCD only).

#include <ctime>
#include <string>
#include <vector>

struct CdJob {
  // The session's burn source: its data directory, or its first audio or image track.
  std::string sourcePath;
  bool sourceIsDirectory = true;
  std::vector<std::string> tracks;  // every track of the session in order (files only)

  std::string bootImage;
  bool hfs = false;
  bool joliet = false;
  bool rockRidge = false;
  std::string volumeID;
  bool blankTOC = false;
  bool hideContents = false;
  bool closeCD = false;
  bool overburn = false;
  bool laserOff = false;
  bool dao = false;
  bool verify = false;    // compare each written disc with its source
  bool format = false;    // format a rewritable DVD before writing, wiping it
  bool dvdVideo = false;  // a VIDEO_TS folder makes a DVD-Video disc
  int speed = 0;
  std::string medium;  // the medium type asked for, "" for any CD

  std::string preparer;  // decorated already
  std::string userName;
  time_t burnStart = 0;
};
