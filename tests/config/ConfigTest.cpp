// The configuration as an administrator meets it: what the lines of the main and the root
// file set, the one error text a bad file leaves, the lookups by name, and where the files
// are looked for.

#include "config/Config.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Exception.h"
#include "core/Log.h"
#include "support/TestSupport.h"

using kivtest::readFile;
using kivtest::TempDir;
using kivtest::writeFile;
using ::testing::HasSubstr;

using kivtest::EnvVar;

using kivtest::LogCapture;
using kivtest::thrown;

namespace {

// Counts overlapping matches too, since each search restarts one character after the last hit:
// "aa" in "aaa" gives 2.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Holds copies of the names, because getpwnam and getgrgid return pointers into storage that later
// lookups may overwrite.
struct Account {
  std::string user;
  uid_t uid;
  std::string group;
  gid_t gid;
};

// The nobody account and its primary group, when this system has them.
std::optional<Account> nobody() {
  passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return std::nullopt;
  group* primary = ::getgrgid(user->pw_gid);
  if (primary == nullptr) return std::nullopt;
  return Account{user->pw_name, user->pw_uid, primary->gr_name, primary->gr_gid};
}

// GoogleTest builds a new fixture object for each test, so no test sees the files another one left
// in dir_.
class ConfigTest : public ::testing::Test {
 protected:
  std::string mainFile() const { return dir_.file("config"); }
  // The root file is found by its name alone: the main file's path with "-root" appended, in the
  // same directory.
  std::string rootFile() const { return dir_.file("config-root"); }

  // The configuration directory is the test's own: loading creates the greeting, template
  // and password files there.
  std::unique_ptr<Config> loadFile(const std::string& path) const {
    // A value the test has already set is kept, so a test can choose its own location. Otherwise
    // the variable names the main file. The object is local, so a test that calls load again on
    // the returned Config sets the variable once more itself.
    EnvVar directory("KivserverConfig", std::getenv("KivserverConfig")
                                            ? std::getenv("KivserverConfig")
                                            : mainFile().c_str());
    auto config = std::make_unique<Config>();
    config->load(path);
    return config;
  }
  // Writes the main file and loads it; a root file is read when the test wrote one.
  std::unique_ptr<Config> load(const std::string& text) const {
    // An empty text still creates the file, so load("") reads a file that sets nothing and shows
    // the built-in defaults. Calling loadFile without this step leads to the case where the main
    // file is missing.
    writeFile(mainFile(), text);
    return loadFile(mainFile());
  }
  // The explicit chmod makes the mode exact whatever the umask is, which matters because the mode
  // decides whether a root file is honoured. A failing ASSERT_EQ leaves only this helper; the
  // calling test goes on.
  void writeRoot(const std::string& text, mode_t mode = 0644) const {
    writeFile(rootFile(), text);
    ASSERT_EQ(::chmod(rootFile().c_str(), mode), 0);
  }
  std::string mainError(const std::string& tail) const { return "Error in " + mainFile() + tail; }

