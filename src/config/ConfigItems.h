#pragma once
// The configuration's items as one constant table: name, type, default and the section of
// the written file. Config::createItems builds the item map from it at every load; a name
// the code looks up must be a row here (tests/config/ConfigItemsTest checks every literal
// lookup in the sources against it), and no two rows may share a name, letter case aside
// (checked when this header is compiled).
//
// Defaults that depend on the machine are computed when the items are built: from an
// environment variable, from the tool directories, from the configuration directory, or
// from the fresh members the same setting also lives in.

#include <cstddef>
#include <span>

#include "config/Config.h"

enum class ItemType { kBoolean, kInteger, kString };

// Where an item's default comes from.
enum class ItemDefault {
  kValue,        // flag, number or text as written in the row
  kEnvironment,  // environmentDefault(variable, text)
  kTool,         // toolDefault(variable, directory, text)
  kConfigDir,    // the configuration directory + "/" + text
  kMember,       // the member of a fresh ConfigMembers (flagMember or textMember)
};

struct ConfigItemRow {
  const char* name;
  ItemType type;
  int section;  // section of the written file (1..7), 0 when the writer leaves it out
  ItemDefault from = ItemDefault::kValue;
  int number = 0;             // a Boolean (0 or 1) or an Integer
  const char* text = "";      // a String, a fallback, or a program's or a file's name
  const char* variable = "";  // the environment variable
  const char* directory = "";
  bool ConfigMembers::*flagMember = nullptr;
  String ConfigMembers::*textMember = nullptr;
};

namespace config_rows {

constexpr ConfigItemRow flag(const char* name, bool value, int section) {
  return {name, ItemType::kBoolean, section, ItemDefault::kValue, value ? 1 : 0};
}
constexpr ConfigItemRow number(const char* name, int value, int section) {
  return {name, ItemType::kInteger, section, ItemDefault::kValue, value};
}
constexpr ConfigItemRow text(const char* name, const char* value, int section) {
  return {name, ItemType::kString, section, ItemDefault::kValue, 0, value};
}
constexpr ConfigItemRow environment(const char* name, const char* variable, const char* fallback,
                                    int section) {
  return {name, ItemType::kString, section, ItemDefault::kEnvironment, 0, fallback, variable};
}
constexpr ConfigItemRow tool(const char* name, const char* variable, const char* directory,
                             const char* program, int section) {
  return {name, ItemType::kString, section, ItemDefault::kTool, 0, program, variable, directory};
}
constexpr ConfigItemRow inConfigDir(const char* name, const char* file, int section) {
  return {name, ItemType::kString, section, ItemDefault::kConfigDir, 0, file};
}
constexpr ConfigItemRow memberFlag(const char* name, bool ConfigMembers::*member, int section) {
  return {name, ItemType::kBoolean, section, ItemDefault::kMember, 0, "", "", "", member};
}
constexpr ConfigItemRow memberText(const char* name, String ConfigMembers::*member, int section) {
  return {name, ItemType::kString, section, ItemDefault::kMember, 0, "", "", "", nullptr, member};
}

constexpr const char* kBin = "/usr/bin";
constexpr const char* kTools = "/var/Kivserver/bin";

}  // namespace config_rows

