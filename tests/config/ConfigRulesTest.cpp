// The rest of what a configuration load decides: the keys that are not items, the old keys
// that raise the log level, the defaults computed from the environment, the item table as
// built, the editor values, the program a tool is run from, the configuration password's
// files, and values read on one thread while another rereads the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "core/Log.h"
#include "support/TestSupport.h"

using kivtest::fileMode;
using kivtest::readFile;
using kivtest::TempDir;
using kivtest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

using kivtest::EnvVar;

using kivtest::LogCapture;
using kivtest::thrown;

namespace {

// Checks how a configuration is built from one text file plus environment variables, by comparing
// the resulting error text, item values and password files with tables of expected results. The
// fixture points the KivserverConfig variable at a temporary directory, writes the text there and
// loads it. A reread instead runs on the same Config object, so that state left by the earlier
// read takes part. An item has default, file, editor and active values, and a changed file value
// counts only after applyFileValues. Tests that depend on the environment must set their variables
// before the load, because the defaults are computed during it.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Each test gets a fresh fixture object and so an empty directory of its own. Nothing is loaded up
// front: a test picks load for a given text, loadHere for whatever files the directory holds at
// that moment, or reread to go on with a Config it already has.
class ConfigRulesTest : public ::testing::Test {
 protected:
  std::string mainFile() const { return dir_.file("config"); }
  std::string passwordFile() const { return dir_.file("password"); }
  std::string initialFile() const { return dir_.file("password.initial"); }

  // Loads with the test's directory as the configuration directory, so that the files a
  // load creates (main file, greeting, template, password) land there.
  std::unique_ptr<Config> loadHere() const {
    // The guard has to be alive while load runs, since the variable decides where the password and
    // the other created files go. The path handed to load names the same main file.
    EnvVar where("KivserverConfig", mainFile().c_str());
    auto config = std::make_unique<Config>();
    config->load(mainFile());
    return config;
  }
  std::unique_ptr<Config> load(const std::string& text) const {
    // The text must be on disk before loadHere reads it. Files from an earlier load in the same
    // test, such as the password, stay in place and are found again.
    writeFile(mainFile(), text);
    return loadHere();
  }
  // The file reading of a reload: the table and the members stay, the file is read again.
  static void reread(Config& config, const std::string& path, const std::string& text) {
    // No new Config is made here, so items and the log level in force carry over into the second
    // read. A test that wants a clean start has to use load instead.
    writeFile(path, text);
    config.readFiles();
  }
  std::string error(const std::string& lineAndReason) const {
    return "Error in " + mainFile() + ": " + lineAndReason;
  }

