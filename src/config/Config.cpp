/*
 * Builds the server's settings from defaults and two text files, hands them to other threads, and
 * keeps the configuration password. A line of a file changes either the file value of a table item
 * or a field of pending_, and neither counts until applyFileValues copies file values to active
 * values and publishes pending_ as a new snapshot. load() therefore applies the defaults first,
 * resolves the service account, reads the main file and then the root file, and ends with the
 * password, whose files are written for the published account. A bad line does not stop a read:
 * the first problem goes into the error state and the remaining lines are still parsed.
 */
#include "config/Config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/NoDestructor.h"
#include "base/Values.h"
#include "config/ConfigItems.h"
#include "core/Files.h"
#include "core/Secrets.h"
#include "core/UniqueFd.h"
#include "core/UniqueFile.h"
#include "process/Mail.h"

namespace {

// What every hash that hashPassword makes starts with (SHA-512 crypt).
constexpr const char* kHashPrefix = "$6$";

// True for whatever stat can reach, directories included; any stat failure, such as a directory
// that may not be searched, counts as not there.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Values of different classes are unequal even when their text would match: Integer 1 and String
// "1" give false, as does a pair of any other class.
bool sameValue(const Object& a, const Object& b) {
  if (a.instanceOf("Boolean") && b.instanceOf("Boolean")) {
    return static_cast<const Boolean&>(a).booleanValue() ==
           static_cast<const Boolean&>(b).booleanValue();
  }
  if (a.instanceOf("Integer") && b.instanceOf("Integer")) {
    return static_cast<const Integer&>(a).intValue() == static_cast<const Integer&>(b).intValue();
  }
  if (a.instanceOf("String") && b.instanceOf("String")) {
    return static_cast<const String&>(a) == static_cast<const String&>(b);
  }
  return false;
}

namespace {

// Parses text by the type of like: the Boolean and Integer rules, or the text as it is.
std::shared_ptr<const Object> parseLike(const Object& like, const String& text) {
  // Callers pass the item's active value as like, so the type an item was added with decides how
  // its text is read from then on. A parse failure throws before the caller stores anything.
  if (like.instanceOf("Boolean")) return std::make_shared<Boolean>(parseBoolean(text.cstr()));
  if (like.instanceOf("Integer")) return std::make_shared<Integer>(parseInt(text.cstr()));
  return std::make_shared<String>(text);
}

// A base-10 number that must use up the whole (already trimmed) value; leading white space
// and a sign are allowed, and an empty value is 0. Throws "invalid integer value".
long wholeNumber(const String& value) {
  const char* start = value.cstr();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
  // a good number. For "12x" end stops at the x and the value is refused; for "" end stays on the
  // terminator and the result is 0.
  errno = 0;
  long n = std::strtol(start, &end, 10);
  if (*end != '\0' || errno == ERANGE) throw Exception("invalid integer value");
  return n;
}

}  // namespace

// "/etc/Kivserver//" becomes "/etc/Kivserver", while "/" stays because the loop stops at one
// character. An empty path comes back empty.
std::string normalisePath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// For "/etc/Kivserver/config" the last slash is at 14, which gives "/etc/Kivserver". "/config" and
// a bare "config" both give "/".
std::string parentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The two overrides differ: the environment moves the whole directory, so accounts, greeting and
// password files move with it, while the command line replaces just the main file. With both
// given, the directory comes from the environment and the file from the command line.
ConfigLocation locateConfig(const char* environmentValue, const std::string& commandLineFile) {
  ConfigLocation where{"/etc/Kivserver", normalisePath("/etc/Kivserver/config")};
  if (environmentValue != nullptr) {
    where.configFile = normalisePath(environmentValue);
    where.configDir = parentPath(where.configFile);
  }
  if (!commandLineFile.empty()) where.configFile = commandLineFile;
  return where;
}

// A variable that is set but empty counts as set, so the result is then empty and not the
// fallback.
String environmentDefault(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return String(value != nullptr ? value : fallback);
}

String toolDefault(const char* variable, const char* fallback, const char* name) {
  const char* value = std::getenv(variable);
  std::string path = normalisePath(std::string(value != nullptr ? value : fallback) + "/" + name);
  // The string_view makes this a comparison of text; two const char pointers would compare
  // addresses. When neither replacement directory has the program either, the first path is
  // returned although nothing is there.
  if (std::string_view(variable) == "BINDIR" && !fileExists(path)) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      std::string candidate = std::string(dir) + "/" + name;
      if (fileExists(candidate)) return String(candidate);
    }
  }
  return String(path);
}

