// The disc copy through cdrdao-dummy, the previous-session mapping of mkisofs-sim, and
// Kivverify-dummy handing the real verify tool the disc's image file in its own process.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "SimFixture.h"

namespace simtest {
namespace {

// Runs the simulator's programs on a bay whose reader, drive 3, holds a pressed master, and checks
// what lands in the writers. SetUp builds that master and inserts it, so a test that wants another
// disc in drive 3 has to remove it first. Device names count from zero: "0,0,0" and /dev/scd0 are
// drive 1, "0,2,0" and /dev/scd2 are drive 3. Most tests follow one path: put a disc in, run a
// tool, parse its output with serverLines or hasLine, then ask Kivsim for the drive's state or
// extract the disc and compare bytes.
class CopyVerifyTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The -p text becomes the preparer ID of the image. The bay takes its key field from it: a
    // disc copied from this master shows key "mk", the part between "Key: " and the comma.
    master_ = image(tree("master", {"m1.txt", "m2.txt"}), {"-p", "Key: mk, master"});
    ASSERT_EQ(kivsim({"insert", "3", "image:" + master_}).status, 0);
  }

  // The server's copy command line, reader to writer 1.
  Result copy(const std::vector<std::string>& extra = {}) {
    // The extra options go between the driver options and the speed and device options, so a flag
    // such as --simulate stands in the middle of the command line.
    std::vector<std::string> args{
        "copy",     "-n",         "--on-the-fly", "--source-driver", "generic-mmc-raw",
        "--driver", "generic-mmc"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(),
                {"--speed", "8", "-v", "2", "--source-device", "0,2,0", "--device", "0,0,0"});
    return run("cdrdao-dummy", args);
  }

  // Path of the master's image file. It stays on disk after the insert, so tests can compare a
  // copy with it or name it as a previous session.
  std::string master_;
};

// Checks one copy from three sides: the progress lines on stderr, the state the bay reports, and
// the bytes of the finished disc.
TEST_F(CopyVerifyTest, CdrdaoCopiesTheMasterSectorForSector) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  Result r = copy();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  int dataTracks = 0;
  int complete = 0;
  // Starts at -1 so that a run without progress lines fails the check for 100 below.
  int lastBuffer = -1;
  for (const auto& line : serverLines(r.err)) {
    int track = 0;
    int flags = 0;
    // A blank in a sscanf format matches any run of spaces, so the column padding of cdrdao's
    // track table does not matter. Both numbers must parse, which keeps other lines that mention
    // DATA out of the count.
    if (std::sscanf(line.c_str(), "%d DATA %d", &track, &flags) == 2 && track == 1) ++dataTracks;
    int written = 0;
    int total = 0;
    int buffer = -1;
    // Two matched numbers are enough, as the buffer part may be absent. In that case buffer keeps
    // its -1, and a last progress line without a fill level fails the check for 100.
    if (std::sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer) >= 2) {
      lastBuffer = buffer;
      // Counts the lines where the written amount has reached the total. The test wants exactly
      // one, so a final line that is repeated fails as surely as one that is left out.
      if (written == total) ++complete;
    }
  }
  EXPECT_EQ(dataTracks, 1);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(lastBuffer, 100);
  EXPECT_TRUE(hasLine(r.err, "On-the-fly CD copying finished successfully\\."));
  EXPECT_EQ(field(1, "state"), "closed");
  std::string disc = dir_.file("copy.iso");
  ASSERT_EQ(kivsim({"extract", "1", disc}).status, 0);
  // Equal strings mean equal length too, so the copy may neither lose sectors nor gain padding at
  // its end.
  EXPECT_EQ(kivtest::readFile(disc), kivtest::readFile(master_));
  EXPECT_EQ(field(1, "key"), "\"mk\"");
}

