// cdrdao's output during a copy, as the copy step reads it: the track list into the medium
// info's data-disc flag and the progress lines into megabytes and buffer fill.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "burn/Cdrdao.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumInfo medium;
  Cdrdao cdrdao(String("cdrdao"), ProcessSettings{}, &medium);
  for (const std::string& line : kivfuzz::lines(data, size)) {
    try {
      cdrdao.parse(line.c_str());
    } catch (const Exception&) {
    }
    (void)cdrdao.lineKind();
    (void)cdrdao.buffer();
    (void)cdrdao.mbWritten();
    (void)cdrdao.mbTotal();
  }
  return 0;
}