  TempDir dir_;
};

// ---- keys that are not items ----

TEST_F(ConfigRulesTest, KeysThatAreNotItems) {
  // The homeDir case below changes HOME for the whole process. Setting HOME to its present value
  // through the guard lets the end of the test put it back, so that later tests do not see
  // /home/kiv-rules.
  EnvVar home("HOME", std::getenv("HOME"));
  using Check = std::function<void(const Config&)>;
  // Each case is loaded into a Config of its own, so no case depends on the one before it. The
  // check runs for faulty files too, and shows that the rejected line left the earlier value or
  // the default standing.
  struct Case {
    const char* text;
    const char* error;  // "line n: \"name=value\": reason", "" when the file is clean
    Check check;
  };
  // Empty values do not behave alike: "maxCopies" without a value reads as 0 and gives no error,
  // while "removeSessions" without a value is an invalid boolean. A number that fails to convert
  // changes nothing, so "maxCopies 3x" leaves the default 10.
  const Case cases[] = {
      {"# nothing but a comment\n", "",
       [](const Config& c) {
         auto m = c.members();
         // An absent key leaves the optional without a value, which differs from a key given with
         // an empty text. Both end up without an error mail address, as the eMailOnError cases
         // further down show.
         EXPECT_FALSE(m->eMailOnError.has_value());
         EXPECT_FALSE(c.errorMailAddress().has_value());
         EXPECT_TRUE(m->imageOnTheFly);
         EXPECT_TRUE(m->laser);
         EXPECT_EQ(m->maxCopies, 10);
         EXPECT_EQ(m->organization.str(), "unknown");
         EXPECT_FALSE(m->removeSessions);
         EXPECT_EQ(m->statusPortNo, 0);
         EXPECT_EQ(m->waitForCD, 10);
         EXPECT_EQ(m->maxSpeed, 8);
       }},
      // maxSpeed is computed by drive detection; the file's value is not even looked at.
      {"maxSpeed 12\nMAXVERIFYSPEED fast\n", "",
       [](const Config& c) { EXPECT_EQ(c.members()->maxSpeed, 8); }},
      {"MAXOPENSESSIONS auto\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3);
         EXPECT_EQ(c.lineOf("maxOpenSessions"), 1);
       }},
      {"maxOpenSessions AUTO\n", "",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3); }},
      {"maxOpenSessions 5\n", "",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 5); }},
      {"maxOpenSessions autox\n", "line 1: \"maxOpenSessions=autox\": invalid integer <autox>",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3); }},
      {"maxOpenSessions auto\nmaxOpenSessions 5\n",
       "line 2: \"maxOpenSessions=5\": maxOpenSessions already set in line 1",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3); }},
      {"device.ACME-1.CD-R 12\n", "",
       [](const Config& c) {
         // The device key creates an item that was not in the table, and the number becomes its
         // default, file and active value at once. The name is found again in any letter case.
         const Integer twelve(12);
         EXPECT_TRUE(sameValue(*c.getDefault("device.ACME-1.CD-R"), twelve));
         EXPECT_TRUE(sameValue(*c.getFile("device.ACME-1.CD-R"), twelve));
         EXPECT_TRUE(sameValue(*c.getActive("device.ACME-1.CD-R"), twelve));
         EXPECT_EQ(c.getActiveInt("DEVICE.acme-1.cd-r"), 12);
         // Creating the item does not count as setting it, so no line is recorded. Without that, a
         // second line for the same device would be refused as already set.
         EXPECT_EQ(c.lineOf("device.ACME-1.CD-R"), -1);
         // The 69 items of the table plus the one this line created.
         EXPECT_EQ(c.itemNames().size(), 70u);
       }},
      // Once it exists, a second line names an item like any other.
      {"device.ACME-1.CD-R 12\nDevice.acme-1.cd-r 16\n", "",
       [](const Config& c) {
         // The first line created the item with 12 as its default. The second one only sets a
         // value, so 16 is active, the default stays 12 and the recorded line is 2.
         EXPECT_EQ(c.getActiveInt("device.ACME-1.CD-R"), 16);
         EXPECT_TRUE(sameValue(*c.getDefault("device.ACME-1.CD-R"), Integer(12)));
         EXPECT_EQ(c.lineOf("device.ACME-1.CD-R"), 2);
       }},
      {"device.x abc\n", "line 1: \"device.x=abc\": invalid integer <abc>",
       [](const Config& c) { EXPECT_FALSE(c.hasItem("device.x")); }},
      {"DEVICE.x 1\n", "line 1: \"DEVICE.x=1\": unknown symbol",
       [](const Config& c) { EXPECT_FALSE(c.hasItem("device.x")); }},
      {"cdrecordDevArg 0,1,0\nCDwriter 0,1,0\ncdwriters 0,1,0 0,2,0\nCDROM /dev/sr0\ncdroms x\n",
       "", [](const Config& c) { EXPECT_EQ(c.itemNames().size(), 69u); }},
      {"eMailOnError burner-admin@example.org\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.members()->eMailOnError.value_or(String("<none>")).str(),
                   "burner-admin@example.org");
         EXPECT_EQ(c.errorMailAddress().value_or(String("<none>")).str(),
                   "burner-admin@example.org");
       }},
      {"eMailOnError\n", "",
       [](const Config& c) {
         // The key was given, so the member holds a value, though an empty one. errorMailAddress
         // turns that into no address at all.
         EXPECT_EQ(c.members()->eMailOnError.value_or(String("<none>")).str(), "");
         EXPECT_FALSE(c.errorMailAddress().has_value());
       }},
      // The mail program would take it for its options: the file keeps it, no mail uses it.
      {"eMailOnError -oQ/tmp/x@example.org\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.members()->eMailOnError.value_or(String("<none>")).str(),
                   "-oQ/tmp/x@example.org");
         EXPECT_FALSE(c.errorMailAddress().has_value());
       }},
      {"homeDir /home/kiv-rules\n", "",
       [](const Config&) { EXPECT_STREQ(std::getenv("HOME"), "/home/kiv-rules"); }},
      {"imageFile /tmp/cd.iso\n", "line 1: \"imageFile=/tmp/cd.iso\": now internal, remove line",
       nullptr},
      {"imageOnTheFly off\nLASER 0\nremoveSessions TRUE\n", "",
       [](const Config& c) {
         EXPECT_FALSE(c.members()->imageOnTheFly);
         EXPECT_FALSE(c.members()->laser);
         EXPECT_TRUE(c.members()->removeSessions);
       }},
      {"laser maybe\n", "line 1: \"laser=maybe\": invalid boolean",
       [](const Config& c) { EXPECT_TRUE(c.members()->laser); }},
      {"removeSessions\n", "line 1: \"removeSessions=\": invalid boolean",
       [](const Config& c) { EXPECT_FALSE(c.members()->removeSessions); }},
      {"logRequests maybe\n", "line 1: \"logRequests=maybe\": invalid boolean",
       [](const Config& c) { EXPECT_EQ(c.logLevel(), 1); }},
      // Trailing blanks are gone before the number is read.
      {"maxCopies 3 \n", "", [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, 3); }},
      {"maxCopies\n", "", [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, 0); }},
      {"maxCopies 3x\n", "line 1: \"maxCopies=3x\": invalid integer value",
       [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, 10); }},
      {"maxCopies 0x10\n", "line 1: \"maxCopies=0x10\": invalid integer value",
       [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, 10); }},
      {"maxCopies -2\n", "", [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, -2); }},
      // White space other than blanks and tabs reaches the number conversion, which skips it
      // together with a sign.
      {"maxCopies \v+7\n", "", [](const Config& c) { EXPECT_EQ(c.members()->maxCopies, 7); }},
      {"statusPortNo 8080\n", "",
       [](const Config& c) { EXPECT_EQ(c.members()->statusPortNo, 8080); }},
      // A 16-bit number: 70000 - 65536.
      {"statusPortNo 70000\n", "",
       [](const Config& c) { EXPECT_EQ(c.members()->statusPortNo, 4464); }},
      {"statusPortNo -1\n", "",
       [](const Config& c) { EXPECT_EQ(c.members()->statusPortNo, 65535); }},
      {"statusPortNo 80 80\n", "line 1: \"statusPortNo=80 80\": invalid integer value",
       [](const Config& c) { EXPECT_EQ(c.members()->statusPortNo, 0); }},
      {"waitForCD 30\n", "", [](const Config& c) { EXPECT_EQ(c.members()->waitForCD, 30); }},
      {"waitForCD 1.5\n", "line 1: \"waitForCD=1.5\": invalid integer value",
       [](const Config& c) { EXPECT_EQ(c.members()->waitForCD, 10); }},
      {"maxStoreMBs 100\n",
       "line 1: \"maxStoreMBs=100\": : use maxMBytesInSpoolDir (see Kivserver/config.eg)",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxMBytesInSpoolDir"), 4000); }},
      {"organization ACME Burning  Ltd. \t\n", "",
       [](const Config& c) { EXPECT_EQ(c.members()->organization.str(), "ACME Burning  Ltd."); }},
      {"ORGANIZATION x\nMaxCopies 4\nWAITFORCD 2\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.members()->organization.str(), "x");
         EXPECT_EQ(c.members()->maxCopies, 4);
         EXPECT_EQ(c.members()->waitForCD, 2);
       }},
      {"noSuchKey 1\n", "line 1: \"noSuchKey=1\": unknown symbol", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = load(c.text);
    // An empty error text marks a clean file, for which text and level must both be unset.
    // Otherwise the level must be 100, so a message stored with a lower level would fail as well.
    if (*c.error == '\0') {
      EXPECT_EQ(config->getErrorText().str(), "");
      EXPECT_EQ(config->getErrorLevel(), 0);
    } else {
      EXPECT_EQ(config->getErrorText().str(), error(c.error));
      EXPECT_EQ(config->getErrorLevel(), 100);
    }
    // Cases with nullptr carry an empty function, which must not be called. For them the error
    // text alone is the result.
    if (c.check) c.check(*config);
  }
}

