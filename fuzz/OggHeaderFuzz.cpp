// An uploaded Ogg Vorbis file's header as the server reads it for a track's length, from a file
// that holds the input.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "burn/AudioToWAV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kivfuzz::ScratchDir dir;
  static const String path(dir.file("track"));
  kivfuzz::writeFile(path.str(), data, size);
  OggInfo info;
  try {
    readOggHeader(path, info);
  } catch (const Exception&) {
    // A file that is no Ogg Vorbis, or one cut short, is refused with its text.
  }
  return 0;
}