// Publishes a snapshot of defaults at once, so members() has an object to return before load() has
// run.
Config::Config() { members_.store(std::make_shared<const ConfigMembers>()); }

Config& Config::get() {
  static NoDestructor<Config> instance;
  return instance.get();
}

// ---- the item table ----

ConfigItem* Config::findItem(const std::string& name) const {
  // The lock covers only the lookup. The pointer stays good after it is released because the map
  // owns each item through a unique_ptr, so later insertions do not move the item; only the
  // clear() in load() destroys items.
  ReaderLock guard(itemsLock_);
  auto it = items_.find(name);
  return it == items_.end() ? nullptr : it->second.get();
}

ConfigItem& Config::item(const char* name) const {
  ConfigItem* found = findItem(name);
  if (found == nullptr) throw Exception(String::tmpRoot.append(name).append(" does not exist"));
  return *found;
}

bool Config::hasItem(const char* name) const { return findItem(name) != nullptr; }

void Config::addItem(const char* name, std::shared_ptr<const Object> value, int section) {
  // The item is completed before the lock is taken, so other threads find it with all its values
  // in place. The four values start as one shared object, which is fine because values are
  // replaced and not modified.
  auto created = std::make_unique<ConfigItem>();
  created->name = String(name);
  created->section = section;
  created->defaultValue = value;
  created->editorValue.store(value);
  created->fileValue.store(value);
  created->activeValue.store(value);
  WriterLock guard(itemsLock_);
  // try_emplace leaves an existing entry alone, so a duplicate throws without disturbing it. Keys
  // compare without case, so "HttpDir" collides with "httpDir".
  auto [it, inserted] = items_.try_emplace(name, nullptr);
  if (!inserted) throw Exception(String::tmpRoot.append(name).append(" already exists"));
  it->second = std::move(created);
}

std::shared_ptr<const Object> Config::getActive(const char* name) const {
  return item(name).activeValue.load();
}
std::shared_ptr<const Object> Config::getFile(const char* name) const {
  return item(name).fileValue.load();
}
std::shared_ptr<const Object> Config::getDefault(const char* name) const {
  return item(name).defaultValue;
}
std::shared_ptr<const Object> Config::getEditor(const char* name) const {
  return item(name).editorValue.load();
}
String Config::getMessage(const char* name) const {
  // item() takes itemsLock_ itself, so it has to finish before the guard below is created;
  // setMessage keeps the same order, where nesting would block on its own exclusive lock.
  ConfigItem& entry = item(name);
  ReaderLock guard(itemsLock_);
  return entry.message;
}

void Config::setMessage(const char* name, const String& message) {
  ConfigItem& entry = item(name);
  WriterLock guard(itemsLock_);
  entry.message = message;
}

String Config::getActiveValue(const char* name) const {
  // The local shared pointer keeps the object alive until the text has been returned, even if a
  // reload replaces the active value in between. The class check is what makes the static_cast
  // valid.
  auto value = getActive(name);
  if (!value->instanceOf("String")) throw Exception("invalid item in getActiveValue");
  return static_cast<const String&>(*value);
}

int Config::getActiveInt(const char* name) const {
  auto value = getActive(name);
  if (!value->instanceOf("Integer")) throw Exception("invalid item in getActiveInt");
  return static_cast<const Integer&>(*value).intValue();
}

bool Config::getActiveBoolean(const char* name) const {
  auto value = getActive(name);
  if (!value->instanceOf("Boolean")) throw Exception("invalid item in getActiveBoolean");
  return static_cast<const Boolean&>(*value).booleanValue();
}

bool Config::getEditorBoolean(const char* name) const {
  auto value = item(name).editorValue.load();
  if (!value->instanceOf("Boolean")) throw Exception("invalid item in getEditorBoolean");
  return static_cast<const Boolean&>(*value).booleanValue();
}

String Config::getDefaultValue(const char* name) const {
  auto value = getDefault(name);
  if (!value->instanceOf("String")) throw Exception("invalid item in getDefaultValue");
  return static_cast<const String&>(*value);
}

