#pragma once
// The SCSI side of cdrecord's output that callers read: command blocks with their
// completion or sense data in the verbose transport's form, and the drive's inquiry texts.
// Shared by the cdrecord personality and by cdrdao's device lines.

#include <cstdint>
#include <vector>

#include "Drive.h"

namespace kivsim {

struct Sense {
  int key;
  int code;
  int qualifier;
  const char* text;
};

// The sense data a TEST UNIT READY ends with, or nullptr when the drive is ready.
const Sense* readinessSense(Readiness readiness);

constexpr Sense kWriteError{3, 0x0C, 0x00, "write error"};
constexpr Sense kIncompatibleFormat{5, 0x30, 0x05, "cannot write medium - incompatible format"};
constexpr Sense kInvalidField{5, 0x24, 0x00, "invalid field in cdb"};
constexpr Sense kLbaOutOfRange{5, 0x21, 0x00, "logical block address out of range"};
// What a CD writing mode page gets from a drive that holds a DVD.
constexpr Sense kPerhapsDvd{5, 0x30, 0x00, "perhaps a DVD+RW"};

// Prints one command on standard error: with verbose (-V) the command and its completion;
// a command that ends with sense data is printed also without verbose when `loud` (cdrecord
// reports failing commands unless they are expected, as a TEST UNIT READY's are).
void printCommand(const DriveInfo& drive, bool verbose, const char* name,
                  const std::vector<int>& cdb, const Sense* sense, bool loud);

}  // namespace kivsim
