// growisofs-dummy and dvd+rw-format-dummy with the server's command lines: the lines its
// DVD steps parse, sessions that an ISO reader reads back, and the refusals of real DVD
// tools.

#include <cstdio>

#include "SimFixture.h"

namespace simtest {
namespace {

// Drives the DVD tools against writer 2, which is /dev/scd1, and checks both their output and the
// disc they leave. A test inserts a medium, writes with -Z for a first session or -M for a further
// one, and matches the lines the server parses. It then asks Kivsim for state and tracks, or
// extracts the disc and reads it back. A drive takes one disc at a time, so a test removes the old
// disc before it inserts the next.
class DvdTest : public SimTest {
 protected:
  // MKISOFS names the program growisofs starts for directory writes, so the simulator's mkisofs is
  // run and appears in the echoed command. Standard input is /dev/null, which means the tool sees
  // no terminal.
  Result growisofs(const std::vector<std::string>& args) {
    return run("growisofs-dummy", args, "", {{"MKISOFS", binPath("mkisofs-sim")}});
  }

  // The server's directory write: -Z or -M, the raw device, then the mkisofs options.
  Result writeTree(const std::string& session, const std::string& source) {
    // notray stops the tool from reloading the tray after the write.
    return growisofs(
        {session, "/dev/scd1", "-use-the-force-luke=notray", "-R", "-verbose", "-gui", source});
  }
};

TEST_F(DvdTest, VersionIsOneTheServerAccepts) {
  Result version = growisofs({"-version"});
  ASSERT_EQ(version.status, 0);
  std::string line = serverLines(version.out)[0];
  ASSERT_NE(line.find("growisofs by"), std::string::npos) << line;
  // Skips the 8 characters of "version " so that the text starts with the number.
  std::string text = line.substr(line.find("version ") + 8);
  int major = 0;
  int minor = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d.%d", &major, &minor), 2) << line;
  // Compares the parts as integers: 5.10 passes and 5.9 does not, though as a decimal 5.9 would be
  // the larger. A major number above 5 passes with any minor.
  EXPECT_TRUE(major > 5 || (major == 5 && minor >= 10));
}

// Writes two sessions on each medium and reads both back. The kinds differ in how the second one
// is added: as a new track, or by growing the file system that is there.
TEST_F(DvdTest, SessionsOnEachKindOfDvd) {
  struct Case {
    const char* medium;
    bool formatFirst;                  // dvd+rw-format before the first write
    std::vector<std::string> closing;  // the closing steps, in order
    // An overwritable disc grows one file system: the second write lands right behind the
    // first, mkisofs reads the first at sector 16, and the new volume descriptors go there.
    bool grows;
  };
  // DVD-RW comes twice because formatting changes its nature: unformatted it takes separate
  // sessions like DVD-R, formatted it is overwritten in place like DVD+RW.
  const Case cases[] = {
      {"DVD+R", false, {"flushing cache", "closing track", "closing session"}, false},
      {"DVD-R", false, {"flushing cache", "updating RMA", "closing session"}, false},
      {"DVD-RW", false, {"flushing cache", "updating RMA", "closing session"}, false},
      {"DVD-RW", true, {"flushing cache", "writing lead-out"}, true},
      {"DVD+RW", false, {"flushing cache", "stopping de-icing", "writing lead-out"}, true},
  };
  std::string first = tree("first", {"one.txt"});
  std::string second = tree("second", {"two.txt"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + (c.formatFirst ? " formatted" : ""));
    ASSERT_EQ(kivsim({"insert", "2", c.medium}).status, 0);
    if (c.formatFirst) {
      ASSERT_EQ(run("dvd+rw-format-dummy", {"/dev/scd1"}).status, 0);
    }
    Result one = writeTree("-Z", first);
    ASSERT_EQ(one.status, 0) << one.all();
    // The whole echo is matched, with the pipe escaped for the regular expression. A first session
    // starts at seek=0.
    EXPECT_TRUE(hasLine(one.out, "Executing '.*mkisofs-sim -R -verbose -gui " + first +
                                     " \\| builtin_dd of=/dev/scd1 obs=32k seek=0'"))
        << one.out;
    EXPECT_TRUE(hasLine(one.err, "[0-9]+ extents written \\([0-9]+ MB\\)"));
    std::vector<std::string> closing;
    // The device prefix also stands before speed and pre-formatting messages, which are no closing
    // steps and are left out. What remains is compared as a list, so the order counts too.
    for (const auto& line : matching(one.err, "/dev/scd1: .*")) {
      if (line.find("Current Write Speed") == std::string::npos &&
          line.find("pre-formatting") == std::string::npos) {
        // Drops "/dev/scd1: ", which is 11 characters long.
        closing.push_back(line.substr(11));
      }
    }
    EXPECT_EQ(closing, c.closing);
    EXPECT_EQ(field(2, "state"), "appendable");
    std::string firstTracks = kivsim({"tracks", "2"}).out;
    // The length of the first track in sectors, needed below to work out where the second write
    // must begin.
    long long firstLength = 0;
    ASSERT_EQ(std::sscanf(firstTracks.c_str(), "track 1 session 1 data start 0 length %lld",
                          &firstLength),
              1)
        << firstTracks;

    Result two = writeTree("-M", second);
    ASSERT_EQ(two.status, 0) << two.all();
    // The server learns the space in use from the echo's " -C a,b".
    std::vector<std::string> echo = matching(two.out, "Executing .*");
    ASSERT_EQ(echo.size(), 1u);
    size_t at = echo[0].find(" -C ");
    ASSERT_NE(at, std::string::npos);
    int last = -1;
    int next = -1;
    ASSERT_EQ(std::sscanf(echo[0].c_str() + at, " -C %d,%d", &last, &next), 2);
    // This is where mkisofs looks for the earlier file system: sector 16 on a disc that grows, or
    // the start of the first session, 0, on one with separate sessions.
    EXPECT_EQ(last, c.grows ? 16 : 0);
    // Writes go out in blocks of 32k, which are 16 sectors of 2048 bytes. The start must therefore
    // be a multiple of 16, and the seek value in the echo is that start divided by 16.
    EXPECT_EQ(next % 16, 0);
    EXPECT_TRUE(hasLine(two.out, ".* seek=" + std::to_string(next / 16) + "'"));
    EXPECT_EQ(hasLine(two.err, "/dev/scd1: copying volume descriptor\\(s\\)"), c.grows);
    if (c.grows) {
      // Rounds the first length up to a full block: 180 sectors give (180 + 15) / 16 * 16 = 192,
      // and seek=12. A length of 192 stays 192.
      EXPECT_EQ(next, (firstLength + 15) / 16 * 16);
      EXPECT_TRUE(std::regex_match(kivsim({"tracks", "2"}).out,
                                   std::regex("track 1 session 1 data start 0 length [0-9]+\n")));
    } else {
      // Separate sessions have a gap between them, so the test asks for a later start without
      // fixing how much later.
      EXPECT_GT(next, firstLength);
      EXPECT_TRUE(std::regex_match(kivsim({"tracks", "2"}).out,
                                   std::regex("track 1 session 1 data start 0 length [0-9]+\n"
                                              "track 2 session 2 data start " +
                                              std::to_string(next) + " length [0-9]+\n")));
    }

    // Read from sector 16 as a drive shows the disc (and, for a grown file system, as the
    // image file itself reads), both writes' files are seen.
    std::string disc = dir_.file("disc.iso");
    ASSERT_EQ(kivsim({"extract", "2", disc}).status, 0);
    // The files of the first write must show up through the second one's directory, which proves
    // that mkisofs merged the earlier session.
    EXPECT_EQ(isoFiles(disc), "/one.txt\n/two.txt\n");
    if (c.grows) {
      EXPECT_EQ(isoFiles(bayDir() + "/drive2.img"), "/one.txt\n/two.txt\n");
    }
    ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  }
}

TEST_F(DvdTest, AddingToABlankDiscStartsIt) {
  // The server asks for -M whenever it has not learnt that the DVD is blank.
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}).status, 0);
  Result r = writeTree("-M", tree("only", {"o.txt"}));
  ASSERT_EQ(r.status, 0) << r.all();
  // A blank disc has no earlier session, so the echo must not carry the -C pair that -M otherwise
  // adds.
  EXPECT_FALSE(hasLine(r.out, ".* -C .*"));
  EXPECT_TRUE(std::regex_match(kivsim({"tracks", "2"}).out,
                               std::regex("track 1 session 1 data start 0 length [0-9]+\\n")));
}