std::vector<String> Config::itemNames() const {
  ReaderLock guard(itemsLock_);
  std::vector<String> names;
  names.reserve(items_.size());
  // Returns the spelling the item was added with, in the order of the map, which ignores case.
  for (const auto& [name, entry] : items_) names.push_back(entry->name);
  return names;
}

int Config::lineOf(const char* name) const {
  // Does its own lookup instead of calling item(), because line is a plain field and must be read
  // under the same lock that found the entry.
  ReaderLock guard(itemsLock_);
  auto it = items_.find(name);
  if (it == items_.end()) throw Exception(String::tmpRoot.append(name).append(" does not exist"));
  return it->second->line;
}
// Needs no lock for the field: section is set before the item enters the table and is not written
// again here.
int Config::sectionOf(const char* name) const { return item(name).section; }

void Config::setFileValue(const char* name, const String& text) {
  ConfigItem& entry = item(name);
  // Only the file value changes; readers of the active value see it after the next
  // applyFileValues. Text that does not fit the type throws and leaves the old file value.
  entry.fileValue.store(parseLike(*entry.activeValue.load(), text));
}

void Config::setEditorValue(const char* name, const String& text) {
  ConfigItem& entry = item(name);
  entry.editorValue.store(parseLike(*entry.activeValue.load(), text));
}

void Config::resetEditorValue(const char* name) {
  ConfigItem& entry = item(name);
  entry.editorValue.store(entry.fileValue.load());
}

void Config::commitEditorValue(const char* name) {
  ConfigItem& entry = item(name);
  if (entry.name.equalsIgnoreCase("password")) return;  // lives in its own file
  entry.fileValue.store(entry.editorValue.load());
}

void Config::applyFileValues() {
  {
    // The shared lock is enough, since the walk needs a stable table and the values themselves are
    // atomic. The block ends before the getters below, which take the same lock again: a writer
    // waiting between two nested shared locks could block both.
    ReaderLock guard(itemsLock_);
    for (auto& [name, entry] : items_) entry->activeValue.store(entry->fileValue.load());
  }
  pending_.debug = getActiveValue("debug");
  pending_.logLevel = getActiveInt("logLevel");
  pending_.maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
  pending_.maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
  pending_.reservedMBytes = getActiveInt("reservedMBytes");
  pending_.supportForm = getActiveBoolean("supportForm");
  // Level and form flag are also kept as separate atomics, so the log can read them without
  // loading a snapshot or looking up an item.
  logLevel_.store(pending_.logLevel);
  supportForm_.store(pending_.supportForm);
  MutexLock guard(membersWriteLock_);
  // Publishes a copy, so later changes to pending_ do not reach readers who hold this snapshot.
  members_.store(std::make_shared<const ConfigMembers>(pending_));
}

std::optional<String> Config::errorMailAddress() const {
  auto m = members();
  if (!m->eMailOnError || !validMailAddress(m->eMailOnError->view())) return std::nullopt;
  return m->eMailOnError;
}

String Config::toolPath(const char* tool) const {
  std::string name(tool);
  // mkisofs is decided before simulation is looked at, so it is the same program in both modes.
  // For the others, "cdrecord" gives cdrecordSimulationPath in simulation mode if that item exists
  // and cdrecordPath if not, but cdrecordInternalPath in normal mode.
  if (name == "mkisofs") return getActiveValue("mkisofsInternalPath");
  if (getActiveBoolean("simulation")) {
    std::string simulation = name + "SimulationPath";
    if (hasItem(simulation.c_str())) return getActiveValue(simulation.c_str());
    return getActiveValue((name + "Path").c_str());
  }
  if (name == "cdrdao" || name == "cdrecord")
    return getActiveValue((name + "InternalPath").c_str());
  return getActiveValue((name + "Path").c_str());
}

// ---- the error state ----

void Config::setError(int level, const String& text, const String& hint) {
  MutexLock guard(errorLock_);
  // An equal level does not replace the text, so the earlier of two errors at 100 stays. A level
  // 95 note about a saved configuration gives way to an error at 100, but not the other way round.
  if (level <= errorLevel_) return;
  errorText_ = text;
  errorHint_ = hint;
  errorLevel_ = level;
}

