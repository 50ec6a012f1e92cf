#pragma once
// Reading the files of the web root: pages, fragments and catalogues are read whole, the
// client application's files only tested for.

#include <optional>
#include <string>

#include "base/StringBuffer.h"

// True when path names a regular file (through symbolic links).
bool isWebFile(const std::string& path);
// The whole content of the regular file at path, read in pieces of 4094 bytes into a buffer
// sized to the file; nullopt when it is no regular file or cannot be read.
std::optional<StringBuffer> readWebFile(const std::string& path);
