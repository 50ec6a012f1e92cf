// The DVD tools' output as the DVD steps read it: each line as dvd+rw-mediainfo, growisofs
// (writing or blanking, as the first byte picks) and dvd+rw-format printed it, then the end
// of growisofs's output, and the result rule over a code taken from the input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "burn/DvdLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto mode = (data[0] & 1) != 0 ? GrowisofsParser::Mode::kBlank : GrowisofsParser::Mode::kWrite;
  MediumInfo inspected;
  MediumInfo written;
  GrowisofsParser growisofs("/dev/sr0", written, mode);
  for (const std::string& line : kivfuzz::lines(data + 1, size - 1)) {
    parseMediainfoLine(line.c_str(), inspected);
    try {
      (void)growisofs.parse(line.c_str());
    } catch (const Exception&) {
      // growisofs's errors end the step with their text.
    }
    (void)parseDvdFormatLine(line.c_str());
    (void)growisofs.timeout();
  }
  (void)growisofs.finish();
  int result = size >= 3 ? static_cast<int8_t>(data[1]) * 256 + data[2] : 0;
  (void)growisofsFailed(result, (data[0] & 2) != 0);
  return 0;
}
