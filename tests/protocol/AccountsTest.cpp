// The accounts file as the command session and the tools use it: its lines byte for byte,
// the login texts for old and new hashes, the names and addresses newAccount refuses, and the
// mail program as it is run (a recording script first on the PATH stands in for it).

#include "protocol/Accounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "core/Log.h"
#include "support/TestSupport.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

// "oldie" has the old DES hash of "oldpass1" (salt "Qz" cut off), "last" that of the empty
// password; "nomail" the SHA-512 hash of "Longer password 18" and no e-mail; "a_b" was added
// as "a:b".
const std::string kOldie = "oldie:A114lN1WI26:old@example.org\n";
// The fields are name, hash and e-mail, parted by colons. The last colon stays when there is no
// e-mail.
const std::string kNomail =
    "nomail:$6$abcdefghijklmnop$U6K33fYe1XQaufr4Ve.8KC2ou6xVWZcJ9DujLP3IfHn1ImkqN3aZ9uTHjIAZZboV1"
    "LWJuxYMBs8RXNsGGWm28.:\n";
// The first line has no colon and "one:colon" has just one, so neither is an account. Both stay in
// the file so that the tests can show that a rewrite copies unknown lines unchanged.
const std::string kFile = "# kept as it is\n" + kOldie + kNomail +
                          "a_b:A114lN1WI26:colon@example.org\n"
                          "one:colon\n"
                          "last:KsrWCYxmRPY:last@example.org\n";

// Matches a new hash: "$6$", a salt of 16 characters, "$" and 86 characters of hash. It has no
// group of its own, so the callers can put brackets around it and count their groups as written.
const char* const kNewHash = R"(\$6\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{86})";

// The exception's text, or "" when none was thrown.
std::string failure(const std::function<void()>& action) {
  // Other exception types pass through and fail the test. The empty text for success lets a table
  // hold good and bad cases side by side.
  try {
    action();
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Kept for TearDown and also placed behind the new directory, since the recording script still
    // needs cat and sleep from the usual places.
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    std::filesystem::create_directories(dir_.file("bin"));
    ::setenv("PATH", (dir_.file("bin") + ":" + oldPath_).c_str(), 1);
    writeFile(file(), kFile);
  }
  // The environment belongs to the whole test program; without this, later tests would search a
  // directory that has been deleted.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  std::string file() const { return dir_.file("accounts"); }
  std::string calls() const { return dir_.file("mail.calls"); }

  // A mail program that records its arguments and its input, then runs tail.
  void installMail(const std::string& tail) {
    std::string script = dir_.file("bin/mail");
    writeFile(script,
              "#!/bin/sh\n{ printf 'ARGS'; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
              "done; printf '\\n'; cat; } >> " +
                  calls() + "\n" + tail + "\n");
    ::chmod(script.c_str(), 0755);
  }

  // The limit is how long the mail program may take. A minute is far more than the recording
  // script needs, so a slow machine does not turn a good case into a failed one.
  void newAccount(const String& id, const String& eMail,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    accounts_.newAccount(id, eMail, false, limit);
  }

  TempDir dir_;
  // Must stay below dir_: members are initialized in the order of their declaration, and this one
  // takes its path from dir_. It is built before SetUp writes the file.
  Accounts accounts_{String(dir_.file("accounts"))};
  std::string oldPath_;
};

