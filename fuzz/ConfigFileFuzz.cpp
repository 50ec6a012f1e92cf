// A configuration file as an administrator may write it: the main file's lines (and, after
// a line "%%root", the root file's) read into the items and members by the same reading as
// at a reload, every value also put through the Boolean and Integer rules directly.
//
// One configuration is loaded in a scratch directory and read again for each input. Lines
// of "device." items add items that stay, so the configuration is loaded afresh now and then
// to keep the table from growing without end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"

namespace {

constexpr int kRunsPerLoad = 1000;
constexpr std::string_view kRootMark = "\n%%root\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kivfuzz::ScratchDir dir;
  static std::unique_ptr<Config> config;
  static int runs = 0;
  const ConfigLocation where{dir.path(), dir.file("config")};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view mainText = text;
  std::string_view rootText;
  if (size_t mark = text.find(kRootMark); mark != std::string_view::npos) {
    mainText = text.substr(0, mark);
    rootText = text.substr(mark + kRootMark.size());
  }

  if (config == nullptr || ++runs % kRunsPerLoad == 0) {
    config = std::make_unique<Config>();
    config->load(where);
  }
  kivfuzz::writeFile(where.configFile, reinterpret_cast<const uint8_t*>(mainText.data()),
                     mainText.size());
  // The root file counts only as root's own, mode 0600 here; for others it is refused, which
  // is a path of the reading as well.
  kivfuzz::writeFile(where.configFile + "-root", reinterpret_cast<const uint8_t*>(rootText.data()),
                     rootText.size());
  try {
    config->readFiles();
  } catch (const Exception&) {
    // "Cannot open the config file", or a file that cannot be created; nothing to learn.
  }
  (void)config->getErrorText();

  for (const std::string& line : kivfuzz::lines(data, size)) {
    try {
      (void)parseBoolean(line.c_str());
    } catch (const Exception&) {
    }
    try {
      (void)parseInt(line.c_str());
    } catch (const Exception&) {
    }
  }
  return 0;
}
