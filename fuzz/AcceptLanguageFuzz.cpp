// An Accept-Language header's words as the request parser hands them over ("," a word of its
// own, blanks between words): the entries stay at most twenty, sorted by quality, with
// well-formed tags.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/AcceptLanguage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AcceptLanguage accepted;
  size_t p = 0;
  while (p < text.size()) {
    if (static_cast<unsigned char>(text[p]) <= 32) {
      ++p;
      continue;
    }
    size_t start = p;
    if (text[p] == ',' || text[p] == ':') {
      ++p;
    } else {
      while (p < text.size() && static_cast<unsigned char>(text[p]) > 32 && text[p] != ',' &&
             text[p] != ':') {
        ++p;
      }
    }
    accepted.add(text.substr(start, p - start));
  }

  if (accepted.count() < 0 || accepted.count() > AcceptLanguage::kMaxEntries) std::abort();
  for (int i = 0; i < accepted.count(); ++i) {
    const AcceptLanguage::Entry& entry = accepted.entry(i);
    if (entry.quality < 0 || entry.quality > 100) std::abort();
    if (i > 0 && accepted.entry(i - 1).quality < entry.quality) std::abort();
    for (char c : entry.language) {
      if (c < 'a' || c > 'z') std::abort();
    }
    if (entry.hasCountry()) {
      for (char c : entry.country) {
        if (c < 'A' || c > 'Z') std::abort();
      }
    }
    (void)entry.tag();
  }
  (void)accepted.locales();
  return 0;
}