// Covers the form -Z device=file, where a finished image is written without mkisofs and progress
// is reported as "written/total" pairs in bytes.
TEST_F(DvdTest, ImageWritesReportBytesWritten) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW"}).status, 0);
  std::string iso = image(tree("content", {"a.txt", "b.txt"}));
  Result r = growisofs({"-Z", "/dev/scd1=" + iso, "-use-the-force-luke=notray,tty", "-speed=4"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(hasLine(r.out, "Executing 'builtin_dd if=" + iso + " of=/dev/scd1 obs=32k seek=0'"));
  EXPECT_TRUE(hasLine(r.err, "/dev/scd1: pre-formatting blank DVD\\+RW\\.\\.\\."));
  long long written = 0;
  long long total = 0;
  int lines = 0;
  for (const auto& line : serverLines(r.out)) {
    long long w = 0;
    long long t = 0;
    // Other lines fail to give two numbers and are passed over; a total of 0 is ignored as well.
    if (std::sscanf(line.c_str(), "%lld/%lld", &w, &t) == 2 && t > 0) {
      // Progress may stand still but not go back.
      EXPECT_GE(w, written);
      written = w;
      total = t;
      ++lines;
    }
  }
  // More than one line shows that progress was reported on the way and not just at the end.
  EXPECT_GT(lines, 1);
  EXPECT_EQ(written, total);
  EXPECT_EQ(total, static_cast<long long>(std::filesystem::file_size(iso)));
  std::string disc = dir_.file("disc.iso");
  ASSERT_EQ(kivsim({"extract", "2", disc}).status, 0);
  EXPECT_EQ(kivtest::readFile(disc), kivtest::readFile(iso));

  // Without notray the tool reloads the tray itself, and says so: the tray opens and closes
  // over the same disc, even with the auto loader waiting to put a new one in.
  ASSERT_EQ(kivsim({"auto", "2", "DVD+R"}).status, 0);
  // The disc now carries a file system, so tty has to stay in the option: without it growisofs
  // refuses to start over such a disc.
  Result again = growisofs({"-Z", "/dev/scd1=" + iso, "-use-the-force-luke=tty"});
  ASSERT_EQ(again.status, 0);
  EXPECT_TRUE(hasLine(again.err, "/dev/scd1: reloading tray"));
  EXPECT_EQ(field(2, "tray"), "closed");
  // Still DVD+RW, so the DVD+R offered by the auto loader was not taken when the tray moved.
  EXPECT_EQ(field(2, "medium"), "DVD+RW");
  EXPECT_EQ(field(2, "state"), "appendable");
}

TEST_F(DvdTest, BlankingWithZerosAndADryRun) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW", "--used"}).status, 0);
  std::string before = status(2);
  // A dry run has to work out the real -C pair, with 16 first because DVD+RW is overwritten in
  // place, and yet write nothing.
  Result dry = growisofs(
      {"-M", "/dev/scd1", "-use-the-force-luke=notray", "-dry-run", "-R", tree("dry", {"d.txt"})});
  ASSERT_EQ(dry.status, 0) << dry.all();
  EXPECT_TRUE(hasLine(dry.out, "Executing '.* -C 16,[0-9]+ -M .*"));
  // The growisofs run dropped the cached status, so this asks the bay again and does not compare
  // the old text with itself.
  EXPECT_EQ(status(2), before);

  // The disc carries a file system and tty is not given, yet zeroing it is accepted, unlike the -Z
  // image write in the refusal test.
  Result zeros = growisofs({"-Z", "/dev/scd1=/dev/zero", "-use-the-force-luke"});
  ASSERT_EQ(zeros.status, 0) << zeros.all();
  EXPECT_EQ(field(2, "state"), "blank");
  EXPECT_EQ(field(2, "sessions"), "none");
}

