// The mkisofs command a data session gets, the facts read from mkisofs's output lines, and the
// real genisoimage taking that command for a small tree.

#include "burn/MkisofsArgs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "process/Process.h"
#include "support/TestSupport.h"

using kivtest::readFile;
using kivtest::TempDir;
using kivtest::writeFile;

namespace {

using Args = std::vector<std::string>;

// Local times, so that the expected texts hold in every time zone.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  return kivtest::at(year, month, day, hour, minute, second);
}

// The argument after option, "<absent>" when option is not there.
std::string valueOf(const Args& args, const std::string& option) {
  // Compares whole arguments and takes the first match, so option may be any argument, not only a
  // real option: valueOf(args, "boot/img") tells what follows the boot image's own path.
  auto at = std::find(args.begin(), args.end(), option);
  if (at == args.end()) return "<absent>";
  // An option at the very end has no value to read. The marker differs from "<absent>", so a
  // failed test shows which of the two happened.
  if (at + 1 == args.end()) return "<last>";
  return *(at + 1);
}

// Finds values as well as options, since it only compares whole arguments.
bool has(const Args& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The size must not be negative: the cast would turn -1 into an enormous length. The boot image
// test checks for this before it calls.
void makeFile(const std::string& path, int64_t size) {
  // resize_file needs an existing file, so an empty one is made first; growing it then fills it
  // with zero bytes without the test having to build a 20 MB string.
  writeFile(path, "");
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

class MkisofsArgsTest : public testing::Test {
 protected:
  // dir_ is already built when this body runs. Each test gets a fixture, and so a source
  // directory, of its own.
  MkisofsArgsTest() { std::filesystem::create_directory(source()); }

  std::string source() const { return dir_.file("source"); }

  // A plain CD-R session written on the fly: no options of the job, no earlier session.
  MkisofsRequest request() const {
    // Fields not set here keep the defaults of MkisofsRequest, and the tests lean on that: without
    // further changes the command has no "-o", "-C", "-M" or boot option.
    MkisofsRequest r;
    r.mkisofsArgs = "-disable-deep-relocation";
    r.sourceDir = source();
    r.imageFile = dir_.file("image");
    r.volumeID = "Photos";
    // One second before burnStart, so the publisher's "06:07:09" proves that it is made from
    // burnStart. The volume ID made for an empty name shows no seconds and would look the same
    // from either time.
    r.now = localTime(2003, 4, 5, 6, 7, 8);
    r.preparer = basicPreparer();
    r.burnStart = localTime(2003, 4, 5, 6, 7, 9);
    r.userName = "alice";
    r.devArg = "/dev/sr0";
    return r;
  }

  TempDir dir_;
};

// Compares the complete argument lists, so an additional, missing or moved argument fails, first
// with nearly everything switched on and then with hardly anything.
TEST_F(MkisofsArgsTest, EveryPartInMkisofsOrder) {
  std::filesystem::create_directory(dir_.file("defaults"));
  // 2048 bytes is neither a floppy size nor 10 MiB or more, hence "-no-emul-boot" below.
  makeFile(source() + "/boot.img", 2048);
  MkisofsRequest r = request();
  r.printSize = true;
  // Blanks and tabs at the start, in the middle and at the end must separate arguments without
  // leaving empty ones; mkisofs would take an empty argument as a path.
  r.mkisofsArgs = " -disable-deep-relocation\t -quiet  ";
  r.bootImage = "boot.img";
  r.hfs = r.joliet = r.rockRidge = true;
  r.organization = "Acme";
  // Zero is a real start address, that of the first session on a disc, and must not be taken for
  // "no session".
  r.lastSessionStart = 0;
  r.nextWritableAddress = 11702;
  // Both slashes at the end are expected to be gone from the argument.
  r.defaultFilesDir = dir_.file("defaults") + "//";
  EXPECT_EQ(buildMkisofsArgs(r).args, (Args{"-print-size",
                                            "-disable-deep-relocation",
                                            "-quiet",
                                            "-eltorito-boot",
                                            "boot.img",
                                            "-no-emul-boot",
                                            "-hfs",
                                            "-joliet",
                                            "-follow-links",
                                            "-full-iso9660-filenames",
                                            "-rational-rock",
                                            "-verbose",
                                            "-gui",
                                            "-volid",
                                            "Photos",
                                            "-p",
                                            "Kivserver Pro 2.6.5c",
                                            "-P",
                                            "20030405 06:07:09, User: alice, Org: Acme",
                                            "-C",
                                            "0,11702",
                                            "-M",
                                            "/dev/sr0",
                                            dir_.file("defaults"),
                                            "."}));

  // Off the fly the image file appears through "-o", before the volume ID. With no organization
  // set, the publisher ends in "unknown".
  r = request();
  r.imageOnTheFly = false;
  EXPECT_EQ(
      buildMkisofsArgs(r).args,
      (Args{"-disable-deep-relocation", "-follow-links", "-full-iso9660-filenames", "-verbose",
            "-gui", "-o", dir_.file("image"), "-volid", "Photos", "-p", "Kivserver Pro 2.6.5c",
            "-P", "20030405 06:07:09, User: alice, Org: unknown", "."}));
}

// El Torito emulates a floppy for the three floppy sizes and a hard disk from 10 MiB on; any
// other image, and one that is not there, boots without emulation.
TEST_F(MkisofsArgsTest, BootImageEmulationFollowsItsSize) {
  struct Case {
    int64_t size;  // -1: no such file
    // Null when no emulation option is expected: mkisofs emulates a floppy unless told otherwise.
    const char* emulation;
  };
  // The floppy sizes are 1200, 1440 and 2880 times 1024 bytes, and 10485760 is 10 times 1024 times
  // 1024. The sizes 1474561 and 10485759 lie one byte beside a limit and show that floppy sizes
  // must match exactly and where the hard disk range begins.
  const Case kCases[] = {
      {1228800, nullptr},          {1474560, nullptr},
      {2949120, nullptr},          {10485760, "-hard-disk-boot"},
      {10485759, "-no-emul-boot"}, {20000000, "-hard-disk-boot"},
      {2048, "-no-emul-boot"},     {1474561, "-no-emul-boot"},
      {-1, "-no-emul-boot"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    // Takes away the image of the case before, or the -1 case would still find a file. Removing a
    // path that does not exist is no error, so the first pass is fine too.
    std::filesystem::remove(source() + "/boot/img");
    std::filesystem::create_directories(source() + "/boot");
    if (c.size >= 0) makeFile(source() + "/boot/img", c.size);
    MkisofsRequest r = request();
    r.bootImage = "boot/img";
    Args args = buildMkisofsArgs(r).args;
    EXPECT_EQ(valueOf(args, "-eltorito-boot"), "boot/img");
    // The emulation option directly follows the image path. When there is none, the next argument
    // is "-follow-links", because request() asks for neither HFS nor Joliet.
    EXPECT_EQ(valueOf(args, "boot/img"), c.emulation ? c.emulation : "-follow-links");
  }

  // The size is that of the file the path names below the session, however it is written.
  // A path that looks like an option stays as it is: mkisofs takes it as the option's value.
  makeFile(source() + "/-floppy.img", 1474560);
  MkisofsRequest r = request();
  for (const char* path : {"-floppy.img", "-floppy.img/"}) {
    r.bootImage = path;
    Args args = buildMkisofsArgs(r).args;
    EXPECT_EQ(valueOf(args, "-eltorito-boot"), path);
    // "-follow-links" also proves that the file was found with its floppy size, even with the
    // slash at the end; an image not found would give "-no-emul-boot".
    EXPECT_EQ(valueOf(args, path), "-follow-links") << path;
  }
  r.bootImage = "";
  EXPECT_FALSE(has(buildMkisofsArgs(r).args, "-eltorito-boot"));
}

TEST_F(MkisofsArgsTest, VolumeIDIsCutMadeSafeForHFSAndNeverAnOption) {
  struct Case {
    const char* volumeID;
    bool hfs;
    const char* expected;
  };
  // The limit is 32 characters, and "Holiday 2003: Spain and Portugal" is exactly that long. HFS
  // separates path parts with colons, so they become "_" only when hfs is set. Only a "-" in first
  // place is replaced, so "--help" keeps its second one. An empty ID becomes a date and time,
  // whose colon follows the same HFS rule.
  const Case kCases[] = {
      {"Holiday 2003: Spain and Portugal, all of", false, "Holiday 2003: Spain and Portugal"},
      {"Holiday 2003: Spain and Portugal, all of", true, "Holiday 2003_ Spain and Portugal"},
      {"12345678901234567890123456789012", false, "12345678901234567890123456789012"},
      {"a:b:c", true, "a_b_c"},
      {"-o", false, "_o"},
      {"--help", true, "_-help"},
      {"a-b", false, "a-b"},
      {"", false, "2003-04-05 06:07"},
      {"", true, "2003-04-05 06_07"},
  };
  for (const Case& c : kCases) {
    MkisofsRequest r = request();
    r.volumeID = c.volumeID;
    r.hfs = c.hfs;
    EXPECT_EQ(valueOf(buildMkisofsArgs(r).args, "-volid"), c.expected)
        << c.volumeID << " hfs " << c.hfs;
  }
}

TEST_F(MkisofsArgsTest, PreparerAndPublisherAreCutTo128) {
  MkisofsRequest r = request();
  // 5 + 150 + 2 = 157 characters, so the cut at 128 falls within the k's and nothing of
  // basicPreparer() is left.
  std::string key = "Key: " + std::string(150, 'k') + ", ";
  r.preparer = key + basicPreparer();
  r.userName = std::string(200, 'u');
  r.organization = "Never seen";
  Args args = buildMkisofsArgs(r).args;
  EXPECT_EQ(valueOf(args, "-p"), key.substr(0, 128));
  // The text before the name takes 25 characters, which leaves room for 103 of the 200 u's; the
  // organization set above falls off the end.
  std::string publisher = "20030405 06:07:09, User: " + std::string(200, 'u');
  EXPECT_EQ(valueOf(args, "-P"), publisher.substr(0, 128));

  r = request();
  r.burnStart = localTime(2026, 12, 31, 23, 59, 1);
  r.userName = "";
  // An empty user name leaves its place empty, while an organization that is not set is written as
  // "unknown".
  EXPECT_EQ(valueOf(buildMkisofsArgs(r).args, "-P"), "20261231 23:59:01, User: , Org: unknown");
}

// An earlier session on a CD-R or CD-RW is continued; its files stay visible unless the job
// hides them or writes a new TOC.
TEST_F(MkisofsArgsTest, MultiSessionContinuesAndMergesAnEarlierCDSession) {
  struct Case {
    const char* medium;
    int64_t lastSessionStart, nextWritableAddress;
    bool blankTOC, hideContents;
    const char* offsets;
    const char* merge;
  };
  // "-C" needs a CD and a next address above 0; 0 and -1 both mean there is nothing to continue.
  // "-M" additionally needs blankTOC and hideContents to be false. The new session still needs its
  // "-C" addresses when the old files are left out.
  const Case kCases[] = {
      {"CD-R", 0, 11702, false, false, "0,11702", "/dev/sr0"},
      {"CD-RW", 11702, 24048, false, false, "11702,24048", "/dev/sr0"},
      {"CD-R", 0, 11702, false, true, "0,11702", "<absent>"},
      {"CD-R", 0, 11702, true, false, "0,11702", "<absent>"},
      {"CD-R", 0, 0, false, false, "<absent>", "<absent>"},
      {"CD-R", -1, -1, false, false, "<absent>", "<absent>"},
      {"DVD+R", 0, 11702, false, false, "<absent>", "<absent>"},
      {"DVD-RW", 0, 11702, false, false, "<absent>", "<absent>"},
  };
  for (const Case& c : kCases) {
    MkisofsRequest r = request();
    r.mediumType = c.medium;
    r.lastSessionStart = c.lastSessionStart;
    r.nextWritableAddress = c.nextWritableAddress;
    r.blankTOC = c.blankTOC;
    r.hideContents = c.hideContents;
    Args args = buildMkisofsArgs(r).args;
    SCOPED_TRACE(testing::Message() << c.medium << " " << c.nextWritableAddress << " blankTOC "
                                    << c.blankTOC << " hide " << c.hideContents);
    EXPECT_EQ(valueOf(args, "-C"), c.offsets);
    EXPECT_EQ(valueOf(args, "-M"), c.merge);
    EXPECT_EQ(args.back(), ".");
  }
}

TEST_F(MkisofsArgsTest, DefaultFilesAreAddedOnlyWhenTheyExist) {
  std::filesystem::create_directory(dir_.file("defaults"));
  struct Case {
    std::string configured;
    std::string added;  // "" for nothing
  };
  const Case kCases[] = {
      {dir_.file("defaults"), dir_.file("defaults")},
      {dir_.file("defaults") + "///", dir_.file("defaults")},
      {dir_.file("missing"), ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    MkisofsRequest r = request();
    r.defaultFilesDir = c.configured;
    Args args = buildMkisofsArgs(r).args;
    // Guards the index below: size() - 2 is unsigned and would wrap round on a shorter list.
    // Nothing but the default files can stand before the "." here, since request() continues no
    // session.
    ASSERT_GE(args.size(), 3u);
    // Between the publisher and the session's own ".".
    EXPECT_EQ(args[args.size() - 2], c.added.empty() ? valueOf(args, "-P") : c.added)
        << c.configured;
  }
}

// mkisofs writes an image file only for a CD off the fly (growisofs makes a DVD itself); on
// the fly onto a CD its standard output is the image, so stderr gets a pipe of its own.
TEST_F(MkisofsArgsTest, ImageFileAndSeparateStderrFollowTheTarget) {
  struct Case {
    bool onTheFly;
    const char* medium;
    bool printSize;
    bool imageFile;
    bool separateStderr;
  };
  // In the last case mkisofs only prints a size, so its standard output carries text instead of an
  // image and stderr needs no separate pipe.
  const Case kCases[] = {
      {false, "CD-R", false, true, false},   {false, "CD-RW", false, true, false},
      {false, "DVD+R", false, false, false}, {true, "CD-R", false, false, true},
      {true, "CD-RW", false, false, true},   {true, "DVD-R", false, false, false},
      {true, "CD-R", true, false, false},
  };
  for (const Case& c : kCases) {
    MkisofsRequest r = request();
    r.imageOnTheFly = c.onTheFly;
    r.mediumType = c.medium;
    r.printSize = c.printSize;
    MkisofsCommand command = buildMkisofsArgs(r);
    SCOPED_TRACE(testing::Message()
                 << c.medium << " on the fly " << c.onTheFly << " print size " << c.printSize);
    EXPECT_EQ(valueOf(command.args, "-o"), c.imageFile ? dir_.file("image") : "<absent>");
    EXPECT_EQ(command.separateStderr, c.separateStderr);
    EXPECT_EQ(command.args.front(), c.printSize ? "-print-size" : "-disable-deep-relocation");
  }
}

TEST(MkisofsLineTest, ReadsSizesAndProgressOfRealLines) {
  struct Case {
    const char* line;
    std::optional<int64_t> scheduled, writtenKB, kbyte;
    std::optional<double> percent;
    std::optional<int64_t> printed;
  };
  // One nullopt fits the integer and the double columns alike.
  const std::nullopt_t none = std::nullopt;
  // An extent is 2 KB, so 112488 extents are 224976 KB. A bare number is the printed size; with a
  // blank after it, it also counts as kbyte, doubled in the same way: 14831 gives 29662. A
  // negative count and one too large for 64 bits give no value instead of a wrong one.
  const Case kCases[] = {
      {"  4.45% done, estimate finish Sun Dec 20 18:59:49 2026", none, none, none, 4.45, none},
      {" 97.80% done, estimate finish Sun Dec 20 18:59:50 2026", none, none, none, 97.8, none},
      {"100.00% done, estimate finish Sun Dec 20 18:59:51 2026", none, none, none, 100.0, none},
      {"112488 extents written (219 MB)", none, 224976, 224976, none, none},
      {"12345 extents written (24 MB)", none, 24690, 24690, none, none},
      {"Total extents scheduled to be written = 14831", 14831, none, none, none, none},
      {"14831", none, none, none, none, 14831},
      {"14831 ", none, none, 29662, none, 14831},
      {"Total translation table size: 0", none, none, none, none, none},
      {"Max brk space used 0", none, none, none, none, none},
      {"I: -input-charset not specified, using utf-8 (detected in locale settings)", none, none,
       none, none, none},
      {"Scanning ./sub", none, none, none, none, none},
      {"genisoimage 1.1.11 (Linux)", none, none, none, none, none},
      {"", none, none, none, none, none},
      {"-5 extents written", none, none, none, none, none},
      {"1234567890123456789012 extents written", none, none, none, none, none},
  };
  for (const Case& c : kCases) {
    MkisofsLine line = parseMkisofsLine(c.line);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line.scheduledExtents, c.scheduled);
    EXPECT_EQ(line.extentsWrittenKB, c.writtenKB);
    EXPECT_EQ(line.kbyte, c.kbyte);
    // Compared exactly, without tolerance: the parsed text must yield the same double as the
    // literal in the table.
    EXPECT_EQ(line.percentDone, c.percent);
    EXPECT_EQ(line.printedSize, c.printed);
  }
}

// The real genisoimage takes every argument the builder makes: a boot image and a volume ID
// that look like options, HFS, Joliet, Rock Ridge, default files and, for the size run, the
// continuation of an earlier session read from an image file.
class GenisoimageTest : public MkisofsArgsTest {
 protected:
  static constexpr const char* kProgram = "/usr/bin/genisoimage";

  void SetUp() override {
    // Skipping here leaves SetUp at once, and the test body does not run.
    if (access(kProgram, X_OK) != 0) GTEST_SKIP() << "no genisoimage";
    writeFile(source() + "/readme.txt", "hello\n");
    std::filesystem::create_directory(source() + "/photos");
    writeFile(source() + "/photos/one.jpg", std::string(100000, 'p'));
    makeFile(source() + "/-boot.img", 2048);
    std::filesystem::create_directory(dir_.file("defaults"));
    writeFile(dir_.file("defaults") + "/LICENSE", "free\n");
  }

  MkisofsRequest everything() const {
    MkisofsRequest r = request();
    r.bootImage = "-boot.img";
    r.hfs = r.joliet = r.rockRidge = true;
    // 33 characters, one more than fits, with a leading "-" and a colon, so all three volume ID
    // rules apply at once.
    r.volumeID = "-Holiday 2003: Spain and Portugal";
    r.preparer = "Key: " + std::string(150, 'k') + ", " + basicPreparer();
    r.defaultFilesDir = dir_.file("defaults") + "/";
    return r;
  }

  struct Run {
    int result = -1;
    std::vector<MkisofsLine> lines;
  };
  // Starts the program in the source directory, which is what the final "." of the command refers
  // to.
  static Run run(const MkisofsRequest& r) {
    MkisofsCommand command = buildMkisofsArgs(r);
    Process mkisofs(kProgram, ProcessSettings{});
    for (const std::string& arg : command.args) mkisofs.addArg(String(arg));
    mkisofs.start(r.sourceDir.c_str(), command.separateStderr);
    Run done;
    while (const char* line = mkisofs.readLine(60)) done.lines.push_back(parseMkisofsLine(line));
    // Asked for after the output has been read to its end, so mkisofs cannot be stuck on a full
    // pipe while its result is awaited.
    done.result = mkisofs.getResult();
    return done;
  }

  // A field of the primary volume descriptor (sector 16), blanks at its end removed.
  static std::string descriptorField(const std::string& image, size_t offset, size_t length) {
    // The descriptor follows 16 sectors of 2048 bytes, at byte 32768. An image shorter than that
    // makes substr throw, which fails the test.
    std::string field = image.substr(16 * 2048 + offset, length);
    // For a field of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // result is empty.
    return field.substr(0, field.find_last_not_of(' ') + 1);
  }
};

TEST_F(GenisoimageTest, ImageFileCarriesTheNamesTheBuilderGave) {
  MkisofsRequest r = everything();
  r.imageOnTheFly = false;
  Run done = run(r);
  ASSERT_EQ(done.result, 0);
  std::string image = readFile(r.imageFile);
  auto written = std::find_if(done.lines.begin(), done.lines.end(),
                              [](const MkisofsLine& l) { return l.extentsWrittenKB.has_value(); });
  ASSERT_NE(written, done.lines.end());
  // The count mkisofs reports, turned into bytes, must be the exact length of the file.
  EXPECT_EQ(*written->extentsWrittenKB * 1024, static_cast<int64_t>(image.size()));
  // The "-" and the colon have become "_", and the final "l" is cut to keep to 32 characters.
  EXPECT_EQ(descriptorField(image, 40, 32), "_Holiday 2003_ Spain and Portuga");
  EXPECT_EQ(descriptorField(image, 318, 128), valueOf(buildMkisofsArgs(r).args, "-P"));
  // "Key: " and 123 k's fill the 128 bytes of the field.
  EXPECT_EQ(descriptorField(image, 446, 128), "Key: " + std::string(123, 'k'));
  // The boot record follows, for the boot image whose name begins with "-".
  EXPECT_EQ(image.substr(17 * 2048, 30), std::string("\0CD001\1EL TORITO SPECIFICATION", 30));
}

TEST_F(GenisoimageTest, SizeRunOfAContinuedSessionTellsTheExtents) {
  // The earlier session, read back through -M as a drive would give it.
  MkisofsRequest first = request();
  first.imageOnTheFly = false;
  ASSERT_EQ(run(first).result, 0);

  // Stays on the fly, so the command has no "-o" and the image of the first run, which "-M" reads,
  // is not overwritten.
  MkisofsRequest r = everything();
  r.printSize = true;
  r.lastSessionStart = 0;
  r.nextWritableAddress = 11702;
  r.devArg = first.imageFile;
  // Without "-M" the run would size a fresh session and could succeed without ever reading the
  // earlier one.
  ASSERT_TRUE(has(buildMkisofsArgs(r).args, "-M"));
  Run done = run(r);
  ASSERT_EQ(done.result, 0);
  std::optional<int64_t> scheduled, printed;
  for (const MkisofsLine& line : done.lines) {
    if (line.scheduledExtents) scheduled = line.scheduledExtents;
    if (line.printedSize) printed = line.printedSize;
  }
  // Needed before the comparison at the end, because two empty optionals would count as equal.
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_GT(*scheduled, 0);
  // The size comes out twice, once in the "Total extents scheduled" line and once as a bare
  // number, and both must agree.
  EXPECT_EQ(printed, scheduled);
}

}  // namespace
