// The files the configuration writes, as an administrator finds them: the complete file made
// when there is none, its HTML view, the web editor's save that touches only the lines of the
// items, and the greeting and reservation notice; and what is refused or left intact when
// writing fails or a link stands in the way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "support/TestSupport.h"

using kivtest::fileMode;
using kivtest::readFile;
using kivtest::TempDir;
using kivtest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

using kivtest::EnvVar;

using kivtest::thrown;

namespace {

namespace fs = std::filesystem;

// Where a program is looked for when BINDIR is not set: /usr/bin, unless only /usr/local/bin
// has it.
std::string binDefault(const std::string& name) {
  // With the program in neither directory the result is still the /usr/bin path, so the expected
  // text holds on a machine without the DVD tools. A copy in both directories also gives /usr/bin.
  if (!fs::exists("/usr/bin/" + name) && fs::exists("/usr/local/bin/" + name)) {
    return "/usr/local/bin/" + name;
  }
  return "/usr/bin/" + name;
}

// The complete file made from the built-in defaults, in configuration directory dir.
std::string defaultFile(const std::string& dir) {
  // Section order, blank lines and the order of entries are all part of the expectation, because
  // the tests compare the whole text. The argument dir enters only through defaultFilesDir.
  // eMailOnError is the one entry written commented out, and the HTML test relies on its '=' to
  // tell it from a heading.
  return "# Configuration of Kivserver\n"
         "# See config.html for details\n"
         "\n"
         "\n"
         "# 1. Features\n"
         "\n"
         "audioCDSupport=on\n"
         "cdrdao=on\n"
         "copySupport=on\n"
         "imageOnTheFly=on\n"
         "laser=on\n"
         "MP3decoding=on\n"
         "simulation=off\n"
         "useUTF8=off\n"
         "verify=on\n"
         "\n"
         "# 2. Server\n"
         "\n"
         "portNo=12411\n"
         "statusPortNo=0\n"
         "maxOpenConnections=10\n"
         "\n"
         "# 3. Directories\n"
         "\n"
         "exportDir=/var/Kivserver/export\n"
         "logDir=/var/log/Kivserver\n"
         "projectsDir=/var/Kivserver/projects\n"
         "spoolDir=/var/spool/Kivserver\n"
         "\n"
         "# 4. Cache\n"
         "\n"
         "maxMBytesInSpoolDir=4000\n"
         "maxMBytesPerSession=800\n"
         "maxOpenSessions=3\n"
         "reservedMBytes=10\n"
         "\n"
         "# 5. CD-ROM(s) and CD-writer(s)\n"
         "\n"
         "defaultSpeed=8\n"
         "maxSpeed=8\n"
         "useBurnFree=on\n"
         "\n"
         "# 6. Programs\n"
         "\n"
         "cdrdaoPath=/var/Kivserver/bin/cdrdao\n"
         "cdrecordPath=/var/Kivserver/bin/cdrecord\n"
         "dvd+rw-formatPath=" +
         binDefault("dvd+rw-format") +
         "\n"
         "dvd+rw-mediainfoPath=" +
         binDefault("dvd+rw-mediainfo") +
         "\n"
         "growisofsPath=" +
         binDefault("growisofs") +
         "\n"
         "mkisofsPath=/var/Kivserver/bin/mkisofs\n"
         "mpg123Path=/usr/bin/mpg123\n"
         "ogg123Path=/usr/bin/ogg123\n"
         "soxPath=/usr/bin/sox\n"
         "\n"
         "# 7. Options\n"
         "\n"
         "anonymousUse=on\n"
         "cdrecordArgs=\n"
         "debug=\n"
         "defaultFilesDir=" +
         dir +
         "/default_files\n"
         "ejectOnDone=on\n"
         "ejectOnReservation=on\n"
         "#eMailOnError=admin@example.invalid\n"
         "logLevel=1\n"
         "logoURL=http://@SERVER@:@PORT@/penguin.png\n"
         "maxCopies=10\n"
         "mkisofsArgs=-disable-deep-relocation\n"
         "organization=unknown\n"
         "removeSessions=off\n"
         "showUsers=on\n"
         "waitForCD=10\n";
}

// Gives each test its own directory and an environment without the path overrides, so the built-in
// defaults apply. Tests write or create the configuration there, act on a Config, then compare the
// files on disk with the expected text byte for byte.
class ConfigWriterTest : public ::testing::Test {
 protected:
  std::string mainFile() const { return dir_.file("config"); }

