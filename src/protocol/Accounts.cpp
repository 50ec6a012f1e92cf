#include "protocol/Accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/NoDestructor.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Secrets.h"
#include "core/UniqueFd.h"
#include "process/Mail.h"

namespace {

// Names that stand for files and directories of the server's own beside the users' ones.
constexpr const char* kReservedNames[] = {"CDinfos",  "archive",  "bin", "config",
                                          "connects", "lineStr",  "log", "projects",
                                          "root",     "sessions", "vlog"};
constexpr const char* kInvalidParts[] = {".log", ".vlog", "-", ":", "/", "\\", ".."};

// A value as it is written to and searched in the file. ":" would end its field; a newline
// (which no client line can carry, but a tool's argument can) would end its line.
std::string fieldText(const String& value) {
  std::string text = value.str();
  for (char& c : text) {
    if (c == ':' || c == '\n') c = '_';
  }
  return text;
}

std::string accountLine(const std::string& id, const std::string& hash, const std::string& eMail) {
  return id + ":" + hash + ":" + eMail + "\n";
}

// The old form: DES crypt with the fixed salt "Qz", the salt cut off.
bool matchesOldHash(const String& password, const String& stored) {
  crypt_data data{};
  const char* hash = crypt_r(password.cstr(), "Qz", &data);
  if (hash == nullptr || hash[0] == '*' || std::strlen(hash) != 13) return false;
  return sameBytes(hash + 2, stored.view());
}

bool passwordMatches(const String& password, const String& stored) {
  if (stored.startsWith("$")) return cryptMatches(password, stored);
  return matchesOldHash(password, stored);
}

// The first account line of id in content. A line is taken whole, however long: cutting it
// into pieces would let the tail of a long ID pass for an account of its own.
std::optional<Accounts::Account> findAccount(const std::string& content, const std::string& id) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos && line.substr(0, first) == id) {
      std::string_view rest = line.substr(second + 1);
      return Accounts::Account{String(line.substr(first + 1, second - first - 1)),
                               String(rest.substr(0, rest.find(':')))};
    }
    start = end + 1;
  }
  return std::nullopt;
}

// content with every line that starts with id + ":" replaced by line; false when none does.
bool replaceLines(std::string& content, const std::string& id, const std::string& line) {
  const std::string key = id + ":";
  std::string result;
  bool changed = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    if (content.compare(start, key.size(), key) == 0) {
      result += line;
      changed = true;
    } else {
      result.append(content, start, end - start);
    }
    start = end;
  }
  if (changed) content = std::move(result);
  return changed;
}

// The whole file, or nothing with errno set.
std::optional<std::string> readWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Who a new accounts file or lock file belongs to: the owner of the accounts file when there
// is one, else of its directory. A tool run as root thus leaves files the daemon's own
// account can still use.
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
Owner ownerFor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || ::stat(directoryOf(path).c_str(), &st) == 0) {
    return {st.st_uid, st.st_gid};
  }
  return {};
}

void logFailure(const char* what, const std::string& path) {
  int err = errno;
  Log::get().write(1, String::tmpRoot.append("accounts: cannot ")
                          .append(what)
                          .append(" ")
                          .append(String(path))
                          .append(": ")
                          .append(std::strerror(err)));
  errno = err;
}