TEST_F(DvdTest, WritesARealDvdToolRefuses) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+R", "--used"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string source = tree("refused", {"r.txt"});
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> args;
    // A regular expression for a whole line of stderr, which is why the smileys and brackets are
    // escaped.
    std::string line;
    int status;  // 0x80 | errno, as the real growisofs ends
  };
  // The statuses follow from Linux errno values: 144 is 128 + 16 (EBUSY), 150 is 128 + 22
  // (EINVAL), 252 is 128 + 124 (EMEDIUMTYPE) and 130 is 128 + 2 (ENOENT). An empty setup leaves
  // the bay as the case before left it; those cases concern the CD-R in drive 1, a device that is
  // not there, or a command line without -Z and -M.
  const Case cases[] = {
      // Without a terminal (tty) growisofs does not start over a disc with a file system.
      {{"insert", "2", "DVD+R", "--used"},
       {"-Z", "/dev/scd1", "-use-the-force-luke=notray", "-R", source},
       "FATAL: /dev/scd1 already carries isofs!",
       144},
      {{"insert", "2", "DVD+RW", "--used"},
       {"-Z", "/dev/scd1=" + image(tree("img", {"i.txt"}))},
       "FATAL: /dev/scd1 already carries isofs!",
       144},
      {{"insert", "2", "DVD+R", "--used"},
       {"-Z", "/dev/scd1", "-use-the-force-luke=notray,tty", "-R", source},
       ":-\\( /dev/scd1: .* aborting\\.\\.\\.",
       150},
      {{"insert", "2", "DVD+R", "--closed"},
       {"-M", "/dev/scd1", "-R", source},
       ":-\\( /dev/scd1: .* aborting\\.\\.\\.",
       150},
      {{},
       {"-Z", "/dev/scd0", "-R", source},
       ":-\\( /dev/scd0: media is not recognized as recordable DVD: 9",
       252},
      {{"remove", "2"},
       {"-Z", "/dev/scd1", "-R", source},
       ":-\\( /dev/scd1: media is not recognized as recordable DVD: 0",
       252},
      {{}, {"-Z", "/dev/scd7", "-R", source}, ":-\\( unable to open64\\(\"/dev/scd7\",.*", 130},
      {{}, {"/dev/scd1", "-R", source}, ".*do use -M or -Z option", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties drive 2 first, since an insert into a full drive is refused. For the setup that just
    // removes the disc, this is all there is to do.
    if (!c.setup.empty()) kivsim({"remove", "2"});
    if (!c.setup.empty() && c.setup[0] == "insert") {
      ASSERT_EQ(kivsim(c.setup).status, 0);
    }
    // Taken after the setup and for all drives, so the comparison at the end shows that the
    // refused write changed nothing in the bay.
    std::string before = kivsim({"status"}).out;
    Result r = growisofs(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(hasLine(r.err, c.line)) << r.err;
    EXPECT_EQ(kivsim({"status"}).out, before);
  }
}

TEST_F(DvdTest, AWriteErrorIsReportedInTheParsersForm) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}).status, 0);
  ASSERT_EQ(kivsim({"fault", "2", "write-error"}).status, 0);
  std::string iso = image(tree("err", {"e.txt"}));
  Result r = growisofs({"-Z", "/dev/scd1=" + iso, "-use-the-force-luke=notray"});
  EXPECT_NE(r.status, 0);
  // Exactly one such line may appear, so an error that is reported twice fails too.
  EXPECT_EQ(matching(r.err, ":-\\[ LBA=.*").size(), 1u) << r.err;
  EXPECT_EQ(field(2, "state"), "blank");
  // The fault is used up by the write it broke; the next write to this drive would not meet it.
  EXPECT_EQ(field(2, "fault"), "none");
}

