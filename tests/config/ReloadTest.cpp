// The reload as an administrator meets it: the one configuration error (text and hint) that
// the first failing check leaves, what is in force after a failed and after a good reload,
// the tool versions for the about page, and the drives found. The tools are stand-ins whose
// output each case chooses, Debian's real programs, and the drive simulator.
//
// The checks compare the running process with the configured service user, and only root can
// make the stand-ins runnable "as root" or own the root configuration file; these tests run as
// root and skip otherwise.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "base/Exception.h"
#include "config/Reload.h"
#include "config/ToolBench.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

const char* const kInstallHint =
    "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
    "mode</h3></a>!";

std::optional<passwd> nobody() {
  passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return std::nullopt;
  return *user;
}

class ReloadTest : public ToolBench {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the reload checks need a root run";
    ToolBench::SetUp();
    log_ = std::make_unique<LogCapture>(dir_->file("log"));
  }
  void TearDown() override { log_.reset(); }

  std::unique_ptr<Config> reload(const std::string& extra = "", bool simulation = true) {
    auto config = load(extra, simulation);
    config->reload();
    return config;
  }
  // @BIN@ stands for the stand-ins' directory, @DIR@ for the test's.
  std::string expand(const std::string& text) const {
    std::string result = std::regex_replace(text, std::regex("@BIN@"), dir_->file("bin"));
    return std::regex_replace(result, std::regex("@DIR@"), dir_->path());
  }
  std::string logText() const { return log_->text(); }

  std::unique_ptr<LogCapture> log_;
};

