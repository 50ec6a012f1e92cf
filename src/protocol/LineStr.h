#pragma once
// The dump of a command line the command loop could not handle, kept for diagnosis.

#include <cstddef>

#include "base/String.h"

// At most this many dumps exist at once.
inline constexpr unsigned kMaxLineStrDumps = 1000;

// Dumps a command line buffer (size bytes, raw) to logDir + "/lineStr/pid%04d.%03d", named by
// the daemon's process id and a counter shared by all connections, taken modulo
// kMaxLineStrDumps. A file that cannot be written is reported in the log at level 3.
void saveLineStr(const String& logDir, const char* buffer, size_t size);