TEST_F(AccountsTest, CheckKnowsOldAndNewHashesAndTellsUnknownUsersFromWrongPasswords) {
  struct Case {
    const char* id;
    const char* password;
    const char* failure;
  };
  // Names are compared as a whole and with their case, so "Oldie" and "old" are unknown. "a:b" is
  // found as "a_b", because a colon would split the line. A line with a missing field does not
  // count as an account, even if its name matches.
  const Case cases[] = {
      {"oldie", "oldpass1", ""},
      // The old hash sees only the first eight characters.
      {"oldie", "oldpass1 and more", ""},
      {"oldie", "oldpass2", "Invalid password."},
      {"oldie", "", "Invalid password."},
      {"last", "", ""},
      {"nomail", "Longer password 18", ""},
      // The new one sees every character.
      {"nomail", "Longer p", "Invalid password."},
      {"nomail", "Longer password 18X", "Invalid password."},
      // The hash itself is no password.
      {"nomail", "$6$abcdefghijklmnop$U6K33fYe1XQaufr4Ve", "Invalid password."},
      {"a:b", "oldpass1", ""},
      {"Oldie", "oldpass1", "Unknown user."},
      {"old", "oldpass1", "Unknown user."},
      {"one", "colon", "Unknown user."},
      {"# kept as it is", "", "Unknown user."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { accounts_.check(c.id, c.password); }), c.failure)
        << c.id << " / " << c.password;
  }
  auto nomail = accounts_.getByID("nomail");
  // Stops here if the account is missing, before the optional is dereferenced.
  ASSERT_TRUE(nomail.has_value());
  EXPECT_EQ(nomail->eMail.str(), "");
  EXPECT_EQ(accounts_.getByID("oldie")->eMail.str(), "old@example.org");
}

TEST_F(AccountsTest, AddAppendsOneLineWithAFreshSaltAndKeepsEveryOtherByte) {
  ::chmod(file().c_str(), 0640);
  accounts_.add("new:user", "secret", "me@example.org");
  accounts_.add("second", "secret", "");

  std::string content = readFile(file());
  // This has to be an ASSERT: if the file had become shorter than kFile, the substr for the added
  // part would throw.
  ASSERT_EQ(content.substr(0, kFile.size()), kFile);
  std::smatch m;
  // The match results point into this string, so it needs a name and must live as long as m is
  // used.
  std::string added = content.substr(kFile.size());
  ASSERT_TRUE(std::regex_match(added, m,
                               std::regex(std::string("new_user:(") + kNewHash +
                                          "):me@example\\.org\nsecond:(" + kNewHash + "):\n")))
      << added;
  // The hash text contains its salt, so two equal hashes of "secret" would mean that the salt was
  // not chosen anew.
  EXPECT_NE(m[1].str(), m[2].str()) << "the same password got the same salt";
  // The caller goes on using the name with the colon; the lookup replaces it in the same way as
  // add did.
  EXPECT_EQ(failure([&] { accounts_.check("new:user", "secret"); }), "");
  EXPECT_EQ(failure([&] { accounts_.check("second", "secret"); }), "");
  // The hashes are the owner's alone after a rewrite, whatever mode the file had.
  EXPECT_EQ(fileMode(file()), 0600u);

  EXPECT_EQ(failure([&] { accounts_.add("oldie", "x", "y@example.org"); }), "ID already in use.");
  // "a:b" collides with the stored "a_b", since the names are compared after the replacement.
  EXPECT_EQ(failure([&] { accounts_.add("a:b", "x", ""); }), "ID already in use.");
  EXPECT_EQ(readFile(file()), content);
}

TEST_F(AccountsTest, AddEndsAnUnfinishedLastLineAndCreatesAMissingFileForItsOwnerOnly) {
  // The last line has no line end. Appending to it directly would join "y" and its hash to the
  // e-mail address of "x".
  writeFile(file(), "x:KsrWCYxmRPY:x@example.org");
  accounts_.add("y", "pw", "");
  EXPECT_TRUE(std::regex_match(
      readFile(file()),
      std::regex(std::string("x:KsrWCYxmRPY:x@example\\.org\ny:") + kNewHash + ":\n")));

  // add may start a new accounts file, unlike check, changePassword and remove, which report a
  // missing one.
  Accounts fresh(String(dir_.file("fresh")));
  fresh.add("first", "pw", "");
  EXPECT_EQ(fileMode(dir_.file("fresh")), 0600u);
  EXPECT_EQ(failure([&] { fresh.check("first", "pw"); }), "");
}