TEST_F(ReloadTest, AGoodReloadPutsWhatTheChecksFoundInForce) {
  auto config = reload("gracetime = 7\nportNo = 2000\n");
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getErrorLevel(), 0);

  auto m = config->members();
  std::vector<std::string> versions;
  for (const String& v : m->toolVersions) versions.push_back(v.str());
  EXPECT_EQ(versions, (std::vector<std::string>{"", "Cdrecord-Clone 2.01", "7.1", "mkisofs 2.01",
                                                "1.31.2", "from vorbis-tools 1.4.2", "14.4.2"}));
  EXPECT_FALSE(m->mkisofsWithUTF8);
  // cdrecord offers gracetime=#, which the server then always uses with 2 seconds.
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);

  ASSERT_EQ(m->writers.size(), 1u);
  EXPECT_EQ(m->writers[0].name.str(), "ACME CD-R   RW-4816AB 1.00");
  EXPECT_EQ(m->writers[0].devArg.str(), "0,1,0");
  EXPECT_EQ(m->maxSpeed, 8);
  EXPECT_TRUE(m->readerAvailable);
  // Simulation mode leaves the device files alone.
  EXPECT_EQ(calls("KivrootGate"), "-listIDEDevices\n");

  std::string log = logText();
  EXPECT_NE(log.find("L1 Config::reload() started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("L1 warning: serving as root"), std::string::npos) << log;
  EXPECT_NE(log.find("L5 \"portNo\" \"2000\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("L5 \"simulation\" \"true\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("L2 cdrecord = " + bin("cdrecord") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("L2 writers = 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("reload():"), std::string::npos) << log;
}

TEST_F(ReloadTest, TheFirstFailingCheckIsTheConfigurationError) {
  struct Case {
    const char* title;
    bool simulation;
    const char* extra;  // configuration lines
    const char* tool;   // a stand-in whose output for args changes, or nullptr
    const char* args;
    const char* output;
    int status;
    const char* text;  // "" when the reload passes
    const char* hint;
  };
  const Case cases[] = {
      {"the baseline passes", true, "", nullptr, "", "", 0, "", ""},
      {"logDir", true, "logDir = @DIR@/missing\nspoolDir = @DIR@/missing2", nullptr, "", "", 0,
       "logDir @DIR@/missing does not exist", ""},
      {"projectsDir", true, "projectsDir = @DIR@/missing\nspoolDir = @DIR@/missing2", nullptr, "",
       "", 0, "projectsDir @DIR@/missing does not exist", ""},
      {"spoolDir", true, "spoolDir = @DIR@/bin/cdrecord", nullptr, "", "", 0,
       "spoolDir @DIR@/bin/cdrecord does not exist", ""},
      {"the server's own cdrdao", false, "cdrdaoInternalPath = @DIR@/missing", nullptr, "", "", 0,
       "Cannot read the required tool @DIR@/missing", "/config/error/cdrdao.html"},
      {"the server's own cdrecord", false, "cdrecordInternalPath = @DIR@/missing", nullptr, "", "",
       0, "Cannot read the required tool @DIR@/missing", "/config/error/cdrecord.html"},
      {"cdrdao off is not checked", true, "cdrdao = off\ncdrdaoSimulationPath = @DIR@/missing",
       nullptr, "", "", 0, "", ""},
      {"cdrecord", true, "cdrecordSimulationPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool cdrecord (@DIR@/missing) does not exist", "/config/tools.html"},
      {"dvd+rw-mediainfo", true, "dvd+rw-mediainfoPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool dvd+rw-mediainfo (@DIR@/missing) does not exist", "/config/tools.html"},
      {"growisofs silent", true, "", "growisofs", "-version", "", 0,
       "Cannot run growisofs (@BIN@/growisofs)", "/config/error/dvd+rw-tools.html"},
      {"growisofs too old", true, "", "growisofs", "-version",
       "* growisofs by <appro@fy.chalmers.se>, version 5.9,\n", 0, "growisofs 5.9 is to old",
       "/config/error/dvd+rw-tools.html"},
      {"no DVD tools without DVD support", true,
       "DVDSupport = off\ndvd+rw-mediainfoPath = @DIR@/missing\ngrowisofsSimulationPath = "
       "@DIR@/missing",
       nullptr, "", "", 0, "", ""},
      {"mkisofs", true, "mkisofsInternalPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool mkisofs (@DIR@/missing) does not exist", "/config/tools.html"},
      {"mpg123", true, "mpg123Path = @DIR@/missing", nullptr, "", "", 0,
       "The tool mpg123 (@DIR@/missing) does not exist", "/config/tools.html"},
      {"ogg123", true, "ogg123Path = @DIR@/missing", nullptr, "", "", 0,
       "The tool ogg123 (@DIR@/missing) does not exist", "/config/tools.html"},
      {"sox", true, "soxPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool sox (@DIR@/missing) does not exist", "/config/tools.html"},
      {"no MP3 decoder without MP3 decoding", true, "MP3decoding = off\nmpg123Path = @DIR@/missing",
       nullptr, "", "", 0, "", ""},
      {"no audio tools without audio CDs", true,
       "audioCDSupport = off\nmpg123Path = @DIR@/missing\nogg123Path = @DIR@/missing\nsoxPath = "
       "@DIR@/missing",
       nullptr, "", "", 0, "", ""},
      {"setScheduler", true, "setSchedulerPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool setScheduler (@DIR@/missing) does not exist", "/config/tools.html"},
      {"verify", true, "verifySimulationPath = @DIR@/missing", nullptr, "", "", 0,
       "The tool verify (@DIR@/missing) does not exist", "/config/tools.html"},
      {"no verify tool without verification", true,
       "verify = off\nverifySimulationPath = @DIR@/missing", nullptr, "", "", 0, "", ""},
      {"mkisofs silent", true, "", "mkisofs", "-version", "", 0, "Cannot run mkisofs", ""},
      {"mkisofs failing", true, "", "mkisofs", "-version", "mkisofs 2.01\n", 1,
       "Error running mkisofs -version", ""},
      {"mkisofs without a version", true, "", "mkisofs", "-version", "mkisofs\n", 0,
       "Cannot get the version of mkisofs", ""},
      {"cdrecord silent", true, "", "cdrecord", "-version", "", 0, "Cannot run cdrecord", ""},
      {"cdrecord without a version", true, "", "cdrecord", "-version", "Cdrecord\n", 0,
       "Cannot get version of cdrecord", ""},
      {"cdrecord failing", true, "", "cdrecord", "-version", "Cdrecord 2.01\n", 1,
       "Error running \"cdrecord -version\"", ""},
      {"a patched cdrecord", true, "", "cdrecord", "-version", "Cdrecord-ProDVD 2.01\n", 0,
       "no original cdrecord", "/config/error/noOriginalCdrecord.html"},
      {"a patched cdrecord, accepted", true, "tryPatchedCdrecord = on", "cdrecord", "-version",
       "Cdrecord-ProDVD 2.01\n", 0, "", ""},
      {"no drive", true, "", "cdrecord", "-scanbus", "scsibus0:\n", 0,
       "Cannot autodetect a writer.", kInstallHint},
      {"the inquiry failing", true, "", "cdrecord", "dev=0,1,0 -inq", "", 255,
       "Error running cdrecord dev=0,1,0 -inq", ""},
      {"mpg123 silent", true, "", "mpg123", "--longhelp", "", 0, "Cannot run mpg123 (@BIN@/mpg123)",
       "/config/error/mpg123.html"},
      {"an ogg123 release candidate", true, "", "ogg123", "--version",
       "ogg123 from vorbis-tools 1.0rc3\n", 0,
       "ogg123 from vorbis-tools 1.0rc3 does not work with Plinth. Get 1.0!",
       "/config/error/ogg123.html"},
      {"sox silent", true, "", "sox", "-h", "", 0, "Cannot run sox (@BIN@/sox)",
       "/config/error/sox.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    log_.reset();
    renew();
    log_ = std::make_unique<LogCapture>(dir_->file("log"));
    if (c.tool != nullptr) output(c.tool, c.args, c.output, c.status);
    auto config = reload(expand(c.extra), c.simulation);
    EXPECT_EQ(config->getErrorText().str(), expand(c.text));
    EXPECT_EQ(config->getErrorHint().str(), c.hint);
    EXPECT_EQ(config->getErrorLevel(), *c.text == '\0' ? 0 : 100);
    if (*c.text != '\0') {
      EXPECT_NE(logText().find("L1 reload(): " + expand(c.text) + "\n"), std::string::npos);
    }
  }
}

TEST_F(ReloadTest, ResmgrPatchedCdrecordIsRefusedOutsideSimulation) {
  writeFile(bin("cdrecord"), readFile(bin("cdrecord")) + "# linked against resmgr\n");
  auto config = reload("", /*simulation=*/false);
  EXPECT_EQ(config->getErrorText().str(), "cdrecord with resmgr patch");
  EXPECT_EQ(config->getErrorHint().str(), "/config/error/resmgrPatch.html");
  EXPECT_NE(logText().find("Config::checkForResMgrPatch " + bin("cdrecord")), std::string::npos);

  // The simulation programs are not the patched kind.
  config = reload("", /*simulation=*/true);
  EXPECT_EQ(config->getErrorText().str(), "");
}

TEST_F(ReloadTest, AFailedCheckLeavesTheFileValuesInForceAndStopsTheChecks) {
  auto config = reload("portNo = 2000\ngracetime = 7\nshowUsers = on\n");
  ASSERT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  EXPECT_TRUE(config->getEditorBoolean("showUsers"));

  // A bad line and then a failing check: the line is the error, the check is only logged.
  output("cdrecord", "-version", "");
  std::string text = configText(true, "portNo = 3000\ngracetime = 7\nshowUsers = off\n");
  int badLine = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  writeFile(configFile(), text + "bogus = 1\n");
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "Error in " + configFile() + ": line " +
                                              std::to_string(badLine) +
                                              ": \"bogus=1\": unknown symbol");
  EXPECT_EQ(config->getErrorHint().str(), "");
  EXPECT_NE(logText().find("L1 reload(): Cannot run cdrecord\n"), std::string::npos);
  // The file is in force; what a later check would have corrected is not, the editor still
  // shows the values from before, and without the detection there is no drive.
  EXPECT_EQ(config->getActiveInt("portNo"), 3000);
  EXPECT_EQ(config->getActiveInt("gracetime"), 7);
  EXPECT_FALSE(config->getActiveBoolean("showUsers"));
  EXPECT_TRUE(config->getEditorBoolean("showUsers"));
  EXPECT_TRUE(config->members()->writers.empty());

  // Mended, the next reload clears the error and starts the editor from the new values.
  output("cdrecord", "-version", "Cdrecord-Clone 2.01\n");
  writeFile(configFile(), text);
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "");
  EXPECT_EQ(config->getErrorLevel(), 0);
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  EXPECT_FALSE(config->getEditorBoolean("showUsers"));
  EXPECT_EQ(config->members()->writers.size(), 1u);
}

TEST_F(ReloadTest, AnErrorMailAddressThatIsNoAddressIsReportedAndNotUsed) {
  struct Case {
    const char* value;
    bool reported;
  };
  const Case cases[] = {
      {"ops@example.org", false},
      {"ops@example.org -oQ/tmp", true},
      {"-f@example.org", true},
      {"nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    renew();
    log_ = std::make_unique<LogCapture>(dir_->file("log"));
    auto config = reload(std::string("eMailOnError = ") + c.value + "\n");
    EXPECT_EQ(config->getErrorText().str(), "");
    std::string line = std::string("L1 eMailOnError ") + c.value +
                       " is no mail address: failed jobs are not mailed\n";
    EXPECT_EQ(logText().find(line) != std::string::npos, c.reported) << logText();
    EXPECT_EQ(config->errorMailAddress().has_value(), !c.reported);
  }
}

TEST_F(ReloadTest, WhatTheDetectionFoundStaysBesideTheErrorOfAFailedStep) {
  // The drive's CD-R speed as the file sets it, so that maxSpeed shows where it came from.
  const std::string speed = "device.ACMECD-RRW-4816AB-1.CD-R = 12\n";
  auto config = reload(speed);
  ASSERT_EQ(config->members()->writers.size(), 1u);

  // The inquiry fails: the drive keeps the name the scan gave it.
  output("cdrecord", "dev=0,1,0 -inq", "", 1);
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "Error running cdrecord dev=0,1,0 -inq");
  ASSERT_EQ(config->members()->writers.size(), 1u);
  EXPECT_EQ(config->members()->writers[0].name.str(), "ACME     CD-R   RW-4816AB");
  EXPECT_EQ(config->members()->maxSpeed, 12);

  // The scan prints the drive and then fails: the detection throws, the drive it parsed stays.
  output("cdrecord", "-scanbus",
         "scsibus0:\n\t0,1,0\t  1) 'ACME    ' 'CD-R   RW-4816AB' '1.00' Removable CD-ROM\n", 1);
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "Error running \"cdrecord -scanbus\"");
  auto m = config->members();
  ASSERT_EQ(m->writers.size(), 1u);
  EXPECT_EQ(m->writers[0].devArg.str(), "0,1,0");
  EXPECT_EQ(m->writers[0].name.str(), "ACME     CD-R   RW-4816AB");
  EXPECT_EQ(m->writers[0].media.str(), "CD-R, CD-RW");
  EXPECT_EQ(m->maxSpeed, 12);
  EXPECT_TRUE(m->readerAvailable);

  // A scan that finds nothing leaves nothing of the drives before.
  output("cdrecord", "-scanbus", "scsibus0:\n");
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "Cannot autodetect a writer.");
  EXPECT_TRUE(config->members()->writers.empty());
  EXPECT_FALSE(config->members()->readerAvailable);
  EXPECT_EQ(config->members()->maxSpeed, 1);
}

