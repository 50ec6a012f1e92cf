// A form posted to the configuration editor, as decodeForm leaves it: lines of name=value
// set the items' editor values, the password is checked (and changed when the form asks),
// the values are committed and the file saved. The password is "fuzz", kept as an old plain
// text so that the check costs nothing; a post that passes it stores the hash, so the plain
// text is written again before each input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "base/String.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"

namespace {

// Committed values and saved files accumulate; a fresh load now and then starts over.
constexpr int kRunsPerLoad = 1000;
constexpr char kPassword[] = "fuzz\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kivfuzz::ScratchDir dir;
  static std::unique_ptr<Config> config;
  static int runs = 0;
  if (config == nullptr || ++runs % kRunsPerLoad == 0) {
    config = std::make_unique<Config>();
    config->load(ConfigLocation{dir.path(), dir.file("config")});
  }
  kivfuzz::writeFile(config->passwordFile().str(), reinterpret_cast<const uint8_t*>(kPassword),
                     sizeof kPassword - 1);

  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ConfigEditor::traceText(text);
  ConfigEditor editor(*config, [] {});
  try {
    editor.handleConfigPost(String(text));
  } catch (const Exception&) {
    // A refused post ("Invalid password", "Do not match", a value that does not parse).
  }
  for (const String& name : config->itemNames()) config->resetEditorValue(name.cstr());
  return 0;
}