void Config::recordReadError(const String& text) {
  MutexLock guard(errorLock_);
  // Levels up to 99, such as kErrorSaved at 95, are overwritten together with their hint. After
  // the first call the level is 100, which turns away the later ones until clearError.
  if (errorLevel_ > 99) return;  // the first error of a read is the one kept
  errorText_ = text;
  errorHint_ = String();
  errorLevel_ = kError;
}

String Config::getErrorText() const {
  MutexLock guard(errorLock_);
  return errorText_;
}

String Config::getErrorHint() const {
  MutexLock guard(errorLock_);
  return errorHint_;
}

int Config::getErrorLevel() const {
  MutexLock guard(errorLock_);
  return errorLevel_;
}

void Config::clearError() {
  MutexLock guard(errorLock_);
  errorText_ = String();
  errorHint_ = String();
  errorLevel_ = kErrorNone;
}

// ---- users and groups ----

uid_t Config::userId(const String& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A name that does not exist is reported by a result of 0 with found left null, so both have to
  // be checked. Other failures, such as an entry too large for the buffer, end in the same
  // exception.
  if (getpwnam_r(name.cstr(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw Exception(String::tmpRoot.append("Unknown user: ").append(name));
  }
  return found->pw_uid;
}

gid_t Config::groupId(const String& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.cstr(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw Exception(String::tmpRoot.append("Unknown group: ").append(name));
  }
  return found->gr_gid;
}

String Config::userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An id without an entry is shown as its number, 1234 as "1234", so this does not throw for an
  // unknown id as userId does for a name.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return String::valueOf(static_cast<int64_t>(uid));
  }
  return String(found->pw_name);
}

String Config::groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return String::valueOf(static_cast<int64_t>(gid));
  }
  return String(found->gr_name);
}

// ---- loading ----

void Config::createItems() {
  for (const ConfigItemRow& row : kConfigItems) {
    std::shared_ptr<const Object> value;
    // The row says where its default comes from. The last two sources read configDir_ and
    // pending_, so load() has to set both before it calls this.
    switch (row.from) {
      case ItemDefault::kValue:
        if (row.type == ItemType::kBoolean) {
          value = std::make_shared<Boolean>(row.number != 0);
        } else if (row.type == ItemType::kInteger) {
          value = std::make_shared<Integer>(row.number);
        } else {
          value = std::make_shared<String>(String(row.text));
        }
        break;
      case ItemDefault::kEnvironment:
        value = std::make_shared<String>(environmentDefault(row.variable, row.text));
        break;
      case ItemDefault::kTool:
        value = std::make_shared<String>(toolDefault(row.variable, row.directory, row.text));
        break;
      case ItemDefault::kConfigDir:
        value = std::make_shared<String>(String(configDir_.str() + "/" + row.text));
        break;
      case ItemDefault::kMember:
        if (row.flagMember != nullptr) {
          // A pointer to member picks the field of pending_ that supplies the default. The item
          // gets a copy, so the field and the item are separate from here on.
          value = std::make_shared<Boolean>(pending_.*row.flagMember);
        } else {
          value = std::make_shared<String>(pending_.*row.textMember);
        }
        break;
    }
    addItem(row.name, std::move(value), row.section);
  }
}

void Config::load(const std::string& commandLineFile) {
  load(locateConfig(std::getenv("KivserverConfig"), commandLineFile));
}

void Config::load(const ConfigLocation& where) {
  try {
    // Members left over from an earlier load would otherwise become item defaults, because
    // createItems reads some of them from pending_.
    pending_ = ConfigMembers{};
    const std::string& dir = where.configDir;
    configDir_ = String(dir);
    configFile_ = String(where.configFile);
    clearError();
    accountsFile_ = String(normalisePath(dir + "/accounts"));
    greetingFile_ = String(normalisePath(dir + "/greeting"));
    waitForCDFile_ = String(normalisePath(dir + "/waitForCD"));
    readingMainFile_ = true;

    {
      WriterLock guard(itemsLock_);
      // Destroys the items, so pointers and references obtained from findItem or item before this
      // point are dead. That is why load() belongs before other threads start.
      items_.clear();
    }
    createItems();
    // Gives the derived members the item defaults and publishes them, so settings are usable even
    // if the files cannot be read.
    applyFileValues();

    try {
      pending_.gid = groupId(pending_.group);
    } catch (const Exception&) {
      // Id and name are replaced together so that they keep describing the same group; the user
      // below is treated the same way. The root file can still set another account afterwards.
      pending_.gid = 0;
      pending_.group = groupName(0);
    }
    try {
      pending_.uid = userId(pending_.user);
    } catch (const Exception&) {
      pending_.uid = 0;
      pending_.user = userName(0);
    }
    // Publishes the ids just resolved. readFiles applies again at its end, but if it throws first,
    // this snapshot is the one that ensurePassword takes the file owner from.
    applyFileValues();

    // Caught separately so that an unreadable main file becomes the configuration error and the
    // password step below still runs.
    try {
      readFiles();
    } catch (const Exception& e) {
      recordReadError(e.getMessage());
    }
    ensurePassword();
  } catch (const Exception& e) {
    std::printf("Config::load(): %s\n", e.getMessage().cstr());
  }
}