// The exclusive flock shared by the daemon and the tools, held while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& accountsPath) {
    std::string path = accountsPath + ".lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // flock needs no write access: a lock file made by another account may still be read.
    if (!fd_.valid() && errno == EACCES) {
      fd_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd_.valid()) {
      logFailure("open the lock file", path);
      return;
    }
    if (::geteuid() == 0) {
      Owner owner = ownerFor(accountsPath);
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0 && (st.st_uid != owner.uid || st.st_gid != owner.gid)) {
        int ignored = ::fchown(fd_.get(), owner.uid, owner.gid);
        (void)ignored;
      }
    }
    int r;
    do {
      r = ::flock(fd_.get(), LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      logFailure("lock", path);
      fd_.reset();
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// The file holds the password hashes: whatever mode it was left with, only its owner may
// read it once it has been rewritten.
bool writeAccounts(const std::string& path, const std::string& content) {
  Owner owner = ownerFor(path);
  if (replaceFileWithMode(path, content, 0600, owner.uid, owner.gid)) return true;
  logFailure("write", path);
  return false;
}

Exception cannotOpenForReading(const std::string& path) {
  logFailure("read", path);
  return Exception("Cannot open %s.", path.c_str());
}

}  // namespace

Accounts& Accounts::get() {
  static NoDestructor<Accounts> instance(Config::get());
  return instance.get();
}

String Accounts::path() const { return path_ ? *path_ : config_->getAccountsFile(); }

std::optional<Accounts::Account> Accounts::getByID(const String& id) {
  MutexLock guard(lock_);
  std::string file = path().str();
  std::optional<std::string> content = readWhole(file);
  if (!content) throw cannotOpenForReading(file);
  return findAccount(*content, fieldText(id));
}

void Accounts::add(const String& id, const String& password, const String& eMail) {
  std::string hash = hashPassword(password);
  MutexLock guard(lock_);
  std::string file = path().str();
  WriteLock fileLock(file);
  std::optional<std::string> content = readWhole(file);
  if (!content) {
    // The first account creates the file.
    if (errno != ENOENT) throw cannotOpenForReading(file);
    content.emplace();
  }
  std::string key = fieldText(id);
  if (findAccount(*content, key)) throw Exception("ID already in use.");
  if (!fileLock.held()) throw Exception("Cannot write to the accounts file.");
  // A last line without its newline would otherwise run into the new one.
  if (!content->empty() && content->back() != '\n') *content += '\n';
  *content += accountLine(key, hash, fieldText(eMail));
  if (!writeAccounts(file, *content)) throw Exception("Cannot write to the accounts file.");
}

void Accounts::check(const String& id, const String& password) {
  std::optional<Account> account = getByID(id);
  if (!account) throw Exception("Unknown user.");
  if (!passwordMatches(password, account->hash)) throw Exception("Invalid password.");
}

void Accounts::changePassword(const String& id, const String& password) {
  std::string hash = hashPassword(password);
  MutexLock guard(lock_);
  std::string file = path().str();
  WriteLock fileLock(file);
  std::optional<std::string> content = readWhole(file);
  if (!content) throw cannotOpenForReading(file);
  std::string key = fieldText(id);
  std::optional<Account> account = findAccount(*content, key);
  if (!account) return;
  if (!fileLock.held()) throw Exception(String::tmpRoot.append("Cannot write ").append(file));
  replaceLines(*content, key, accountLine(key, hash, account->eMail.str()));
  if (!writeAccounts(file, *content)) {
    throw Exception(String::tmpRoot.append("Cannot write ").append(file));
  }
}

void Accounts::remove(const String& id) { replaceLine(id, String()); }

void Accounts::replaceLine(const String& id, const String& line) {
  MutexLock guard(lock_);
  std::string file = path().str();
  WriteLock fileLock(file);
  std::optional<std::string> content = readWhole(file);
  if (!content) {
    logFailure("read", file);
    throw Exception(String::tmpRoot.append("Cannot open ").append(file));
  }
  if (!replaceLines(*content, fieldText(id), line.str())) return;
  if (!fileLock.held() || !writeAccounts(file, *content)) {
    throw Exception(String::tmpRoot.append("Cannot write ").append(file));
  }
}

void Accounts::newAccount(const String& id, const String& eMail, bool managedAccounts,
                          std::chrono::milliseconds mailLimit) {
  if (managedAccounts) throw Exception("Ask the admin for an account!");
  for (const char* name : kReservedNames) {
    if (id.equals(name)) throw Exception("reserved user name");
  }
  for (const char* part : kInvalidParts) {
    if (id.indexOf(part) >= 0) throw Exception("invalid user name");
  }
  Exception mailFailed(
      String::tmpRoot.append("Sending an eMail to ").append(eMail).append(" failed."));
  if (!validMailAddress(eMail.view())) {
    Log::get().write(1, String::tmpRoot.append("newAccount: refused mail address ").append(eMail));
    throw mailFailed;
  }

  String password(randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8));
  add(id, password, eMail);

  std::string body = "User: " + id.str() + ", Password: " + password.str();
  for (char& c : body) {
    if (static_cast<unsigned char>(c) < 32) c = '_';
  }
  body += '\n';
  MailOutcome mail = sendMail("Plinth Account", eMail.str(), body, mailLimit);
  if (mail.sent) {
    Log::get().write(3, String::tmpRoot.append("account ")
                            .append(id)
                            .append(" created, its password mailed to ")
                            .append(eMail));
    return;
  }
  Log::get().write(1, String::tmpRoot.append("mail to ")
                          .append(eMail)
                          .append(" failed: ")
                          .append(String(mail.detail)));
  try {
    remove(id);
  } catch (const Exception& e) {
    // The client learns that the mail failed; that the account is still there, only the
    // administrator can mend.
    Log::get().write(1, String::tmpRoot.append("account ")
                            .append(id)
                            .append(" not removed again: ")
                            .append(e.getMessage()));
  }
  throw mailFailed;
}
