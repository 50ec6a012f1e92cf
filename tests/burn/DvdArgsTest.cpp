// The command lines of the DVD steps: growisofs for a write and a blank, dvd+rw-format, the
// choice to format first and to try growisofs again, and the blank step's directory.

#include "burn/DvdArgs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

using kivtest::fileMode;
using kivtest::TempDir;
using kivtest::writeFile;

namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// The builders hand this path to growisofs in the environment variable MKISOFS, so the tests look
// for it in command.env and not among the arguments.
const char* const kMkisofs = "/usr/bin/genisoimage";

// The fixture owns a real temporary directory because the builder's answer for DVD video depends
// on what is on disk: the tests create, replace and remove VIDEO_TS under source() and then build
// the command.
class GrowisofsArgsTest : public testing::Test {
 public:
  // This is public because the lambdas in the case tables call it through a plain
  // GrowisofsArgsTest reference, and C++ refuses protected access that way even from a derived
  // test.
  std::string source() const { return dir_.file("session"); }

 protected:
  // The member dir_ is constructed before this body runs, so source() already has a valid parent
  // directory to be created in.
  GrowisofsArgsTest() { std::filesystem::create_directory(source()); }

  // A second session of a directory on a DVD+R that is not blank, no job options.
  GrowisofsRequest request() const {
    GrowisofsRequest r;
    r.rawDevice = "/dev/sr0";
    r.sourcePath = source();
    // State 0 stands for a disc with data, which leads to "-M"; 1 leads to "-Z", and -1, the
    // unknown state, is handled like 0.
    r.blankState = 0;
    r.mkisofsPath = kMkisofs;
    r.mkisofs.mkisofsArgs = "-disable-deep-relocation";
    r.mkisofs.sourceDir = source();
    r.mkisofs.mediumType = "DVD+R";
    r.mkisofs.imageOnTheFly = true;
    r.mkisofs.volumeID = "Photos";
    r.mkisofs.preparer = basicPreparer();
    r.mkisofs.userName = "alice";
    r.mkisofs.devArg = "/dev/sr0";
    return r;
  }

  // growisofs's own options: everything before the mkisofs options of a directory.
  static Args ownOptions(const DvdCommand& command, const GrowisofsRequest& r) {
    // An image write carries no mkisofs options, so there is nothing to cut off.
    if (!r.sourceIsDirectory) return command.args;
    // The mkisofs options are the tail of the command, so their number, taken from a second build
    // of the same request, tells how much to drop: with 15 arguments of which 12 are mkisofs's,
    // the first 3 remain. The min keeps the end iterator from moving before begin() if the command
    // is shorter than that tail. The cut goes by count and doesn't compare the text.
    size_t mkisofs = buildMkisofsArgs(r.mkisofs).args.size();
    return Args(command.args.begin(), command.args.end() - static_cast<std::ptrdiff_t>(std::min(
                                                               mkisofs, command.args.size())));
  }

  TempDir dir_;
};

TEST_F(GrowisofsArgsTest, ADirectoryGetsGrowisofsOptionsThenMkisofsOptionsInItsFolder) {
  GrowisofsRequest r = request();
  r.dvdVideo = true;
  // The flag alone doesn't give "-dvd-video"; the source must also hold a folder of this name, so
  // both are set up before the build.
  std::filesystem::create_directory(source() + "/VIDEO_TS");
  r.laserOff = true;
  r.speed = 4;
  DvdCommand command = buildGrowisofsArgs(r);
  Args expected{"-M",         "/dev/sr0", "-use-the-force-luke=notray",
                "-dvd-video", "-dry-run", "-speed=4"};
  Args mkisofs = buildMkisofsArgs(r.mkisofs).args;
  expected.insert(expected.end(), mkisofs.begin(), mkisofs.end());
  EXPECT_EQ(command.args, expected);
  // The source is named as "." and the working directory is set to it, so the two checks belong
  // together: one without the other would point mkisofs at the wrong folder.
  EXPECT_EQ(command.args.back(), ".");
  EXPECT_EQ(command.workingDirectory, source());
  EXPECT_EQ(command.env, (Env{{"MKISOFS", kMkisofs}}));
}