  // Every call returns a fresh Config, so a test can compare one still in memory with what a later
  // one reads back from disk. Loading also has an effect on disk: a missing or empty file is
  // created from the defaults.
  std::unique_ptr<Config> loadFile() const {
    auto config = std::make_unique<Config>();
    config->load(mainFile());
    return config;
  }
  // Replaces the whole configuration file before reading it, so nothing from an earlier load in
  // the same test remains in it.
  std::unique_ptr<Config> load(const std::string& text) const {
    writeFile(mainFile(), text);
    return loadFile();
  }
  // For each case: the file as it was, one item's new file value, the file after the save.
  struct SaveCase {
    const char* what;
    const char* file;
    const char* name;
    const char* value;
    const char* saved;
  };
  // With detectedItem, a missing item is made as drive detection makes it (default 8).
  void expectSaves(std::initializer_list<SaveCase> cases, bool detectedItem = false) const {
    // Each case rewrites the file and loads a new Config, so the cases do not influence each
    // other. A load error stops the whole table, though, because ASSERT_EQ returns from this
    // function and not just from the loop pass.
    for (const SaveCase& c : cases) {
      SCOPED_TRACE(c.what);
      auto config = load(c.file);
      ASSERT_EQ(config->getErrorText(), "");
      // Speed items belong to detected drives and do not exist after loading a file that has no
      // line for them. An item that loading did make is left alone, so it keeps the value read
      // from its line.
      if (detectedItem && !config->hasItem(c.name)) {
        config->addItem(c.name, std::make_shared<Integer>(8));
      }
      config->setFileValue(c.name, c.value);
      config->saveConfigFile();
      // The comparison covers the complete file, so a case also fails when a line that should have
      // been left alone is changed, moved or dropped.
      EXPECT_EQ(readFile(mainFile()), c.saved);
    }
  }
  std::vector<std::string> filesInDir() const {
    // Directory iteration has no defined order, so the result suits only checks on the presence or
    // absence of a name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Has to stay declared ahead of configFile_, whose initializer calls dir_.file(): members are
  // initialized in the order of their declaration.
  TempDir dir_;
  // The defaults must not depend on the environment the tests run in; the configuration
  // directory is the test's own.
  EnvVar configFile_{"KivserverConfig", dir_.file("config").c_str()};
  EnvVar bin_{"BINDIR", nullptr};
  EnvVar tools_{"TOOLSDIR", nullptr};
  EnvVar spool_{"SPOOLDIR", nullptr};
  EnvVar log_{"LOGDIR", nullptr};
  EnvVar export_{"EXPORTDIR", nullptr};
  EnvVar projects_{"PROJECTSDIR", nullptr};
  EnvVar http_{"HTTPDIR", nullptr};
};

TEST_F(ConfigWriterTest, MissingOrEmptyFileIsCreatedFromDefaults) {
  for (bool emptyFirst : {false, true}) {
    SCOPED_TRACE(emptyFirst ? "empty file" : "no file");
    // fs::remove does not throw for a path that does not exist, so the first pass can run it in an
    // empty directory. In the second pass it clears away the file the first one made.
    fs::remove(mainFile());
    if (emptyFirst) writeFile(mainFile(), "");
    auto config = loadFile();
    EXPECT_EQ(readFile(mainFile()), defaultFile(dir_.path()));
    EXPECT_EQ(fileMode(mainFile()), 0644u);
    // The file made is one the reader takes without complaint.
    EXPECT_EQ(config->getErrorText(), "");
  }
}

TEST_F(ConfigWriterTest, CompleteTextShowsMembersAndProgramsInForce) {
  // The input separates name and value by a blank, while the text written uses '='. The checks
  // below therefore show values that were parsed and written anew, not lines copied from the file.
  auto config = load(
      "simulation on\n"
      "DVDSupport off\n"
      "cdrdaoSimulationPath /opt/sim/cdrdao\n"
      "cdrecordSimulationPath /opt/sim/cdrecord\n"
      "mkisofsInternalPath /opt/kiv/mkisofs\n"
      "eMailOnError ops@example.org\n"
      "organization ACME Media\n"
      "statusPortNo 12413\n"
      "imageOnTheFly off\n"
      "logLevel 3\n"
      "debug queue store\n");
  ASSERT_EQ(config->getErrorText(), "");
  std::string text = config->writeConfigText(false).str();
  // Neighbouring entries are matched as one string with their newlines, which checks their order
  // too, and that nothing stands between them. The same method proves the DVD programs absent
  // below: in the default file their lines stand between cdrecordPath and mkisofsPath.
  EXPECT_THAT(text, HasSubstr("\nsimulation=on\nuseUTF8=off\n"));
  EXPECT_THAT(text, HasSubstr("\nimageOnTheFly=off\n"));
  EXPECT_THAT(text, HasSubstr("\nportNo=12411\nstatusPortNo=12413\n"));
  // Simulation mode shows the programs that would run; mkisofs has no simulation program,
  // and without DVD support there are no DVD programs.
  EXPECT_THAT(text, HasSubstr("\n# 6. Programs\n\ncdrdaoPath=/opt/sim/cdrdao\n"
                              "cdrecordPath=/opt/sim/cdrecord\n"
                              "mkisofsPath=/opt/kiv/mkisofs\n"));
  EXPECT_THAT(text, HasSubstr("\ndebug=queue store\n"));
  EXPECT_THAT(text, HasSubstr("\neMailOnError=ops@example.org\nlogLevel=3\n"));
  // Once the item has a value, its commented placeholder must be gone; otherwise the file would
  // show the entry twice.
  EXPECT_THAT(text, Not(HasSubstr("#eMailOnError")));
  EXPECT_THAT(text, HasSubstr("\norganization=ACME Media\n"));
}

TEST_F(ConfigWriterTest, HtmlViewWrapsEveryHeadingAndEntry) {
  auto config = loadFile();
  // The same entries as the created file, each in its HTML form.
  std::string expected =
      "<html>\n<head><title>Configuration of Kivserver</title></head><body>\n\n"
      "<h1># Configuration of Kivserver</h1>\n\n";
  std::string text = defaultFile(dir_.path());
  // The first "\n\n" begins at the newline that ends the second comment line. Adding 1 skips that
  // newline, so the remaining text starts with the blank lines ahead of the first section.
  text = text.substr(text.find("\n\n") + 1);  // the two comment lines are not part of it
  for (size_t p = 0; p < text.size();) {
    // The search always succeeds because the text ends in a newline. If it did not, e would be
    // npos, e + 1 would wrap to 0 and the loop would start over without end.
    size_t e = text.find('\n', p);
    std::string line = text.substr(p, e - p);
    p = e + 1;
    if (line.empty()) continue;
    if (line[0] == '#' && line.find('=') == std::string::npos) {
      expected += "<h2>" + line + "</h2>\n";
    } else {
      // The split is at the first '='. An entry without a value still gets its separator, so
      // "cdrecordArgs=" turns into "cdrecordArgs = <br>".
      size_t eq = line.find('=');
      expected += line.substr(0, eq) + " = " + line.substr(eq + 1) + "<br>\n";
    }
  }
  expected += "</body>\n</html>\n";
  std::string html = config->configHtml().str();
  EXPECT_EQ(html, expected);
  // A literal check beside the computed one, so that a slip in the conversion loop above cannot go
  // unnoticed.
  EXPECT_THAT(html, HasSubstr("\nportNo = 12411<br>\n"));
}

TEST_F(ConfigWriterTest, ItemLineWritesFileValueUnderTableName) {
  auto config = load("verify off\nmkisofsArgs -J -r\n");
  // Only the file value changes here; the value in force stays at the default 12411. That makes
  // the two distinguishable in the first case.
  config->setFileValue("portNo", "12412");
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"PORTNO", "portNo=12412"},  // the table's spelling, the file value (not the active one)
      {"verify", "verify=off"},
      {"useBurnFree", "useBurnFree=on"},
      {"mkisofsArgs", "mkisofsArgs=-J -r"},
      {"cdrecordArgs", "cdrecordArgs="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config->itemLine(c.name).str(), c.line);
  }
  // The lookup ignores letter case but not extra characters, and the message repeats the name as
  // the caller spelled it.
  EXPECT_EQ(thrown([&] { config->itemLine("portno2"); }), "portno2 does not exist");
}