TEST_F(AccountsTest, ChangePasswordRewritesOnlyThatAccountsLineAndKeepsItsMail) {
  accounts_.changePassword("nomail", "fresh one");
  accounts_.changePassword("oldie", "also new");
  std::string content = readFile(file());
  // Matching the whole file shows that the lines keep their order and that the other accounts are
  // untouched. The account with an old hash gets one of the new form, and an empty e-mail field
  // stays empty.
  EXPECT_TRUE(
      std::regex_match(content, std::regex("# kept as it is\noldie:" + std::string(kNewHash) +
                                           ":old@example\\.org\nnomail:" + kNewHash +
                                           ":\na_b:A114lN1WI26:colon@example\\.org\none:colon\n"
                                           "last:KsrWCYxmRPY:last@example\\.org\n")))
      << content;
  EXPECT_EQ(failure([&] { accounts_.check("nomail", "fresh one"); }), "");
  EXPECT_EQ(failure([&] { accounts_.check("nomail", "Longer password 18"); }), "Invalid password.");
  EXPECT_EQ(failure([&] { accounts_.check("oldie", "also new"); }), "");
  EXPECT_EQ(failure([&] { accounts_.check("oldie", "oldpass1"); }), "Invalid password.");

  // Not an account: nothing changes and nothing is wrong.
  accounts_.changePassword("nobody", "pw");
  // The line "one:colon" has the right name but is no account, so it must not be given a hash.
  accounts_.changePassword("one", "pw");
  EXPECT_EQ(readFile(file()), content);
}

TEST_F(AccountsTest, EveryRewriteLeavesTheFileReadableByItsOwnerOnly) {
  struct Rewrite {
    const char* title;
    std::function<void()> run;
  };
  // The three calls that write the file. Each needs the starting content: "another" has to be
  // free, and "oldie" and "last" have to exist.
  const Rewrite rewrites[] = {
      {"add", [&] { accounts_.add("another", "pw", ""); }},
      {"changePassword", [&] { accounts_.changePassword("oldie", "pw"); }},
      {"remove", [&] { accounts_.remove("last"); }},
  };
  for (mode_t before : {0644, 0664, 0666, 0604, 0640}) {
    for (const Rewrite& rewrite : rewrites) {
      std::ostringstream title;
      title << rewrite.title << " of a file with mode 0" << std::oct << before;
      SCOPED_TRACE(title.str());
      // Content and mode are set again for each run, because the run before has changed the
      // accounts and left the mode at 0600.
      writeFile(file(), kFile);
      ASSERT_EQ(::chmod(file().c_str(), before), 0);
      rewrite.run();
      // A call that found nothing to do would leave the file alone and say nothing about the mode
      // after a rewrite.
      EXPECT_NE(readFile(file()), kFile) << "nothing was rewritten";
      EXPECT_EQ(fileMode(file()), 0600u);
    }
  }
}

