// The item table: every name in it is unique, letter case aside, it is exactly what a load
// builds, and every item the code looks up by a literal name is one of its rows, so that a
// misspelt name fails here rather than as "... does not exist" in front of a client.

#include "config/ConfigItems.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "support/TestSupport.h"

using kivtest::readFile;
using kivtest::TempDir;

namespace {

TEST(ConfigItems, TheDuplicateCheckIgnoresLetterCase) {
  struct Case {
    std::vector<ConfigItemRow> rows;
    size_t duplicate;
  };
  const Case cases[] = {
      {{config_rows::flag("verify", true, 1), config_rows::text("verifyPath", "", 0)}, 2},
      {{config_rows::flag("verify", true, 1), config_rows::flag("Verify", false, 1)}, 1},
      {{config_rows::text("logDir", "", 3), config_rows::flag("x", true, 0),
        config_rows::number("LOGDIR", 1, 0)},
       2},
      {{config_rows::text("a", "", 0), config_rows::text("b", "", 0),
        config_rows::text("b", "", 0)},
       2},
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstDuplicateItem(c.rows), c.duplicate) << c.rows.size() << " rows";
  }
  EXPECT_EQ(firstDuplicateItem(kConfigItems), std::size(kConfigItems));
}

TEST(ConfigItems, ALoadBuildsOneItemPerRowWithItsSection) {
  TempDir dir;
  Config config;
  config.load(ConfigLocation{dir.path(), dir.file("config")});
  std::vector<String> names = config.itemNames();
  ASSERT_EQ(names.size(), std::size(kConfigItems));
  for (const ConfigItemRow& row : kConfigItems) {
    ASSERT_TRUE(config.hasItem(row.name)) << row.name;
    EXPECT_EQ(config.sectionOf(row.name), row.section) << row.name;
    const char* type = row.type == ItemType::kBoolean   ? "Boolean"
                       : row.type == ItemType::kInteger ? "Integer"
                                                        : "String";
    EXPECT_TRUE(config.getDefault(row.name)->instanceOf(type)) << row.name;
  }
}

// A call of one of the functions below whose argument at index is a string literal.
struct Lookup {
  const char* function;
  size_t argument;
};

// The item lookups of Config, and the helpers that hand their argument on to one.
const Lookup kLookups[] = {
    {"getActiveValue", 0},
    {"getActiveInt", 0},
    {"getActiveBoolean", 0},
    {"getEditorBoolean", 0},
    {"getDefaultValue", 0},
    {"getActive", 0},
    {"getFile", 0},
    {"getDefault", 0},
    {"hasItem", 0},
    {"lineOf", 0},
    {"sectionOf", 0},
    {"setFileValue", 0},
    {"setEditorValue", 0},
    {"resetEditorValue", 0},
    {"commitEditorValue", 0},
    {"itemLine", 0},
    {"item", 0},         // Config::item and the writer's entry helper
    {"itemPath", 0},     // the command table's directory item + "/" + name
    {"defaultPath", 0},  // the same with the item's default
    {"checkDirectoryExists", 1},
    {"checkDecoder", 2},
    {"toolPath", 0},  // a program, whose ...Path or ...InternalPath item must exist
};

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The top-level arguments of the call whose "(" is at open, each as written; empty when the
// parenthesis is never closed.
std::vector<std::string> arguments(const std::string& text, size_t open) {
  std::vector<std::string> args(1);
  int depth = 0;
  for (size_t p = open + 1; p < text.size(); ++p) {
    char c = text[p];
    if (c == '"' || c == '\'') {
      size_t start = p;
      for (++p; p < text.size() && text[p] != c; ++p) {
        if (text[p] == '\\') ++p;
      }
      args.back() += text.substr(start, p - start + 1);
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') {
      if (depth == 0) return args;
      --depth;
    }
    if (c == ',' && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  return {};
}

// The text between the quotes when arg is one plain string literal.
std::optional<std::string> literal(std::string arg) {
  size_t first = arg.find_first_not_of(" \t\n");
  size_t last = arg.find_last_not_of(" \t\n");
  if (first == std::string::npos || arg[first] != '"' || arg[last] != '"' || last == first) {
    return std::nullopt;
  }
  std::string inner = arg.substr(first + 1, last - first - 1);
  if (inner.find('"') != std::string::npos) return std::nullopt;
  return inner;
}

struct Found {
  std::string where;  // file:line
  std::string call;
  std::string name;
};

std::vector<Found> literalLookups(const std::filesystem::path& file, const std::string& text) {
  std::vector<Found> found;
  for (const Lookup& lookup : kLookups) {
    std::string head = std::string(lookup.function) + "(";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      if (at > 0 && identifierChar(text[at - 1])) continue;
      std::vector<std::string> args = arguments(text, at + head.size() - 1);
      if (args.size() <= lookup.argument) continue;
      std::optional<std::string> name = literal(args[lookup.argument]);
      if (!name) continue;
      int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
      found.push_back({file.string() + ":" + std::to_string(line), lookup.function, *name});
    }
  }
  return found;
}

bool inTable(const std::string& name) { return findItemRow(name.c_str()) != nullptr; }

TEST(ConfigItems, EveryLiteralLookupInTheSourcesNamesAnItem) {
  std::set<std::string> checked;
  int lookups = 0;
  for (const char* top : {"src", "tools"}) {
    std::filesystem::path root = std::filesystem::path(KIV_SOURCE_DIR) / top;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      for (const Found& f : literalLookups(entry.path(), readFile(entry.path().string()))) {
        ++lookups;
        checked.insert(f.name);
        if (f.call == "toolPath") {
          EXPECT_TRUE(inTable(f.name + "Path") || inTable(f.name + "InternalPath"))
              << f.where << ": toolPath(\"" << f.name << "\") has no item for its program";
        } else {
          EXPECT_TRUE(inTable(f.name))
              << f.where << ": " << f.call << "(\"" << f.name << "\") names no item";
        }
      }
    }
  }
  // The scan must have found the lookups at all: the daemon reads dozens of items by name.
  EXPECT_GT(lookups, 50);
  for (const char* name : {"spoolDir", "maxOpenSessions", "portNo", "logDir", "audioCDSupport"}) {
    EXPECT_TRUE(checked.count(name) == 1) << name << " was not found by the scan";
  }
}

// The scan itself, on text made for it: what counts as a literal lookup and what does not.
TEST(ConfigItems, TheScanFindsLiteralLookupsOnly) {
  const std::string text =
      "config.getActiveValue(\"spoolDir\");\n"
      "Config::get().getActiveInt(\n    \"maxOpenSessions\");\n"
      "getActiveValue((name + \"Path\").c_str());\n"
      "mygetActive(\"notALookup\");\n"
      "checkDirectoryExists(config, \"exportDir\");\n"
      "checkDecoder(config, \"ogg123\", \"ogg123Path\", \"--version\", 5, parse);\n"
      "itemPath(\"binDir\", \"a,b\");\n"
      "getActive(item);\n";
  std::vector<std::string> names;
  for (const Found& f : literalLookups("x.cpp", text)) names.push_back(f.call + ":" + f.name);
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "checkDecoder:ogg123Path", "checkDirectoryExists:exportDir", "getActiveInt:maxOpenSessions",
      "getActiveValue:spoolDir", "itemPath:binDir"};
  EXPECT_EQ(names, expected);
}

}  // namespace
