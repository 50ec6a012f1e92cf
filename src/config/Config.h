#pragma once
// The server's settings: a table of named, typed items, the settings that are plain members,
// the paths of the configuration directory, the error state of the last read, and the
// detected drives.
//
// Sharing between threads:
// - The item table is built by load() before any thread exists. Items are only ever added
//   later (drive detection at a reload, "device." lines), never removed; the table's shape is
//   guarded by a reader-writer lock that a lookup holds only while it finds the item. Every
//   write to the table, an added item or an entry's line or message, holds it exclusively.
//   The items and their defaults are the rows of kConfigItems (ConfigItems.h).
// - Every value is an immutable object published through an atomic shared pointer: a reader
//   on any thread sees the whole old or the whole new value, and a value it holds stays
//   alive while it uses it, whatever a reload does meanwhile.
// - The plain members are one immutable snapshot (Members) published the same way. A read
//   of the files fills a private copy (pending_) and publishes it when it ends, so readers
//   never see half a read.
// - The error state has a mutex of its own.
// Names compare without regard to letter case: a file may write HttpDir for httpDir.

#include <strings.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/Object.h"
#include "base/String.h"
#include "core/Log.h"

struct ConfigLocation;

struct ConfigItem {
  String name;
  int section = 0;  // section of the written file (1..7), 0 when the writer leaves it out
  std::shared_ptr<const Object> defaultValue;
  std::atomic<std::shared_ptr<const Object>> editorValue;
  std::atomic<std::shared_ptr<const Object>> fileValue;
  std::atomic<std::shared_ptr<const Object>> activeValue;
  // These two are plain fields: written only under the exclusive itemsLock_, read under it.
  String message;  // note shown beside the item in the web editor
  int line = -1;   // file line that set fileValue during the current read, -1 when none
};

// One detected drive.
struct WriterRecord {
  String devArg;           // cdrecord's dev= value: "b,t,l", or "ATAPI:b,t,l"
  String key;              // "device." + vendor and model without blanks + "-" + n
  String writerRawDevice;  // such as /dev/scd0
  String imageFile;        // spoolDir + "/cdimage" + index + ".iso"
  String name;             // vendor, model and revision
  String media;            // writable media, ", "-separated, or "-"
  // Maximum speed per medium: CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW; 0 = none.
  std::array<int, 8> speeds{};
};

// The settings that are not items.
struct ConfigMembers {
  String debug;
  int logLevel = 0;
  int maxMBytesInSpoolDir = 0;
  int maxMBytesPerSession = 0;
  int reservedMBytes = 0;
  bool supportForm = true;
  String user{"kivserve"};
  uid_t uid = 0;
  String group{"kivserve"};
  gid_t gid = 0;
  std::optional<String> eMailOnError;
  bool imageOnTheFly = true;
  bool laser = true;
  int maxCopies = 10;
  String organization{"unknown"};
  bool removeSessions = false;
  uint16_t statusPortNo = 0;
  int waitForCD = 10;
  int maxSpeed = 8;
  bool readerAvailable = false;
  bool mkisofsWithUTF8 = false;
  // cdrdao, cdrecord, dvd+rw-tools, mkisofs, mpg123, ogg123, sox
  std::array<String, 7> toolVersions{"", "cdrecord", "", "mkisofs", "", "", ""};
  std::vector<WriterRecord> writers;  // at most kMaxWriters
};

class Config : public LogSettings {
 public:
  static constexpr int kErrorNone = 0;
  static constexpr int kErrorSaved = 95;  // a saved configuration waits for a reload
  static constexpr int kError = 100;
  static constexpr size_t kMaxWriters = 20;  // the writer slots and the store count as many
  static constexpr const char* kInitialPassword = "fernbolt";

  Config();
  static Config& get();

