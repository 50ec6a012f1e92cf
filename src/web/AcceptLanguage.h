#pragma once
// The languages a browser accepts (its "Accept-Language" header), best first, and what the
// web interface makes of them: the language the client application starts in, the best
// language variant of a page or fragment file, and the <i18n> translation of a page through
// the web root's "messages" catalogues.
//
// Belongs to one request and so to one connection thread; no locking. Nothing is kept
// between requests: catalogues and localised files are read again for every page, so an
// edited catalogue shows with the next page. The chosen language and country stay empty until
// language() finds a client catalogue; while none is found, every call searches again.

#include <array>
#include <string>

#include "base/String.h"
#include "base/StringBuffer.h"

class AcceptLanguage {
 public:
  static constexpr int kMaxEntries = 20;
  // Passes over a page; every pass translates (or drops) one tag.
  static constexpr int kMaxTags = 1000;

  struct Entry {
    char language[2];  // lower-case letters
    char country[2];   // upper-case letters, or two blanks when the entry has none
    int quality;       // 0..100, from ";q=" (100 without one)

    bool hasCountry() const { return country[0] != ' '; }
    // "ll" or "ll_CC", as file names carry it.
    std::string tag() const;
  };

  AcceptLanguage();
  AcceptLanguage(const AcceptLanguage&) = default;
  AcceptLanguage(AcceptLanguage&&) = default;
  AcceptLanguage& operator=(const AcceptLanguage&) = default;
  AcceptLanguage& operator=(AcceptLanguage&&) = default;
  ~AcceptLanguage();

  // One word of the header ("de-de", "en;q=0.5"); a word that is no language tag, or one
  // beyond the twentieth entry, adds nothing. Entries stay sorted by quality, best first;
  // equal qualities keep their order of arrival.
  void add(std::string_view token);

  int count() const { return count_; }
  const Entry& entry(int i) const { return entries_.at(static_cast<size_t>(i)); }
  // The entries as "ll" or "ll_CC", separated by ", ".
  std::string locales() const;

  // The language the client application should start in: the first accepted one for which
  // webRoot holds Trellis/i18n/Messages_ll[_CC].properties, empty when none does. Also sets
  // the chosen country. The forms without webRoot use the configured httpDir and throw the
  // configuration's texts when that item is missing or no text.
  const String& language(const std::string& webRoot);
  const String& language();
  // The chosen country, empty when the chosen entry has none or nothing was chosen yet.
  const String& country() const { return country_; }

  // The content of the best language variant of the file at path: path with "_ll" or
  // "_ll_CC" inserted before its last "." (or appended when it has none), tried for each
  // accepted language in order; an accepted "en" is served by the plain file when it has no
  // variant of its own; the plain file when nothing else fits. Throws "Cannot open " + path
  // when the plain file is needed and cannot be read.
  StringBuffer readLocalized(const std::string& path) const;

  // Replaces each <i18n>key</i18n> of page by the key's value in the first catalogue that has
  // it; a key that none has stays as plain text without its tags. The catalogues, in this
  // order: webRoot's "messages_ll[_CC]" of each accepted language, up to and including "en",
  // then "messages".
  void translate(StringBuffer& page, const std::string& webRoot) const;
  void translate(StringBuffer& page) const;

 private:
  std::array<Entry, kMaxEntries> entries_{};
  int count_ = 0;
  String language_;
  String country_;
};

// The configured web root (the httpDir item); throws the configuration's texts.
std::string webRoot();