  TempDir dir_;
};

// Each row is a whole main file. Where portNo is expected to be 12411 or debug to be empty, the
// line had no effect and the default shows through.
TEST_F(ConfigTest, LineSyntax) {
  struct Case {
    const char* text;
    int portNo;
    const char* debug;
    const char* errorTail;  // after "Error in " + the file; "" when the file is clean
  };
  // The name ends at the first blank or '='. The following run of blanks and '=' is skipped, and
  // trailing blanks are cut, while blanks inside the value stay: "debug == \t= x  y" gives "x  y".
  // Errors quote the line as name=value after this split, so "port No 2000" becomes "port=No
  // 2000". A '#' starts a comment only in the first column; after leading blanks it is read as a
  // name, hence "#=note".
  const Case cases[] = {
      {"portNo=2000\n", 2000, "", ""},
      {"portNo 2000\n", 2000, "", ""},
      {"portNo = = 2000\n", 2000, "", ""},
      {"portNo\t=\t 2000\n", 2000, "", ""},
      {"portNo2000\n", 12411, "", ": line 1: \"portNo2000=\": unknown symbol"},
      {"  \t portNo 2000\n", 2000, "", ""},
      {"portNo 2000 \t \n", 2000, "", ""},
      {"portNo 2000", 2000, "", ""},
      {"PORTNO 2000\n", 2000, "", ""},
      {"PortNo=2000\nDEBUG=x\n", 2000, "x", ""},
      {"\n   \n\t\n\nportNo 2000\n", 2000, "", ""},
      {"#portNo 2000\n", 12411, "", ""},
      {"# portNo 2000\n#\n", 12411, "", ""},
      {"  # note\n", 12411, "", ": line 1: \"#=note\": unknown symbol"},
      {"\n=2000\n", 12411, "", ": line 2: \"=2000\": unknown symbol"},
      {"port No 2000\n", 12411, "", ": line 1: \"port=No 2000\": unknown symbol"},
      {"debug a = b  \t\n", 12411, "a = b", ""},
      {"debug == \t= x  y\n", 12411, "x  y", ""},
      {"debug\n", 12411, "", ""},
      {"debug #x\n", 12411, "#x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = load(c.text);
    EXPECT_EQ(config->getActiveInt("portNo"), c.portNo);
    EXPECT_EQ(config->getActiveValue("debug").str(), c.debug);
    if (*c.errorTail == '\0') {
      EXPECT_EQ(config->getErrorText().str(), "");
      EXPECT_EQ(config->getErrorLevel(), 0);
    } else {
      EXPECT_EQ(config->getErrorText().str(), mainError(c.errorTail));
      // The level goes together with the text: 100 when an error was recorded, 0 when there is
      // none.
      EXPECT_EQ(config->getErrorLevel(), 100);
    }
  }
}

TEST_F(ConfigTest, OnlyTheFirstBadLineIsReportedAndLaterLinesStillApply) {
  // The capture has to exist before the load, because the error is logged while the file is being
  // read.
  LogCapture log(dir_.path());
  auto config = load(
      "# settings\n"
      "\n"
      "bogus 1\n"
      "portNo 8x\n"
      "portNo 2000\n"
      "logLevel 3\n"
      "alsoBogus\n"
      "debug http\n");
  std::string expected = mainError(": line 3: \"bogus=1\": unknown symbol");
  EXPECT_EQ(config->getErrorText().str(), expected);
  EXPECT_EQ(config->getErrorLevel(), 100);
  // The failed line 4 did not claim the item, so line 5 sets it.
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);
  EXPECT_EQ(config->getActiveInt("logLevel"), 3);
  EXPECT_EQ(config->logLevel(), 3);
  EXPECT_EQ(config->debug().str(), "http");

  std::string logged = log.text();
  EXPECT_THAT(logged, HasSubstr(expected));
  // A count of 1 shows that the later bad lines are left out of the log as well as out of the
  // error text.
  EXPECT_EQ(count(logged, "Error in "), 1) << logged;
}

TEST_F(ConfigTest, AnItemSetTwiceKeepsTheFirstValue) {
  auto config = load(
      "logLevel 2\n"
      "\n"
      "portNo 2001\n"
      "#portNo 2002\n"
      "debug x\n"
      "\n"
      "PortNo 2003\n"
      "portNo 2004\n");
  EXPECT_EQ(config->getErrorText().str(),
            mainError(": line 7: \"PortNo=2003\": PortNo already set in line 3"));
  EXPECT_EQ(config->getActiveInt("portNo"), 2001);
  EXPECT_EQ(config->getActiveInt("logLevel"), 2);

  // Each read starts afresh: the same lines once more are no repetition.
  EnvVar directory("KivserverConfig", mainFile().c_str());
  config->load(mainFile());
  EXPECT_EQ(config->getErrorText().str(),
            mainError(": line 7: \"PortNo=2003\": PortNo already set in line 3"));
  EXPECT_EQ(config->getActiveInt("portNo"), 2001);
}

// On, true and 1, or off, false and 0, are accepted in any case. Anything else, including no
// value, is an error and leaves the default, true. Since that is also the value of "On", the error
// text is what tells an accepted line from a refused one.
TEST_F(ConfigTest, BooleanValues) {
  struct Case {
    const char* line;
    bool expected;
    const char* errorTail;
  };
  const Case cases[] = {
      {"supportForm On", true, ""},
      {"supportForm  on  ", true, ""},
      {"supportForm\t=\ton\t", true, ""},
      {"supportForm TRUE", true, ""},
      {"supportForm 1", true, ""},
      {"supportForm 0", false, ""},
      {"supportForm off", false, ""},
      {"supportForm False", false, ""},
      {"supportForm YES", true, ": line 1: \"supportForm=YES\": invalid boolean"},
      {"supportForm onn", true, ": line 1: \"supportForm=onn\": invalid boolean"},
      {"supportForm", true, ": line 1: \"supportForm=\": invalid boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto config = load(std::string(c.line) + "\n");
    EXPECT_EQ(config->getActiveBoolean("supportForm"), c.expected);
    // The named lookup and the direct accessor must agree, also after a refused value.
    EXPECT_EQ(config->supportForm(), c.expected);
    EXPECT_EQ(config->getErrorText().str(), *c.errorTail == '\0' ? "" : mainError(c.errorTail));
  }
}

// A missing value counts as 0 without an error, unlike for a boolean. A minus sign and leading
// zeros are accepted; a plus sign, a hex prefix, an inner blank or trailing letters make the whole
// value invalid, so "8x" does not become 8 and the default 12411 stays.
TEST_F(ConfigTest, IntegerValues) {
  struct Case {
    const char* line;
    int expected;
    const char* errorTail;
  };
  const Case cases[] = {
      {"portNo 2000", 2000, ""},
      {"portNo -5", -5, ""},
      {"portNo 007", 7, ""},
      {"portNo", 0, ""},
      {"portNo =", 0, ""},
      {"portNo 8x", 12411, ": line 1: \"portNo=8x\": invalid integer <8x>"},
      {"portNo +5", 12411, ": line 1: \"portNo=+5\": invalid integer <+5>"},
      {"portNo 1 2", 12411, ": line 1: \"portNo=1 2\": invalid integer <1 2>"},
      {"portNo 0x10", 12411, ": line 1: \"portNo=0x10\": invalid integer <0x10>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto config = load(std::string(c.line) + "\n");
    EXPECT_EQ(config->getActiveInt("portNo"), c.expected);
    EXPECT_EQ(config->getErrorText().str(), *c.errorTail == '\0' ? "" : mainError(c.errorTail));
  }
}

TEST_F(ConfigTest, LookupsByName) {
  // LOGDIR is unset first, since a value inherited from the environment would replace the built-in
  // log directory expected below.
  EnvVar logDir("LOGDIR", nullptr);
  auto config = load("");
  EXPECT_EQ(config->getActiveInt("PortNo"), 12411);
  EXPECT_EQ(config->getActiveInt("LOGLEVEL"), 1);
  EXPECT_EQ(config->logLevel(), 1);
  EXPECT_TRUE(config->getActiveBoolean("supportform"));
  EXPECT_EQ(config->getActiveValue("Debug").str(), "");
  EXPECT_EQ(config->getActiveValue("logdir").str(), "/var/log/Kivserver");

  struct Case {
    std::function<void()> call;
    const char* expected;
  };
  // Two failures are told apart. An unknown name is quoted as the caller wrote it, so the empty
  // name leaves a text that starts with a blank, and "port" does not match as a prefix of portNo.
  // A known name of another type gives "invalid item in" and the lookup's name; no value is
  // converted between types.
  const Case cases[] = {
      {[&] { config->getActiveInt("portno2"); }, "portno2 does not exist"},
      {[&] { config->getActiveValue("port"); }, "port does not exist"},
      {[&] { config->getActiveBoolean(""); }, " does not exist"},
      {[&] { config->getActiveInt("logDir"); }, "invalid item in getActiveInt"},
      {[&] { config->getActiveInt("supportForm"); }, "invalid item in getActiveInt"},
      {[&] { config->getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { config->getActiveValue("supportForm"); }, "invalid item in getActiveValue"},
      {[&] { config->getActiveBoolean("logLevel"); }, "invalid item in getActiveBoolean"},
      {[&] { config->getActiveBoolean("debug"); }, "invalid item in getActiveBoolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrown(c.call), c.expected);
}

TEST_F(ConfigTest, LogDirDefaultComesFromTheEnvironment) {
  EnvVar logDir("LOGDIR", "/srv/kivlogs");
  auto config = load("");
  EXPECT_EQ(config->getActiveValue("logDir").str(), "/srv/kivlogs");
  EXPECT_EQ(config->logDir().str(), "/srv/kivlogs");
  // LOGDIR is still set here, so this shows that a line in the file wins over the environment.
  config = load("logDir /var/other\n");
  EXPECT_EQ(config->getActiveValue("logDir").str(), "/var/other");
}

// The user and the group are settled separately: a system may have a kivserve user but no such
// group, and then only the group falls back to id 0.
TEST_F(ConfigTest, DefaultAccountIsKivserveOrRoot) {
  auto config = load("");
  if (passwd* user = ::getpwnam("kivserve"); user != nullptr) {
    EXPECT_EQ(config->getUser().str(), "kivserve");
    EXPECT_EQ(config->getUid(), user->pw_uid);
  } else {
    // The expected name is looked up from id 0 rather than written as "root", because the system's
    // account data decides what that id is called.
    EXPECT_EQ(config->getUser().str(), Config::userName(0).str());
    EXPECT_EQ(config->getUid(), 0u);
  }
  if (group* primary = ::getgrnam("kivserve"); primary != nullptr) {
    EXPECT_EQ(config->getGroup().str(), "kivserve");
    EXPECT_EQ(config->getGid(), primary->gr_gid);
  } else {
    EXPECT_EQ(config->getGroup().str(), Config::groupName(0).str());
    EXPECT_EQ(config->getGid(), 0u);
  }
}

// In the main file these lines are passed over entirely. The unknown names are not reported, and
// neither is the second user or group line, although both would be errors for other items.
TEST_F(ConfigTest, UserAndGroupInTheMainFileAreIgnored) {
  auto baseline = load("");
  auto config = load(
      "user nobody\n"
      "GROUP nogroup\n"
      "user no-such-user-kv\n"
      "group no-such-group-kv\n");
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getUser().str(), baseline->getUser().str());
  EXPECT_EQ(config->getUid(), baseline->getUid());
  EXPECT_EQ(config->getGroup().str(), baseline->getGroup().str());
  EXPECT_EQ(config->getGid(), baseline->getGid());
}

// Root is needed because a root file counts only when root owns it, and the file is owned by
// whoever runs the test.
TEST_F(ConfigTest, RootFileSetsUserAndGroup) {
  std::optional<Account> account = nobody();
  // GTEST_SKIP returns from the test, so the account can be dereferenced freely below.
  if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and a nobody account";
  // Loaded before the root file is written, so it records this system's default account for the
  // comparison at the end.
  auto baseline = load("");
  LogCapture log(dir_.path());
  // The group name comes from the system because the primary group of nobody is named differently
  // from one system to another. The logLevel line shows that the root file may set ordinary items
  // as well.
  writeRoot("user nobody\ngroup " + account->group + "\nlogLevel 3\n");
  auto config = load("portNo 2000\n");
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getUser().str(), "nobody");
  EXPECT_EQ(config->getUid(), account->uid);
  EXPECT_EQ(config->getGroup().str(), account->group);
  EXPECT_EQ(config->getGid(), account->gid);
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);
  EXPECT_EQ(config->logLevel(), 3);
  EXPECT_THAT(log.text(), HasSubstr("user = nobody, uid = " + std::to_string(account->uid)));
  EXPECT_THAT(log.text(),
              HasSubstr("group = " + account->group + ", gid = " + std::to_string(account->gid)));

  // Without the root file the next load is back at the default account.
  ASSERT_EQ(::unlink(rootFile().c_str()), 0);
  EnvVar directory("KivserverConfig", mainFile().c_str());
  // The same object is loaded again, so an account kept from the earlier read would show up here.
  config->load(mainFile());
  EXPECT_EQ(config->getUser().str(), baseline->getUser().str());
  EXPECT_EQ(config->getUid(), baseline->getUid());
  EXPECT_EQ(config->getGroup().str(), baseline->getGroup().str());
  EXPECT_EQ(config->getGid(), baseline->getGid());
}

TEST_F(ConfigTest, RootFileErrorsNameTheRootFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto baseline = load("");
  struct Case {
    const char* mainText;
    const char* rootText;
    const char* errorTail;
  };
  const Case cases[] = {
      {"", "\nuser no-such-user-kv\n",
       ": line 2: \"user=no-such-user-kv\": Unknown user: no-such-user-kv"},
      {"", "group no-such-group-kv\n",
       ": line 1: \"group=no-such-group-kv\": Unknown group: no-such-group-kv"},
      {"", "bogus\n", ": line 1: \"bogus=\": unknown symbol"},
      // The root file continues the main file's read: it cannot set an item again.
      {"portNo 2000\n", "portNo 2001\n", ": line 1: \"portNo=2001\": portNo already set in line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootText);
    writeRoot(c.rootText);
    auto config = load(c.mainText);
    EXPECT_EQ(config->getErrorText().str(), "Error in " + rootFile() + c.errorTail);
    // A refused user or group leaves the default account in force rather than a half-changed one.
    EXPECT_EQ(config->getUser().str(), baseline->getUser().str());
    EXPECT_EQ(config->getGroup().str(), baseline->getGroup().str());
    EXPECT_EQ(config->getActiveInt("portNo"), *c.mainText == '\0' ? 12411 : 2000);
  }
}

TEST_F(ConfigTest, RootFileThatOthersCouldHaveWrittenIsIgnored) {
  std::optional<Account> account = nobody();
  if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and a nobody account";
  auto baseline = load("");
  // Both lines differ from the defaults, so an honoured file shows in the user and in the log
  // level.
  const std::string rootText = "user nobody\nlogLevel 3\n";
  const std::string target = dir_.file("elsewhere");
  enum class Kind { kFile, kOwnedByNobody, kSymlink, kDirectory, kFifo };
  struct Case {
    const char* what;
    Kind kind;
    mode_t mode;
    bool honoured;
  };
  // A root file is honoured only as a regular file owned by root that neither group nor others may
  // write. 0664 fails through the group's write bit and 0646 through that of the others, while
  // 0444 passes because the owner needs no write permission.
  const Case cases[] = {
      {"0644", Kind::kFile, 0644, true},
      {"0600", Kind::kFile, 0600, true},
      {"0444", Kind::kFile, 0444, true},
      {"group-writable", Kind::kFile, 0664, false},
      {"others-writable", Kind::kFile, 0646, false},
      {"owned by nobody", Kind::kOwnedByNobody, 0644, false},
      {"link to a good file", Kind::kSymlink, 0644, false},
      {"directory", Kind::kDirectory, 0755, false},
      {"FIFO", Kind::kFifo, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The kinds cannot overwrite one another, so the old entry goes first. For a link this removes
    // the link and not its target, and a missing path, as in the first round, is no error.
    std::filesystem::remove_all(rootFile());
    switch (c.kind) {
      case Kind::kFile:
        writeRoot(rootText, c.mode);
        break;
      case Kind::kOwnedByNobody:
        writeRoot(rootText, c.mode);
        // Apart from its owner the file is the same as the accepted 0644 one, so the owner alone
        // causes the refusal.
        ASSERT_EQ(::chown(rootFile().c_str(), account->uid, account->gid), 0);
        break;
      case Kind::kSymlink:
        writeFile(target, rootText);
        // The target would be accepted in its own right, which leaves the link as the only reason
        // to refuse it.
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        ASSERT_EQ(::symlink(target.c_str(), rootFile().c_str()), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(rootFile().c_str(), c.mode), 0);
        break;
      case Kind::kFifo:
        // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none
        // here. The load must therefore refuse the entry without getting stuck on it.
        ASSERT_EQ(::mkfifo(rootFile().c_str(), c.mode), 0);
        break;
    }
    auto config = load("portNo 2000\n");
    // Refusing the root file does not undo the main file, whose items apply in every row.
    EXPECT_EQ(config->getActiveInt("portNo"), 2000);
    if (c.honoured) {
      EXPECT_EQ(config->getErrorText().str(), "");
      EXPECT_EQ(config->getUser().str(), "nobody");
      EXPECT_EQ(config->logLevel(), 3);
    } else {
      EXPECT_THAT(config->getErrorText().str(), HasSubstr(rootFile() + " is ignored"));
      EXPECT_EQ(config->getErrorLevel(), 100);
      EXPECT_EQ(config->getUser().str(), baseline->getUser().str());
      EXPECT_EQ(config->getUid(), baseline->getUid());
      EXPECT_EQ(config->logLevel(), 1);
    }
  }
}

TEST_F(ConfigTest, MissingMainFileIsCreatedThenRead) {
  auto config = loadFile(mainFile());
  EXPECT_EQ(config->getErrorText().str(), "");
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // begins with the heading.
  EXPECT_EQ(readFile(mainFile()).rfind("# Configuration of Kivserver\n", 0), 0u);
  // The value 12411 is also the built-in default, so only the line number proves that the new file
  // was read after it was created. Adding or removing lines above portNo in the generated file
  // changes the 19.
  EXPECT_EQ(config->lineOf("portNo"), 19) << readFile(mainFile());
  EXPECT_EQ(config->getActiveInt("portNo"), 12411);
}

TEST_F(ConfigTest, UnreadableMainFile) {
  // A link to nothing is not replaced by a new file, and cannot be opened.
  const std::string absent = dir_.file("absent");
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), absent.c_str()), 0);
  // A root file beside it is not read either.
  writeFile(absent + "-root", "logLevel 3\n");
  // The root file gets an acceptable mode, so its permissions are not the reason it goes unread.
  ASSERT_EQ(::chmod((absent + "-root").c_str(), 0644), 0);
  auto config = loadFile(absent);
  EXPECT_EQ(config->getErrorText().str(), "Cannot open the config file " + absent);
  EXPECT_EQ(config->getErrorLevel(), 100);
  // Defaults stay in force when the main file cannot be opened, and load returns normally with the
  // error recorded.
  EXPECT_EQ(config->getActiveInt("portNo"), 12411);
  EXPECT_EQ(config->logLevel(), 1);
}

TEST_F(ConfigTest, WhereTheFilesAre) {
  struct Case {
    const char* environment;  // KivserverConfig, nullptr when unset
    const char* commandLine;
    const char* configDir;
    const char* configFile;
  };
  // The directory depends on the environment alone: trailing slashes are cut, then the last
  // component, so "/opt/cfg/server.conf//" gives "/opt/cfg". With nothing left, or no slash at
  // all, it is "/". A path from the command line replaces the file but not the directory, and is
  // taken as written, even with a trailing slash. Doubled slashes inside a path stay.
  const Case cases[] = {
      {nullptr, "", "/etc/Kivserver", "/etc/Kivserver/config"},
      {nullptr, "/srv/my.conf", "/etc/Kivserver", "/srv/my.conf"},
      {"/opt/cfg/server.conf", "", "/opt/cfg", "/opt/cfg/server.conf"},
      {"/opt/cfg/server.conf//", "", "/opt/cfg", "/opt/cfg/server.conf"},
      {"/opt//cfg/server.conf", "", "/opt//cfg", "/opt//cfg/server.conf"},
      {"myconf", "", "/", "myconf"},
      {"/server.conf", "", "/", "/server.conf"},
      {"/opt/cfg/server.conf/", "other/file/", "/opt/cfg", "other/file/"},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from nullptr, so the unset case gets a printable substitute.
    SCOPED_TRACE(std::string(c.environment != nullptr ? c.environment : "<unset>") + " " +
                 c.commandLine);
    // Only where the files would be: loading would create them there.
    ConfigLocation where = locateConfig(c.environment, c.commandLine);
    EXPECT_EQ(where.configDir, c.configDir);
    EXPECT_EQ(where.configFile, c.configFile);
  }
}

TEST_F(ConfigTest, EnvironmentNamesTheFileThatIsRead) {
  const std::string fromEnvironment = dir_.file("env.conf");
  const std::string fromCommandLine = dir_.file("cmd.conf");
  writeFile(fromEnvironment, "portNo 2001\n");
  writeFile(fromCommandLine, "portNo 2002\n");
  // This value stays in place for both loads, because loadFile keeps a variable that is already
  // set. The added slash must be cut before the file can be opened.
  EnvVar variable("KivserverConfig", (fromEnvironment + "/").c_str());

  // With an empty path the file comes from the environment, as the port 2001 shows.
  auto config = loadFile("");
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getActiveInt("portNo"), 2001);

  // The variable is still set, so reading 2002 shows that an explicit path wins.
  config = loadFile(fromCommandLine);
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getActiveInt("portNo"), 2002);
  EXPECT_EQ(config->getConfigDir().str(), dir_.path());
}

TEST_F(ConfigTest, LongLineIsSplitAndItsRestReadAsTheNextLine) {
  // 1023 bytes fill one read; what follows on the same line is line 2.
  const std::string first = "debug " + std::string(1017, 'a');
  auto config = load(first + "portNo 2000\nbogus\n");
  EXPECT_EQ(config->getActiveValue("debug").str(), std::string(1017, 'a'));
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);
  EXPECT_EQ(config->getErrorText().str(), mainError(": line 3: \"bogus=\": unknown symbol"));
}

}  // namespace