TEST_F(ReloadTest, ASavedConfigurationWaitingForTheReloadIsCleared) {
  struct Case {
    int level;
    const char* text;
    int levelAfter;
    const char* textAfter;
  };
  const Case cases[] = {
      {95, "Reload config pending", 0, ""},
      {100, "Cannot run cdrecord", 0, ""},
      {0, "", 0, ""},
      // A note of the editor's that is not about the pending reload stays.
      {95, "Saved", 95, "Saved"},
  };
  auto config = reload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config->clearError();
    config->setError(c.level, c.text, "/config/x.html");
    config->reload();
    EXPECT_EQ(config->getErrorLevel(), c.levelAfter);
    EXPECT_EQ(config->getErrorText().str(), c.textAfter);
  }
  // A pending reload that then fails shows the failure.
  config->clearError();
  config->setError(Config::kErrorSaved, "Reload config pending", "/config/x.html");
  output("sox", "-h", "");
  config->reload();
  EXPECT_EQ(config->getErrorText().str(), "Cannot run sox (" + bin("sox") + ")");
  EXPECT_EQ(config->getErrorLevel(), 100);
}

TEST_F(ReloadTest, ARootFileOthersCanWriteIsIgnoredAtReload) {
  auto account = nobody();
  if (!account) GTEST_SKIP() << "no nobody account";
  auto config = reload();
  ASSERT_EQ(config->getErrorText().str(), "");
  // Someone who is not root may have written it: its user line must not count.
  writeFile(configFile() + "-root", "user nobody\n");
  ASSERT_EQ(::chmod((configFile() + "-root").c_str(), 0666), 0);
  config->reload();
  EXPECT_EQ(config->getErrorText().str(),
            "The root config file " + configFile() +
                "-root is ignored: it must be a regular file owned by root that only root can "
                "write");
  EXPECT_EQ(config->getUser().str(), "root");
  EXPECT_EQ(config->getUid(), 0u);

  ASSERT_EQ(::chmod((configFile() + "-root").c_str(), 0644), 0);
  ASSERT_EQ(::chown((configFile() + "-root").c_str(), account->pw_uid, 0), 0);
  config->reload();
  EXPECT_NE(config->getErrorText().str().find("-root is ignored"), std::string::npos);
  EXPECT_EQ(config->getUser().str(), "root");
}

