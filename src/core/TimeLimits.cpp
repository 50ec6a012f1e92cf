/*
 * Builds the wait limits on the first call of get() and hands out that same object from then on.
 * parse() starts from the defaults and overwrites one field per item, and one bad item rejects the
 * whole list, so get() then logs the text and keeps every default. secondsText() goes the other
 * way, from a limit to text.
 */
#include "core/TimeLimits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/NoDestructor.h"
#include "core/Log.h"

namespace {

// Seconds, possibly with a fraction, as milliseconds; nullopt for anything else.
std::optional<std::chrono::milliseconds> seconds(const std::string& text) {
  // strtod turns an empty text into 0 with end at the terminator, so "request=" would otherwise
  // pass as a limit of zero.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Written as !(value >= 0) so that NaN fails too; the cap of 365 days also stops infinity before
  // the cast.
  if (*end != '\0' || !(value >= 0) || value > 86400.0 * 365) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

}  // namespace

std::optional<TimeLimits> TimeLimits::parse(const std::string& text) {
  TimeLimits limits;
  size_t start = 0;
  // With <=, a trailing comma yields one more, empty item, which has no "=" and rejects the list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::optional<std::chrono::milliseconds> value = seconds(item.substr(equals + 1));
    std::string name = item.substr(0, equals);
    std::chrono::milliseconds* field = name == "firstCommand"      ? &limits.firstCommand
                                       : name == "uploadIdle"      ? &limits.uploadIdle
                                       : name == "request"         ? &limits.request
                                       : name == "wrongPassword"   ? &limits.wrongPassword
                                       : name == "converterIdle"   ? &limits.converterIdle
                                       : name == "cdrecordSilence" ? &limits.cdrecordSilence
                                                                   : nullptr;
    if (field == nullptr || !value) return std::nullopt;
    *field = *value;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return limits;
}

const TimeLimits& TimeLimits::get() {
  static const NoDestructor<TimeLimits> limits([] {
    const char* text = std::getenv("KivserverTimeLimits");
    if (text == nullptr || *text == '\0') return TimeLimits();
    std::optional<TimeLimits> parsed = parse(text);
    if (!parsed) {
      Log::get().write(
          1, String::tmpRoot.append("KivserverTimeLimits ignored: <").append(text).append(">"));
      return TimeLimits();
    }
    return *parsed;
  }());
  return limits.get();
}

std::string TimeLimits::secondsText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    // 1050 ms gives "1" and ".050", trimmed to "1.05"; a nonzero digit stops the trimming before
    // the point.
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}