TEST_F(ConfigRulesTest, OldDriveKeysAreLoggedAndIgnored) {
  // The capture has to exist before the load, because the lines of interest are written while the
  // file is read.
  LogCapture log(dir_);
  auto config = load(
      "cdrecordDevArg 0,1,0\n"
      "CDwriter 0,1,0\n"
      "CDWRITERS 0,1,0 0,2,0\n"
      "CDROM /dev/sr0\n"
      "CDROMs /dev/sr0 /dev/sr1\n");
  EXPECT_EQ(config->getErrorText().str(), "");
  // The log folds repeated lines into a count.
  std::string logged = log.text();
  // The three writer keys log the same text, so the first is written and the other two are
  // counted: "repeated 2 times". The two CDROM keys give one line and "repeated 1 times". A change
  // to either message that tells the keys apart would break the folding and these texts.
  EXPECT_THAT(logged, HasSubstr(" L2 CDwriters line found -> ignored\nrepeated 2 times\n"));
  EXPECT_THAT(logged, HasSubstr(" L2 CDROMs line found\nrepeated 1 times\n"));
}

TEST_F(ConfigRulesTest, OldLogKeysOnlyRaiseTheLevelInForceBeforeTheRead) {
  struct Case {
    const char* first;
    // When given, this text replaces the whole file, so keys of the first text that it does not
    // repeat are gone from the file. Only what the Config object itself remembers can still have
    // an effect.
    const char* second;  // a second read of the same configuration, nullptr for none
    int level;
  };
  // Two things decide the result: whether a key fires, judged by the level before the read, and
  // the larger of the raised level and the file's own. With "logLevel 5" and "logRequests on" at a
  // first load, the level before is 1, so the key fires and asks for 3, but 5 wins. After a level
  // of 3, logVerbose still fires and gives 4; after 4 it does not.
  const Case cases[] = {
      // At the first load the level before the read is the default 1.
      {"logRequests on\n", nullptr, 3},
      {"logVerbose on\n", nullptr, 4},
      {"logSubProcess on\n", nullptr, 5},
      {"logRequests off\nlogVerbose 0\nlogSubProcess false\n", nullptr, 1},
      // Never below what the file itself names.
      {"logLevel 5\nlogRequests on\n", nullptr, 5},
      {"logLevel 2\nlogVerbose on\n", nullptr, 4},
      // At a reread each key fires only while the level in force is at most 2, 3 or 4.
      {"logLevel 2\n", "logLevel 2\nlogRequests on\n", 3},
      {"logLevel 3\n", "logLevel 3\nlogRequests on\n", 3},
      {"logLevel 3\n", "logLevel 3\nlogVerbose on\n", 4},
      {"logLevel 4\n", "logLevel 4\nlogVerbose on\n", 4},
      {"logLevel 4\n", "logLevel 4\nlogSubProcess on\n", 5},
      {"logLevel 6\n", "logLevel 6\nlogSubProcess on\n", 6},
      {"logLevel 5\n", "logLevel 5\nlogRequests on\nlogVerbose on\n", 5},
      // The level in force (5) decides, not the one the new file names.
      {"logLevel 5\n", "logLevel 1\nlogVerbose on\n", 1},
      // A key that raised the level keeps it raised when a reread no longer has it.
      {"logSubProcess on\n", "# quiet now\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "then " + (c.second ? c.second : "<nothing>"));
    auto config = load(c.first);
    // The reread must use the same Config. A new one would start from level 1 again, and the cases
    // about the level in force would test nothing.
    if (c.second != nullptr) reread(*config, mainFile(), c.second);
    EXPECT_EQ(config->getErrorText().str(), "");
    // The level can be read in three ways: as an item, through logLevel() and in the members
    // snapshot. A raise by an old key has to reach all of them, or parts of the program would log
    // at different levels.
    EXPECT_EQ(config->getActiveInt("logLevel"), c.level);
    EXPECT_EQ(config->logLevel(), c.level);
    EXPECT_EQ(config->members()->logLevel, c.level);
  }
}

// ---- computed defaults ----

TEST_F(ConfigRulesTest, DirectoryDefaultsComeFromTheEnvironment) {
  struct Case {
    const char* variable;
    const char* item;
    const char* fallback;
  };
  const Case cases[] = {
      {"SPOOLDIR", "spoolDir", "/var/spool/Kivserver"},
      {"LOGDIR", "logDir", "/var/log/Kivserver"},
      {"HTTPDIR", "httpDir", "/var/Kivserver/http"},
      {"EXPORTDIR", "exportDir", "/var/Kivserver/export"},
      {"PROJECTSDIR", "projectsDir", "/var/Kivserver/projects"},
      {"BINDIR", "binDir", "/usr/bin"},
  };
  // The value as it stands: a variable set to the empty text counts as set, and nothing
  // is normalised.
  const auto valueFor = [](const Case& c, int round) -> std::optional<std::string> {
    // Round 0 unsets the variables, round 1 sets a path that ends in a slash, and round 2 sets an
    // empty text. An optional is needed because unset and empty must stay distinct.
    if (round == 0) return std::nullopt;
    if (round == 1) return "/srv/kiv/" + std::string(c.item) + "/";
    return std::string();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The guards are kept in a vector so that all the variables stay set through the load and the
    // checks. They go at the end of the round, before the next one sets its own values.
    std::vector<std::unique_ptr<EnvVar>> variables;
    for (const Case& c : cases) {
      std::optional<std::string> value = valueFor(c, round);
      variables.push_back(std::make_unique<EnvVar>(c.variable, value ? value->c_str() : nullptr));
    }
    auto config = load("# defaults only\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.variable);
      // The fallback replaces only a missing value. In round 2 the optional holds an empty text,
      // so the expected directory is empty and not the fallback.
      std::string expected = valueFor(c, round).value_or(c.fallback);
      EXPECT_EQ(config->getDefaultValue(c.item).str(), expected);
      EXPECT_EQ(config->getActiveValue(c.item).str(), expected);
      EXPECT_EQ(environmentDefault(c.variable, c.fallback).str(), expected);
    }
  }
}

TEST_F(ConfigRulesTest, ToolDefaults) {
  // This directory holds cdrecord-dummy but no env, so the BINDIR cases can show both a file that
  // is found there and one that has to be looked for elsewhere.
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directory(bin);
  writeFile(bin + "/cdrecord-dummy", "");
  // The cases below depend on the machine: env must be in /usr/bin, and the made-up tool must be
  // in neither usual directory. Stopping here tells a wrong setup from a wrong result.
  ASSERT_TRUE(exists("/usr/bin/env"));
  ASSERT_FALSE(exists("/usr/bin/kiv-no-such-tool"));
  ASSERT_FALSE(exists("/usr/local/bin/kiv-no-such-tool"));
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    const char* fallback;
    const char* name;
    std::string expected;
  };
  // The result is directory, slash and name. With "/opt/kiv//" and an empty name that is
  // "/opt/kiv///", cut to "/opt/kiv"; with "/" it is "//", of which one slash must remain. With
  // BINDIR, env is missing in the given directory and taken from /usr/bin, while a tool found
  // nowhere keeps the path in the given directory.
  const Case cases[] = {
      {"TOOLSDIR", std::nullopt, "/var/Kivserver/bin", "cdrecord", "/var/Kivserver/bin/cdrecord"},
      // Only BINDIR looks elsewhere for a file that is not there.
      {"TOOLSDIR", std::nullopt, "/var/Kivserver/bin", "env", "/var/Kivserver/bin/env"},
      {"TOOLSDIR", "/opt/kiv/tools", "/var/Kivserver/bin", "mkisofs", "/opt/kiv/tools/mkisofs"},
      // Only the slashes at the very end of the result go.
      {"TOOLSDIR", "/opt/kiv/tools/", "/var/Kivserver/bin", "mkisofs", "/opt/kiv/tools//mkisofs"},
      {"TOOLSDIR", "/opt/kiv//", "/var/Kivserver/bin", "", "/opt/kiv"},
      {"TOOLSDIR", "/", "/var/Kivserver/bin", "", "/"},
      {"BINDIR", bin, "/usr/bin", "cdrecord-dummy", bin + "/cdrecord-dummy"},
      {"BINDIR", bin + "/", "/usr/bin", "cdrecord-dummy", bin + "//cdrecord-dummy"},
      {"BINDIR", bin, "/usr/bin", "env", "/usr/bin/env"},
      {"BINDIR", bin, "/usr/bin", "kiv-no-such-tool", bin + "/kiv-no-such-tool"},
      {"BINDIR", std::nullopt, "/usr/bin", "kiv-no-such-tool", "/usr/bin/kiv-no-such-tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>") + " " + c.name);
    EnvVar variable(c.variable, c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(toolDefault(c.variable, c.fallback, c.name).str(), c.expected);
  }

  // The items take them when the table is built.
  writeFile(bin + "/KivrootGate", "");
  {
    // Both variables are set before the load, since the item defaults are computed when the table
    // is built. Setting them afterwards would not change this Config.
    EnvVar bindir("BINDIR", bin.c_str());
    EnvVar toolsdir("TOOLSDIR", "/opt/kiv/tools");
    auto config = load("# defaults only\n");
    EXPECT_EQ(config->getActiveValue("cdrecordSimulationPath").str(), bin + "/cdrecord-dummy");
    EXPECT_EQ(config->getActiveValue("rootGatePath").str(), bin + "/KivrootGate");
    EXPECT_EQ(config->getActiveValue("binDir").str(), bin);
    EXPECT_EQ(config->getActiveValue("cdrecordInternalPath").str(), "/opt/kiv/tools/cdrecord");
    EXPECT_EQ(config->getActiveValue("cdrdaoInternalPath").str(), "/opt/kiv/tools/cdrdao");
    EXPECT_EQ(config->getActiveValue("mkisofsInternalPath").str(), "/opt/kiv/tools/mkisofs");
    // This default follows the configuration directory, not BINDIR or TOOLSDIR, so it lies in the
    // test's own directory.
    EXPECT_EQ(config->getActiveValue("defaultFilesDir").str(), dir_.path() + "/default_files");
  }
  {
    EnvVar toolsdir("TOOLSDIR", nullptr);
    auto config = load("# defaults only\n");
    EXPECT_EQ(config->getDefaultValue("cdrecordInternalPath").str(), "/var/Kivserver/bin/cdrecord");
    EXPECT_EQ(config->getDefaultValue("mkisofsInternalPath").str(), "/var/Kivserver/bin/mkisofs");
  }
}