void Config::createMissingFiles() {
  // Runs before the read, so a first start writes a main file from the values in force and then
  // reads that same file back.
  if (missingOrEmpty(configFile_.str())) createConfigFile();
  if (missingOrEmpty(greetingFile_.str())) createGreetingFile();
  if (missingOrEmpty(waitForCDFile_.str())) createWaitForCDFile();
}

void Config::readFiles() {
  createMissingFiles();
  Log& log = Log::get();
  log.write(2, String::tmpRoot.append("Reading config file ").append(configFile_).append("..."));
  readingMainFile_ = true;
  // The main file has to come first: reading it resets the line marks, and the root file relies on
  // them. An item set in both files is refused in the root file as already set. If the main file
  // cannot be opened, the exception skips the root file and the final apply, and the active values
  // stay as they were.
  readConfigFile(configFile_);

  String root = String::tmpRoot.append(configFile_).append("-root");
  log.write(2, String::tmpRoot.append("Reading root config file ").append(root).append("..."));
  readingMainFile_ = false;
  readConfigFile(root);
  applyFileValues();
}

void Config::readConfigFile(const String& path) {
  // The root file names the account the daemon runs as: it counts only when nobody but root
  // can have written it. The descriptor that is read is the one checked, so the file cannot
  // be swapped between the check and the read; a link in its place is refused, and
  // O_NONBLOCK keeps a FIFO there from stalling the open.
  int flags = O_RDONLY | O_CLOEXEC;
  if (!readingMainFile_) flags |= O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.cstr(), flags));
  // With O_NOFOLLOW, ELOOP is how open reports a link as the last part of the path. Other open
  // failures, such as a missing root file, are not a refusal and end quietly further down.
  bool refused = !readingMainFile_ && !fd.valid() && errno == ELOOP;
  if (fd.valid() && !readingMainFile_) {
    struct stat st {};
    // Mode 0644 owned by root passes; 0664 fails on the group write bit, and a directory or FIFO
    // fails on its type. A failing fstat also refuses, since nothing is then known about the file.
    refused = ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
              (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  if (refused) {
    String text = String::tmpRoot.append("The root config file ")
                      .append(path)
                      .append(
                          " is ignored: it must be a regular file owned by root that only "
                          "root can write");
    recordReadError(text);
    Log::get().write(1, text);
    // Returns without throwing, so readFiles goes on to apply what the main file set.
    return;
  }
  // If fdopen fails, the descriptor still belongs to fd and is closed there. After success the
  // release below must follow, or both owners would close it.
  UniqueFile file(fd.valid() ? ::fdopen(fd.get(), "r") : nullptr);
  if (!file) {
    // A main file is required, while a root file is optional and its absence is no error.
    if (readingMainFile_) {
      throw Exception(String::tmpRoot.append("Cannot open the config file ").append(path));
    }
    return;
  }
  fd.release();  // the stream owns it now
  if (readingMainFile_) {
    WriterLock guard(itemsLock_);
    for (auto& [name, entry] : items_) {
      // Clears the marks that detect a second setting of an item. File values are kept, so an item
      // that no line sets in this read keeps the value it had.
      entry->line = -1;
      entry->editorValue.store(entry->fileValue.load());
      entry->message = String();
    }
    pending_.writers.clear();  // detection finds the drives again
  }
  char buffer[1024];
  int lineNo = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    ++lineNo;
    std::string_view line(buffer);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string_view name, value;
    // A # counts as a comment only in the first column. Name and value stay empty for such a line,
    // and it is skipped below like a blank one.
    if (line.empty() || line.front() != '#') {
      // Blanks, tabs and = all separate, in any mixture: "httpDir = /srv/www " and "httpDir
      // /srv/www" both give the name "httpDir" and the value "/srv/www". A value therefore cannot
      // begin with =, though it may contain one later.
      size_t p = 0;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      size_t start = p;
      while (p < line.size() && line[p] != '\0' && line[p] != '\t' && line[p] != ' ' &&
             line[p] != '=') {
        ++p;
      }
      name = line.substr(start, p - start);
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '=')) ++p;
      value = line.substr(p);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
    }
    // A line such as "=5" has a value but no name, so it passes this test and is reported as an
    // unknown symbol.
    if (name.empty() && value.empty()) continue;
    try {
      parseLine(lineNo, String(name), String(value));
    } catch (const Exception& e) {
      // Only the first bad line is recorded and logged: recordReadError raises the level to 100,
      // which silences the rest of this read while their good neighbours still take effect.
      if (getErrorLevel() <= 99) {
        String text = String::tmpRoot.append("Error in ")
                          .append(path)
                          .append(": line ")
                          .append(lineNo)
                          .append(": \"")
                          .append(name)
                          .append("=")
                          .append(value)
                          .append("\": ")
                          .append(e.getMessage());
        recordReadError(text);
        Log::get().write(1, text);
      }
    }
  }
}