// Formats a blank disc, repeats it, forces it on a used disc and tries it on a write-once one.
// Progress is expected on stderr, with stdout left empty.
TEST_F(DvdTest, FormattingRewritableDvds) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW"}).status, 0);
  Result format = run("dvd+rw-format-dummy", {"/dev/scd1"});
  ASSERT_EQ(format.status, 0) << format.err;
  EXPECT_EQ(format.out, "");
  std::vector<float> percents;
  for (const auto& line : serverLines(format.err)) {
    float value = 0;
    // serverLines also cuts at backspaces and carriage returns, so percentages redrawn in place
    // count as separate values.
    if (std::sscanf(line.c_str(), "* formatting %f", &value) == 1) percents.push_back(value);
  }
  // Three values at least: the start, the end and something in between. It also guards front() and
  // back(), which need a filled vector.
  ASSERT_GE(percents.size(), 3u) << format.err;
  EXPECT_EQ(percents.front(), 0.0F);
  EXPECT_EQ(percents.back(), 100.0F);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  // Without -force a second format succeeds but does no work: it says so and prints no percentage.
  Result again = run("dvd+rw-format-dummy", {"/dev/scd1"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(hasLine(again.err, "- media is already formatted.*"));
  EXPECT_FALSE(hasLine(again.err, "\\* formatting [0-9].*"));

  ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "DVD-RW", "--used"}).status, 0);
  Result forced = run("dvd+rw-format-dummy", {"-force", "/dev/scd1"});
  ASSERT_EQ(forced.status, 0);
  EXPECT_TRUE(hasLine(forced.err, "\\* 4.7GB DVD-RW media in .* mode detected\\."));
  // A forced format discards the sessions of the used disc.
  EXPECT_EQ(field(2, "state"), "blank");

  ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}).status, 0);
  // DVD-R can be written once, so even -force must not get a format started.
  Result refused = run("dvd+rw-format-dummy", {"-force", "/dev/scd1"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(hasLine(refused.err, ":-\\( mounted media doesn't appear to be .*"));
}

}  // namespace
}  // namespace simtest
