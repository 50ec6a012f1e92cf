#pragma once
// The server's settings: a table of named, typed items (default, file and active value
// each) and the members that are not items (the service user and group, the error state).
//
// Built once by load() before any thread exists. Readers on other threads take an item's
// active value through an atomic shared pointer, so a later reload that publishes new values
// never frees a value under a reader: it sees the whole old or the whole new one.
//
// Names compare without regard to letter case: a file may write HttpDir for httpDir.

#include <strings.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Object.h"
#include "base/String.h"
#include "core/Log.h"

struct ConfigItem {
  String name;
  std::shared_ptr<const Object> defaultValue;
  std::shared_ptr<const Object> fileValue;
  std::atomic<std::shared_ptr<const Object>> activeValue;
  int line = -1;  // file line that set fileValue during the current read, -1 when none
};

class Config : public LogSettings {
 public:
  Config();
  static Config& get();

  // Finds the files, builds the items and reads the main and the root file. Never throws:
  // the first problem becomes errorText.
  void load(const std::string& commandLineFile);

  String getActiveValue(const char* name) const;
  int getActiveInt(const char* name) const;
  bool getActiveBoolean(const char* name) const;

  // LogSettings
  int logLevel() const override { return logLevel_.load(); }
  bool supportForm() const override { return supportForm_.load(); }
  String debug() const override { return getActiveValue("debug"); }
  String logDir() const override { return getActiveValue("logDir"); }

  const String& getConfigDir() const { return configDir_; }
  const String& getConfigFile() const { return configFile_; }
  String getErrorText() const;
  int getErrorLevel() const;
  uid_t getUid() const { return uid_; }
  gid_t getGid() const { return gid_; }
  const String& getUser() const { return user_; }
  const String& getGroup() const { return group_; }

  // Name lookups in the system's user and group databases.
  static uid_t userId(const String& name);   // throws "Unknown user: " + name
  static gid_t groupId(const String& name);  // throws "Unknown group: " + name
  static String userName(uid_t uid);
  static String groupName(gid_t gid);

 private:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
  };

  void addItem(const char* name, std::shared_ptr<const Object> value);
  ConfigItem& item(const char* name);
  const ConfigItem& item(const char* name) const;
  std::shared_ptr<const Object> active(const char* name) const;
  void readFiles();
  void readConfigFile(const String& path);
  void parseLine(int line, const String& name, const String& value);
  void applyFileValues();
  void recordError(const String& text);

  std::map<std::string, std::unique_ptr<ConfigItem>, NoCase> items_;
  String configDir_;
  String configFile_;
  String user_{"kivserve"};
  String group_{"kivserve"};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool readingMainFile_ = true;
  std::atomic<int> logLevel_{1};
  std::atomic<bool> supportForm_{true};

  mutable std::mutex errorLock_;  // guards errorText_ and errorLevel_
  String errorText_;
  int errorLevel_ = 0;
};

// Trailing slashes removed, at least one character kept.
std::string normalisePath(std::string path);
