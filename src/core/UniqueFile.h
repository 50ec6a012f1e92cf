#pragma once
// Sole owner of a stdio stream: closes it exactly once, also when a reader throws.

#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
