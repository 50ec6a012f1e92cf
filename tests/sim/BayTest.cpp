// The bay's control panel as people, tests and the demo use it: making the bay, reading
// its status, discs in and out, the auto loader, faults, and refusals that leave the bay as
// it was.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "SimFixture.h"
#include "core/UniqueFd.h"

namespace simtest {
namespace {

// Runs the control panel and the dummy burning tools as programs of their own and checks exit
// status, output and what the bay then reports about a drive. Commands that prepare a test sit in
// ASSERT_EQ, so a failed step ends it before later checks can mislead; results are mostly compared
// with EXPECT. What one command changes, the next one finds in the bay directory, so the order of
// commands within a test matters. The tests count on a bay with writers as drives 1 and 2 and a
// reader as drive 3.
class BayTest : public SimTest {};

TEST_F(BayTest, EveryProgramRefusesWithoutABay) {
  const std::vector<std::string> programs{
      "Kivsim",          "cdrecord-dummy", "cdrdao-dummy", "growisofs-dummy", "dvd+rw-format-dummy",
      "Kivverify-dummy", "mkisofs-sim"};
  TempDir empty;
  struct Case {
    std::string dir;
    std::string says;
  };
  const Case cases[] = {{"", "KIVSIM_DIR is not set"},
                        {empty.path(), "holds no virtual drive bay"}};
  for (const auto& program : programs) {
    for (const auto& c : cases) {
      std::vector<std::string> args{"-version"};
      // The control panel takes a command word where the other programs take options, so it gets
      // one that only reads.
      if (program == "Kivsim") args = {"status"};
      Result r = run(program, args, "", {{"KIVSIM_DIR", c.dir}});
      SCOPED_TRACE(program + " with KIVSIM_DIR=" + c.dir);
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
      // Counting newlines pins the refusal to exactly one line; a usage text or a second message
      // would fail here.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

TEST_F(BayTest, InitKeepsAnExistingBayUnlessForced) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  Result again = kivsim({"init", "--writers", "4"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("--force"), std::string::npos);
  // The disc put in above and the reader in drive 3 must both survive the refused init, which
  // asked for a bay of another shape.
  EXPECT_EQ(field(1, "medium"), "CD-R");
  EXPECT_EQ(field(3, "kind"), "reader");

  ASSERT_EQ(kivsim({"init", "--writers", "4", "--force"}).status, 0);
  Result all = kivsim({"status"});
  // Four lines, with a writer as the fourth drive, show that --writers 4 makes no reader beside
  // them.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 4);
  EXPECT_EQ(field(1, "medium"), "none");
  EXPECT_EQ(field(4, "kind"), "writer");
  // --force overrides only the protection of an existing bay, not the check of the number of
  // writers.
  EXPECT_NE(kivsim({"init", "--writers", "0", "--force"}).status, 0);
}

TEST_F(BayTest, StatusNamesEachDriveAsTheServerSeesIt) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-RW", "--used", "--key", "secret key"}).status, 0);
  ASSERT_EQ(kivsim({"eject", "2"}).status, 0);
  // The first 20 characters end two letters into the vendor field, which fixes the order of the
  // leading fields. Drive numbers count from 1, device numbers from 0: drive 1 is 0,0,0 and
  // /dev/scd0, drive 3 is 0,2,0 and /dev/scd2.
  EXPECT_EQ(status(1).substr(0, 20), "1 0,0,0 /dev/scd0 ve");
  EXPECT_EQ(field(1, "vendor"), "KIVSIM");
  EXPECT_EQ(field(1, "model"), "\"DVD-RW DVD+RW\"");
  EXPECT_EQ(field(1, "medium"), "CD-RW");
  EXPECT_EQ(field(1, "state"), "appendable");
  EXPECT_EQ(field(1, "capacity"), "359849");
  // A session reads as start+length. Only the start is fixed here, as the length depends on the
  // image the used disc was given.
  EXPECT_TRUE(std::regex_match(field(1, "sessions"), std::regex("0\\+[0-9]+")));
  EXPECT_EQ(field(1, "key"), "\"secret key\"");
  EXPECT_EQ(field(2, "tray"), "open");
  EXPECT_EQ(field(2, "medium"), "none");
  EXPECT_EQ(field(3, "model"), "\"CD-ROM SIM-40\"");
  EXPECT_EQ(status(3).substr(0, 17), "3 0,2,0 /dev/scd2");

  Result json = kivsim({"status", "--json"});
  ASSERT_EQ(json.status, 0);
  std::vector<std::string> objects = serverLines(json.out);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_NE(objects[0].find("\"drive\":1,\"dev\":\"0,0,0\",\"rawDevice\":\"/dev/scd0\""),
            std::string::npos);
  EXPECT_NE(objects[0].find("\"medium\":\"CD-RW\",\"state\":\"appendable\""), std::string::npos);
  EXPECT_NE(objects[0].find("\"sessions\":[{\"start\":0,\"length\":"), std::string::npos);
  EXPECT_NE(objects[0].find("\"key\":\"secret key\""), std::string::npos);
  // An empty tray is null in JSON, where the text form prints the word none.
  EXPECT_NE(objects[1].find("\"tray\":\"open\",\"medium\":null"), std::string::npos);
  EXPECT_NE(objects[2].find("\"kind\":\"reader\""), std::string::npos);
}

TEST_F(BayTest, InsertGivesEachKindOfDisc) {
  struct Case {
    std::vector<std::string> args;
    const char* medium;
    const char* state;
    const char* capacity;
  };
  const Case cases[] = {
      {{"CD-R"}, "CD-R", "blank", "359849"},
      {{"CD-RW", "--closed"}, "CD-RW", "closed", "359849"},
      {{"DVD-R"}, "DVD-R", "blank", "2295104"},
      {{"DVD-RW", "--used"}, "DVD-RW", "appendable", "2295104"},
      {{"DVD+R", "--closed"}, "DVD+R", "closed", "2295104"},
      {{"DVD+RW"}, "DVD+RW", "blank", "2295104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"insert", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(kivsim(args).status, 0);
    EXPECT_EQ(field(2, "medium"), c.medium);
    EXPECT_EQ(field(2, "state"), c.state);
    EXPECT_EQ(field(2, "capacity"), c.capacity);
    EXPECT_EQ(field(2, "tray"), "closed");
    // Used and closed discs both come with a readable session holding a single file; a blank one
    // has nothing to extract.
    if (std::string(c.state) != "blank") {
      std::string iso = dir_.file("used.iso");
      ASSERT_EQ(kivsim({"extract", "2", iso}).status, 0);
      EXPECT_EQ(isoFiles(iso), "/README.TXT\n");
    }
    // The next insert would be refused while a disc is in. Removing leaves the tray open, so from
    // the second case on the tray check above also shows that insert closes it.
    ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  }
}

TEST_F(BayTest, APressedDiscHoldsItsImage) {
  std::string master = image(tree("master", {"one.txt", "two.txt"}), {"-V", "MASTER"});
  ASSERT_EQ(kivsim({"insert", "3", "image:" + master}).status, 0);
  EXPECT_EQ(field(3, "medium"), "CD-ROM");
  EXPECT_EQ(field(3, "state"), "closed");
  // A pressed disc is exactly as large as its image, counted in sectors of 2048 bytes: an image of
  // 358400 bytes gives capacity 175 and sessions 0+175.
  std::string size = std::to_string(std::filesystem::file_size(master) / 2048);
  EXPECT_EQ(field(3, "capacity"), size);
  EXPECT_EQ(field(3, "sessions"), "0+" + size);
  std::string copy = dir_.file("copy.iso");
  ASSERT_EQ(kivsim({"extract", "3", copy}).status, 0);
  EXPECT_EQ(kivtest::readFile(copy), kivtest::readFile(master));
}

TEST_F(BayTest, RefusedCommandsChangeNothing) {
  std::string notIso = dir_.file("plain.bin");
  kivtest::writeFile(notIso, std::string(100000, 'x'));
  // Gives drive 1 one session, so that inserting again and asking for session 2 both fail; drive 2
  // stays empty for the commands that need a disc.
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  const std::vector<std::vector<std::string>> refused{
      {"insert", "1", "CD-RW"},            // a disc is in already
      {"insert", "2", "CD-X"},             // no such medium
      {"insert", "3", "DVD+R"},            // the reader takes no DVD
      {"insert", "2", "image:" + notIso},  // no ISO image
      {"insert", "2", "CD-R", "--used", "--closed"},
      {"insert", "2", "CD-R", "--key", "k"},  // a key needs a written disc
      {"insert", "4", "CD-R"},                // no such drive
      {"remove", "2"},                        // nothing to take out
      {"tracks", "2"},
      {"extract", "2", dir_.file("x.iso")},
      {"extract", "1", dir_.file("x.iso"), "--session", "2"},
      {"fault", "1", "lightning"},
      {"auto", "3", "DVD-R"},
      {"auto", "1", "CD-ROM"},
      {"eject", "one"},
      {"frobnicate"},
  };
  // The whole status text is the yardstick, so a refused command that altered a drive other than
  // the one it named is caught as well.
  std::string before = kivsim({"status"}).out;
  for (const auto& args : refused) {
    Result r = kivsim(args);
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : "") + " " +
                 (args.size() > 2 ? args[2] : ""));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind("Kivsim: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(kivsim({"status"}).out, before);
  // A refused extract must not leave even an empty output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x.iso")));
}

TEST_F(BayTest, RootAtTheControlPanelLeavesTheBayToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // A bay that belongs to a service user, as a daemon that gave up root uses it.
  constexpr uid_t kOwner = 65534;
  // chown reaches the directory alone, not the files in it. The ownership checked below therefore
  // has to come from the commands that root runs after this.
  ASSERT_EQ(::chown(bayDir().c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  for (const char* name : {"/drive1.state", "/drive1.img"}) {
    struct stat st {};
    ASSERT_EQ(::stat((bayDir() + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kOwner) << name;
  }
}

TEST_F(BayTest, TrayAndDiscMoves) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "open");
  EXPECT_EQ(field(1, "medium"), "CD-R");  // the disc lies in the open tray
  // Ejecting a tray that is already open succeeds.
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  ASSERT_EQ(kivsim({"load", "1"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "closed");
  EXPECT_EQ(field(1, "state"), "appendable");
  ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "open");
  EXPECT_EQ(field(1, "medium"), "none");
  // Insert works on the open tray that remove left and closes it, without a load in between.
  ASSERT_EQ(kivsim({"insert", "1", "DVD+RW"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "closed");
  EXPECT_EQ(field(1, "sessions"), "none");
}

TEST_F(BayTest, TracksListTheDiscLayout) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+R", "--used"}).status, 0);
  Result listed = kivsim({"tracks", "2"});
  ASSERT_EQ(listed.status, 0);
  // regex_match covers the whole output, so this also proves that there is just one track, and the
  // leading [1-9] rules out a length of zero.
  EXPECT_TRUE(std::regex_match(listed.out,
                               std::regex("track 1 session 1 data start 0 length [1-9][0-9]*\n")))
      << listed.out;
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  // A blank disc gives an empty list and no error, whereas an empty drive is refused.
  EXPECT_EQ(kivsim({"tracks", "1"}).out, "");
}

TEST_F(BayTest, FaultsAreSetShownAndCleared) {
  for (const char* kind :
       {"write-error", "becoming-ready", "hang", "reload", "high-speed", "none"}) {
    // Each kind replaces the one before without clearing it first; none comes last and so also
    // tests the clearing.
    ASSERT_EQ(kivsim({"fault", "2", kind}).status, 0);
    EXPECT_EQ(field(2, "fault"), kind);
  }
  EXPECT_EQ(field(1, "fault"), "none");
}

TEST_F(BayTest, AutoLoaderPutsInANewBlankDiscWhenTheTrayOpens) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--used"}).status, 0);
  // The loader's medium differs from the disc in the drive, so the medium field alone tells a kept
  // disc from a new one.
  ASSERT_EQ(kivsim({"auto", "1", "CD-RW"}).status, 0);
  EXPECT_EQ(field(1, "auto"), "CD-RW");

  // A reload (open and at once close) keeps the disc: verification does exactly that.
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  // Nothing may come between the eject and this load: further down, the same eject followed by a
  // look at the tray already shows the new disc.
  ASSERT_EQ(kivsim({"load", "1"}).status, 0);
  EXPECT_EQ(field(1, "medium"), "CD-R");
  EXPECT_EQ(field(1, "state"), "appendable");

  // Left open, the tray gets a new blank disc and closes over it.
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "closed");
  EXPECT_EQ(field(1, "medium"), "CD-RW");
  EXPECT_EQ(field(1, "state"), "blank");
  Result inq = cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_FALSE(hasLine(inq.all(), "Sense Code:.*")) << inq.all();

  // The same through the tool the server ejects with, and for a tray that stood open.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "closed");
  ASSERT_EQ(kivsim({"auto", "2", "off"}).status, 0);
  ASSERT_EQ(kivsim({"eject", "2"}).status, 0);
  EXPECT_EQ(field(2, "tray"), "open");
  // Setting the loader is enough to fill a tray that stands open; no further eject is needed.
  ASSERT_EQ(kivsim({"auto", "2", "DVD-R"}).status, 0);
  EXPECT_EQ(field(2, "medium"), "DVD-R");
  ASSERT_EQ(kivsim({"auto", "2", "off"}).status, 0);
  ASSERT_EQ(kivsim({"eject", "2"}).status, 0);
  EXPECT_EQ(field(2, "tray"), "open");
  EXPECT_EQ(field(2, "auto"), "off");
}

TEST_F(BayTest, WithTimeRunningTheLoaderClosesTheTrayAMomentLater) {
  // These runs pass their own KIVSIM_SPEED, so they call run() directly, and the polling below
  // uses the same environment.
  const std::map<std::string, std::string> fast{{"KIVSIM_SPEED", "1000"}};
  ASSERT_EQ(run("Kivsim", {"auto", "1", "DVD+R"}, "", fast).status, 0);
  ASSERT_EQ(run("Kivsim", {"eject", "1"}, "", fast).status, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    Result now = run("Kivsim", {"status"}, "", fast);
    // Looks for the three fields side by side, so tray, medium and state come from one reading.
    // The loop itself never fails: if the 30 seconds run out, the two checks after it do.
    if (now.out.find("tray=closed medium=DVD+R state=blank") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(field(1, "medium"), "DVD+R");
  EXPECT_EQ(field(1, "tray"), "closed");
}

TEST_F(BayTest, AClaimedDriveRefusesChangesUntilItIsFree) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string before = status(1);
  {
    // A run that writes holds the drive's state file locked.
    UniqueFd held(::open((bayDir() + "/drive1.state").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The test took the lock itself and not through a command, hence the refresh() before the
    // drive is read again.
    refresh();
    EXPECT_EQ(field(1, "busy"), "yes");
    Result eject = kivsim({"eject", "1"});
    EXPECT_NE(eject.status, 0);
    EXPECT_NE(eject.err.find("drive 1 is busy"), std::string::npos) << eject.err;
    Result write = cdrecord({"dev=0,0,0", "-v", "-data", image(tree("t", {"a"}))});
    EXPECT_EQ(write.status, 255);
    EXPECT_NE(write.err.find("drive 1 is busy"), std::string::npos) << write.err;
  }
  // With the lock gone the drive's line must equal the earlier one in full, so neither the refused
  // eject nor the refused write left a trace.
  EXPECT_EQ(status(1), before);
  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "open");
}

}  // namespace
}  // namespace simtest
