/*
 * Splits a catalogue file's text into lines, joins the continued ones and stores the entries for
 * find to look up; an unreadable file gives nullopt, an empty one a catalogue without entries.
 */
#include "web/MessageCatalogue.h"

#include <vector>

#include "web/WebFiles.h"

MessageCatalogue::MessageCatalogue(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    // The text behind the last line break is a line too, so a final entry without one is kept.
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lines[i]);
    // Tests the joined line again, so the lines "a=b\", "  c\" and "d" become "a=b  cd".
    while (!line.empty() && line.back() == '\\') {
      line.pop_back();
      if (i + 1 >= lines.size() || lines[i + 1].empty()) break;
      line += lines[++i];
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0 || line[0] == ' ') continue;
    // Not npos: the line's first character is no blank.
    size_t keyEnd = line.find_last_not_of(' ', equals - 1);
    size_t valueStart = line.find_first_not_of(' ', equals + 1);
    values_.emplace(line.substr(0, keyEnd + 1),
                    valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
}

std::optional<MessageCatalogue> MessageCatalogue::read(const std::string& path) {
  std::optional<StringBuffer> text = readWebFile(path);
  if (!text) return std::nullopt;
  return MessageCatalogue(text->view());
}

const std::string* MessageCatalogue::find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}
