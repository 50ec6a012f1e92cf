// cdrecord's (and wodim's) output as the write step reads it: every line through the rules
// in order, into a writer's medium info, with the facts read back after each line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "burn/Cdrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumInfo medium;
  Cdrecord cdrecord(String("cdrecord"), String("0,0,0"), ProcessSettings{}, &medium);
  cdrecord.setOverburnAllowed(size > 0 && (data[0] & 1) != 0);
  for (const std::string& line : kivfuzz::lines(data, size)) {
    try {
      cdrecord.parse(line.c_str());
    } catch (const Exception&) {
      // The rules that end a write throw their text; the parser stays usable.
    }
    int opcode = cdrecord.currentOpcode();
    if (opcode < -1 || opcode >= Cdrecord::kOpcodes) std::abort();
    (void)cdrecord.lineKind();
    (void)cdrecord.fifo();
    (void)cdrecord.mbWritten();
  }
  if (std::optional<std::string> text = cdrecord.errorText(); text) {
    if (text->size() > Cdrecord::kMaxErrorText) std::abort();
  }
  (void)cdrecord.becomingReady();
  (void)cdrecord.mediumAbsent();
  (void)cdrecord.trayOpenAndEmpty();
  return 0;
}