  // Finds the files, builds the items, reads the main and the root file and makes sure a
  // configuration password exists. Never throws: the first problem becomes errorText, and
  // an exception that escapes anyway is printed as "Config::load(): " + its text.
  void load(const std::string& commandLineFile);
  // The same with the directory and the file given, whatever the environment says (a test's
  // configuration of its own).
  void load(const ConfigLocation& where);
  // The file reading of load and of every reload.
  void readFiles();
  // Rereads the files and checks the machine against them: the service account, the
  // directories, the tools and the drives. The first problem becomes the configuration error
  // and ends the checks; only a failure before the files are read (a system information run
  // that cannot start) reaches the caller. It runs tools, so it lives with the checks
  // (Reload.cpp), as do the two checks below.
  void reload();
  // The cdrecord program must not carry the resmgr patch; throws name + " with resmgr patch".
  void checkForResMgrPatch(const char* name) const;
  // mkisofs's version text, and whether it takes UTF-8 file names.
  void testMkisofs();

  // Lookups. A missing item throws name + " does not exist"; the wrong type throws
  // "invalid item in getActiveValue" (…Int, …Boolean, getEditorBoolean, getDefaultValue).
  bool hasItem(const char* name) const;
  String getActiveValue(const char* name) const;
  int getActiveInt(const char* name) const;
  bool getActiveBoolean(const char* name) const;
  bool getEditorBoolean(const char* name) const;
  String getDefaultValue(const char* name) const;
  std::shared_ptr<const Object> getActive(const char* name) const;
  std::shared_ptr<const Object> getFile(const char* name) const;
  std::shared_ptr<const Object> getDefault(const char* name) const;
  // The value the web editor shows and a post changes.
  std::shared_ptr<const Object> getEditor(const char* name) const;
  // The note the web editor shows beside the item.
  String getMessage(const char* name) const;
  void setMessage(const char* name, const String& message);
  // Item names in case-insensitive order.
  std::vector<String> itemNames() const;
  // The file line that set the item during the current read, -1 when none did.
  int lineOf(const char* name) const;
  int sectionOf(const char* name) const;

  // Adds an item whose four values are value; throws name + " already exists".
  void addItem(const char* name, std::shared_ptr<const Object> value, int section = 0);
  // Parses text by the item's type and stores it as its file value ("invalid boolean",
  // "invalid integer <text>"; a String takes the text as it is).
  void setFileValue(const char* name, const String& text);
  void setEditorValue(const char* name, const String& text);
  void resetEditorValue(const char* name);
  void commitEditorValue(const char* name);
  // Every active value := its file value, then the derived members; publishes the members.
  void applyFileValues();

  // The program a tool is run from (mkisofs from its internal path, cdrecord and cdrdao from
  // theirs, the others from their ...Path items; the ...SimulationPath item in simulation
  // mode where one exists).
  String toolPath(const char* tool) const;

  // The plain members as last published.
  std::shared_ptr<const ConfigMembers> members() const { return members_.load(); }
  // Changes the members outside the file reading (the checks at a reload, on the thread
  // that reloads) and publishes them; the next read starts from the changed values.
  template <typename F>
  void updateMembers(F change) {
    MutexLock guard(membersWriteLock_);
    change(pending_);
    members_.store(std::make_shared<const ConfigMembers>(pending_));
  }

  // LogSettings
  int logLevel() const override { return logLevel_.load(); }
  bool supportForm() const override { return supportForm_.load(); }
  String debug() const override { return getActiveValue("debug"); }
  String logDir() const override { return getActiveValue("logDir"); }

  const String& getConfigDir() const { return configDir_; }
  const String& getConfigFile() const { return configFile_; }
  const String& getAccountsFile() const { return accountsFile_; }
  const String& getGreetingFile() const { return greetingFile_; }
  const String& getWaitForCDFile() const { return waitForCDFile_; }
  String passwordFile() const { return String(configDir_.str() + "/password"); }
  // Where the first, generated password waits for the administrator until it is changed.
  String initialPasswordFile() const { return String(configDir_.str() + "/password.initial"); }