// Goes through copies that must leave the target as it was. The steps build on each other: the
// blank disc that survives the simulated run is the one used for the write error.
TEST_F(CopyVerifyTest, CdrdaoCopiesThatDoNotHappen) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  Result simulated = copy({"--simulate"});
  EXPECT_EQ(simulated.status, 0);
  EXPECT_EQ(field(1, "state"), "blank");

  // Set after the simulated copy, so that the fault meets the real write.
  ASSERT_EQ(kivsim({"fault", "1", "write-error"}).status, 0);
  Result failed = copy();
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(hasLine(failed.err, "ERROR: On-the-fly CD copying failed\\."));
  EXPECT_EQ(field(1, "state"), "blank");

  // A drive that holds a disc refuses another, so the blank one has to go before the used one
  // comes in.
  ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  EXPECT_TRUE(hasLine(copy().err, "ERROR: Inserted disk is not empty\\."));
  // Drive 1 keeps its used disc here, so neither end is fit for a copy. The line the test looks
  // for is the one about the empty reader.
  ASSERT_EQ(kivsim({"remove", "3"}).status, 0);
  Result noMaster = copy();
  EXPECT_EQ(noMaster.status, 1);
  EXPECT_TRUE(hasLine(noMaster.err, "ERROR: Unit not ready, giving up\\."));
  // Built by hand because copy() fixes the two addresses, and this case needs the same one at both
  // ends.
  Result same = run("cdrdao-dummy", {"copy", "--source-device", "0,0,0", "--device", "0,0,0"});
  EXPECT_TRUE(hasLine(same.err, "ERROR: Two different device are required .*"));
  // The used disc has been the target of three refused copies by now and must still be open for
  // another session.
  EXPECT_EQ(field(1, "state"), "appendable");
}

// Masters burnt in writer 1 and carried to the reader: every session and every track of
// theirs comes out on the copy at its own address, an audio track with its samples.
TEST_F(CopyVerifyTest, CdrdaoCopiesEverySessionAndTheSamplesOfAudioTracks) {
  std::string tone = dir_.file("tone.wav");
  // The length is chosen off a sector border: 1.5 s at 44100 Hz with 4 bytes a sample is 264600
  // bytes, or 112.5 audio sectors of 2352 bytes. This is why the audio burn below passes -pad.
  ASSERT_EQ(run("/usr/bin/sox",
                {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "1.5", "sine", "440"})
                .status,
            0);
  std::string first = image(tree("one", {"a.txt"}));
  struct Case {
    const char* what;
    // Has to return void, because a failed ASSERT leaves the lambda with a plain return.
    std::function<void()> burn;  // the master, into drive 1
    const char* trackLine;       // cdrdao's line for the master's first track
  };
  const Case cases[] = {
      {"two data sessions",
       [&] {
         // With -multi the disc stays open, which the -msinfo call and the second burn depend on.
         ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "-v", "-data", first}).status, 0);
         // The answer is a pair such as "0,13000": the start of the last session and the start of
         // the next. It goes to -C unchanged, while -M names the drive from which the first
         // session is read, so the disc must still be in drive 1.
         std::string offsets = serverLines(cdrecord({"dev=0,0,0", "-msinfo"}).out)[0];
         std::string second = image(tree("two", {"b.txt"}), {"-C", offsets, "-M", "0,0,0"});
         ASSERT_EQ(cdrecord({"dev=0,0,0", "-v", "-data", second}).status, 0);
       },
       " 1      DATA "},
      {"audio and then data",
       [&] {
         ASSERT_EQ(cdrecord({"dev=0,0,0", "-v", "-pad", tone, "-data", first}).status, 0);
       },
       " 1      AUDIO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the reader of the master from SetUp or, on the second pass, of the disc from the
    // first case. The carry from drive 1 would be refused otherwise.
    ASSERT_EQ(kivsim({"remove", "3"}).status, 0);
    ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
    c.burn();
    // Taken while the master is still in the writer. The listing serves as the reference twice:
    // for the same disc in the reader and for its copy.
    std::string tracks = kivsim({"tracks", "1"}).out;
    std::string sessions = field(1, "sessions");
    // The disc moves rather than being duplicated: drive 1 must be empty with its tray open
    // afterwards, which also makes room for the blank disc.
    ASSERT_EQ(kivsim({"insert", "3", "from:1"}).status, 0);
    EXPECT_EQ(field(1, "medium"), "none");
    EXPECT_EQ(field(1, "tray"), "open");
    EXPECT_EQ(kivsim({"tracks", "3"}).out, tracks);
    ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);

    Result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasLine(r.err, std::string(c.trackLine) + ".*"));
    EXPECT_EQ(kivsim({"tracks", "1"}).out, tracks);
    EXPECT_EQ(field(1, "sessions"), sessions);
    EXPECT_EQ(field(1, "state"), "closed");
    // The listing has one line per track, so the number of newlines is the number of tracks to
    // extract.
    int count = static_cast<int>(std::count(tracks.begin(), tracks.end(), '\n'));
    for (int n = 1; n <= count; ++n) {
      std::string copied = dir_.file("copied.track");
      std::string original = dir_.file("original.track");
      // The copy is in drive 1 and its master in drive 3. Comparing track by track also covers the
      // audio samples and names the track that differs.
      ASSERT_EQ(kivsim({"extract", "1", copied, "--track", std::to_string(n)}).status, 0);
      ASSERT_EQ(kivsim({"extract", "3", original, "--track", std::to_string(n)}).status, 0);
      EXPECT_EQ(kivtest::readFile(copied), kivtest::readFile(original)) << "track " << n;
    }
    // Takes the copy out so that the next case can insert its own blank disc.
    ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  }
}

