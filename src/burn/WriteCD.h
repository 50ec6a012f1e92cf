#pragma once
// The steps that make and write a CD on one drive: the ISO image by mkisofs, the write by
// cdrecord (on the fly from mkisofs or from the image file or the track files), the restart
// of a write that would leave too little room for another session, and blanking.
//
// Each step runs on the thread that holds the drive, moves the drive's record through its
// states (creating image, writing, fixating, blanking) with its percent, and tells the
// client its progress lines. A step that fails throws; its children are killed and reaped
// as their owners unwind.

#include <functional>
#include <optional>
#include <string>

#include "burn/CdJob.h"
#include "burn/MkisofsArgs.h"

class Config;
class Drive;
class Process;

// The item gracetime when it differs from its default: cdrecord then gets it, otherwise
// cdrecord's own default stands.
std::optional<int> gracetimeOf(const Config& config);

// The image step: with the image made on the fly only its size ("-print-size"), otherwise
// the image file itself. Throws "mkisofs timeout" or "can't make CD-image".
void run_mkisofs(Drive& drive, const CdJob& job);
// What mkisofs is to make of the job's directory on the disc in drive, as the configuration
// and the drive's medium facts have it; printSize: only the image's size is wanted.
MkisofsRequest mkisofsRequestOf(Drive& drive, const CdJob& job, bool printSize);
// Adds mkisofs's arguments for this job and drive to tool and starts it in the burn-source
// directory (first running msinfo when the disc may hold a session to add to); printSize:
// mkisofs only reckons the image's size.
void buildMkisofsArgs(Drive& drive, const CdJob& job, Process& tool, bool printSize);
// The write; throws the parser's texts, "cdrecord timeout" or "unknown cdrecord error".
void run_cdrecord2(Drive& drive, const CdJob& job);
// run_cdrecord2, once more without multi-session when the disc would have too little room
// left for another session; "Invalid medium!" for a disc that is no CD.
void writeCD(Drive& drive, CdJob& job);
// Blanks a rewritable CD: mode "all", "fast", "session" or "help". cancelRequested is asked
// whenever cdrecord has been silent for a second; once it says so, cdrecord is killed and
// "blanking cancelled" thrown.
void run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode,
                       const std::function<bool()>& cancelRequested);
