#include "burn/Cdrdao.h"

#include <cstdio>
#include <utility>

Cdrdao::Cdrdao(const String& program, ProcessSettings settings, MediumInfo* medium)
    : Process(program, std::move(settings)), medium_(medium) {}

const char* Cdrdao::readLine(int timeout) {
  const char* line = Process::readLine(timeout);
  if (line != nullptr) parse(line);
  return line;
}

// The scanf patterns are cdrdao's own output formats; a blank in a pattern matches any run of
// white space (none included), so the columns of the track list read whatever their padding.
void Cdrdao::parse(const char* line) {
  lineKind_ = kOtherLine;
  int a = 0;
  int b = 0;
  int c = 0;

  // The master's track list: " 1      DATA    4      00:00:00(     0)     24:59:71(112496)".
  // A disc whose first track holds data is a data disc (an audio CD with a data track after
  // its music is not).
  if (std::sscanf(line, "%d DATA %d", &a, &b) == 2) {
    if (medium_ != nullptr && a == 1) medium_->dataDisc = true;
  } else if (int n = std::sscanf(line, "Wrote %d of %d MB (Buffer %d", &a, &b, &c); n >= 2) {
    // "Wrote 1 of 252 MB (Buffers 100%  90%)." gives cdrdao's buffer and then the drive's;
    // "(Buffer 100%)" is all cdrdao prints when the drive does not tell its own.
    if (n < 3 && std::sscanf(line, "Wrote %*d of %*d MB (Buffers %d", &c) == 1) n = 3;
    mbWritten_ = a;
    mbTotal_ = b;
    buffer_ = n >= 3 ? c : 100;
    lineKind_ = kProgressLine;
  }
}