// ---- the item table ----

TEST_F(ConfigRulesTest, TheItemTable) {
  const std::string listed =
      "anonymousUse ATAPIRawDeviceSupport audioCDSupport binDir burnProof cdrdao cdrdaoArgs "
      "cdrdaoInternalPath cdrdaoPath cdrdaoSimulationPath cdrecordArgs cdrecordInternalPath "
      "cdrecordPath cdrecordSimulationPath copySupport debug defaultFilesDir defaultSpeed "
      "defaultSpeedAudio defaultSpeedCD-RW dvd+rw-formatPath dvd+rw-formatSimulationPath "
      "dvd+rw-mediainfoPath DVDSupport ejectOnDone ejectOnReservation exportArchive exportDir "
      "gracetime growisofsPath growisofsSimulationPath historyLength httpDir logDir logLevel "
      "logoURL managedAccounts maxMBytesInSpoolDir maxMBytesPerSession maxOpenConnections "
      "maxOpenSessions mkisofsArgs mkisofsInternalPath mkisofsPath MP3decoding mpg123Path "
      "ogg123Path oggDecoding overburnSupport overburnSupportArgs password portNo projectsDir "
      "reservedMBytes rootGatePath setSchedulerPath showUsers simulation soxPath spoolDir "
      "supportForm TrellisDir tryPatchedCdrecord useBurnFree useUTF8 verify verifyPath "
      "verifySimulationPath writeProtection";
  std::vector<std::string> expected;
  std::istringstream words(listed);
  for (std::string name; words >> name;) expected.push_back(name);
  // Guards the hand-written list itself: a missing blank between two of the joined literals would
  // merge two names and show up here as a wrong count. A new item has to be added to the list and
  // to the counts of 69 and 70 in these tests.
  ASSERT_EQ(expected.size(), 69u);
  // itemNames returns the names sorted without regard to letter case. A plain byte sort would put
  // capitals first, with "TrellisDir" ahead of "anonymousUse", and the comparison would fail.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  auto config = load("# defaults only\n");
  std::vector<std::string> names;
  for (const String& name : config->itemNames()) names.push_back(name.str());
  EXPECT_EQ(names, expected);

  struct Sample {
    const char* name;
    // A pointer to the common base lets one table hold Boolean, Integer and String values.
    // sameValue then compares the objects themselves, not just their printed text.
    std::shared_ptr<const Object> value;
  };
  const Sample samples[] = {
      {"anonymousUse", std::make_shared<Boolean>(true)},
      {"useUTF8", std::make_shared<Boolean>(false)},
      {"gracetime", std::make_shared<Integer>(9)},
      {"maxOpenSessions", std::make_shared<Integer>(3)},
      {"defaultSpeedCD-RW", std::make_shared<Integer>(4)},
      {"logoURL", std::make_shared<String>("http://@SERVER@:@PORT@/penguin.png")},
      {"cdrdaoArgs",
       std::make_shared<String>("--source-driver generic-mmc-raw --driver generic-mmc")},
      {"TrellisDir", std::make_shared<String>("Trellis")},
      {"cdrecordArgs", std::make_shared<String>("")},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(sameValue(*config->getDefault(s.name), *s.value))
        << config->getDefault(s.name)->toString().str();
    // The file sets none of these items, so the file value and the active value must both have
    // been filled from the default.
    EXPECT_TRUE(sameValue(*config->getFile(s.name), *s.value));
    EXPECT_TRUE(sameValue(*config->getActive(s.name), *s.value));
  }

  struct Section {
    const char* name;
    int section;  // 0: the writer leaves it out
  };
  const Section sections[] = {
      {"simulation", 1},      {"portNo", 2},      {"logDir", 3},
      {"maxOpenSessions", 4}, {"useBurnFree", 5}, {"soxPath", 6},
      {"anonymousUse", 7},    {"httpDir", 0},     {"password", 0},
  };
  for (const Section& s : sections) EXPECT_EQ(config->sectionOf(s.name), s.section) << s.name;

  // The text names the item as it was given.
  EXPECT_EQ(thrown([&] { config->addItem("PORTNO", std::make_shared<Integer>(1)); }),
            "PORTNO already exists");
  // The refused addItem must leave the existing item alone: the port is still its default and not
  // the 1 that was offered, and no item was added.
  EXPECT_EQ(config->getActiveInt("portNo"), 12411);
  EXPECT_EQ(config->itemNames().size(), 69u);
  // getDefaultValue serves text items only. An Integer item and an unknown name are both refused,
  // but with different messages, so a wrong type is not mistaken for a misspelt name.
  EXPECT_EQ(thrown([&] { config->getDefaultValue("portNo"); }), "invalid item in getDefaultValue");
  EXPECT_EQ(thrown([&] { config->getDefaultValue("noSuchItem"); }), "noSuchItem does not exist");
}