TEST_F(AccountsTest, AFileThatCannotBeReadOrWrittenGivesTheToolsTexts) {
  std::string missing = dir_.file("missing");
  Accounts none{String(missing)};
  EXPECT_EQ(failure([&] { none.check("oldie", "oldpass1"); }), "Cannot open " + missing + ".");
  EXPECT_EQ(failure([&] { none.changePassword("oldie", "x"); }), "Cannot open " + missing + ".");
  // remove words its message without the full stop that the other two have, and the comparison is
  // exact.
  EXPECT_EQ(failure([&] { none.remove("oldie"); }), "Cannot open " + missing);

  // The file could be created but its directories are missing, and add does not make them.
  std::string nowhere = dir_.file("no/such/dir/accounts");
  Accounts unwritable{String(nowhere)};
  EXPECT_EQ(failure([&] { unwritable.add("x", "y", ""); }), "Cannot write to the accounts file.");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(AccountsTest, NewAccountRefusesReservedAndInvalidNamesAndManagedAccounts) {
  // The mail program would succeed if it were called, so a name that got past the rules would show
  // up in the accounts file and in the recorded calls.
  installMail("exit 0");
  struct Case {
    const char* id;
    const char* failure;
  };
  // The reserved names are refused as whole names, the others for what they contain. "a:b" is
  // refused here although add takes it and stores "a_b": the rules for a new account are stricter
  // than those of the file.
  const Case cases[] = {
      {"log", "reserved user name"},     {"root", "reserved user name"},
      {"CDinfos", "reserved user name"}, {"vlog", "reserved user name"},
      {"lineStr", "reserved user name"}, {"a-b", "invalid user name"},
      {"a:b", "invalid user name"},      {"a/b", "invalid user name"},
      {"a\\b", "invalid user name"},     {"my.log", "invalid user name"},
      {"x.vlog1", "invalid user name"},  {"..", "invalid user name"},
      {"a..b", "invalid user name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { newAccount(c.id, "me@example.org"); }), c.failure) << c.id;
  }
  // The name and the address are good; the third argument alone leads to the refusal.
  EXPECT_EQ(failure([&] {
              accounts_.newAccount("fine", "me@example.org", true, std::chrono::seconds(60));
            }),
            "Ask the admin for an account!");
  EXPECT_EQ(readFile(file()), kFile);
  // The recorder creates this file on its first run, so its absence means that no mail was sent.
  EXPECT_FALSE(std::filesystem::exists(calls()));
}

TEST_F(AccountsTest, NewAccountMailsOnlyToPlainAddresses) {
  installMail("exit 0");
  // 64 + 1 + 185 + 4 makes 254 characters, which is still taken. The case with another "l" in
  // front has 65 before the "@" and 255 in all, and is refused.
  const std::string longest = std::string(64, 'l') + "@" + std::string(185, 'd') + ".org";
  ASSERT_EQ(longest.size(), 254u);
  struct Case {
    std::string address;
    bool taken;
  };
  // The address becomes an argument of the mail program, which would read a leading "-" as an
  // option and a blank as part of something other than one address. So there must be exactly one
  // "@", with text on both sides, and an underscore is allowed before it but not after.
  const Case cases[] = {
      {"me@example.org", true},
      {"first.last+tag%x_y-z@mail-1.example.co.uk", true},
      {longest, true},
      {"l" + longest, false},
      {"-oQueue=/tmp@example.org", false},
      {"-me@example.org", false},
      {"me@exa mple.org", false},
      {"me@example.org victim@example.org", false},
      {"me@example.org;reboot", false},
      {"me@exa_mple.org", false},
      {"me", false},
      {"@example.org", false},
      {"me@", false},
      {"me@a@b", false},
      {"", false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    // A new name for each case, so that no case fails because an earlier one has taken the name.
    std::string id = "user" + std::to_string(++serial);
    std::string before = readFile(file());
    std::string text = failure([&] { newAccount(id, c.address); });
    if (c.taken) {
      EXPECT_EQ(text, "") << c.address;
      EXPECT_TRUE(accounts_.getByID(id).has_value()) << c.address;
    } else {
      // A refused address gives the same text as a mail that failed, and the file is as it was
      // before the call.
      EXPECT_EQ(text, "Sending an eMail to " + c.address + " failed.") << c.address;
      EXPECT_EQ(readFile(file()), before) << c.address;
    }
  }
  // Only the three taken addresses reached the mail program.
  std::string recorded = readFile(calls());
  std::regex run("(^|\n)ARGS ");
  // Counts the runs by their "ARGS " at the start of a line, so the same letters inside an
  // argument or body are not counted.
  EXPECT_EQ(std::distance(std::sregex_iterator(recorded.begin(), recorded.end(), run),
                          std::sregex_iterator()),
            3)
      << recorded;
}

TEST_F(AccountsTest, TheMailProgramGetsSubjectAndRecipientAsArgumentsAndTheBodyOnItsInput) {
  installMail("exit 0");
  newAccount("alice", "alice@example.org");
  // A name with a control byte passes the name rules; the mail shows it with "_".
  newAccount("tab\there", "bob@example.org");

  std::string recorded = readFile(calls());
  std::smatch m;
  // The pattern covers the whole record: two runs in the order of the calls, one recipient each
  // and a body of one line. The groups pick out the two generated passwords of eight capital
  // letters.
  ASSERT_TRUE(
      std::regex_match(recorded, m,
                       std::regex("ARGS \\[-s\\] \\[Plinth Account\\] \\[alice@example\\.org\\]\n"
                                  "User: alice, Password: ([A-Z]{8})\n"
                                  "ARGS \\[-s\\] \\[Plinth Account\\] \\[bob@example\\.org\\]\n"
                                  "User: tab_here, Password: ([A-Z]{8})\n")))
      << recorded;
  EXPECT_EQ(failure([&] { accounts_.check("alice", m[1].str()); }), "");
  // The account keeps the tab in its name; the replacement by "_" affects the text of the mail
  // alone.
  EXPECT_EQ(failure([&] { accounts_.check("tab\there", m[2].str()); }), "");
  EXPECT_EQ(accounts_.getByID("alice")->eMail.str(), "alice@example.org");
  EXPECT_EQ(readFile(file()).substr(0, kFile.size()), kFile);
}

TEST_F(AccountsTest, AMailThatFailsRemovesTheAccountAgainAndNamesTheAddress) {
  struct Case {
    const char* what;
    const char* script;  // nullptr: no mail program on the PATH at all
  };
  // The case without a program has to come last, because it narrows the PATH to the empty
  // directory and that lasts until TearDown. The script that does not read covers a body that may
  // be written to a pipe nobody reads any more.
  const Case cases[] = {
      {"exit status", "#!/bin/sh\ncat >/dev/null\nexit 1\n"},
      {"ends without reading", "#!/bin/sh\nexit 75\n"},
      {"killed", "#!/bin/sh\nkill -9 $$\n"},
      {"missing", nullptr},
  };
  for (const Case& c : cases) {
    std::string mail = dir_.file("bin/mail");
    // Clears the script of the case before; removing a file that does not exist is no error.
    std::filesystem::remove(mail);
    if (c.script != nullptr) {
      writeFile(mail, c.script);
      ::chmod(mail.c_str(), 0755);
    } else {
      ::setenv("PATH", dir_.file("bin").c_str(), 1);
    }
    EXPECT_EQ(failure([&] { newAccount("bob", "bob@example.org"); }),
              "Sending an eMail to bob@example.org failed.")
        << c.what;
    // The file is back to its first state byte for byte, so the account that was added before the
    // mail has been taken out again.
    EXPECT_EQ(readFile(file()), kFile) << c.what;
  }
}

TEST_F(AccountsTest, AHangingMailIsKilledWithWhatItStartedAtTheLimit) {
  // The script starts a helper, writes down both pids and then waits, so it runs on until it is
  // killed at the limit of 300 ms.
  installMail("sleep 300 & echo $! > " + dir_.file("helper.pid") + "; echo $$ > " +
              dir_.file("mail.pid") + "; wait");
  EXPECT_EQ(failure([&] { newAccount("bob", "bob@example.org", 300ms); }),
            "Sending an eMail to bob@example.org failed.");
  EXPECT_EQ(readFile(file()), kFile);

  pid_t mail = std::atoi(readFile(dir_.file("mail.pid")).c_str());
  pid_t helper = std::atoi(readFile(dir_.file("helper.pid")).c_str());
  // atoi gives 0 for an empty file, which would mean that the script was stopped before it wrote
  // its pid.
  ASSERT_GT(mail, 0);
  ASSERT_GT(helper, 0);
  // The mail program is gone as soon as the call returns. Its helper is not a child of this
  // process and may take a moment longer, so it is polled for up to ten seconds.
  EXPECT_FALSE(running(mail));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (running(helper) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running(helper));
}

// Two objects stand for the daemon and a tool: their mutexes are separate, so only the lock
// on the file keeps a change from overwriting the other's.
TEST_F(AccountsTest, ConcurrentAddsFromSeparateObjectsNeverLoseALine) {
  constexpr int kEach = 25;
  // Each thread makes its own object and adds names with its own letter, p0 to p24 and q0 to q24,
  // so that no name is refused as already in use.
  auto adder = [this](char prefix) {
    Accounts accounts{String(file())};
    for (int i = 0; i < kEach; ++i)
      accounts.add(std::string(1, prefix) + std::to_string(i), "pw", "");
  };
  std::thread first(adder, 'p');
  std::thread second(adder, 'q');
  first.join();
  second.join();
  std::string content = readFile(file());
  EXPECT_EQ(content.substr(0, kFile.size()), kFile);
  for (char prefix : {'p', 'q'}) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = std::string(1, prefix) + std::to_string(i);
      EXPECT_TRUE(accounts_.getByID(id).has_value()) << id;
    }
  }
  // The lookups above would miss a line written twice or torn apart; the count does not. The file
  // starts with 6 lines, and 2 times 25 more make 56.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'),
            std::count(kFile.begin(), kFile.end(), '\n') + 2 * kEach);
}