  // The file writer (ConfigWriter.cpp). Each builds its text in a buffer of its own, so
  // views built on several threads at once do not disturb each other.
  // The seven sections of a complete file, as text or as HTML.
  String writeConfigText(bool htmlMode) const;
  // Creates the main file from the values in force; throws "Cannot create configFile " + path.
  void createConfigFile() const;
  // The configuration view of the web pages.
  String configHtml() const;
  // Writes the file values into the existing main file, every other byte kept; throws
  // "Cannot open " + path or "Cannot write " + path.
  void saveConfigFile() const;
  // name + "=" + the text form of the item's file value (on/off for Booleans).
  String itemLine(const char* name) const;
  // Default greeting and reservation notice; throw "Cannot create " + path.
  void createGreetingFile() const;
  void createWaitForCDFile() const;

  // Records text and hint when level is above the current error level.
  void setError(int level, const String& text, const String& hint = String());
  String getErrorText() const;
  String getErrorHint() const;
  int getErrorLevel() const;
  void clearError();

  // The eMailOnError address when it is one the mail program may be given; none when the
  // item is unset or empty, or when its value is no mail address (a reload says so in the
  // log).
  std::optional<String> errorMailAddress() const;

  uid_t getUid() const { return members()->uid; }
  gid_t getGid() const { return members()->gid; }
  String getUser() const { return members()->user; }
  String getGroup() const { return members()->group; }

  // The configuration password: the stored text (a hash, or an old plain text), or the
  // initial value when there is none.
  String readPassword() const;
  // Stores the hash of password; throws "Cannot write password to " + path.
  void writePassword(const String& password) const;
  // Whether typed is the configuration password (constant time for an old plain text).
  bool passwordMatches(const String& typed) const;
  // Whether the stored password is an old plain text that the next successful post replaces
  // by its hash.
  bool passwordIsPlainText() const;
  // Lines for the log once it is open (load runs before it is), such as where the first
  // configuration password was put. Taking them empties the list.
  std::vector<String> takeStartupNotes() { return std::exchange(startupNotes_, {}); }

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

  ConfigItem& item(const char* name) const;
  ConfigItem* findItem(const std::string& name) const;
  void createItems();
  void readConfigFile(const String& path);
  void parseLine(int line, const String& name, const String& value);
  void recordReadError(const String& text);
  void createMissingFiles();
  void ensurePassword();

  mutable SharedMutex itemsLock_;  // guards the shape of items_ (not the values)
  std::map<std::string, std::unique_ptr<ConfigItem>, NoCase> items_ GUARDED_BY(itemsLock_);

  // Set by load before any thread exists, unchanged afterwards.
  String configDir_;
  String configFile_;
  String accountsFile_;
  String greetingFile_;
  String waitForCDFile_;

  // Only the thread that reads the files touches these.
  bool readingMainFile_ = true;
  ConfigMembers pending_;
  std::vector<String> startupNotes_;

  std::atomic<std::shared_ptr<const ConfigMembers>> members_;
  Mutex membersWriteLock_;  // serialises updateMembers
  std::atomic<int> logLevel_{1};
  std::atomic<bool> supportForm_{true};

  mutable Mutex errorLock_;  // guards the three below
  String errorText_ GUARDED_BY(errorLock_);
  String errorHint_ GUARDED_BY(errorLock_);
  int errorLevel_ GUARDED_BY(errorLock_) = 0;
};

// Where the configuration lives: the default directory and file, the file named by the
// environment variable KivserverConfig (its directory becoming the configuration directory),
// or the command line's file (the directory stays).
struct ConfigLocation {
  std::string configDir;
  std::string configFile;
};
ConfigLocation locateConfig(const char* environmentValue, const std::string& commandLineFile);

// Same class and the same flag, number or text.
bool sameValue(const Object& a, const Object& b);
// Trailing slashes removed, at least one character kept.
std::string normalisePath(std::string path);
// The parent of a normalised path: the text before its last slash, or "/".
std::string parentPath(const std::string& path);
// The variable's value, or the fallback when it is not set.
String environmentDefault(const char* variable, const char* fallback);
// The variable's directory (or the fallback) + "/" + name, normalised; for BINDIR, a file
// that is not there is looked for in /usr/bin and then /usr/local/bin.
String toolDefault(const char* variable, const char* fallback, const char* name);
