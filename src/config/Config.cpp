#include "config/Config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Exception.h"
#include "base/NoDestructor.h"
#include "base/Values.h"
#include "core/UniqueFd.h"

namespace {

String environmentDefault(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return String(value != nullptr ? value : fallback);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string normalisePath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Config::Config() = default;

Config& Config::get() {
  static NoDestructor<Config> instance;
  return instance.get();
}

void Config::addItem(const char* name, std::shared_ptr<const Object> value) {
  auto [it, inserted] = items_.try_emplace(name, nullptr);
  if (!inserted) throw Exception(String::tmpRoot.append(name).append(" already exists"));
  auto created = std::make_unique<ConfigItem>();
  created->name = String(name);
  created->defaultValue = value;
  created->fileValue = value;
  created->activeValue.store(value);
  it->second = std::move(created);
}

const ConfigItem& Config::item(const char* name) const {
  auto it = items_.find(name);
  if (it == items_.end()) throw Exception(String::tmpRoot.append(name).append(" does not exist"));
  return *it->second;
}

ConfigItem& Config::item(const char* name) {
  return const_cast<ConfigItem&>(static_cast<const Config*>(this)->item(name));
}

std::shared_ptr<const Object> Config::active(const char* name) const {
  return item(name).activeValue.load();
}

String Config::getActiveValue(const char* name) const {
  auto value = active(name);
  if (!value->instanceOf("String")) throw Exception("invalid item in getActiveValue");
  return static_cast<const String&>(*value);
}

int Config::getActiveInt(const char* name) const {
  auto value = active(name);
  if (!value->instanceOf("Integer")) throw Exception("invalid item in getActiveInt");
  return static_cast<const Integer&>(*value).intValue();
}

bool Config::getActiveBoolean(const char* name) const {
  auto value = active(name);
  if (!value->instanceOf("Boolean")) throw Exception("invalid item in getActiveBoolean");
  return static_cast<const Boolean&>(*value).booleanValue();
}

String Config::getErrorText() const {
  std::scoped_lock guard(errorLock_);
  return errorText_;
}

int Config::getErrorLevel() const {
  std::scoped_lock guard(errorLock_);
  return errorLevel_;
}

void Config::recordError(const String& text) {
  std::scoped_lock guard(errorLock_);
  if (errorLevel_ > 99) return;  // the first error of a read is the one kept
  errorText_ = text;
  errorLevel_ = 100;
}

uid_t Config::userId(const String& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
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

void Config::load(const std::string& commandLineFile) {
  try {
    std::string dir = "/etc/Kivserver";
    std::string file = normalisePath(dir + "/config");
    if (const char* env = std::getenv("KivserverConfig"); env != nullptr) {
      file = normalisePath(env);
      dir = parentOf(file);
    }
    if (!commandLineFile.empty()) file = commandLineFile;
    configDir_ = String(dir);
    configFile_ = String(file);
    {
      std::scoped_lock guard(errorLock_);
      errorText_ = String();
      errorLevel_ = 0;
    }

    user_ = String("kivserve");
    group_ = String("kivserve");
    items_.clear();
    addItem("debug", std::make_shared<String>(""));
    addItem("logDir", std::make_shared<String>(environmentDefault("LOGDIR", "/var/log/Kivserver")));
    addItem("logLevel", std::make_shared<Integer>(1));
    addItem("portNo", std::make_shared<Integer>(12411));
    addItem("supportForm", std::make_shared<Boolean>(true));
    applyFileValues();

    try {
      gid_ = groupId(group_);
    } catch (const Exception&) {
      gid_ = 0;
      group_ = groupName(0);
    }
    try {
      uid_ = userId(user_);
    } catch (const Exception&) {
      uid_ = 0;
      user_ = userName(0);
    }

    try {
      readFiles();
    } catch (const Exception& e) {
      recordError(e.getMessage());
    }
  } catch (const Exception& e) {
    std::printf("Config::load(): %s\n", e.getMessage().cstr());
  }
}

void Config::readFiles() {
  Log& log = Log::get();
  log.write(2, String::tmpRoot.append("Reading config file ").append(configFile_).append("..."));
  readingMainFile_ = true;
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
  bool refused = !readingMainFile_ && !fd.valid() && errno == ELOOP;
  if (fd.valid() && !readingMainFile_) {
    struct stat st {};
    refused = ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
              (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  if (refused) {
    recordError(String::tmpRoot.append("The root config file ")
                    .append(path)
                    .append(" is ignored: it must be a regular file owned by root that only "
                            "root can write"));
    return;
  }
  std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "r") : nullptr;
  if (file == nullptr) {
    if (readingMainFile_) {
      throw Exception(String::tmpRoot.append("Cannot open the config file ").append(path));
    }
    return;
  }
  fd.release();  // the stream owns it now
  if (readingMainFile_) {
    for (auto& [name, entry] : items_) entry->line = -1;
  }
  char buffer[1024];
  int lineNo = 0;
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    ++lineNo;
    std::string_view line(buffer);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string_view name, value;
    if (line.empty() || line.front() != '#') {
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
    if (name.empty() && value.empty()) continue;
    try {
      parseLine(lineNo, String(name), String(value));
    } catch (const Exception& e) {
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
        recordError(text);
        Log::get().write(1, text);
      }
    }
  }
  std::fclose(file);
}

void Config::parseLine(int line, const String& name, const String& value) {
  if (auto it = items_.find(name.str()); it != items_.end()) {
    ConfigItem& entry = *it->second;
    if (entry.line >= 0) {
      throw Exception(
          String::tmpRoot.append(name).append(" already set in line ").append(entry.line));
    }
    std::shared_ptr<const Object> current = entry.activeValue.load();
    if (current->instanceOf("Boolean")) {
      entry.fileValue = std::make_shared<Boolean>(parseBoolean(value.cstr()));
    } else if (current->instanceOf("Integer")) {
      entry.fileValue = std::make_shared<Integer>(parseInt(value.cstr()));
    } else {
      entry.fileValue = std::make_shared<String>(value);
    }
    entry.line = line;
    return;
  }
  if (name.equalsIgnoreCase("group")) {
    if (readingMainFile_) return;
    gid_ = groupId(value);
    group_ = value;
    Log::get().write(2, String::tmpRoot.append("group = ")
                            .append(group_)
                            .append(", gid = ")
                            .append(static_cast<int64_t>(gid_)));
    return;
  }
  if (name.equalsIgnoreCase("user")) {
    if (readingMainFile_) return;
    uid_ = userId(value);
    user_ = value;
    Log::get().write(2, String::tmpRoot.append("user = ")
                            .append(user_)
                            .append(", uid = ")
                            .append(static_cast<int64_t>(uid_)));
    return;
  }
  throw Exception("unknown symbol");
}

void Config::applyFileValues() {
  for (auto& [name, entry] : items_) entry->activeValue.store(entry->fileValue);
  logLevel_.store(getActiveInt("logLevel"));
  supportForm_.store(getActiveBoolean("supportForm"));
}