TEST_F(ConfigRulesTest, EditorValuesReachTheFileValueOnlyWhenCommitted) {
  auto config = load("useUTF8 off\nportNo 2000\n");
  // Overwrites the password that the load has just generated. With a known content on disk, the
  // check further down would notice any write caused by committing the password item.
  writeFile(passwordFile(), "secret\n");

  // A boolean is accepted with blanks around it and in any letter case, but "YES" is not among the
  // accepted words. The failed call must leave the earlier editor value, which is why it is still
  // true afterwards.
  config->setEditorValue("useUTF8", String(" On "));
  EXPECT_TRUE(config->getEditorBoolean("USEUTF8"));
  EXPECT_FALSE(config->getActiveBoolean("useUTF8"));
  EXPECT_EQ(thrown([&] { config->setEditorValue("useUTF8", String("YES")); }), "invalid boolean");
  EXPECT_TRUE(config->getEditorBoolean("useUTF8"));
  // A reset takes the editor back to the file's value, here off, and drops what was typed.
  config->resetEditorValue("useUTF8");
  EXPECT_FALSE(config->getEditorBoolean("useUTF8"));

  config->setEditorValue("useUTF8", String("1"));
  EXPECT_EQ(thrown([&] { config->setEditorValue("portNo", String("8x")); }),
            "invalid integer <8x>");
  config->setEditorValue("portNo", String("2001"));
  config->setEditorValue("logoURL", String(" http://example.org/logo.png "));
  config->setEditorValue("password", String("typed"));
  for (const char* name : {"useUTF8", "portNo", "logoURL", "password"}) {
    config->commitEditorValue(name);
  }
  EXPECT_TRUE(sameValue(*config->getFile("useUTF8"), Boolean(true)));
  EXPECT_TRUE(sameValue(*config->getFile("portNo"), Integer(2001)));
  // A text item keeps the blanks around the value, unlike the boolean above, where they are
  // ignored.
  EXPECT_TRUE(sameValue(*config->getFile("logoURL"), String(" http://example.org/logo.png ")));
  // The password item carries what was typed; it never becomes a file value, and the
  // password file is not touched.
  EXPECT_TRUE(sameValue(*config->getFile("password"), String("")));
  EXPECT_EQ(readFile(passwordFile()), "secret\n");
  // Committed values are in force only once applied.
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);
  // Until this call the commit has changed only the file values, so the port in force is still
  // 2000. Applying makes it 2001 and switches useUTF8 on with it.
  config->applyFileValues();
  EXPECT_EQ(config->getActiveInt("portNo"), 2001);
  EXPECT_TRUE(config->getActiveBoolean("useUTF8"));

  EXPECT_EQ(thrown([&] { config->getEditorBoolean("portNo"); }),
            "invalid item in getEditorBoolean");
  EXPECT_EQ(thrown([&] { config->getEditorBoolean("noSuchItem"); }), "noSuchItem does not exist");
  EXPECT_EQ(thrown([&] { config->setEditorValue("noSuchItem", String("1")); }),
            "noSuchItem does not exist");
}