void Config::parseLine(int line, const String& name, const String& valueText) {
  Log& log = Log::get();
  String value = valueText;
  // These names are accepted and dropped before the table is searched, so a file that still has
  // them gives no error.
  if (name.equalsIgnoreCase("maxSpeed") || name.equalsIgnoreCase("maxVerifySpeed")) return;
  if (name.equalsIgnoreCase("maxOpenSessions") && value.equalsIgnoreCase("auto")) {
    value = String("3");
  }
  {
    // The line is recorded in the entry: a write, so the exclusive lock.
    WriterLock guard(itemsLock_);
    // Table items go first, so the names further down are reached only when no item has that name.
    // The block releases the lock before addItem, getFile and setFileValue, which take it
    // themselves.
    if (auto it = items_.find(name.str()); it != items_.end()) {
      ConfigItem& entry = *it->second;
      if (entry.line >= 0) {
        throw Exception(
            String::tmpRoot.append(name).append(" already set in line ").append(entry.line));
      }
      // The value is parsed before the line is marked, so a line with a bad value leaves the item
      // unset and a later line may still set it.
      entry.fileValue.store(parseLike(*entry.activeValue.load(), value));
      entry.line = line;
      return;
    }
  }
  // Reached when the table has no such item yet. On a later read the item exists and the branch
  // above stores the new value.
  if (name.startsWith("device.")) {
    addItem(name.cstr(), std::make_shared<Integer>(parseInt(value.cstr())));
    return;
  }
  auto is = [&name](const char* key) { return name.equalsIgnoreCase(key); };
  if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
    log.write(2, "CDwriters line found -> ignored");
  } else if (is("CDROM") || is("CDROMs")) {
    log.write(2, "CDROMs line found");
  } else if (is("eMailOnError")) {
    // Taken without a check; errorMailAddress tests the address each time it is asked for.
    pending_.eMailOnError = value;
  } else if (is("group")) {
    // The account is taken from the root file alone, which only root can have written. In the main
    // file the line is passed over without an error.
    if (readingMainFile_) return;
    pending_.gid = groupId(value);
    pending_.group = value;
    log.write(2, String::tmpRoot.append("group = ")
                     .append(value)
                     .append(", gid = ")
                     .append(static_cast<int64_t>(pending_.gid)));
  } else if (is("homeDir")) {
    ::setenv("HOME", value.cstr(), 1);
  } else if (is("imageFile")) {
    throw Exception("now internal, remove line");
  } else if (is("imageOnTheFly")) {
    pending_.imageOnTheFly = parseBoolean(value.cstr());
  } else if (is("laser")) {
    pending_.laser = parseBoolean(value.cstr());
  } else if (is("logRequests") || is("logSubProcess") || is("logVerbose")) {
    // These old keys only ever raise the level.
    int atMost = is("logRequests") ? 2 : is("logSubProcess") ? 4 : 3;
    auto fileLevel = std::static_pointer_cast<const Integer>(getFile("logLevel"));
    // For logSubProcess=on, atMost is 4, so the level becomes 5 unless the level in force or the
    // file level is 5 or more already. logRequests leads to 3 and logVerbose to 4. setFileValue
    // does not mark the line, so a logLevel line further down still replaces the result.
    if (parseBoolean(value.cstr()) && pending_.logLevel <= atMost &&
        fileLevel->intValue() < atMost + 1) {
      setFileValue("logLevel", String::valueOf(atMost + 1));
    }
  } else if (is("maxCopies")) {
    pending_.maxCopies = static_cast<int>(wholeNumber(value));
  } else if (is("maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see Kivserver/config.eg)");
  } else if (is("organization")) {
    pending_.organization = value;
  } else if (is("removeSessions")) {
    pending_.removeSessions = parseBoolean(value.cstr());
  } else if (is("statusPortNo")) {
    pending_.statusPortNo = static_cast<uint16_t>(wholeNumber(value));
  } else if (is("user")) {
    if (readingMainFile_) return;
    // The lookup comes first because it throws for an unknown user, and then id and name both keep
    // their earlier values.
    pending_.uid = userId(value);
    pending_.user = value;
    log.write(2, String::tmpRoot.append("user = ")
                     .append(value)
                     .append(", uid = ")
                     .append(static_cast<int64_t>(pending_.uid)));
  } else if (is("waitForCD")) {
    pending_.waitForCD = static_cast<int>(wholeNumber(value));
  } else {
    // readConfigFile catches this and adds the path, line number and text, so messages thrown here
    // need only the reason.
    throw Exception("unknown symbol");
  }
}

