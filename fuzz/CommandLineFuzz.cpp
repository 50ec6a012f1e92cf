// A command line as a client sends it: split into words, each argument decoded under the
// protocol version and file name mode the first byte picks, checked for control bytes and
// encoded back as a reply name; the raw line dumped as the command loop dumps one it cannot
// handle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/String.h"
#include "protocol/Codec.h"
#include "protocol/LineStr.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kivfuzz::ScratchDir logDir;
  if (size == 0) return 0;
  // Versions 0 to 7 cover the backslash escapes of the old clients and the "%" ones.
  int protocolVersion = data[0] & 7;
  bool utf8FileNames = (data[0] & 8) != 0;
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> words = splitWords(line);
  if (words.size() > 5) std::abort();
  for (std::string& word : words) {
    if (word.empty()) std::abort();
    for (char c : word) {
      if (blank(c) || c == '\0') std::abort();
    }
    decodeArgument(word, protocolVersion, utf8FileNames);
    bool refused = hasControlBytes(word);
    String name = encodeName(word);
    // A reply name is printable ASCII whatever it was made of.
    for (char c : name.str()) {
      if (c < 0x21 || c > 0x7e) std::abort();
    }
    (void)refused;
  }
  saveLineStr(String(logDir.path()), line.data(), line.size());
  return 0;
}