TEST_F(ReloadTest, AnotherServiceUserNeedsARestart) {
  auto account = nobody();
  if (!account) GTEST_SKIP() << "no nobody account";
  group* primary = ::getgrgid(account->pw_gid);
  ASSERT_NE(primary, nullptr);
  std::string groupName = primary->gr_name;
  auto config = reload();
  ASSERT_EQ(config->getErrorText().str(), "");
  // The process cannot switch users after its start.
  writeFile(configFile() + "-root", "user nobody\ngroup " + groupName + "\n");
  config->reload();
  EXPECT_EQ(config->getErrorText().str(),
            "Cannot set user \"nobody\" and group \"" + groupName + "\"");
  EXPECT_EQ(config->getErrorHint().str(),
            "Restart Kivserver as root by [/etc/init.d/Kivserver restart]");
}

// The service account of a root start that continues as nobody, without switching: the
// checks only compare ids and permission bits, so a root test can look at them as nobody's.
class AsNobodyTest : public ReloadTest {
 protected:
  void SetUp() override {
    ReloadTest::SetUp();
    if (IsSkipped()) return;
    account_ = nobody();
    if (!account_) GTEST_SKIP() << "no nobody account";
    // The log files of these tests' own: the test log is in the bench's log directory.
    config_ = load("logDir = " + dir_->file("logs"));
    config_->updateMembers([this](ConfigMembers& m) {
      m.user = "nobody";
      m.uid = account_->pw_uid;
      m.group = "nobodys";
      m.gid = account_->pw_gid;
    });
  }
  // A file or directory with that owner, group and mode, and whether the check passes.
  struct ModeCase {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool passes;
  };
  // A file with that owner, group and mode.
  std::string file(const std::string& name, uid_t owner, gid_t group, mode_t mode) const {
    std::string path = dir_->file(name);
    writeFile(path, "x");
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::optional<passwd> account_;
  std::unique_ptr<Config> config_;
};

TEST_F(AsNobodyTest, PrivilegedToolsMustBeSetUserIdRoot) {
  uid_t other = account_->pw_uid;
  gid_t own = account_->pw_gid;
  gid_t foreign = own == 0 ? 1 : 0;
  const ModeCase cases[] = {
      {"suid-for-all", 0, foreign, 04755, true},
      {"suid-for-the-group", 0, own, 04750, true},
      {"suid-for-another-group", 0, foreign, 04750, false},
      {"not-suid", 0, foreign, 0755, false},
      {"suid-but-not-roots", other, foreign, 04755, false},
      {"suid-readable-only", 0, foreign, 04754, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(c.name, c.owner, c.group, c.mode);
    try {
      checkRunAsRoot(*config_, path);
      EXPECT_TRUE(c.passes);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.passes);
      EXPECT_EQ(e.getMessage().str(), "Cannot run " + path + " as root");
      EXPECT_EQ(e.getHint().str(), "Try\n<ul>\n<li>run<br>[chown root.nobodys " + path +
                                       "<br>\nchmod 4750 " + path + "]</li></ul>");
    }
  }
  EXPECT_EQ(thrown([&] { checkRunAsRoot(*config_, dir_->file("missing")); }),
            "Cannot find " + dir_->file("missing"));

  // Serving as root, any file that is there will do.
  config_->updateMembers([](ConfigMembers& m) { m.uid = 0; });
  EXPECT_EQ(thrown([&] { checkRunAsRoot(*config_, dir_->file("not-suid")); }), "<nothing thrown>");
}

TEST_F(AsNobodyTest, OnlyRealProgramsMustRunAsRoot) {
  // The stand-ins belong to root and are not set-user-ID.
  EXPECT_EQ(thrown([&] { checkTool(*config_, "cdrecord", kOwnCopy | kDvdTool); }),
            "Cannot run " + bin("cdrecord") + " as root");
  EXPECT_EQ(thrown([&] { checkTool(*config_, "mpg123", 0); }), "<nothing thrown>");

  // In simulation mode the simulator's programs (and mkisofs, which then reads virtual discs)
  // need no root rights; the scheduling program, which acts on the server itself, still does.
  auto simulated = load("logDir = " + dir_->file("logs"), /*simulation=*/true);
  simulated->updateMembers([this](ConfigMembers& m) {
    m.uid = account_->pw_uid;
    m.gid = account_->pw_gid;
  });
  for (const char* tool : {"cdrdao", "cdrecord", "mkisofs", "verify"}) {
    EXPECT_EQ(thrown([&] { checkTool(*simulated, tool, kOwnCopy | kRunAsRoot); }),
              "<nothing thrown>")
        << tool;
  }
  EXPECT_EQ(thrown([&] { checkTool(*simulated, "setScheduler", kRunAsRoot); }),
            "Cannot run " + bin("setScheduler") + " as root");
}

TEST_F(AsNobodyTest, FilesTheServiceUserMustReadAndWrite) {
  uid_t user = account_->pw_uid;
  gid_t group = account_->pw_gid;
  gid_t foreign = group == 0 ? 1 : 0;
  uid_t root = 0;
  const ModeCase cases[] = {
      {"own", user, foreign, 0600, true},
      {"own-read-only", user, foreign, 0400, false},
      {"own-but-group-rw", user, group, 0060, false},
      {"groups", root, group, 0660, true},
      {"others", root, foreign, 0606, true},
      {"roots", root, foreign, 0644, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(c.name, c.owner, c.group, c.mode);
    try {
      checkFileAccess(*config_, "accounts", path);
      EXPECT_TRUE(c.passes);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.passes);
      EXPECT_EQ(e.getMessage().str(),
                "The user \"nobody\" cannot read and/or write the accounts \"" + path + "\"");
      EXPECT_EQ(e.getHint().str(), "Try\n<ul>\n<li>run<br>[chown nobody " + path + "]</li></ul>");
    }
  }
  EXPECT_NE(thrown([&] { checkFileAccess(*config_, "password", dir_->file("missing")); }),
            "<nothing thrown>");

  // A tree: every file below must be usable, down through links.
  std::string tree = dir_->file("tree");
  std::filesystem::create_directories(tree + "/sub");
  for (const std::string& d : {tree, tree + "/sub"}) ASSERT_EQ(::chown(d.c_str(), user, group), 0);
  file("tree/sub/ok", user, group, 0600);
  std::filesystem::create_directory_symlink(tree, tree + "/sub/loop");
  ASSERT_EQ(::lchown((tree + "/sub/loop").c_str(), user, group), 0);
  EXPECT_TRUE(readableWritableTree(tree, 1024, user, group));
  EXPECT_TRUE(ownedTree(tree, 0, user));
  file("tree/sub/roots", root, foreign, 0600);
  EXPECT_FALSE(readableWritableTree(tree, 1024, user, group));
  EXPECT_TRUE(readableWritableTree(tree, 1, user, group));  // not that deep
  EXPECT_FALSE(ownedTree(tree, 0, user));

  // Serving as root nothing is checked.
  config_->updateMembers([](ConfigMembers& m) { m.uid = 0; });
  EXPECT_EQ(thrown([&] { checkFileAccess(*config_, "accounts", dir_->file("roots")); }),
            "<nothing thrown>");
}

TEST_F(AsNobodyTest, TheConfigurationDirectoryMustTakeTheServiceUsersNewFiles) {
  uid_t user = account_->pw_uid;
  gid_t group = account_->pw_gid;
  gid_t foreign = group == 0 ? 1 : 0;
  std::string dir = dir_->path();
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  const ModeCase cases[] = {
      // The layout of an installation: root's, the service group may write, nobody else.
      {"root and the service group", 0, group, 02770, true},
      {"the service user's", user, foreign, 0700, true},
      {"others may write", 0, foreign, 0777, true},
      // Root's alone, as a configuration directory used to be.
      {"root's", 0, foreign, 0755, false},
      {"the group may only read", 0, group, 02750, false},
      {"the group may write but not enter", 0, group, 0760, false},
      {"the user may only read", user, foreign, 0500, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    try {
      checkConfigDirectory(*config_);
      EXPECT_TRUE(c.passes);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.passes);
      EXPECT_EQ(
          e.getMessage().str(),
          "The user \"nobody\" cannot create files in the configuration directory \"" + dir + "\"");
      EXPECT_EQ(e.getHint().str(), "/config/error/configDirectory.html");
    }
  }
  // Serving as root nothing is checked.
  config_->updateMembers([](ConfigMembers& m) { m.uid = 0; });
  EXPECT_EQ(thrown([&] { checkConfigDirectory(*config_); }), "<nothing thrown>");
  ASSERT_EQ(::chown(dir.c_str(), before.st_uid, before.st_gid), 0);
  ASSERT_EQ(::chmod(dir.c_str(), before.st_mode & 07777), 0);
}

TEST_F(AsNobodyTest, LogFilesAreGivenToTheServiceUser) {
  std::string logDir = dir_->file("logs");
  std::filesystem::create_directories(logDir);
  file("logs/connects", 0, 0, 0644);
  std::string elsewhere = file("elsewhere", 0, 0, 0644);
  std::filesystem::create_symlink(elsewhere, logDir + "/log");
  chownLogFiles(*config_);
  struct stat st {};
  ASSERT_EQ(::stat((logDir + "/connects").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_->pw_uid);
  EXPECT_EQ(st.st_gid, account_->pw_gid);
  // A link in the service user's directory must not hand root's files over.
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Debian's own tools, with no drive in this machine.
TEST_F(ReloadTest, DebiansRealTools) {
  for (const char* tool :
       {"/usr/bin/wodim", "/usr/bin/cdrdao", "/usr/bin/genisoimage", "/usr/bin/growisofs",
        "/usr/bin/dvd+rw-format", "/usr/bin/mpg123", "/usr/bin/ogg123", "/usr/bin/sox"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  for (const char* device : {"/dev/sr0", "/dev/scd0", "/dev/hdc"}) {
    if (std::filesystem::exists(device)) GTEST_SKIP() << "this machine has a drive: " << device;
  }
  std::string real =
      "cdrdaoInternalPath = /usr/bin/cdrdao\ncdrecordInternalPath = /usr/bin/cdrecord\n"
      "mkisofsInternalPath = /usr/bin/genisoimage\ngrowisofsPath = /usr/bin/growisofs\n"
      "dvd+rw-formatPath = /usr/bin/dvd+rw-format\n"
      "dvd+rw-mediainfoPath = /usr/bin/dvd+rw-mediainfo\nmpg123Path = /usr/bin/mpg123\n"
      "ogg123Path = /usr/bin/ogg123\nsoxPath = /usr/bin/sox\nsetSchedulerPath = " +
      binPath("setScheduler") + "\nverifyPath = " + binPath("Kivverify") +
      "\nrootGatePath = " + binPath("KivrootGate") + "\n";
  auto config = reload(real, /*simulation=*/false);
  if (!std::filesystem::exists("/usr/bin/dvd+rw-mediainfo")) {
    // Debian's growisofs package leaves it out; it comes with dvd+rw-tools.
    EXPECT_EQ(config->getErrorText().str(),
              "The tool dvd+rw-mediainfo (/usr/bin/dvd+rw-mediainfo) does not exist");
    EXPECT_EQ(config->getErrorHint().str(), "/config/tools.html");
    // Only its presence is checked here; any program stands in for it.
    real += "dvd+rw-mediainfoPath = /usr/bin/dvd+rw-format\n";
    config = reload(real, false);
  }
  // wodim's first line calls it a DVD-patched release on purpose.
  EXPECT_EQ(config->getErrorText().str(), "no original cdrecord");
  EXPECT_EQ(config->getErrorHint().str(), "/config/error/noOriginalCdrecord.html");
  auto m = config->members();
  EXPECT_EQ(m->toolVersions[1].str(),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  EXPECT_TRUE(std::regex_match(m->toolVersions[3].str(), std::regex("genisoimage [0-9.]+")))
      << m->toolVersions[3].str();
  EXPECT_TRUE(std::regex_match(m->toolVersions[2].str(), std::regex("[0-9]+\\.[0-9]+")))
      << m->toolVersions[2].str();

  // Accepted, it offers gracetime and then finds no drive to scan.
  config = reload(real + "tryPatchedCdrecord = on\n", false);
  EXPECT_EQ(config->getErrorText().str(), "Error running \"cdrecord -scanbus\"");
  EXPECT_EQ(config->getErrorHint().str(), kInstallHint);
  EXPECT_EQ(config->getFile("gracetime")->toString().str(), "2");
  EXPECT_TRUE(config->members()->writers.empty());

  // The decoders, which a reload reaches only after a drive was found.
  checkMpg123(*config);
  checkOgg123(*config);
  checkSox(*config);
  m = config->members();
  EXPECT_TRUE(std::regex_match(m->toolVersions[4].str(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << m->toolVersions[4].str();
  EXPECT_TRUE(std::regex_match(m->toolVersions[5].str(),
                               std::regex("from vorbis-tools [0-9]+\\.[0-9]+\\.[0-9]+")))
      << m->toolVersions[5].str();
  EXPECT_TRUE(std::regex_match(m->toolVersions[6].str(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << m->toolVersions[6].str();

  // Started as mkisofs, genisoimage names itself after a fake first line.
  std::string genisoimage = m->toolVersions[3].str();
  config = load(real + "mkisofsInternalPath = /usr/bin/mkisofs\n", false);
  config->testMkisofs();
  EXPECT_EQ(config->members()->toolVersions[3].str(), genisoimage);
}

// The drive simulator's bay: two writers and a reader.
TEST_F(ReloadTest, TheSimulatedBay) {
  std::string bay = dir_->file("kivsim");
  std::filesystem::create_directories(bay);
  Child init({binPath("Kivsim"), "init", "--writers", "2", "--reader"}, {{"KIVSIM_DIR", bay}},
             dir_->path());
  int status = init.wait();
  if (!std::filesystem::exists(binPath("cdrecord-dummy")) || status != 0) {
    GTEST_SKIP() << "the drive simulator does not work here: " << init.err();
  }
  EnvVar simulator("KIVSIM_DIR", bay.c_str());
  std::string programs = "cdrdaoSimulationPath = " + binPath("cdrdao-dummy") +
                         "\ncdrecordSimulationPath = " + binPath("cdrecord-dummy") +
                         "\ngrowisofsSimulationPath = " + binPath("growisofs-dummy") +
                         "\ndvd+rw-formatSimulationPath = " + binPath("dvd+rw-format-dummy") +
                         "\nverifySimulationPath = " + binPath("Kivverify-dummy") +
                         "\nmkisofsInternalPath = " + binPath("mkisofs-sim") +
                         "\nsetSchedulerPath = " + binPath("setScheduler") +
                         "\nrootGatePath = " + binPath("KivrootGate") + "\n";
  auto config = reload(programs, /*simulation=*/true);
  ASSERT_EQ(config->getErrorText().str(), "") << logText();
  auto m = config->members();
  EXPECT_EQ(m->toolVersions[1].str(), "Cdrecord-Sim 2.01");
  EXPECT_EQ(m->toolVersions[2].str(), "7.1");
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  EXPECT_EQ(m->maxSpeed, 8);
  EXPECT_TRUE(m->readerAvailable);
  // The reader first; the writers of equal speed in the order the exchange sort leaves them.
  const std::string all = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW";
  std::vector<std::string> records;
  for (const WriterRecord& w : m->writers) {
    records.push_back(w.devArg.str() + " " + w.key.str() + " " + w.name.str() + " " +
                      w.writerRawDevice.str() + " " + w.media.str());
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "0,2,0 device.KIVSIMCD-ROMSIM-40-1 KIVSIM CD-ROM SIM-40 1.00 /dev/scd2 -",
                "0,1,0 device.KIVSIMDVD-RWDVD+RW-2 KIVSIM DVD-RW DVD+RW 1.00 /dev/scd1 " + all,
                "0,0,0 device.KIVSIMDVD-RWDVD+RW-1 KIVSIM DVD-RW DVD+RW 1.00 /dev/scd0 " + all}));
}

}  // namespace
