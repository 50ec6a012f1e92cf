#pragma once
// Sole owner of a directory stream: closes it exactly once, also when a reader throws.

#include <dirent.h>

#include <memory>

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using UniqueDir = std::unique_ptr<DIR, DirCloser>;