TEST_F(CopyVerifyTest, ADiscIsCarriedOnlyFromAFullDriveIntoAnEmptyOne) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW", "--used"}).status, 0);
  std::string before = kivsim({"status"}).out;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Drive 3 still holds the master from SetUp, which gives the first refusal. In the third case
  // drive 1 is full as well, yet the message is about --used.
  const Case refused[] = {
      {{"insert", "3", "from:1"}, "drive 3 holds a disc already: remove it first"},
      {{"insert", "1", "from:1"}, "drive 1 holds that disc already"},
      {{"insert", "1", "from:3", "--used"}, "a disc from another drive stays as it is"},
      {{"insert", "1", "from:4"}, "DRIVE must be a drive number from 1 to 3: 4"},
  };
  for (const Case& c : refused) {
    Result r = kivsim(c.args);
    EXPECT_NE(r.status, 0) << c.error;
    EXPECT_EQ(r.err, std::string("Kivsim: ") + c.error + "\n");
  }
  // With the reader empty, the refusal of the DVD can only come from the kind of drive.
  ASSERT_EQ(kivsim({"remove", "3"}).status, 0);
  Result dvd = kivsim({"insert", "3", "from:2"});
  EXPECT_NE(dvd.status, 0);
  EXPECT_EQ(dvd.err, "Kivsim: drive 3 is a CD-ROM drive: it cannot take a DVD+RW\n");
  // Drive 1 is occupied here, but the error names the empty source.
  Result empty = kivsim({"insert", "1", "from:3"});
  EXPECT_EQ(empty.err, "Kivsim: drive 3 holds no disc\n");
  // Both discs offered in refused moves must still be in their own drives.
  EXPECT_EQ(field(2, "state"), "appendable");
  EXPECT_EQ(field(1, "state"), "appendable");
}