TEST_F(GrowisofsArgsTest, AnImageFileIsWrittenOverTheWholeDiscWithoutMkisofs) {
  // The request still says blankState 0, which for a directory would mean "-M". An image gets "-Z"
  // all the same, with the file joined to the device by an equals sign.
  GrowisofsRequest r = request();
  r.sourceIsDirectory = false;
  r.sourcePath = "/var/spool/Kivserver/alice-dvd/1.iso";
  DvdCommand command = buildGrowisofsArgs(r);
  EXPECT_EQ(command.args, (Args{"-Z", "/dev/sr0=/var/spool/Kivserver/alice-dvd/1.iso",
                                "-use-the-force-luke=notray"}));
  EXPECT_EQ(command.workingDirectory, "");
  EXPECT_EQ(command.env, (Env{{"MKISOFS", kMkisofs}}));
}

TEST_F(GrowisofsArgsTest, NewDiscOrAddedSessionAndTheTtyForce) {
  // The expected arguments show two separate decisions: "-M" against "-Z", and whether ",tty" is
  // joined to the force option. A blank disc changes the first alone, while a blank TOC or a
  // format changes both.
  struct Case {
    const char* what;
    std::function<void(GrowisofsRequest&)> change;
    Args expected;  // growisofs's own options
  };
  const Case kCases[] = {
      {"disc with sessions",
       [](GrowisofsRequest&) {},
       {"-M", "/dev/sr0", "-use-the-force-luke=notray"}},
      {"blank state unknown",
       [](GrowisofsRequest& r) { r.blankState = -1; },
       {"-M", "/dev/sr0", "-use-the-force-luke=notray"}},
      {"blank disc",
       [](GrowisofsRequest& r) { r.blankState = 1; },
       {"-Z", "/dev/sr0", "-use-the-force-luke=notray"}},
      {"blank TOC",
       [](GrowisofsRequest& r) { r.blankTOC = true; },
       {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
      {"format",
       [](GrowisofsRequest& r) { r.format = true; },
       {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
      {"format of a blank disc",
       [](GrowisofsRequest& r) {
         // With both set, the format decides: the command gets ",tty", which a blank disc by
         // itself doesn't get.
         r.format = true;
         r.blankState = 1;
       },
       {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
      {"image with blank TOC",
       [](GrowisofsRequest& r) {
         r.sourceIsDirectory = false;
         r.sourcePath = "/img.iso";
         r.blankTOC = true;
       },
       {"-Z", "/dev/sr0=/img.iso", "-use-the-force-luke=notray,tty"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    GrowisofsRequest r = request();
    c.change(r);
    EXPECT_EQ(ownOptions(buildGrowisofsArgs(r), r), c.expected);
  }
}

TEST_F(GrowisofsArgsTest, VideoLaserAndSpeedOptions) {
  struct Case {
    const char* what;
    // The change receives the fixture as well as the request, since some cases have to put a
    // folder or a file on disk.
    std::function<void(GrowisofsArgsTest&, GrowisofsRequest&)> change;
    Args expectedTail;  // after -use-the-force-luke
  };
  const Case kCases[] = {
      {"video without a VIDEO_TS folder",
       [](GrowisofsArgsTest&, GrowisofsRequest& r) { r.dvdVideo = true; },
       {}},
      {"video with VIDEO_TS, source with trailing slashes",
       [](GrowisofsArgsTest& t, GrowisofsRequest& r) {
         std::filesystem::create_directory(t.source() + "/VIDEO_TS");
         r.dvdVideo = true;
         // The slashes are added to sourcePath alone, so the case shows that VIDEO_TS is found
         // under a path ending in "//".
         r.sourcePath += "//";
       },
       {"-dvd-video"}},
      {"VIDEO_TS that is a file",
       [](GrowisofsArgsTest& t, GrowisofsRequest& r) {
         // The name exists but is a regular file, so a check for mere existence would wrongly give
         // "-dvd-video".
         writeFile(t.source() + "/VIDEO_TS", "");
         r.dvdVideo = true;
       },
       {}},
      {"VIDEO_TS folder, video not asked for",
       [](GrowisofsArgsTest& t, GrowisofsRequest&) {
         std::filesystem::create_directory(t.source() + "/VIDEO_TS");
       },
       {}},
      {"laser off in the configuration",
       [](GrowisofsArgsTest&, GrowisofsRequest& r) { r.laser = false; },
       {"-dry-run"}},
      {"laser off for the job and in the configuration",
       [](GrowisofsArgsTest&, GrowisofsRequest& r) {
         // Two reasons for a dry run must still give one "-dry-run", not two.
         r.laser = false;
         r.laserOff = true;
       },
       {"-dry-run"}},
      {"speed", [](GrowisofsArgsTest&, GrowisofsRequest& r) { r.speed = 16; }, {"-speed=16"}},
      {"negative speed", [](GrowisofsArgsTest&, GrowisofsRequest& r) { r.speed = -2; }, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The source is emptied before each case. A VIDEO_TS folder left by an earlier row would turn
    // on "-dvd-video" in a later one and would stand in the way of the row that writes a file by
    // that name.
    std::filesystem::remove_all(source());
    std::filesystem::create_directory(source());
    GrowisofsRequest r = request();
    c.change(*this, r);
    Args expected{"-M", "/dev/sr0", "-use-the-force-luke=notray"};
    expected.insert(expected.end(), c.expectedTail.begin(), c.expectedTail.end());
    EXPECT_EQ(ownOptions(buildGrowisofsArgs(r), r), expected);
  }
}

TEST_F(GrowisofsArgsTest, MkisofsOptionsLeaveTheSessionToGrowisofs) {
  GrowisofsRequest r = request();
  // Settings that give a CD an image file, the offsets and the previous session's device.
  r.mkisofs.imageOnTheFly = false;
  r.mkisofs.imageFile = dir_.file("cdimage0.iso");
  r.mkisofs.lastSessionStart = 0;
  // With the start 0 this would give a CD a "-C 0,112496" pair. For a DVD growisofs works out the
  // offsets itself, so "-C" has to be absent from the command below.
  r.mkisofs.nextWritableAddress = 112496;
  r.mkisofs.printSize = true;
  // growisofs reads every argument for its own options: a volume ID such as "-Z" must not
  // read as one.
  r.mkisofs.volumeID = "-Z";
  Args args = buildGrowisofsArgs(r).args;
  for (const char* absent : {"-o", "-C", "-print-size"}) {
    EXPECT_EQ(std::count(args.begin(), args.end(), absent), 0) << absent;
  }
  // A count of 1 also rules out a second "-M" from the mkisofs options, which would name the
  // previous session's device again.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-M"), 1);  // growisofs's own, first
  EXPECT_EQ(std::count(args.begin(), args.end(), "-Z"), 0);
  auto volid = std::find(args.begin(), args.end(), "-volid");
  // The iterator is dereferenced one past itself on the next line, so the test must stop here if
  // the option is missing.
  ASSERT_NE(volid, args.end());
  // The leading dash is replaced, which is why the count of "-Z" above is 0 although the volume ID
  // asked for was just that.
  EXPECT_EQ(*(volid + 1), "_Z");
  EXPECT_NE(std::find(args.begin(), args.end(), "-disable-deep-relocation"), args.end());
}

TEST(DvdBlankArgsTest, WholeDiscOrAnEmptySession) {
  // Speed 0 means no "-speed" option, and either laser switch gives "-dry-run". The modes "fast"
  // and "session" build the same command, a write of the empty directory, while "all" writes
  // /dev/zero over the device.
  struct Case {
    const char* mode;
    bool laserOff;
    bool laser;
    int speed;
    Args expected;
  };
  const Case kCases[] = {
      {"all", false, true, 0, {"-Z", "/dev/sr1=/dev/zero", "-use-the-force-luke"}},
      {"fast", false, true, 0, {"-Z", "/dev/sr1", "/spool/dvdblank", "-use-the-force-luke"}},
      {"session", false, true, 0, {"-Z", "/dev/sr1", "/spool/dvdblank", "-use-the-force-luke"}},
      {"all",
       true,
       true,
       2,
       {"-Z", "/dev/sr1=/dev/zero", "-use-the-force-luke", "-dry-run", "-speed=2"}},
      {"fast",
       false,
       false,
       8,
       {"-Z", "/dev/sr1", "/spool/dvdblank", "-use-the-force-luke", "-dry-run", "-speed=8"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    DvdBlankRequest r;
    r.mode = c.mode;
    r.rawDevice = "/dev/sr1";
    r.blankDirectory = "/spool/dvdblank";
    r.laserOff = c.laserOff;
    r.laser = c.laser;
    r.speed = c.speed;
    r.mkisofsPath = kMkisofs;
    DvdCommand command = buildDvdBlankArgs(r);
    EXPECT_EQ(command.args, c.expected);
    EXPECT_EQ(command.env, (Env{{"MKISOFS", kMkisofs}}));
    // The blank directory is passed by its full path, so unlike a directory write no working
    // directory is needed.
    EXPECT_EQ(command.workingDirectory, "");
  }
}

TEST(DvdBlankArgsTest, OnlyRewritableDvdsTakeTheDvdForm) {
  for (const char* type : {"DVD+RW", "DVD-RW"}) EXPECT_TRUE(isDvdBlank(type)) << type;
  // CD-RW can be rewritten too but isn't a DVD, and an empty type, as when no medium is known,
  // must also answer false.
  for (const char* type : {"DVD+R", "DVD-R", "CD-RW", "CD-R", ""}) {
    EXPECT_FALSE(isDvdBlank(type)) << type;
  }
}

TEST(DvdFormatArgsTest, ForceThenTheDevice) {
  EXPECT_EQ(buildDvdFormatArgs(true, "/dev/sr0"), (Args{"-force", "/dev/sr0"}));
  EXPECT_EQ(buildDvdFormatArgs(false, "/dev/sr0"), (Args{"/dev/sr0"}));
}

TEST(DvdFormatArgsTest, FormattingBeforeAWrite) {
  struct Case {
    bool option;
    int blank;
    const char* type;
    // Three outcomes are kept apart: true, false and no value. The option gives true in both of
    // its rows, even for a DVD-R. Without it, a blank DVD+RW or DVD-RW gives false, and write-once
    // types, used discs and an unknown blank state give no value.
    std::optional<bool> expected;
  };
  const Case kCases[] = {
      {true, 0, "DVD-R", true},           {true, 1, "DVD+RW", true},
      {false, 1, "DVD+RW", false},        {false, 1, "DVD-RW", false},
      {false, 1, "DVD-R", std::nullopt},  {false, 1, "DVD+R", std::nullopt},
      {false, 0, "DVD+RW", std::nullopt}, {false, -1, "DVD-RW", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(formatBeforeWrite(c.option, c.blank, c.type), c.expected)
        << c.option << " " << c.blank << " " << c.type;
  }
}

TEST(GrowisofsRetryTest, OnlyAnUnopenableDriveIsTriedAgainThreeTimesInAll) {
  // The number is the attempt that just failed: after 1 and 2 another follows, after 3 none does,
  // which makes three runs in all.
  EXPECT_TRUE(retryGrowisofs("unable to open /dev/sr0", 1));
  EXPECT_TRUE(retryGrowisofs("unable to open /dev/sr0", 2));
  EXPECT_FALSE(retryGrowisofs("unable to open /dev/sr0", 3));
  EXPECT_FALSE(retryGrowisofs("growisofs timeout", 1));
  // The match is on the message the parser throws, "unable to open" and the device. The tool's raw
  // line says "unable to open64" and doesn't count.
  EXPECT_FALSE(retryGrowisofs(":-( unable to open64(\"/dev/sr0\",O_RDONLY)", 1));
}

TEST(BlankDirectoryTest, AnEmptyPrivateDirectoryInTheSpool) {
  // Trailing slashes of the spool path are dropped before the name is added, so the result has a
  // single separator.
  EXPECT_EQ(blankDirectoryOf("/var/spool/Kivserver//"), "/var/spool/Kivserver/dvdblank");
  TempDir spool;
  std::string path = blankDirectoryOf(spool.path());

  ASSERT_TRUE(makeBlankDirectory(path));
  EXPECT_EQ(fileMode(path), 0700U);
  // Found again as it was left; a mode someone widened is narrowed.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_TRUE(makeBlankDirectory(path));
  EXPECT_EQ(fileMode(path), 0700U);

  // Anything in it would be written onto the disc.
  writeFile(path + "/stray", "x");
  // Clearing errno first makes sure that the ENOTEMPTY checked below was set by this call and
  // isn't left from an earlier one.
  errno = 0;
  EXPECT_FALSE(makeBlankDirectory(path));
  EXPECT_EQ(errno, ENOTEMPTY);
  // The directory must be empty again, because std::filesystem::remove takes away an empty
  // directory but throws on a full one.
  std::filesystem::remove(path + "/stray");

  std::filesystem::remove(path);
  std::string elsewhere = spool.file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  // The link leads to a real, empty directory, so a check that followed links would accept it. It
  // must be refused, or the step would work in a directory outside the spool path it was given.
  std::filesystem::create_directory_symlink(elsewhere, path);
  EXPECT_FALSE(makeBlankDirectory(path));
  // This removes the link and not the directory it points to, which frees the name for the next
  // case, a regular file.
  std::filesystem::remove(path);
  writeFile(path, "");
  EXPECT_FALSE(makeBlankDirectory(path));
}

}  // namespace
