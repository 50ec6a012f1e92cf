#pragma once
// The commands of a disc copy, by cdrdao (the whole disc on the fly, reader to writer) or by
// cdrecord (the master's ISO-9660 track read from the reader's device file), and the percent
// the copy steps show: pure functions of the values the steps hand in.

#include <cstdint>
#include <string>
#include <vector>

#include "burn/CdrecordArgs.h"

struct CdrdaoCopyRequest {
  std::string cdrdaoArgs;  // the item, split at blanks and tabs
  bool laserOff = false;   // job option setLaserOff
  bool laser = true;       // configuration setting
  int speed = 0;           // job option; 0 or less: defaultSpeed
  int defaultSpeed = 0;
  std::string readerDevArg;  // the master's drive
  std::string writerDevArg;  // the copy's drive
};

// Every argument after the program.
std::vector<std::string> buildCdrdaoCopyArgs(const CdrdaoCopyRequest& request);

struct CdrecordCopyRequest : CdrecordWriteOptions {
  std::string readerRawDevice;  // the reader's device file, which holds the master's track
};

// The arguments after "dev=..." (which the Cdrecord class puts first).
std::vector<std::string> buildCdrecordCopyArgs(const CdrecordCopyRequest& request);

// The percent of a copy from the tool's megabytes written and in all: 100 when the total is
// not known (0).
int copyPercent(int64_t mbWritten, int64_t mbTotal);
