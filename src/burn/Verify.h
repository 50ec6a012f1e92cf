#pragma once
// Reading a written disc back and comparing it with what it was written from, by the verify
// tool (Kivverify, or its stand-in in simulation), while the client watches its progress and
// may cancel it.
//
// The step runs on the thread that holds the writer, right after the write and before the
// eject; it moves the writer's record to verifying with its percent. Kivverify prints
// "N MB, M" as it goes and a line beginning "error:" for every difference or unreadable
// sector; its exit status is the verdict on the disc.

#include <functional>
#include <string>

#include "burn/Cdrecord.h"

class Drive;

// Whether a session burn from sourcePath is read back: a data directory or an image file
// (".iso" in its path) is; audio tracks are not, the drive reads them back inexactly.
bool verifiesSource(const std::string& sourcePath, bool sourceIsDirectory);

// Percent of the written track compared after mb megabytes: its size in kilobytes comes from
// the medium facts of the write (the blocks written); when those are unknown the megabytes
// themselves are the percent. Not capped at 100.
int verifyPercent(int64_t mb, const MediumInfo& medium);

struct VerifyReference {
  std::string path;          // the burn source, or the master's raw device for a copy
  bool isDirectory = false;  // differences in a tree are failures by their count
};

// Runs the verify tool on the disc in drive against reference; cancelRequested is asked after
// every line and cancels the tool once it says so. Throws N + " verify errors" when a tree
// comparison found differences, the tool's last line when it failed otherwise; returns when
// the disc is good or the comparison was cancelled.
void runVerify(Drive& drive, const VerifyReference& reference,
               const std::function<bool()>& cancelRequested);
