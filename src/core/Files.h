#pragma once
// Writing files that other processes or a crash must never see half-written, and creating
// files as root in directories that a less trusted user can write.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Replaces path as a whole: the content goes into a new file beside it, is flushed to disk
// and renamed over the old one, so a crash or a full disk leaves the old file or the new one,
// never a truncated one. An existing file keeps its owner and mode; a new one gets mode and,
// when given (not -1), owner and group. Returns false with errno set when anything failed;
// the old file is then untouched and no temporary file is left behind.
bool replaceFile(const std::string& path, std::string_view content, mode_t mode = 0644,
                 uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

// The same replacement for a file that must stay private however it was left: the new file
// always gets mode, whatever mode the old one had; its owner is kept as above.
bool replaceFileWithMode(const std::string& path, std::string_view content, mode_t mode,
                         uid_t owner = static_cast<uid_t>(-1),
                         gid_t group = static_cast<gid_t>(-1));

// The same whole-file replacement without flushing to disk: running programs see the old or
// the new file, never a part; after a power loss the file may be the older one. For files
// rewritten so often that each flush would also force out every other file's pending data.
bool replaceFileUnflushed(const std::string& path, std::string_view content, mode_t mode = 0644);

// Writes content into path when path is missing or an empty regular file, without following
// a link at path: a missing file is created exclusively with mode, an empty one is opened
// without following links and written through its descriptor. Owner and group (when not -1)
// are changed through the descriptor too. Returns false with errno set on failure (ELOOP for
// a link, EEXIST for a file that is not empty).
bool writeNewFile(const std::string& path, std::string_view content, mode_t mode,
                  uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

// The entries of a directory other than "." and "..", in directory order; false when it
// cannot be opened.
bool listDirectory(const std::string& dir, std::vector<std::string>& names);

// Creates path and its missing parents with mode 0700; false when path is not a directory
// afterwards. The common case, a parent that is there already, costs one call.
bool makeDirectories(const std::string& path);

// Whether path is missing or has length 0 (a link is looked at, not followed).
bool missingOrEmpty(const std::string& path);