TEST_F(ConfigRulesTest, TheProgramEachToolIsRunFrom) {
  const char* const pathItems[] = {
      "mkisofsInternalPath",
      "mkisofsPath",
      "cdrecordInternalPath",
      "cdrecordPath",
      "cdrecordSimulationPath",
      "cdrdaoInternalPath",
      "cdrdaoPath",
      "cdrdaoSimulationPath",
      "soxPath",
      "verifyPath",
      "verifySimulationPath",
      "growisofsPath",
      "growisofsSimulationPath",
      "dvd+rw-mediainfoPath",
      "mpg123Path",
  };
  std::string text;
  // Each item gets a path that ends in its own name, so the path toolPath returns tells which item
  // it came from. mkisofsPath, cdrecordPath and cdrdaoPath are set as well, to show that the
  // ...InternalPath item is the one used.
  for (const char* item : pathItems) text += std::string(item) + " /t/" + item + "\n";
  auto config = load(text);
  ASSERT_EQ(config->getErrorText().str(), "");

  struct Case {
    const char* tool;
    const char* real;
    const char* simulation;
  };
  const Case cases[] = {
      {"mkisofs", "mkisofsInternalPath", "mkisofsInternalPath"},
      {"cdrecord", "cdrecordInternalPath", "cdrecordSimulationPath"},
      {"cdrdao", "cdrdaoInternalPath", "cdrdaoSimulationPath"},
      {"verify", "verifyPath", "verifySimulationPath"},
      {"growisofs", "growisofsPath", "growisofsSimulationPath"},
      // No simulation stand-in: the real program in both modes.
      {"sox", "soxPath", "soxPath"},
      {"dvd+rw-mediainfo", "dvd+rw-mediainfoPath", "dvd+rw-mediainfoPath"},
      {"mpg123", "mpg123Path", "mpg123Path"},
  };
  for (bool simulation : {false, true}) {
    SCOPED_TRACE(simulation ? "simulation" : "real");
    // The mode is switched on the same Config. toolPath goes by the active value, so the new file
    // value has to be applied before the cases run.
    config->setFileValue("simulation", String(simulation ? "on" : "off"));
    config->applyFileValues();
    for (const Case& c : cases) {
      EXPECT_EQ(config->toolPath(c.tool).str(),
                std::string("/t/") + (simulation ? c.simulation : c.real))
          << c.tool;
    }
    // With neither a fooInternalPath nor a fooPath item the call throws, and the message names the
    // plain ...Path item.
    EXPECT_EQ(thrown([&] { config->toolPath("foo"); }), "fooPath does not exist");
  }
}

