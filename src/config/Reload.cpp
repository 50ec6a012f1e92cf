// The reload: the files read again, then the machine checked against what they promise. The
// first problem becomes the configuration error the pages show, and while it stands command
// clients are turned away and the writer queues are not rebuilt.
//
// A reload runs on the thread that asked for it (the main thread at start-up, later a web
// connection), never while a command connection is open. Pages on other threads may read the
// values meanwhile: every value is replaced whole, and the drive records are published at
// once when the detection is done.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "config/ProcessSettings.h"
#include "config/Reload.h"
#include "core/Daemon.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

namespace {

bool isDirectory(const String& path) {
  struct stat st {};
  return ::stat(path.cstr(), &st) == 0 && S_ISDIR(st.st_mode);
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

bool readableWritable(const std::string& path, int depth, uid_t uid, gid_t gid, Visited& seen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  mode_t need = st.st_uid == uid   ? (S_IRUSR | S_IWUSR)
                : st.st_gid == gid ? (S_IRGRP | S_IWGRP)
                                   : (S_IROTH | S_IWOTH);
  if ((st.st_mode & need) != need) return false;
  if (!S_ISDIR(st.st_mode) || depth < 1) return true;
  // Links are followed, so a directory may be met again through one; it was tested then.
  if (!seen.emplace(st.st_dev, st.st_ino).second) return true;
  std::vector<std::string> names;
  if (!listDirectory(path, names)) return false;
  for (const std::string& name : names) {
    if (!readableWritable(path + "/" + name, depth - 1, uid, gid, seen)) return false;
  }
  return true;
}

// Whether uid (with gid) may create, rename and remove entries in the directory at path.
bool writableDirectory(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  mode_t need = st.st_uid == uid   ? (S_IWUSR | S_IXUSR)
                : st.st_gid == gid ? (S_IWGRP | S_IXGRP)
                                   : (S_IWOTH | S_IXOTH);
  return (st.st_mode & need) == need;
}

// The accounts file holds the password hashes; a mode that lets every local user read them
// is worth a line in the log, not a refusal to serve.
void warnIfReadableByOthers(const String& accountsFile) {
  struct stat st {};
  if (::stat(accountsFile.cstr(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
  Log::get().write(1,
                   String::tmpRoot.append("warning: the accounts file ")
                       .append(accountsFile)
                       .append(" is readable by others; it holds the password hashes [chmod 600 ")
                       .append(accountsFile)
                       .append("]"));
}

// Runs a program for the log only: its lines land there at level 5.
void logOutputOf(const Config& config, const String& program, const char* arg) {
  Process process(program, processSettings(config));
  process.addArg(String(arg));
  process.setLogFile(nullptr);
  process.runToEnd();
}

// Hint for a directory tree the server user cannot use.
String treeHint(const Config& config, const char* name, const String& path) {
  return String::tmpRoot.append("Try one of\n<ul>\n")
      .append("<li>change <a href=\"/config/directories.html\">")
      .append(name)
      .append("</a></li>\n<li>run<br>[chown ")
      .append(config.getUser())
      .append(" ")
      .append(path)
      .append(" -R]</li></ul>");
}

void checkDirectoryExists(const Config& config, const char* item) {
  String path = config.getActiveValue(item);
  if (!isDirectory(path)) {
    throw Exception(
        String::tmpRoot.append(item).append(" ").append(path).append(" does not exist"));
  }
}

void checkTools(Config& config) {
  if (config.getActiveBoolean("cdrdao")) checkTool(config, "cdrdao", kOwnCopy | kDvdTool);
  checkTool(config, "cdrecord", kOwnCopy | kDvdTool);
  if (config.getActiveBoolean("DVDSupport")) {
    checkTool(config, "dvd+rw-format", kDvdTool);
    checkTool(config, "dvd+rw-mediainfo", 0);
    checkTool(config, "growisofs", kDvdTool);
    checkGrowisofs(config);
  }
  checkTool(config, "mkisofs", kOwnCopy);
  if (config.getActiveBoolean("simulation")) {
    // The simulation replaces the drives, not mkisofs: it still runs from its own path.
    String path = config.getActiveValue("mkisofsInternalPath");
    UniqueFd fd(::open(path.cstr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      throw Exception(String::tmpRoot.append("Cannot read the required tool ").append(path),
                      String("/config/error/mkisofs.html"));
    }
  }
  if (config.getActiveBoolean("audioCDSupport")) {
    if (config.getActiveBoolean("MP3decoding")) checkTool(config, "mpg123", 0);
    // Ogg tracks are decoded by ogg123 into sox, which is checked with audio CDs anyway.
    if (config.getActiveBoolean("oggDecoding")) checkTool(config, "ogg123", 0);
    checkTool(config, "sox", 0);
  }
  checkTool(config, "setScheduler", kRunAsRoot);
  if (config.getActiveBoolean("verify")) checkTool(config, "verify", kDvdTool | kRunAsRoot);
}

// The drives, built aside and put in force at once. A step that fails leaves what the steps
// found until then (the drives parsed, the maxSpeed they give, the names inquired), so that
// the greeting and the pages show them beside the error.
void detectDrives(Config& config) {
  WriterDetection detection(config);
  try {
    detection.detectWriters();
    for (size_t i = 0; i < detection.writers().size(); ++i) detection.inquireWriter(i);
    detection.prepareDevices();
  } catch (const Exception&) {
    detection.publish();
    throw;
  }
  detection.publish();
}

}  // namespace

bool readableWritableTree(const std::string& path, int depth, uid_t uid, gid_t gid) {
  Visited seen;
  return readableWritable(path, depth, uid, gid, seen);
}

bool ownedTree(const std::string& path, int level, uid_t uid) {
  struct stat st {};
  int status = level <= 1 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (status != 0 || st.st_uid != uid) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  if (!listDirectory(path, names)) return false;
  for (const std::string& name : names) {
    if (!ownedTree(path + "/" + name, level + 1, uid)) return false;
  }
  return true;
}

void checkFileAccess(const Config& config, const char* label, const String& path) {
  auto m = config.members();
  if (m->uid == 0) return;
  if (readableWritableTree(path.str(), 1024, m->uid, m->gid)) return;
  throw Exception(String::tmpRoot.append("The user \"")
                      .append(m->user)
                      .append("\" cannot read and/or write the ")
                      .append(label)
                      .append(" \"")
                      .append(path)
                      .append("\""),
                  String::tmpRoot.append("Try\n<ul>\n<li>run<br>[chown ")
                      .append(m->user)
                      .append(" ")
                      .append(path)
                      .append("]</li></ul>"));
}

void checkConfigDirectory(const Config& config) {
  auto m = config.members();
  if (m->uid == 0) return;
  const String& dir = config.getConfigDir();
  if (writableDirectory(dir.str(), m->uid, m->gid)) return;
  throw Exception(String::tmpRoot.append("The user \"")
                      .append(m->user)
                      .append("\" cannot create files in the configuration directory \"")
                      .append(dir)
                      .append("\""),
                  String("/config/error/configDirectory.html"));
}

void chownLogFiles(const Config& config) {
  giveLogFiles(config.getActiveValue("logDir"), config.getUid(), config.getGid());
}

void Config::reload() {
  Log& log = Log::get();
  log.write(1, "Config::reload() started");
  // A saved configuration waiting for this reload, or the error of the last one, gives way
  // to what this one finds.
  if (getErrorLevel() == kError || getErrorText().indexOf("pending") >= 0) clearError();

  // The system, for a support request's log; the tools' versions are logged by their checks.
  logOutputOf(*this, String("/bin/uname"), "-a");

  try {
    readFiles();
    auto m = members();
    if (m->uid == 0) {
      log.write(1, String::tmpRoot.append("warning: serving as root (the configured user ")
                       .append(m->user)
                       .append(" has user id 0)"));
    }
    warnIfReadableByOthers(accountsFile_);
    // The address goes to the mail program as its recipient: anything else is not used.
    if (m->eMailOnError && !m->eMailOnError->isEmpty() && !errorMailAddress()) {
      log.write(1, String::tmpRoot.append("eMailOnError ")
                       .append(*m->eMailOnError)
                       .append(" is no mail address: failed jobs are not mailed"));
    }

    try {
      for (const String& name : itemNames()) {
        auto value = getActive(name.cstr());
        // The editor's typed password never belongs in a log.
        String text = name.equalsIgnoreCase("password") && !value->toString().isEmpty()
                          ? String("*")
                          : value->toString();
        log.write(
            5, String::tmpRoot.append('"').append(name).append("\" \"").append(text).append('"'));
      }
    } catch (const Exception& e) {
      log.write(2, e.getMessage());
    }

    if (::geteuid() != m->uid || ::getegid() != m->gid) {
      throw Exception(String::tmpRoot.append("Cannot set user \"")
                          .append(m->user)
                          .append("\" and group \"")
                          .append(m->group)
                          .append("\""),
                      String("Restart Kivserver as root by [/etc/init.d/Kivserver restart]"));
    }
    checkDirectoryExists(*this, "logDir");
    checkDirectoryExists(*this, "projectsDir");
    checkDirectoryExists(*this, "spoolDir");

    checkTools(*this);
    applyFileValues();
    checkFileAccess(*this, "accounts", accountsFile_);
    checkFileAccess(*this, "password", passwordFile());
    checkConfigDirectory(*this);

    if (m->uid != 0) {
      for (const char* item : {"logDir", "projectsDir"}) {
        String path = getActiveValue(item);
        if (!readableWritableTree(path.str(), 1024, m->uid, m->gid)) {
          throw Exception(String::tmpRoot.append(item)
                              .append(" ")
                              .append(path)
                              .append(" or a file below it")
                              .append(" is not read and/or writable by the user \"")
                              .append(m->user)
                              .append("\""),
                          treeHint(*this, item, path));
        }
      }
      String spool = getActiveValue("spoolDir");
      if (!ownedTree(spool.str(), 0, m->uid)) {
        throw Exception(String::tmpRoot.append("spoolDir ")
                            .append(spool)
                            .append(" or a file below it")
                            .append(" is not owned by the user \"")
                            .append(m->user)
                            .append("\""),
                        treeHint(*this, "spoolDir", spool));
      }
    }

    testMkisofs();
    checkCdrecord(*this);
    checkGracetime(*this);

    detectDrives(*this);

    if (getActiveBoolean("audioCDSupport")) {
      if (getActiveBoolean("MP3decoding")) checkMpg123(*this);
      if (getActiveBoolean("oggDecoding")) checkOgg123(*this);
      checkSox(*this);
    }

    // What the checks corrected takes effect, and the editor starts from the values in force.
    applyFileValues();
    WriterLock guard(itemsLock_);
    for (auto& [name, entry] : items_) {
      entry->editorValue.store(entry->fileValue.load());
      entry->message = String();
    }
  } catch (const Exception& e) {
    log.write(1, String::tmpRoot.append("reload(): ").append(e.getMessage()));
    setError(kError, e.getMessage(), e.getHint());
  }
}