// Sends the log into the test's directory at a detailed level, so that steps logged at low levels
// of detail and at higher ones are both searched for secrets.
class Settings : public LogSettings {
 public:
  explicit Settings(std::string dir) : dir_(std::move(dir)) {}
  int logLevel() const override { return 9; }
  bool supportForm() const override { return true; }
  String debug() const override { return String(""); }
  String logDir() const override { return String(dir_); }

 private:
  std::string dir_;
};

TEST_F(AccountsTest, NoPasswordAndNoHashReachesTheLog) {
  Settings settings(dir_.path());
  Log& log = Log::get();
  log.setSettings(&settings);
  log.open(false);
  log.takeExcerpt();

  installMail("exit 0");
  newAccount("alice", "alice@example.org");
  // The recorder notes the mail before this tail makes it fail, so the password generated for bob
  // is known although his account is removed again.
  installMail("cat >/dev/null; exit 1");
  EXPECT_NE(failure([&] { newAccount("bob", "bob@example.org"); }), "");
  EXPECT_NE(failure([&] { newAccount("carol", "-carol@example.org"); }), "");
  EXPECT_NE(failure([&] { accounts_.check("oldie", "wrong one"); }), "");
  accounts_.changePassword("oldie", "typed secret");
  Accounts unwritable{String(dir_.file("no/such/dir/accounts"))};
  EXPECT_NE(failure([&] { unwritable.add("x", "typed secret", ""); }), "");

  std::string written = readFile(dir_.file("log"));
  std::string excerpt = log.takeExcerpt().str();
  // The log outlives this test while settings is a local object, so its pointer has to be taken
  // back before the test ends. The texts to be searched are fetched before that.
  log.setSettings(nullptr);

  // "$6$" stands for any new hash, since they all begin with it; the last entry is the old hash of
  // "oldie".
  std::vector<std::string> secrets = {"typed secret", "wrong one", "$6$", "A114lN1WI26"};
  std::string mails = readFile(calls());
  std::regex mailed("Password: ([A-Z]{8})");
  for (auto it = std::sregex_iterator(mails.begin(), mails.end(), mailed);
       it != std::sregex_iterator(); ++it) {
    secrets.push_back((*it)[1].str());
  }
  // Four fixed texts and the passwords mailed for alice and bob make 6. Carol's address was
  // refused, so no mail was recorded for her. The count guards against a pattern that finds no
  // password and leaves nothing to search for.
  ASSERT_EQ(secrets.size(), 6u) << mails;
  // The log did record these steps; none of them shows a secret.
  EXPECT_NE(written.find("alice"), std::string::npos) << written;
  EXPECT_NE(written.find("bob@example.org"), std::string::npos) << written;
  for (const std::string& text : {written, excerpt}) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
}

}  // namespace