// ---- the configuration password ----

TEST_F(ConfigRulesTest, FirstLoadStoresAGeneratedPasswordAndHandsItOverOnce) {
  auto config = loadHere();  // nothing in the directory yet
  ASSERT_EQ(config->getErrorText().str(), "");
  const std::string stored = readFile(passwordFile());
  const std::string initial = readFile(initialFile());
  // "$6$" is the usual crypt prefix for a SHA-512 hash. The password file therefore holds a hash
  // without a line end, and the readable password stands only in password.initial.
  EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(fileMode(passwordFile()), 0600);
  EXPECT_EQ(fileMode(initialFile()), 0600);
  // Eight capital letters and a line end. The line end is not part of the password, so it is cut
  // off before the password is tried.
  ASSERT_EQ(initial.size(), 9u) << initial;
  EXPECT_EQ(initial.back(), '\n');
  const std::string letters = initial.substr(0, 8);
  EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](char ch) {
    return ch >= 'A' && ch <= 'Z';
  })) << letters;
  EXPECT_EQ(config->readPassword().str(), stored);

  std::string lower = letters;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char ch) { return static_cast<char>(ch - 'A' + 'a'); });
  struct Typed {
    std::string text;
    bool matches;
  };
  // The match is exact: lower case, an extra line end or a missing letter all fail. Typing the
  // stored hash itself must fail too, otherwise reading the password file would be enough to get
  // in.
  const Typed typed[] = {
      {letters, true},     {lower, false}, {letters + "\n", false}, {letters.substr(0, 7), false},
      {"fernbolt", false}, {"", false},    {stored, false},
  };
  for (const Typed& t : typed) {
    EXPECT_EQ(config->passwordMatches(String(t.text)), t.matches) << t.text;
  }

  // The log learns where the password is, never what it is.
  std::string notes;
  // Taking the notes is what hands them over. They may name the file but must not contain the
  // letters, since they are meant for the log.
  for (const String& note : config->takeStartupNotes()) notes += note.str() + "\n";
  EXPECT_THAT(notes, HasSubstr(initialFile()));
  EXPECT_THAT(notes, Not(HasSubstr(letters)));

  // A second load finds a password and leaves both files as they are.
  auto again = loadHere();
  EXPECT_EQ(readFile(passwordFile()), stored);
  EXPECT_EQ(readFile(initialFile()), initial);
  EXPECT_TRUE(again->takeStartupNotes().empty());
  EXPECT_TRUE(again->passwordMatches(String(letters)));
}

TEST_F(ConfigRulesTest, TheBuiltInInitialPasswordIsReplacedAndNeverAccepted) {
  for (const char* content : {"fernbolt", "fernbolt\n"}) {
    SCOPED_TRACE(content);
    writeFile(passwordFile(), content);
    // Removes what the previous round left, so that the file read below can only come from this
    // load. In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(initialFile());
    auto config = loadHere();
    EXPECT_EQ(readFile(passwordFile()).rfind("$6$", 0), 0u);
    const std::string initial = readFile(initialFile());
    ASSERT_EQ(initial.size(), 9u);
    EXPECT_TRUE(config->passwordMatches(String(initial.substr(0, 8))));
    EXPECT_FALSE(config->passwordMatches(String("fernbolt")));

    // Where no password could be stored, the built-in value still opens nothing.
    writeFile(passwordFile(), content);
    EXPECT_EQ(config->readPassword().str(), "fernbolt");
    EXPECT_FALSE(config->passwordMatches(String("fernbolt")));
    // With no password file, readPassword falls back to the built-in value. passwordMatches must
    // therefore refuse that value itself, or deleting the file would open the editor to anyone who
    // knows it.
    std::filesystem::remove(passwordFile());
    EXPECT_EQ(config->readPassword().str(), "fernbolt");
    EXPECT_FALSE(config->passwordMatches(String("fernbolt")));
  }
}

TEST_F(ConfigRulesTest, AnOldPlainTextPasswordIsKept) {
  writeFile(passwordFile(), "secret\n");
  auto config = loadHere();
  EXPECT_EQ(readFile(passwordFile()), "secret\n");
  // No password was generated, so there is none to hand over. The old text is kept as it is by a
  // load; the hash replaces it only when a post with the right password goes through the editor.
  EXPECT_FALSE(exists(initialFile()));
  EXPECT_EQ(config->readPassword().str(), "secret");
  struct Typed {
    const char* text;
    bool matches;
  };
  // The line end is cut from the file's content but not from what was typed, so "secret\n" fails
  // although the file holds just that.
  const Typed typed[] = {
      {"secret", true},   {"secret\n", false}, {"secre", false},
      {"secrets", false}, {"Secret", false},   {"", false},
  };
  for (const Typed& t : typed)
    EXPECT_EQ(config->passwordMatches(String(t.text)), t.matches) << t.text;
}