// ---- the configuration password ----

String Config::readPassword() const {
  UniqueFd fd(::open(passwordFile().cstr(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A file that is missing, is a link or may not be opened yields the built-in value, which
  // passwordMatches rejects whatever is typed.
  if (!fd.valid()) return String(kInitialPassword);
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read broken off by a signal is repeated; any other error ends the loop like the end of the
    // file, with the text read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 4096) break;  // no password or hash is that long
  }
  // The first control character ends the password, so a trailing newline is dropped. The cast
  // matters where char is signed: bytes from 0x80 up would be negative and would cut the text
  // short.
  size_t end = 0;
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x1f) ++end;
  return String(text.substr(0, end));
}

void Config::writePassword(const String& password) const {
  // The owner comes from the published snapshot, not from pending_, so an account change must be
  // applied before the password is written for it.
  auto m = members();
  if (!replaceFile(passwordFile().str(), hashPassword(password), 0600, m->uid, m->gid)) {
    throw Exception(String::tmpRoot.append("Cannot write password to ").append(passwordFile()));
  }
}

bool Config::passwordMatches(const String& typed) const {
  String stored = readPassword();
  // The built-in value never opens it, whether no file holds a password or the file holds
  // that value because the generated one could not be stored.
  if (stored == kInitialPassword) return false;
  // The form of the stored text chooses the comparison, so old plain-text files and hashes work
  // side by side without a separate marker.
  if (stored.startsWith(kHashPrefix)) {
    return cryptMatches(typed, stored);
  }
  return sameBytes(typed.view(), stored.view());
}

bool Config::passwordIsPlainText() const {
  String stored = readPassword();
  // The built-in value is excluded because it stands for having no password, so there is nothing
  // to convert to a hash.
  return !(stored == kInitialPassword) && !stored.startsWith(kHashPrefix);
}

void Config::ensurePassword() {
  // A password of the administrator's own is left alone. A missing file, or one holding the
  // built-in value, leads to a new password.
  if (fileExists(passwordFile().str()) && !(readPassword() == kInitialPassword)) return;
  // The first password is generated, stored as a hash and handed to the administrator once.
  String first(randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8));
  // The hash is stored before the readable copy, so the copy does not announce a password that
  // failed to be stored. An exception from here ends in load(), which prints it.
  writePassword(first);
  std::string initial = initialPasswordFile().str();
  auto m = members();
  if (!replaceFile(initial, first.str() + "\n", 0600, m->uid, m->gid)) {
    throw Exception(String::tmpRoot.append("Cannot write password to ").append(String(initial)));
  }
  // Added last, so the note appears only when both files have been written.
  startupNotes_.push_back(
      String::tmpRoot.append("The first configuration password is in ").append(String(initial)));
}
