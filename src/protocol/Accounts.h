#pragma once
// The accounts file: one account per line, "ID:hash:e-mail\n".
//
// The file is the only state; every operation reads it afresh, so a change made by the
// account tools is seen at once. Its path is the configuration's accountsFile, read at each
// operation (or the path the object was built with).
//
// Locking:
// - lock_ serialises every file access of this object across the daemon's threads.
// - A writer also holds an exclusive flock on "accounts.lock" beside the file for its whole
//   read-change-write; the account tools take the same lock, so a tool run while the daemon
//   creates accounts no longer loses either change. The lock has a file of its own because
//   every write replaces the accounts file by a rename: a lock taken on the file itself would
//   stay with the old inode, and the next writer would lock the new one unhindered.
// - Readers take no file lock: a rename shows them the whole old or the whole new file.
// - newAccount holds no lock while the mail program runs (up to its time limit): logins and
//   other accounts must not wait for a slow mail relay.
//
// Hashes: a password set from now on is stored as a SHA-512 crypt hash with a fresh salt; a
// line may still hold the old 11-character DES hash of the fixed salt "Qz" (the salt itself
// cut off), which is checked the old way, first eight characters only. Passwords and hashes
// never reach the log.

#include <chrono>
#include <optional>
#include <utility>
#include "base/Mutex.h"

#include "base/String.h"

class Config;

class Accounts {
 public:
  struct Account {
    String hash;
    String eMail;
  };

  // On the configuration's accountsFile, as it stands at each operation.
  explicit Accounts(const Config& config) : config_(&config) {}
  explicit Accounts(String path) : path_(std::move(path)) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The daemon's instance, on the configuration's accountsFile.
  static Accounts& get();

  // The first line whose ID field equals id; throws "Cannot open %s." with the path.
  std::optional<Account> getByID(const String& id);
  // Adds a line with the hash of password; throws "ID already in use.", "Cannot open %s."
  // (unreadable file) or "Cannot write to the accounts file.". A missing file is created
  // with mode 0600.
  void add(const String& id, const String& password, const String& eMail);
  // Throws "Unknown user." or "Invalid password." (and "Cannot open %s.").
  void check(const String& id, const String& password);
  // Stores the hash of password for id, keeping its e-mail; an unknown id changes nothing
  // and is no error. Throws "Cannot open %s.", "Cannot open " + path or "Cannot write " + path.
  void changePassword(const String& id, const String& password);
  // Removes id's lines; throws "Cannot open " + path or "Cannot write " + path.
  void remove(const String& id);

  // How long the mail program of newAccount may take.
  static constexpr std::chrono::milliseconds kMailLimit = std::chrono::seconds(60);

  // The command newAccount: checks the name and the address, adds the account with a
  // generated password and mails the password to eMail within mailLimit; a mail that fails
  // removes the account again.
  void newAccount(const String& id, const String& eMail, bool managedAccounts,
                  std::chrono::milliseconds mailLimit);

  String path() const;

 private:
  // Replaces every line of id by line (nothing when line is empty), keeping every other byte.
  void replaceLine(const String& id, const String& line) EXCLUDES(lock_);

  const Config* const config_ = nullptr;
  const std::optional<String> path_;
  Mutex lock_;  // guards every access to the file by this object
};
