/*
 * Turns the words of a language header into a short list sorted by quality and picks files by it.
 * add() parses one word and inserts it in place; the lookups walk the list from the front, so the
 * first hit wins. tag() supplies the name part from which language(), readLocalized() and
 * translate() build their candidate names. Only language() keeps its result, so the words have to
 * be added before it is called: once it has found a catalogue, later words change nothing.
 */
#include "web/AcceptLanguage.h"

#include <optional>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Log.h"
#include "web/MessageCatalogue.h"
#include "web/WebFiles.h"

std::string webRoot() { return Config::get().getActiveValue("httpDir").str(); }

std::string AcceptLanguage::Entry::tag() const {
  // The two arrays carry no terminating zero, so their length has to be given here and below.
  std::string tag(language, 2);
  if (hasCountry()) tag.append("_").append(country, 2);
  return tag;
}

AcceptLanguage::AcceptLanguage() { Log::get().debug("AcceptLanguage", "()"); }

AcceptLanguage::~AcceptLanguage() { Log::get().debug("AcceptLanguage", "~() count = %d", count_); }

void AcceptLanguage::add(std::string_view token) {
  // at(0) and at(1) below need two characters. When the list is full a word is dropped even if its
  // quality is higher than that of an entry already held.
  if (count_ >= kMaxEntries || token.size() < 2) return;
  auto at = [&](size_t i) { return static_cast<unsigned char>(token[i]); };
  // A byte is moved to the wanted case by its code alone and must be a letter afterwards, so
  // that digits, "*" and other signs make the token no language.
  auto lower = [](unsigned c) { return c > 96 ? c : c + 32; };
  // For example lower() turns "D" (68) into "d" (100), but "1" (49) into 81, which isLower()
  // refuses.
  auto upper = [](unsigned c) { return c > 90 ? c - 32 : c; };
  auto isLower = [](unsigned c) { return c >= 'a' && c <= 'z'; };
  auto isUpper = [](unsigned c) { return c >= 'A' && c <= 'Z'; };

  Entry entry{};
  unsigned l0 = lower(at(0));
  unsigned l1 = lower(at(1));
  if (!isLower(l0) || !isLower(l1)) return;
  entry.language[0] = static_cast<char>(l0);
  entry.language[1] = static_cast<char>(l1);
  entry.country[0] = entry.country[1] = ' ';
  size_t pos = 2;
  // Five characters are needed to read both country letters; a shorter word such as "de-d" keeps
  // its language alone.
  if (token.size() > 4 && (token[2] == '-' || token[2] == '_')) {
    unsigned c0 = upper(at(3));
    unsigned c1 = upper(at(4));
    if (!isUpper(c0) || !isUpper(c1)) return;
    entry.country[0] = static_cast<char>(c0);
    entry.country[1] = static_cast<char>(c1);
    pos = 5;
  }
  entry.quality = 100;
  if (token.substr(pos, 3) == ";q=") {
    auto isDigit = [&](size_t i) { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
    size_t i = pos + 3;
    while (i < token.size() && token[i] == '0') ++i;
    // With "en;q=0.85" the zero is skipped, "8" gives 80 and "5" makes it 85; "0.5" gives 50. In
    // "1.0" no "." follows the skipped zeros, so 100 stays.
    if (i < token.size() && token[i] == '.' && isDigit(i + 1)) {
      entry.quality = (token[i + 1] - '0') * 10;
      if (isDigit(i + 2)) entry.quality += token[i + 2] - '0';
    }
  }

  int insertAt = 0;
  // Passing over equal qualities keeps the order of arrival: a new 80 goes behind the 80 in 100,
  // 80, 50, at index 2.
  while (insertAt < count_ && entries_[static_cast<size_t>(insertAt)].quality >= entry.quality) {
    ++insertAt;
  }
  // Moves from the back so that no entry is overwritten before it is copied; count_ is below
  // kMaxEntries here, so the last index is valid.
  for (int i = count_; i > insertAt; --i) {
    entries_[static_cast<size_t>(i)] = entries_[static_cast<size_t>(i - 1)];
  }
  entries_[static_cast<size_t>(insertAt)] = entry;
  ++count_;
  Log::get().debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
                   entry.country[0], entry.country[1], entry.quality);
}