TEST_F(ConfigWriterTest, SaveChangesOnlyTheLineOfTheChangedItem) {
  auto config = loadFile();
  std::string created = readFile(mainFile());
  // A mode other than the 0644 given at creation, so the check after the save can tell a preserved
  // mode from a newly set one.
  ASSERT_EQ(::chmod(mainFile().c_str(), 0640), 0);

  // Saving without any change has to reproduce the file byte for byte, including comments and
  // blank lines.
  config->saveConfigFile();
  EXPECT_EQ(readFile(mainFile()), created);

  config->setFileValue("portNo", "12412");
  config->saveConfigFile();
  std::string expected = created;
  // 12 is the length of "portNo=12411". The search is case-sensitive and so passes over
  // statusPortNo, which has a capital P.
  expected.replace(expected.find("portNo=12411"), 12, "portNo=12412");
  EXPECT_EQ(readFile(mainFile()), expected);
  EXPECT_EQ(fileMode(mainFile()), 0640u);
  // A save changes nothing in force.
  EXPECT_EQ(config->getActiveInt("portNo"), 12411);

  auto reloaded = loadFile();
  EXPECT_EQ(reloaded->getActiveInt("portNo"), 12412);
  EXPECT_EQ(reloaded->getErrorText(), "");
}

TEST_F(ConfigWriterTest, SavePlacesChangedItemLines) {
  // Several portNo rows turn on its default, 12411. Set to that, an absent line stays absent, but
  // an existing "portNo=2000" must be rewritten to it, since leaving the line would bring 2000
  // back at the next load.
  expectSaves({
      {"a changed item without a line is appended", "# mine\nportNo=12411\n", "cdrdaoArgs",
       "--driver generic-mmc", "# mine\nportNo=12411\ncdrdaoArgs=--driver generic-mmc\n"},
      {"a commented line of the item is taken over in place",
       "# mine\n#cdrdaoArgs --driver x\nportNo=12411\n", "cdrdaoArgs", "--driver generic-mmc",
       "# mine\ncdrdaoArgs=--driver generic-mmc\nportNo=12411\n"},
      {"the item's own line wins over a commented one", "#portNo=1\nportNo 2000\n", "portNo",
       "12412", "#portNo=1\nportNo=12412\n"},
      {"an unchanged default without a line is not written", "# mine\n", "portNo", "12411",
       "# mine\n"},
      {"a default value on an existing line is kept there", "portNo=2000\n# mine\n", "portNo",
       "12411", "portNo=12411\n# mine\n"},
      {"a file without a final newline gets one", "# mine", "cdrdaoArgs", "-v",
       "# mine\ncdrdaoArgs=-v\n"},
      {"a last line without newline is rewritten", "portNo=2000", "portNo", "12412",
       "portNo=12412\n"},
      {"password is never written", "portNo=12411\n", "password", "secret", "portNo=12411\n"},
      {"nor gracetime, not even its own line", "gracetime=5\n", "gracetime", "2", "gracetime=5\n"},
  });
}

