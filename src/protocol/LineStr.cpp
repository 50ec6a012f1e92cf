#include "protocol/LineStr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "core/Files.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

void saveLineStr(const String& logDir, const char* buffer, size_t size) {
  static std::atomic<int> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", static_cast<int>(threadId()),
                counter.fetch_add(1));
  makeDirectories(logDir.str() + "/lineStr");
  std::string path = logDir.str() + name;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    Log::get().write(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  ssize_t written = ::write(file.get(), buffer, size);
  if (written < 0 || static_cast<size_t>(written) != size) {
    Log::get().write(3, "saveLineStr(): n != sizeof lineStr");
  }
}
