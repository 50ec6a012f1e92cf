/*
 * Turns a drive's readiness into SCSI sense data and prints commands with their outcome on
 * standard error in cdrecord's wording. A null Sense pointer means success on both sides:
 * readinessSense returns it for a ready drive, and printCommand takes it as a command that
 * completed.
 */
#include "Scsi.h"

#include <cstdio>
#include <string>

namespace kivsim {

namespace {

constexpr Sense kTrayOpen{2, 0x3A, 0x02, "medium not present - tray open"};
constexpr Sense kTrayClosed{2, 0x3A, 0x01, "medium not present - tray closed"};
constexpr Sense kBecomingReady{2, 0x04, 0x01, "logical unit is in process of becoming ready"};

const char* keyName(int key) {
  switch (key) {
    case 2:
      return "Not Ready";
    case 3:
      return "Medium Error";
    case 5:
      return "Illegal Request";
    default:
      return "Vendor Unique";
  }
}

std::string cdbText(const std::vector<int>& cdb) {
  std::string text;
  for (int byte : cdb) {
    // Holds a space, two digits and the terminator; the mask below keeps each value to two digits,
    // so 0x1FF prints as FF.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", byte & 0xFF);
    text += hex;
  }
  return text;
}

}  // namespace

const Sense* readinessSense(Readiness readiness) {
  switch (readiness) {
    case Readiness::trayOpen:
      return &kTrayOpen;
    case Readiness::noDiscTrayClosed:
      return &kTrayClosed;
    case Readiness::becomingReady:
      return &kBecomingReady;
    case Readiness::ready:
      break;
  }
  return nullptr;
}

void printCommand(const DriveInfo& drive, bool verbose, const char* name,
                  const std::vector<int>& cdb, const Sense* sense, bool loud) {
  std::string bytes = cdbText(cdb);
  if (verbose) {
    std::fprintf(stderr, "\nExecuting '%s' command on Bus 0 Target %d, Lun 0 timeout 40s\n", name,
                 drive.target());
    std::fprintf(stderr, "CDB: %s\n", bytes.c_str());
  }
  if (sense == nullptr) {
    if (verbose) std::fprintf(stderr, "cmd finished after 0.001s timeout 40s\n");
    return;
  }
  // A loud failure without verbose starts printing here, so it lacks the Executing line but still
  // shows its CDB.
  if (!verbose && !loud) return;
  std::fprintf(stderr, "cdrecord: Input/output error. %s: scsi sendcmd: no error\n", name);
  std::fprintf(stderr, "CDB: %s\n", bytes.c_str());
  std::fprintf(stderr, "status: 0x2 (CHECK CONDITION)\n");
  // Fixed-format sense data: the key stands in byte 2, the code in byte 12 and the qualifier in
  // byte 13. For kTrayOpen these are 02, 3A and 02.
  std::fprintf(stderr, "Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n",
               sense->key, sense->code, sense->qualifier);
  std::fprintf(stderr, "Sense Key: 0x%X %s, Segment 0\n", sense->key, keyName(sense->key));
  std::fprintf(stderr, "Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense->code,
               sense->qualifier, sense->text);
  std::fprintf(stderr, "Sense flags: Blk 0 (not valid) \n");
  std::fprintf(stderr, "cmd finished after 0.001s timeout 40s\n");
}

}  // namespace kivsim