TEST_F(ConfigWriterTest, SaveMatchesWholeNamesInAnyCase) {
  // verify is a prefix of verifyPath, so a plain prefix comparison would overwrite the wrong line.
  // The name has to end at '=', a blank, a tab or the end of the line. Whatever the letter case
  // found, the saved line has the table's spelling.
  expectSaves({
      {"verify leaves the verifyPath line alone", "verifyPath=/opt/Kivverify\n", "verify", "off",
       "verifyPath=/opt/Kivverify\nverify=off\n"},
      {"a line in other letter case is the item's line", "PortNo=12411\n# mine\n", "portNo",
       "12412", "portNo=12412\n# mine\n"},
      {"a blank or a tab ends the name", "portNo\t2000\n", "portNo", "12412", "portNo=12412\n"},
      {"a bare name is the item's line", "cdrecordArgs\n", "cdrecordArgs", "-v",
       "cdrecordArgs=-v\n"},
      {"a commented longer name is not taken", "#verifyPath=/usr/bin/Kivverify\n", "verify", "off",
       "#verifyPath=/usr/bin/Kivverify\nverify=off\n"},
      {"a commented line in other letter case is taken", "#PORTNO 2000\n# mine\n", "portNo",
       "12412", "portNo=12412\n# mine\n"},
  });
}