TEST_F(ConfigRulesTest, ThePasswordEndsAtTheFirstControlByte) {
  auto config = loadHere();
  struct Case {
    std::string content;
    std::string password;
  };
  // A byte below 0x20 ends the password, so a blank is kept, a tab cuts, and in "\r\n" the cut
  // comes at the carriage return. 0x7f does not end it. The literals are split after \x1f and \x7f
  // because the following "cd" would otherwise be read as more hex digits, and the explicit length
  // 5 keeps the text beyond the zero byte.
  const Case cases[] = {
      {"ab cd\n", "ab cd"},
      {"ab\tcd", "ab"},
      {"ab\x1f"
       "cd",
       "ab"},
      {std::string("ab\0cd", 5), "ab"},
      {"\x01secret", ""},
      {"", ""},
      // Bytes above 0x7f are no control bytes.
      {"p\xc3\xa9ss\r\n", "p\xc3\xa9ss"},
      {"ab\x7f"
       "cd",
       "ab\x7f"
       "cd"},
  };
  for (const Case& c : cases) {
    // The file is replaced after the load, and readPassword still returns the new content. It
    // reads the file at each call rather than keeping a copy from the load.
    writeFile(passwordFile(), c.content);
    EXPECT_EQ(config->readPassword().str(), c.password) << c.content;
  }
}

TEST_F(ConfigRulesTest, WritePasswordStoresAFreshHash) {
  auto config = loadHere();
  config->writePassword(String("new pass"));
  const std::string first = readFile(passwordFile());
  EXPECT_EQ(first.rfind("$6$", 0), 0u);
  EXPECT_EQ(fileMode(passwordFile()), 0600);
  EXPECT_TRUE(config->passwordMatches(String("new pass")));
  EXPECT_FALSE(config->passwordMatches(String("new pass ")));
  // The same password twice gives two hashes: each has a salt of its own.
  config->writePassword(String("new pass"));
  // Two stored texts that differ do not mean two passwords: the check has to hash the typed text
  // with the salt in the file, not compare hashes made separately.
  EXPECT_NE(readFile(passwordFile()), first);
  EXPECT_TRUE(config->passwordMatches(String("new pass")));
}

// ---- readers on other threads ----

TEST_F(ConfigRulesTest, ReadersSeeAWholeOldOrAWholeNewValue) {
  // Long texts, so that a torn or freed text could not pass for either.
  const std::string spoolA = "/spool/" + std::string(300, 'a');
  // The two texts differ in length as well as in letters, so a mixture of both, or a text cut
  // short, equals neither.
  const std::string spoolB = "/spool/" + std::string(500, 'b');
  auto config =
      load("spoolDir " + spoolA + "\nportNo 1111\nmaxMBytesInSpoolDir 100\nreservedMBytes 1\n");
  ASSERT_EQ(config->getActiveValue("spoolDir").str(), spoolA);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<long> wrong{0};
  // An ordinary string is enough here, because only the first wrong read writes it and the main
  // thread looks at it after the join. Reading it earlier would be a data race.
  std::string firstWrong;  // written by the reader only, read after join
  std::thread reader([&] {
    while (!stop.load()) {
      // The directory, the port and the members are fetched by separate calls, and the writer may
      // apply new values in between. Each is therefore checked by itself, and only the two limits
      // within one snapshot must fit together.
      std::string spool = config->getActiveValue("spoolDir").str();
      int port = config->getActiveInt("portNo");
      auto members = config->members();
      // The members are one snapshot: the two limits always belong to the same read.
      bool pairOk = (members->maxMBytesInSpoolDir == 100 && members->reservedMBytes == 1) ||
                    (members->maxMBytesInSpoolDir == 200 && members->reservedMBytes == 2);
      if ((spool != spoolA && spool != spoolB) || (port != 1111 && port != 2222) || !pairOk) {
        // fetch_add returns the count before the addition, so only the first mismatch is kept for
        // the failure message.
        if (wrong.fetch_add(1) == 0) {
          firstWrong = spool.substr(0, 20) + " " + std::to_string(port) + " " +
                       std::to_string(members->maxMBytesInSpoolDir) + "/" +
                       std::to_string(members->reservedMBytes);
        }
      }
      reads.fetch_add(1);
    }
  });

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // Starts with the B values because the load has put the A values in force, so the very first
  // round already makes a change. Each round then swaps all four values.
  for (bool b = true; std::chrono::steady_clock::now() < until; b = !b) {
    config->setFileValue("spoolDir", String(b ? spoolB : spoolA));
    config->setFileValue("portNo", String(b ? "2222" : "1111"));
    config->setFileValue("maxMBytesInSpoolDir", String(b ? "200" : "100"));
    config->setFileValue("reservedMBytes", String(b ? "2" : "1"));
    // The four file values are set one after the other, but readers see active values only.
    // Applying them together is what keeps the limits paired as 100/1 or 200/2.
    config->applyFileValues();
  }
  // Let the reader see at least one value before it stops.
  while (reads.load() == 0) std::this_thread::yield();
  // The flag must be set before the join, since the reader loops until it sees it. Waiting for a
  // first read before that rules out a pass in which the reader never ran.
  stop.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong;
}

}  // namespace