TEST_F(CopyVerifyTest, MkisofsSimReadsThePreviousSessionOnlyFromALoadedDisc) {
  Result version = run("mkisofs-sim", {"-version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 tests for a prefix: it gives 0 only if the line begins with the text.
  EXPECT_EQ(serverLines(version.out)[0].rfind("genisoimage ", 0), 0u);

  std::string source = tree("next", {"n.txt"});
  // SetUp fills drive 3 alone, so address 0,0,0 leads to an empty drive 1. The error must be a
  // single line that names the drive.
  Result empty = run("mkisofs-sim",
                     {"-quiet", "-C", "0,13000", "-M", "0,0,0", "-o", dir_.file("n.iso"), source});
  EXPECT_NE(empty.status, 0);
  EXPECT_EQ(serverLines(empty.err).size(), 1u) << empty.err;
  EXPECT_NE(empty.err.find("drive 1"), std::string::npos);

  // A previous session in a plain file is genisoimage's own business.
  Result file = run("mkisofs-sim", {"-quiet", "-R", "-C", "0,13000", "-M", master_, "-o",
                                    dir_.file("n.iso"), source});
  ASSERT_EQ(file.status, 0) << file.err;
}

// Kivverify-dummy beside a stand-in Kivverify that reports its pid and arguments.
TEST_F(CopyVerifyTest, KivverifyDummyHandsOverTheImageFileInItsOwnProcess) {
  std::string bin = dir_.file("bin");
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(binPath("Kivsim"), bin + "/Kivverify-dummy");
  std::filesystem::permissions(bin + "/Kivverify-dummy", std::filesystem::perms::owner_all);
  // $$ is the shell's own pid. It equals the pid of the started child only if Kivverify-dummy
  // replaces itself with the tool instead of starting a second process.
  kivtest::writeFile(bin + "/Kivverify", "#!/bin/sh\necho \"$$ $*\"\n");
  std::filesystem::permissions(bin + "/Kivverify", std::filesystem::perms::owner_all);

  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  std::string sessions = field(1, "sessions");
  std::string image1 = bayDir() + "/drive1.img";
  std::string image3 = bayDir() + "/drive3.img";
  struct Case {
    std::vector<std::string> args;
    std::string passed;
  };
  // Each device name turns into the image file of its drive, so /dev/scd2 becomes drive3.img. A
  // start= argument is put before the paths but after maxSpeed; a -readISOHeader call gets none,
  // as it carries its own sector.
  const Case cases[] = {
      {{"maxSpeed=8", "/some/dir", "/dev/scd0"}, "maxSpeed=8 start=0 /some/dir " + image1},
      {{"/some/image.iso", "/dev/scd0"}, "start=0 /some/image.iso " + image1},
      {{"/dev/scd2", "/dev/scd0"}, "start=0 " + image3 + " " + image1},
      {{"-readISOHeader", "0", "/dev/scd0"}, "-readISOHeader 0 " + image1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passed);
    std::string outDir = dir_.file("verify" + std::to_string(++runs_));
    std::filesystem::create_directory(outDir);
    std::vector<std::string> argv{bin + "/Kivverify-dummy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Uses Child instead of run(), because the check needs the pid and Result does not hold one.
    kivtest::Child child(argv, {{"KIVSIM_DIR", bayDir()}}, outDir);
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.err();
    EXPECT_EQ(child.out(), std::to_string(child.pid()) + " " + c.passed + "\n");
  }

  // A second session moves the start to where it was written.
  std::string source = tree("later", {"l.txt"});
  Result ms = cdrecord({"dev=0,0,0", "-msinfo"});
  std::string offsets = serverLines(ms.out)[0];
  std::string iso = image(source, {"-C", offsets, "-M", "0,0,0"});
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "-v", "-data", iso}).status, 0);
  // Keeps the part after the comma: "0,13000" gives "13000", the sector where the second session
  // begins.
  std::string start = offsets.substr(offsets.find(',') + 1);
  Result later = run(bin + "/Kivverify-dummy", {"/some/dir", "/dev/scd0"});
  // Cuts the pid and the space off the front, since run() does not tell which pid to expect.
  EXPECT_EQ(later.out.substr(later.out.find(' ') + 1),
            "start=" + start + " /some/dir " + image1 + "\n");

  // Without a readable disc the real tool is not started at all.
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  Result refused = run(bin + "/Kivverify-dummy", {"/some/dir", "/dev/scd0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(hasLine(refused.out, "error: cannot read /dev/scd0: medium not present - tray open"));
  Result stranger = run(bin + "/Kivverify-dummy", {"/some/dir", "/dev/scd9"});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_TRUE(hasLine(stranger.out, "error: .*/dev/scd9.*"));
}

// The real verify tool on discs the bay burnt (when it has been built).
TEST_F(CopyVerifyTest, TheRealKivverifyChecksTheBurntDisc) {
  if (!std::filesystem::exists(binPath("Kivverify"))) {
    GTEST_SKIP() << "Kivverify is not built";
  }
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string first = tree("first", {"a.txt", "b.txt"});
  ASSERT_EQ(
      cdrecord({"dev=0,0,0", "-multi", "-v", "-data", image(first, {"-p", "Key: one, Kivserver"})})
          .status,
      0);
  // Must be asked between the two burns. After the second one the answer would describe a third
  // session.
  std::string offsets = serverLines(cdrecord({"dev=0,0,0", "-msinfo"}).out)[0];
  std::string second = tree("second", {"c.txt"});
  std::string secondImage =
      image(second, {"-p", "Key: two, Kivserver", "-C", offsets, "-M", "0,0,0"});
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "-v", "-data", secondImage}).status, 0);

  Result good = run("Kivverify-dummy", {"maxSpeed=0", second, "/dev/scd0"});
  EXPECT_EQ(good.status, 0) << good.all();
  // Looks at both streams, so an error line fails the test even when the exit status is 0.
  EXPECT_FALSE(hasLine(good.all(), "error:.*"));
  Result goodImage = run("Kivverify-dummy", {secondImage, "/dev/scd0"});
  EXPECT_EQ(goodImage.status, 0) << goodImage.all();

  // The disc no longer matches what it was burnt from: a changed file of the tree, a changed
  // byte of the image. Both fail, with error lines.
  kivtest::writeFile(second + "/c.txt", "changed after the burn");
  Result changedTree = run("Kivverify-dummy", {second, "/dev/scd0"});
  EXPECT_NE(changedTree.status, 0) << changedTree.all();
  EXPECT_TRUE(hasLine(changedTree.out, "error:.*")) << changedTree.all();
  std::string changedImage = kivtest::readFile(secondImage);
  // XOR with a mask other than zero changes the byte whatever its value. An ISO image is made of
  // 2048-byte sectors, so 3000 bytes from the end is offset 1096 of the last sector but one.
  changedImage[changedImage.size() - 3000] ^= 0x55;
  kivtest::writeFile(secondImage, changedImage);
  Result badImage = run("Kivverify-dummy", {secondImage, "/dev/scd0"});
  EXPECT_NE(badImage.status, 0) << badImage.all();
  EXPECT_TRUE(hasLine(badImage.out, "error:.*")) << badImage.all();
  std::string start = offsets.substr(offsets.find(',') + 1);
  // The two sessions have different keys, so the preparer ID shows which header was read: the
  // second session's at start, the first one's at sector 0.
  Result header = run("Kivverify-dummy", {"-readISOHeader", start, "/dev/scd0"});
  EXPECT_TRUE(hasLine(header.out, "preparer ID = Key: two, Kivserver")) << header.all();
  Result older = run("Kivverify-dummy", {"-readISOHeader", "0", "/dev/scd0"});
  EXPECT_TRUE(hasLine(older.out, "preparer ID = Key: one, Kivserver")) << older.all();

  // The copy of a pressed master is checked against the master in the reader.
  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  // Writer 2 is the target because drive 1 still holds the disc with two sessions.
  ASSERT_EQ(run("cdrdao-dummy", {"copy", "--source-device", "0,2,0", "--device", "0,1,0"}).status,
            0);
  Result copied = run("Kivverify-dummy", {"/dev/scd2", "/dev/scd1"});
  EXPECT_EQ(copied.status, 0) << copied.all();
}

}  // namespace
}  // namespace simtest