std::string AcceptLanguage::locales() const {
  std::string text;
  for (int i = 0; i < count_; ++i) {
    if (i > 0) text += ", ";
    text += entry(i).tag();
  }
  return text;
}

const String& AcceptLanguage::language(const std::string& webRoot) {
  if (!language_.isEmpty()) return language_;
  for (int i = 0; i < count_; ++i) {
    const Entry& e = entry(i);
    if (isWebFile(webRoot + "/Trellis/i18n/Messages_" + e.tag() + ".properties")) {
      language_ = String(std::string_view(e.language, 2));
      country_ = e.hasCountry() ? String(std::string_view(e.country, 2)) : String();
      break;
    }
  }
  return language_;
}

const String& AcceptLanguage::language() { return language(webRoot()); }

StringBuffer AcceptLanguage::readLocalized(const std::string& path) const {
  // Directory names count: a dot in one of them is where the language goes when the file's
  // own name has none.
  size_t insertAt = path.rfind('.');
  if (insertAt == std::string::npos) insertAt = path.size();
  for (int i = 0; i < count_; ++i) {
    const Entry& e = entry(i);
    // For de_CH "page.html" becomes "page_de_CH.html". The bare language is not tried on its
    // behalf: "page_de.html" is found only if "de" is an entry too.
    std::string variant = path.substr(0, insertAt) + "_" + e.tag() + path.substr(insertAt);
    if (std::optional<StringBuffer> text = readWebFile(variant)) return std::move(*text);
    // The plain files are written in English.
    if (e.tag() == "en") {
      if (std::optional<StringBuffer> text = readWebFile(path)) return std::move(*text);
    }
  }
  if (std::optional<StringBuffer> text = readWebFile(path)) return std::move(*text);
  throw Exception(String::tmpRoot.append("Cannot open ").append(path));
}

void AcceptLanguage::translate(StringBuffer& page, const std::string& webRoot) const {
  std::vector<MessageCatalogue> catalogues;
  for (int i = 0; i < count_; ++i) {
    std::string name = "messages_" + entry(i).tag();
    if (std::optional<MessageCatalogue> c = MessageCatalogue::read(webRoot + "/" + name)) {
      catalogues.push_back(std::move(*c));
    }
    // The default catalogue is English: languages after English are never preferred to it.
    if (name == "messages_en") break;
  }
  if (std::optional<MessageCatalogue> c = MessageCatalogue::read(webRoot + "/messages")) {
    catalogues.push_back(std::move(*c));
  }

  static constexpr std::string_view kOpen = "<i18n>";
  static constexpr std::string_view kClose = "</i18n>";
  // Each pass searches from the top, and the limit ends the work when a value contains its own
  // tag, which would otherwise go on for ever.
  for (int pass = 0; pass < kMaxTags; ++pass) {
    int open = page.indexOf(kOpen);
    if (open < 0) break;
    // Once the tag is gone, open is where the key starts: "a<i18n>k</i18n>b" becomes "ak</i18n>b"
    // with open 1 and close 2.
    page.remove(open, open + static_cast<int>(kOpen.size()));
    int close = page.indexOf(kClose, open);
    // Without a closing tag after the first opening one, no later tag can be complete either.
    if (close < 0) break;
    page.remove(close, close + static_cast<int>(kClose.size()));
    std::string key(
        page.view().substr(static_cast<size_t>(open), static_cast<size_t>(close - open)));
    for (const MessageCatalogue& catalogue : catalogues) {
      if (const std::string* value = catalogue.find(key)) {
        // A value may hold tags of its own; a later pass, which starts from the top again,
        // translates them.
        page.remove(open, close);
        page.insert(open, *value);
        break;
      }
    }
  }
}

void AcceptLanguage::translate(StringBuffer& page) const { translate(page, webRoot()); }