TEST_F(ConfigWriterTest, SpeedLinesGatherAtTheEndAndZeroSpeedsDisappear) {
  // The name device.X-1.CD is itself a prefix of device.X-1.CD-R, so whole-name matching matters
  // here as well. In the last row no CD line is written, because 8 is the value the item was made
  // with, yet the CD-R line still moves behind the comment.
  expectSaves(
      {
          {"a changed speed gets a line at the end", "portNo=12411\n", "device.X-1.CD-R", "12",
           "portNo=12411\ndevice.X-1.CD-R=12\n"},
          {"its line moves to the end at every save", "device.X-1.CD-R=12\n# later\n",
           "device.X-1.CD-R", "12", "# later\ndevice.X-1.CD-R=12\n"},
          {"a writing speed of 0 loses its line", "device.X-1.CD-R=12\n# later\n",
           "device.X-1.CD-R", "0", "# later\n"},
          {"a reading speed of 0 keeps its line", "device.X-1.CD=8\n# later\n", "device.X-1.CD",
           "0", "# later\ndevice.X-1.CD=0\n"},
          {"a CD speed leaves the CD-R line alone", "device.X-1.CD-R=12\n# later\n",
           "device.X-1.CD", "8", "# later\ndevice.X-1.CD-R=12\n"},
      },
      /*detectedItem=*/true);
}

TEST_F(ConfigWriterTest, SaveOfMissingFileFailsWithoutMakingOne) {
  // Loading creates the file, so it has to be removed afterwards to get a save without one. Unlike
  // loading, saving does not create it.
  auto config = loadFile();
  config->setFileValue("portNo", "12412");
  fs::remove(mainFile());
  EXPECT_EQ(thrown([&] { config->saveConfigFile(); }), "Cannot open " + mainFile());
  EXPECT_FALSE(fs::exists(mainFile()));
}

TEST_F(ConfigWriterTest, FailedWriteLeavesOldFileWhole) {
  auto config = loadFile();
  std::string created = readFile(mainFile());
  config->setFileValue("portNo", "12412");

  // A full disk, as the file size limit makes it: the new file cannot be written out.
  struct sigaction ignore {};
  struct sigaction old {};
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit fails with an error instead, which is what the save has to handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, because a process without privileges could not raise a lowered
  // hard limit again. The complete file is far longer than 100 bytes, so writing it must fail.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and checked only after the limit and the signal action are restored, since
  // both apply to the whole process, test output to files included.
  std::string error = thrown([&] { config->saveConfigFile(); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(error, "Cannot write " + mainFile());
  EXPECT_EQ(readFile(mainFile()), created);
  // A name containing ".new-" would be the unfinished new file left behind in the configuration
  // directory.
  for (const std::string& name : filesInDir()) EXPECT_THAT(name, Not(HasSubstr(".new-")));
}

TEST_F(ConfigWriterTest, GreetingAndNoticeGetDefaultTexts) {
  // The greeting starts out empty and the notice is absent, so one load covers both situations in
  // which a default text is written.
  writeFile(dir_.file("greeting"), "");  // an empty file counts as missing
  auto config = loadFile();
  EXPECT_EQ(readFile(dir_.file("greeting")),
            "Welcome to Kivserver.\n\nThis is the contents of " + dir_.file("greeting") + ".\n");
  // The $ names must reach the file unreplaced: they are placeholders in the notice, not values
  // known when it is created.
  EXPECT_EQ(readFile(dir_.file("waitForCD")),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n"
            "\n"
            "This is the contents of " +
                dir_.file("waitForCD") + ".\n");
  EXPECT_EQ(fileMode(dir_.file("greeting")), 0644u);
  EXPECT_EQ(fileMode(dir_.file("waitForCD")), 0644u);
}

TEST_F(ConfigWriterTest, LinkAtAFileToCreateIsRefused) {
  // Loading first puts all three files in place, which leaves a Config whose create methods can
  // then be called one at a time.
  auto config = loadFile();
  TempDir elsewhere;
  struct Case {
    const char* file;
    const char* message;  // before the path
    std::function<void()> create;
  };
  const Case cases[] = {
      {"config", "Cannot create configFile ", [&] { config->createConfigFile(); }},
      {"greeting", "Cannot create ", [&] { config->createGreetingFile(); }},
      {"waitForCD", "Cannot create ", [&] { config->createWaitForCDFile(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // An empty target: one that the creators would write if they followed the link.
    std::string target = elsewhere.file(c.file);
    writeFile(target, "");
    std::string path = dir_.file(c.file);
    // The file made by loading must go first, as create_symlink fails when the path already
    // exists.
    fs::remove(path);
    fs::create_symlink(target, path);
    // The message names the link itself, not its target. The checks after it make sure that
    // nothing was written through the link and that the link was not replaced by a file.
    EXPECT_EQ(thrown(c.create), c.message + path);
    EXPECT_EQ(readFile(target), "");
    EXPECT_TRUE(fs::is_symlink(path));
  }
}

}  // namespace