// Kept in case-insensitive order, the order the item map holds them in.
inline constexpr ConfigItemRow kConfigItems[] = {
    config_rows::flag("anonymousUse", true, 7),
    config_rows::flag("ATAPIRawDeviceSupport", false, 0),
    config_rows::flag("audioCDSupport", true, 1),
    config_rows::environment("binDir", "BINDIR", "/usr/bin", 0),
    config_rows::flag("burnProof", false, 0),
    config_rows::flag("cdrdao", true, 1),
    config_rows::text("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc", 0),
    config_rows::tool("cdrdaoInternalPath", "TOOLSDIR", config_rows::kTools, "cdrdao", 0),
    config_rows::text("cdrdaoPath", "/usr/bin/cdrdao", 6),
    config_rows::tool("cdrdaoSimulationPath", "BINDIR", config_rows::kBin, "cdrdao-dummy", 0),
    config_rows::text("cdrecordArgs", "", 7),
    config_rows::tool("cdrecordInternalPath", "TOOLSDIR", config_rows::kTools, "cdrecord", 0),
    config_rows::text("cdrecordPath", "/usr/bin/cdrecord", 6),
    config_rows::tool("cdrecordSimulationPath", "BINDIR", config_rows::kBin, "cdrecord-dummy", 0),
    config_rows::flag("copySupport", true, 1),
    config_rows::memberText("debug", &ConfigMembers::debug, 7),
    config_rows::inConfigDir("defaultFilesDir", "default_files", 7),
    config_rows::number("defaultSpeed", 8, 5),
    config_rows::number("defaultSpeedAudio", 4, 0),
    config_rows::number("defaultSpeedCD-RW", 4, 0),
    config_rows::tool("dvd+rw-formatPath", "BINDIR", config_rows::kBin, "dvd+rw-format", 6),
    config_rows::tool("dvd+rw-formatSimulationPath", "BINDIR", config_rows::kBin,
                      "dvd+rw-format-dummy", 0),
    config_rows::tool("dvd+rw-mediainfoPath", "BINDIR", config_rows::kBin, "dvd+rw-mediainfo", 6),
    config_rows::flag("DVDSupport", true, 0),
    config_rows::flag("ejectOnDone", true, 7),
    config_rows::flag("ejectOnReservation", true, 7),
    config_rows::flag("exportArchive", true, 0),
    config_rows::environment("exportDir", "EXPORTDIR", "/var/Kivserver/export", 3),
    config_rows::number("gracetime", 9, 0),
    config_rows::tool("growisofsPath", "BINDIR", config_rows::kBin, "growisofs", 6),
    config_rows::tool("growisofsSimulationPath", "BINDIR", config_rows::kBin, "growisofs-dummy", 0),
    config_rows::number("historyLength", 10, 0),
    config_rows::environment("httpDir", "HTTPDIR", "/var/Kivserver/http", 0),
    config_rows::environment("logDir", "LOGDIR", "/var/log/Kivserver", 3),
    config_rows::number("logLevel", 1, 7),
    config_rows::text("logoURL", "http://@SERVER@:@PORT@/penguin.png", 7),
    config_rows::flag("managedAccounts", false, 0),
    config_rows::number("maxMBytesInSpoolDir", 4000, 4),
    config_rows::number("maxMBytesPerSession", 800, 4),
    config_rows::number("maxOpenConnections", 10, 2),
    config_rows::number("maxOpenSessions", 3, 4),
    config_rows::text("mkisofsArgs", "-disable-deep-relocation", 7),
    config_rows::tool("mkisofsInternalPath", "TOOLSDIR", config_rows::kTools, "mkisofs", 0),
    config_rows::text("mkisofsPath", "/usr/bin/mkisofs", 6),
    config_rows::flag("MP3decoding", true, 1),
    config_rows::text("mpg123Path", "/usr/bin/mpg123", 6),
    config_rows::text("ogg123Path", "/usr/bin/ogg123", 6),
    config_rows::flag("oggDecoding", true, 0),
    config_rows::flag("overburnSupport", false, 0),
    config_rows::text("overburnSupportArgs", "-dao -overburn", 0),
    config_rows::text("password", "", 0),
    config_rows::number("portNo", 12411, 2),
    config_rows::environment("projectsDir", "PROJECTSDIR", "/var/Kivserver/projects", 3),
    config_rows::number("reservedMBytes", 10, 4),
    config_rows::tool("rootGatePath", "BINDIR", config_rows::kBin, "KivrootGate", 0),
    config_rows::tool("setSchedulerPath", "BINDIR", config_rows::kBin, "setScheduler", 0),
    config_rows::flag("showUsers", true, 7),
    config_rows::flag("simulation", false, 1),
    config_rows::text("soxPath", "/usr/bin/sox", 6),
    config_rows::environment("spoolDir", "SPOOLDIR", "/var/spool/Kivserver", 3),
    config_rows::memberFlag("supportForm", &ConfigMembers::supportForm, 0),
    config_rows::text("TrellisDir", "Trellis", 0),
    config_rows::flag("tryPatchedCdrecord", false, 0),
    config_rows::flag("useBurnFree", true, 5),
    config_rows::flag("useUTF8", false, 1),
    config_rows::flag("verify", true, 1),
    config_rows::tool("verifyPath", "BINDIR", config_rows::kBin, "Kivverify", 0),
    config_rows::tool("verifySimulationPath", "BINDIR", config_rows::kBin, "Kivverify-dummy", 0),
    config_rows::flag("writeProtection", true, 0),
};

constexpr bool sameNameIgnoringCase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// The index of the first row whose name an earlier row already has, letter case aside, or
// rows.size() when every name is unique.
constexpr size_t firstDuplicateItem(std::span<const ConfigItemRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (sameNameIgnoringCase(rows[i].name, rows[j].name)) return i;
    }
  }
  return rows.size();
}

static_assert(firstDuplicateItem(kConfigItems) == std::size(kConfigItems),
              "two configuration items share a name");

// The row of that name, letter case aside, or nullptr.
constexpr const ConfigItemRow* findItemRow(const char* name) {
  for (const ConfigItemRow& row : kConfigItems) {
    if (sameNameIgnoringCase(row.name, name)) return &row;
  }
  return nullptr;
}
