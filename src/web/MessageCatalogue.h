#pragma once
// One message catalogue of the web root ("messages", "messages_de", "messages_de_DE"): the
// texts that the <i18n> keys of a page stand for. Built from a file's text for one page and
// dropped with it; no locking.
//
// A line is an entry when it starts with its key in the first column, followed by optional
// blanks, "=", optional blanks and the value up to the end of the line. Only blanks surround
// the "=": a tab belongs to the key or the value. A backslash at the very end of a line
// continues the value with the next line, whose characters (leading blanks included) follow
// directly; an empty next line ends the continuation. A key is the text before the line's
// first "=", without the blanks before it, so a key never holds "=". When two entries have
// the same key, the first counts.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class MessageCatalogue {
 public:
  MessageCatalogue() = default;
  explicit MessageCatalogue(std::string_view text);

  // The catalogue in the file at path; nullopt when it cannot be read.
  static std::optional<MessageCatalogue> read(const std::string& path);

  // The value of key (compared exactly, case-sensitive), or nullptr when no entry has it.
  const std::string* find(const std::string& key) const;

 private:
  std::unordered_map<std::string, std::string> values_;
};
