/*
 * Tests for regular files and reads them whole; the reader checks the descriptor it has opened, so
 * type and size belong to the file it reads.
 */
#include "web/WebFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/UniqueFd.h"

bool isWebFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<StringBuffer> readWebFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // StringBuffer is sized with an int, so a larger file is refused before the cast below could cut
  // its size.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    return std::nullopt;
  }
  StringBuffer text(static_cast<int>(st.st_size));
  char piece[4094];
  for (;;) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(std::string_view(piece, static_cast<size_t>(n)));
  }
  return text;
}
