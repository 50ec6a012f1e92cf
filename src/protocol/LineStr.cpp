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
  // The counter wraps at 1000: the dumps overwrite the oldest instead of filling the disk
  // for a client that sends nothing but unknown commands.
  static std::atomic<unsigned> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "/lineStr/pid%04d.%03u", static_cast<int>(::getpid()),
                counter.fetch_add(1) % kMaxLineStrDumps);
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
