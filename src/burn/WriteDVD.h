#pragma once
// The steps that write and blank a DVD on one drive, and the look at which DVD is in it:
// dvd+rw-mediainfo (the disc's DVD type and whether it is blank), dvd+rw-format (a rewritable
// DVD made ready for writing), growisofs (a session of the job's directory made by mkisofs on
// the way, or its image file, or an empty session or zeros that blank a rewritable DVD).
//
// Each step runs on the thread that holds the drive, moves the drive's record through its
// states (writing, fixating, blanking) with its percent, and tells the client each line of
// the tool as MKISOFS line and its progress as HINT lines. A step that fails throws; its child
// is killed and reaped as its owner unwinds.

#include <string>

#include "burn/CdJob.h"

class Drive;

// What the disc in the drive is: a DVD type ("DVD+RW", "DVD+R", "DVD-RW", "DVD-R") and, for a
// DVD, blank or not, into the drive's medium facts; a CD leaves them as they were. A result
// other than 0 is only logged. Throws "run_DVDplusRW_mediainfo timeout".
void run_DVDplusRW_mediainfo(Drive& drive);
// Formats the rewritable DVD in the drive; force: also one formatted already, wiping it. A
// result other than 0 is only logged. Throws "run_DVDplusRW_format timeout".
void run_DVDplusRW_format(Drive& drive, bool force);
// One growisofs run writing the job's session or image. trayReloaded is set when growisofs
// opened and closed the tray itself (also when the run fails afterwards). Throws "unable to
// open " + the raw device, growisofs's error lines, "growisofs timeout" or "growisofs failed".
void growisofs(Drive& drive, const CdJob& job, bool& trayReloaded);
// One copy of the job onto the DVD in the drive: formatted first when the job asks for it or
// a blank rewritable DVD needs it, then written, growisofs tried again while it cannot open
// the drive (kGrowisofsAttempts runs in all).
void writeDVD(Drive& drive, const CdJob& job, bool& trayReloaded);
// Blanks the rewritable DVD in the drive: mode "all" overwrites the whole disc with zeros,
// any other mode writes an empty session from blankDirectory over its start. Throws
// "growisofs timeout", "growisofs failed" or "can't make blank directory".
void run_growisofsBlank(Drive& drive, const CdJob& job, const std::string& mode,
                        const std::string& blankDirectory);
