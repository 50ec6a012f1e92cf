// cdrecord-dummy run with the server's command lines: every line the server parses must
// come in the form its parsers read, and a burn must leave a disc that an independent ISO
// reader reads back.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "CdrecordFixture.h"

namespace simtest {
namespace {

// What the server's cdrecord parser learns about TEST UNIT READY from -inq -V.
struct UnitReady {
  // Stays true once a TEST UNIT READY has finished without sense data, even if a later one in the
  // same text fails.
  bool completed = false;  // the command finished without sense data
  // Both numbers stay at -1 when no sense line follows a TEST UNIT READY, which is how the tests
  // tell "no sense data" from a real code of 0.
  int code = -1;
  int qualifier = -1;
};

// Walks the output as a small state machine. A CDB line sets the current opcode and clears the
// sense flag, a sense line under opcode 0 stores its two numbers, and a "cmd finished" line counts
// as success if no sense line came since the CDB line. The result therefore depends on the sense
// line being printed before "cmd finished". With several failing TEST UNIT READY commands the last
// one's numbers win.
UnitReady parseUnitReady(const std::string& text) {
  UnitReady result;
  // Starts at -1 because 0 is the opcode of TEST UNIT READY; a finish or sense line before the
  // first CDB line must not be credited to it.
  int opcode = -1;
  bool sense = false;
  for (const auto& line : serverLines(text)) {
    unsigned value = 0;
    unsigned qualifier = 0;
    // %x takes one hexadecimal number, with or without 0x, and stops at the following space, so
    // only the first byte of the command block is read, which is the opcode.
    if (std::sscanf(line.c_str(), "CDB: %x", &value) == 1) {
      opcode = static_cast<int>(value);
      sense = false;
    } else if (line.rfind("cmd finished", 0) == 0) {
      if (opcode == 0 && !sense) result.completed = true;
    } else if (std::sscanf(line.c_str(), "Sense Code: %x Qual %x", &value, &qualifier) == 2) {
      // Sense data of other commands is passed over, so a failing INQUIRY, for example, cannot be
      // mistaken for the state of the drive.
      if (opcode == 0) {
        result.code = static_cast<int>(value);
        result.qualifier = static_cast<int>(qualifier);
        sense = true;
      }
    }
  }
  return result;
}

TEST_F(CdrecordTest, IdentityAndBusScan) {
  Result version = cdrecord({"-version"});
  ASSERT_EQ(version.status, 0);
  char first[64] = {};
  char second[64] = {};
  // The width 63 leaves room for the terminating null in the 64-byte buffers.
  ASSERT_EQ(std::sscanf(serverLines(version.all())[0].c_str(), "%63s %63s", first, second), 2);
  EXPECT_EQ(std::string(first).find("DVD"), std::string::npos);
  EXPECT_EQ(std::string(first).find("dvd"), std::string::npos);
  EXPECT_EQ(std::string(second).find("dvd"), std::string::npos);

  Result help = cdrecord({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(hasLine(help.all(), ".*gracetime=#.*"));

  Result scan = cdrecord({"-scanbus"});
  ASSERT_EQ(scan.status, 0);
  std::vector<std::string> drives = matching(scan.all(), ".*(CD-ROM|WORM).*");
  // This has to be an ASSERT, because the loop below indexes three entries.
  ASSERT_EQ(drives.size(), 3u) << scan.all();
  for (int i = 0; i < 3; ++i) {
    int bus = -1;
    int target = -1;
    int lun = -1;
    ASSERT_EQ(std::sscanf(drives[i].c_str(), "%d,%d,%d", &bus, &target, &lun), 3);
    // Packs the address into one number: 0,0,0 gives 0, 0,1,0 gives 10 and 0,2,0 gives 20, so the
    // drives must be listed in target order.
    EXPECT_EQ(bus * 100 + target * 10 + lun, i * 10);
    // The display text as detection builds it: everything between the first quote and the
    // third one after it, quotes dropped.
    std::string display;
    size_t quote = drives[i].find('\'');
    int quotes = 0;
    // For a line ending in 'AB' 'CD' 'EF' the scan starts at A, passes the quote after B and the
    // one before C, and stops at the one after D. The result is "AB CD": the blank between the two
    // quoted parts is kept and the third part is left out.
    for (size_t at = quote + 1; at < drives[i].size() && quotes < 3; ++at) {
      if (drives[i][at] == '\'') {
        ++quotes;
      } else {
        display += drives[i][at];
      }
    }
    // The first two drives must show themselves as DVD writers and the third as a plain CD-ROM
    // reader; later tests rely on the same layout.
    if (i < 2) {
      EXPECT_NE(display.find("DVD-RW"), std::string::npos) << display;
      EXPECT_NE(display.find("DVD+"), std::string::npos) << display;
      EXPECT_EQ(display.find("CD-ROM"), std::string::npos) << display;
    } else {
      EXPECT_NE(display.find("CD-ROM"), std::string::npos) << display;
    }
  }

  Result atapi = cdrecord({"dev=ATAPI", "-scanbus"});
  EXPECT_EQ(atapi.status, 0);
  EXPECT_EQ(atapi.all(), "");

  Result inq = cdrecord({"dev=0,1,0", "-inq"});
  ASSERT_EQ(inq.status, 0);
  std::string name;
  for (const auto& line : serverLines(inq.all())) {
    // rfind with position 0 is a starts-with check. The three labels must be spelt as the tool
    // prints them, including "Identifikation".
    if (line.rfind("Vendor_info", 0) != 0 && line.rfind("Identifikation", 0) != 0 &&
        line.rfind("Revision", 0) != 0) {
      continue;
    }
    size_t open = line.find('\'');
    std::string text = line.substr(open + 1, line.find('\'', open + 1) - open - 1);
    // Drops the blanks that pad the quoted field. For a field of blanks alone find_last_not_of
    // gives npos, npos + 1 wraps to 0, and the text becomes empty.
    text.erase(text.find_last_not_of(' ') + 1);
    name += (name.empty() ? "" : " ") + text;
  }
  EXPECT_EQ(name, "KIVSIM DVD-RW DVD+RW 1.00");

  // Target 7 is not among the three scanned drives, so addressing it must fail.
  EXPECT_EQ(cdrecord({"dev=0,7,0", "-inq"}).status, 255);
  Result bad = cdrecord({"-frobnicate"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_TRUE(hasLine(bad.err, "cdrecord: Bad Option: -frobnicate\\."));
}

TEST_F(CdrecordTest, TestUnitReadyTellsWhatIsInTheDrive) {
  // A case is a list of kivsim steps, run in order, and the answer expected afterwards. A code and
  // qualifier of -1 mean that no sense data may appear. In SCSI terms 0x3A is "medium not
  // present", with qualifier 1 for a closed tray and 2 for an open one, and 4 with 1 is "becoming
  // ready". A disc lying in an open tray is expected to answer just like an empty open tray.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    bool completed;
    int code;
    int qualifier;
  };
  const Case cases[] = {
      {"empty, closed", {}, false, 0x3A, 1},
      {"empty, open", {{"eject", "1"}}, false, 0x3A, 2},
      {"disc in an open tray", {{"insert", "1", "CD-R"}, {"eject", "1"}}, false, 0x3A, 2},
      {"disc", {{"insert", "1", "CD-R"}}, true, -1, -1},
      {"never ready", {{"insert", "1", "CD-R"}, {"fault", "1", "becoming-ready"}}, false, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discs, tray positions and faults would otherwise carry over from the case before, and the
    // first case needs an empty closed drive.
    ASSERT_EQ(kivsim({"init", "--reader", "--force"}).status, 0);
    for (const auto& step : c.setup) ASSERT_EQ(kivsim(step).status, 0);
    // Asking twice shows that the inquiry does not change the answer; the becoming-ready fault in
    // particular must still be there the second time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result inq = cdrecord({"dev=0,0,0", "-inq", "-V"});
      // The exit status is 0 even without a disc, so the drive's state can be learnt from the
      // printed lines alone.
      EXPECT_EQ(inq.status, 0);
      UnitReady ready = parseUnitReady(inq.all());
      EXPECT_EQ(ready.completed, c.completed) << inq.all();
      EXPECT_EQ(ready.code, c.code);
      EXPECT_EQ(ready.qualifier, c.qualifier);
    }
  }
}

TEST_F(CdrecordTest, InspectionOfBlankUsedAndClosedDiscs) {
  // kivsim counts drives from 1 while dev= counts targets from 0, so drive 1 is dev=0,0,0, drive 2
  // is dev=0,1,0 and drive 3 is dev=0,2,0.
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "CD-RW", "--used"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "3", "CD-R", "--closed"}).status, 0);
  std::string used = field(2, "sessions");
  // Takes the session's length from the digits after the plus sign: a text like "0+1000" gives
  // 1000, and atoi stops at the first character that is not a digit.
  int usedLength = std::atoi(used.substr(used.find('+') + 1).c_str());

  Result blankToc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(blankToc.status, 0);
  EXPECT_FALSE(hasLine(blankToc.all(), "track:.*"));
  std::vector<std::string> flags = matching(blankToc.all(), "Driver flags.*");
  ASSERT_EQ(flags.size(), 1u);
  // find returns npos, a huge number, when the word is missing, and that would pass this check
  // too; the next line rules it out. Together they require the word to be present but not at the
  // start of the line.
  EXPECT_GT(flags[0].find("BURNFREE"), 0u);
  EXPECT_NE(flags[0].find("BURNFREE"), std::string::npos);

  Result usedToc = cdrecord({"dev=0,1,0", "-toc"});
  EXPECT_EQ(usedToc.status, 0);
  std::vector<int> starts;
  for (const auto& line : matching(usedToc.all(), "track:.*")) {
    int number = 0;
    int lba = 0;
    // Both numbers must parse, so a track line with a word in place of the number, as for a
    // lead-out, adds no start address.
    if (std::sscanf(line.c_str(), "track: %d lba: %d", &number, &lba) == 2) starts.push_back(lba);
  }
  EXPECT_EQ(starts, std::vector<int>{0});

  // One drive's expected -msinfo answer. The start is compared only when next is not -1.
  struct Msinfo {
    const char* dev;
    int status;
    int start;
    int next;  // -1: the first line holds no pair of numbers
  };
  // A closed disc has no writable address; cdrecord says so and still exits 0.
  for (const Msinfo& m :
       {Msinfo{"dev=0,0,0", 0, 0, -1}, Msinfo{"dev=0,1,0", 0, 0, usedLength + 11400},
        Msinfo{"dev=0,2,0", 0, 0, -1}}) {
    SCOPED_TRACE(m.dev);
    Result r = cdrecord({m.dev, "-msinfo"});
    EXPECT_EQ(r.status, m.status);
    int start = -1;
    int next = -1;
    std::vector<std::string> lines = serverLines(r.all());
    // Empty output counts as zero numbers read, which also keeps lines[0] from being touched when
    // there are no lines.
    int n = lines.empty() ? 0 : std::sscanf(lines[0].c_str(), "%d,%d", &start, &next);
    if (m.next < 0) {
      EXPECT_NE(n, 2) << r.all();
    } else {
      EXPECT_EQ(n, 2) << r.all();
      EXPECT_EQ(start, m.start);
      EXPECT_EQ(next, m.next);
      // The pair must be printed bare, with no blank after the comma, because it is handed on as
      // the -C argument of mkisofs when a session is added.
      EXPECT_EQ(r.out, std::to_string(start) + "," + std::to_string(next) + "\n");
    }
  }
  EXPECT_TRUE(
      hasLine(cdrecord({"dev=0,2,0", "-msinfo"}).err, ".*Cannot read first writable address"));

  Result atipR = cdrecord({"dev=0,0,0", "-atip"});
  Result atipRw = cdrecord({"dev=0,1,0", "-atip"});
  EXPECT_TRUE(hasLine(atipR.all(), "  Is not erasable"));
  EXPECT_TRUE(hasLine(atipRw.all(), "  Is erasable"));
  EXPECT_TRUE(hasLine(atipR.all(), "Current Secsize: 2048"));
  int manufacturer = -1;
  for (const auto& line : serverLines(atipR.all())) {
    // A line that does not match leaves the variable alone, so the value from the matching line
    // survives the rest of the loop.
    std::sscanf(line.c_str(), "Manuf. index: %d", &manufacturer);
  }
  EXPECT_GT(manufacturer, 0);

  ASSERT_EQ(kivsim({"eject", "1"}).status, 0);
  Result openToc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(openToc.status, 255);
  EXPECT_TRUE(hasLine(openToc.err, "cdrecord: No disk / Wrong disk!"));
}

TEST_F(CdrecordTest, TrayCommands) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "open");
  // Qualifier 2 stands for an open tray: the disc is still in it, but the drive reports no medium
  // until -load closes it.
  EXPECT_EQ(parseUnitReady(cdrecord({"dev=0,0,0", "-inq", "-V"}).all()).qualifier, 2);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
  EXPECT_EQ(field(1, "tray"), "closed");
  EXPECT_TRUE(parseUnitReady(cdrecord({"dev=0,0,0", "-inq", "-V"}).all()).completed);
}

TEST_F(CdrecordTest, SessionsBurntFromMkisofsReadBackWithAnIsoReader) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string first = tree("first", {"one.txt"});
  // The 1000 bytes past 3 MB leave the file's last sector partly filled. The image is also well
  // over 512 sectors, so burn() adds no padsize and the first track is exactly size1 long, unlike
  // the padded sessions that follow.
  std::string big = randomFile(first, "big.bin", size_t{3} * 1024 * 1024 + 1000);
  int size1 = printSize({"-p", "Key: k1, Kivserver"}, first);
  std::string iso1 = image(first, {"-p", "Key: k1, Kivserver"});
  // burn() announces the -print-size figure as tsize while the image itself arrives on standard
  // input, so both must agree to the sector.
  ASSERT_EQ(std::filesystem::file_size(iso1), static_cast<size_t>(size1) * 2048);

  Result one = burn(iso1, size1);
  ASSERT_EQ(one.status, 0) << one.all();
  EXPECT_TRUE(one.err.empty()) << one.err;
  std::string out = one.all();
  EXPECT_TRUE(hasLine(out, "Track 01: data +3 MB *"));
  EXPECT_TRUE(hasLine(out, "Current Secsize: 2048"));
  std::vector<std::string> blocks = matching(out, "Blocks total: .*");
  ASSERT_EQ(blocks.size(), 1u);
  int total = 0;
  int current = 0;
  int remaining = 0;
  ASSERT_EQ(
      std::sscanf(blocks[0].c_str(), "Blocks total: %d Blocks current: %d Blocks remaining: %d",
                  &total, &current, &remaining),
      3);
  EXPECT_EQ(total, 359849);
  // On a blank disc the whole capacity is still open, so current equals total. Remaining already
  // has the announced track taken off: a track of 2000 sectors would leave 359849 - 2000 = 357849.
  EXPECT_EQ(current, total);
  EXPECT_EQ(remaining, total - size1);
  std::vector<std::string> starting = matching(out, "Starting to write CD/DVD at speed .*");
  ASSERT_EQ(starting.size(), 1u);
  int speed = 0;
  EXPECT_EQ(std::sscanf(starting[0].c_str(), "Starting to write CD/DVD at speed %d", &speed), 1);
  EXPECT_EQ(speed, 8);
  EXPECT_NE(starting[0].find("multi session"), std::string::npos);
  EXPECT_TRUE(hasLine(out, "Last chance to quit.*"));
  Progress progress = progressOf(out, 1);
  EXPECT_EQ(progress.total, 3);
  // The full size must be reported in a single line; a repeated "3 of 3" would count the track as
  // complete twice.
  EXPECT_EQ(progress.complete, 1);
  EXPECT_GE(progress.lines, 4);
  std::vector<std::string> tail = serverLines(out);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "Fixating...");
  EXPECT_EQ(tail.back().rfind("Fixating time:", 0), 0u);

  Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  int last = -1;
  int next = -1;
  ASSERT_EQ(std::sscanf(msinfo.out.c_str(), "%d,%d", &last, &next), 2);
  EXPECT_EQ(last, 0);
  // The next writable address lies 11400 sectors past the end of the first session. After a later
  // session the gap is 6900, as checked further down.
  EXPECT_EQ(next, size1 + 11400);

  // The second session merges the first, reading it through the drive's dev= text.
  std::string second = tree("second", {"two.txt"});
  std::string offsets = "0," + std::to_string(next);
  // -C takes the start of the last session and the next writable address, and -M names the drive
  // to read the old session from. The same list goes to printSize() and image(), since different
  // options could change the size.
  std::vector<std::string> multi{"-p", "Key: k2, Kivserver", "-C", offsets, "-M", "0,0,0"};
  int size2 = printSize(multi, second);
  std::string iso2 = image(second, multi);
  Result two = burn(iso2, size2);
  ASSERT_EQ(two.status, 0) << two.all();
  blocks = matching(two.all(), "Blocks total: .*");
  ASSERT_EQ(blocks.size(), 1u);
  std::sscanf(blocks[0].c_str(), "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total,
              &current, &remaining);
  // Current now counts from the new session's start, so the first session and the gap after it are
  // gone from the capacity.
  EXPECT_EQ(current, total - next);
  EXPECT_TRUE(hasLine(two.all(), "Starting new track at sector: " + std::to_string(next)));

  // The third reads the second from its start (not from sector 16), with the server's
  // own mkisofs options.
  msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  int last2 = -1;
  int next2 = -1;
  ASSERT_EQ(std::sscanf(msinfo.out.c_str(), "%d,%d", &last2, &next2), 2);
  EXPECT_EQ(last2, next);
  // burn() pads a track to 512 sectors. If size2 were 200, padsize would be 312, the track 512
  // sectors long, and the next address next + 512 + 6900.
  EXPECT_EQ(next2, next + std::max(size2, 512) + 6900);
  std::string third = tree("third", {"three.txt"});
  // The -C value is the first line of the -msinfo output with its newline cut off, so that mkisofs
  // gets the pair as the tool printed it.
  std::vector<std::string> server{"-disable-deep-relocation",
                                  "-follow-links",
                                  "-full-iso9660-filenames",
                                  "-rational-rock",
                                  "-verbose",
                                  "-gui",
                                  "-volid",
                                  "2026-01-02 03:04",
                                  "-p",
                                  "Key: k3, Kivserver Pro 2.6.5c",
                                  "-P",
                                  "20260102 03:04:05, User: tester, Org: unknown",
                                  "-C",
                                  msinfo.out.substr(0, msinfo.out.find('\n')),
                                  "-M",
                                  "0,0,0"};
  int size3 = printSize(server, third);
  ASSERT_EQ(burn(image(third, server), size3).status, 0);

  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  std::vector<int> starts;
  for (const auto& line : matching(toc.all(), "track:.*")) {
    int number = 0;
    int lba = 0;
    if (std::sscanf(line.c_str(), "track: %d lba: %d", &number, &lba) == 2) starts.push_back(lba);
  }
  EXPECT_EQ(starts, (std::vector<int>{0, next, next2}));
  // The first track has its bare image size, while the later two show the larger of image size and
  // 512, because the padding belongs to the track.
  EXPECT_EQ(kivsim({"tracks", "1"}).out,
            "track 1 session 1 data start 0 length " + std::to_string(size1) +
                "\ntrack 2 session 2 data start " + std::to_string(next) + " length " +
                std::to_string(std::max(size2, 512)) + "\ntrack 3 session 3 data start " +
                std::to_string(next2) + " length " + std::to_string(std::max(size3, 512)) + "\n");
  // The key comes from the -p text of the newest session, not of the first.
  EXPECT_EQ(field(1, "key"), "\"k3\"");

  std::string disc = dir_.file("disc.iso");
  ASSERT_EQ(kivsim({"extract", "1", disc}).status, 0);
  // The third session was given three.txt alone; the other files appear because each session's
  // directory takes over the entries of the one before.
  EXPECT_EQ(isoFiles(disc), "/big.bin\n/one.txt\n/three.txt\n/two.txt\n");
  EXPECT_EQ(isoFile(disc, "/big.bin"), big);
  EXPECT_EQ(isoFile(disc, "/two.txt"), "two.txt: written by the Kivsim tests\n");
  // A second, separate reader checks the same disc; it prints the paths in single quotes.
  Result xorriso = run("/usr/bin/xorriso", {"-indev", disc, "-find", "/", "-type", "f"});
  EXPECT_EQ(xorriso.status, 0) << xorriso.err;
  EXPECT_EQ(xorriso.out, "'/big.bin'\n'/one.txt'\n'/three.txt'\n'/two.txt'\n");
  std::string earlier = dir_.file("earlier.iso");
  // Extracting up to an earlier session must show the disc as it was then: without three.txt at
  // session 2, and without two.txt as well at session 1.
  ASSERT_EQ(kivsim({"extract", "1", earlier, "--session", "2"}).status, 0);
  EXPECT_EQ(isoFiles(earlier), "/big.bin\n/one.txt\n/two.txt\n");
  ASSERT_EQ(kivsim({"extract", "1", earlier, "--session", "1"}).status, 0);
  EXPECT_EQ(isoFiles(earlier), "/big.bin\n/one.txt\n");
}

TEST_F(CdrecordTest, APacedWriteEndsWithTheSameDisc) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-RW"}).status, 0);
  std::string source = tree("paced", {"p.txt"});
  std::string data = randomFile(source, "data.bin", size_t{2} * 1024 * 1024);
  int size = printSize({}, source);
  // The false leaves out -multi, which is why the disc must end up closed below. The speed setting
  // may change how long the write takes but not the data or the final state.
  Result paced = burn(image(source), size, false, {{"KIVSIM_SPEED", "1000"}});
  ASSERT_EQ(paced.status, 0) << paced.all();
  EXPECT_EQ(progressOf(paced.out, 1).complete, 1);
  EXPECT_TRUE(hasLine(paced.out, "Fixating time:.*"));
  EXPECT_EQ(field(1, "state"), "closed");
  std::string disc = dir_.file("paced.iso");
  ASSERT_EQ(kivsim({"extract", "1", disc}).status, 0);
  EXPECT_EQ(isoFile(disc, "/data.bin"), data);
}

TEST_F(CdrecordTest, AReaderThatStopsTheToolAtLastChanceFindsTheDiscUntouched) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string source = tree("small", {"a.txt"});
  int size = printSize({}, source);
  std::string iso = image(source);

  // The server reads the tool's output through a pipe and stops it at this line.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The strings are built before the fork, so their c_str() pointers are valid in the child and
  // the child needs nothing but system calls before execve.
  std::string program = binPath("cdrecord-dummy");
  std::string bay = "KIVSIM_DIR=" + bayDir();
  std::string tsize = "tsize=" + std::to_string(size) + "s";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child gets the image as standard input and the pipe as both standard output and standard
    // error, so the awaited line is seen on whichever stream it is printed.
    int in = ::open(iso.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    const char* argv[] = {program.c_str(), "dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v",
                          tsize.c_str(),   "-waiti",    "-data",       "-",      nullptr};
    // execve replaces the whole environment, so the tool sees these two variables and nothing
    // inherited.
    const char* env[] = {bay.c_str(), "KIVSIM_SPEED=0", nullptr};
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string seen;
  bool stopped = false;
  char c;
  // Reading a byte at a time lets the signal go out as soon as the phrase is complete, within the
  // grace time and without waiting for the end of the line. If the tool ends early, read returns 0
  // and the loop stops; that works because the parent has closed its own write end above.
  while (!stopped && ::read(pipeFds[0], &c, 1) == 1) {
    seen += c;
    stopped = seen.find("Last chance to quit") != std::string::npos;
    if (stopped) ::kill(pid, SIGTERM);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(stopped) << seen;
  // The tool must die from the signal itself; catching it and exiting with a status would fail
  // here.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(field(1, "state"), "blank");
  EXPECT_EQ(field(1, "busy"), "no");
}

TEST_F(CdrecordTest, AudioTracksFromWavFiles) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  // A CD audio sector holds 2352 bytes, so this track is exactly 300 sectors long.
  std::string a = wav("a.wav", 2352 * 300);
  std::string b = wav("b.wav", 2352 * 450 + 100);  // -pad fills the last sector
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", a, b});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(matching(r.all(), "Track 0[12]: audio +[0-9]+ MB.*").size(), 2u);
  EXPECT_TRUE(hasLine(r.all(), "Starting to write .* SAO mode for single session\\."));
  EXPECT_EQ(progressOf(r.all(), 1).complete, 1);
  EXPECT_EQ(progressOf(r.all(), 2).complete, 1);
  // Track 2 starts at 450, which is the 300 sectors of track 1 plus a gap of 150. Its 100 odd
  // bytes take one more sector, making 451.
  EXPECT_EQ(kivsim({"tracks", "1"}).out,
            "track 1 session 1 audio start 0 length 300\n"
            "track 2 session 1 audio start 450 length 451\n");
  EXPECT_EQ(field(1, "state"), "closed");
  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(matching(toc.all(), "track: +[12] .* control: 0 mode: -1").size(), 2u) << toc.all();
  // The disc holds no data track, so there is no image to extract.
  EXPECT_NE(kivsim({"extract", "1", dir_.file("audio.iso")}).status, 0);

  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  std::string fake = dir_.file("noise.wav");
  kivtest::writeFile(fake, "not a wave file at all");
  Result bad = cdrecord({"dev=0,1,0", "-v", "-pad", fake});
  EXPECT_EQ(bad.status, 255);
  EXPECT_TRUE(hasLine(bad.err, "cdrecord: Inappropriate audio coding in '.*noise\\.wav'\\."));
  // Without -pad the 100 bytes beyond the last whole sector make the file unacceptable. The disc
  // must still be blank after both refusals.
  Result unpadded = cdrecord({"dev=0,1,0", "-v", b});
  EXPECT_EQ(unpadded.status, 255);
  EXPECT_EQ(field(2, "state"), "blank");
}

TEST_F(CdrecordTest, BlankingRewritableDiscs) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-RW", "--used"}).status, 0);
  std::string source = tree("extra", {"x.txt"});
  int size = printSize({}, source);
  ASSERT_EQ(burn(image(source), size).status, 0);
  std::string sessions = field(1, "sessions");
  // Sessions are separated by commas, so one comma means two sessions: the one the disc came with
  // and the one just burnt. Two are needed for blank=session to have one to remove and one to
  // leave.
  ASSERT_EQ(std::count(sessions.begin(), sessions.end(), ','), 1) << sessions;

  Result session = cdrecord({"dev=0,0,0", "blank=session", "speed=4", "-v"});
  ASSERT_EQ(session.status, 0) << session.all();
  EXPECT_TRUE(hasLine(session.all(), "Starting to write .* BLANK mode for single session\\."));
  EXPECT_EQ(field(1, "sessions").find(','), std::string::npos);
  EXPECT_EQ(field(1, "state"), "appendable");

  ASSERT_EQ(cdrecord({"dev=0,0,0", "blank=fast", "-v"}).status, 0);
  EXPECT_EQ(field(1, "state"), "blank");

  // A CD-R cannot be erased, so the request must be refused with sense data and the recorded
  // session left in place.
  ASSERT_EQ(kivsim({"insert", "2", "CD-R", "--used"}).status, 0);
  Result refused = cdrecord({"dev=0,1,0", "blank=all", "-v"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_TRUE(hasLine(refused.err, "cdrecord: Cannot blank disk, aborting\\."));
  EXPECT_TRUE(hasLine(refused.err, "Sense Code: 0x[0-9A-F]+ Qual 0x[0-9A-F]+ \\(.+\\) Fru 0x0"));
  EXPECT_EQ(field(2, "state"), "appendable");

  Result help = cdrecord({"dev=0,1,0", "blank=help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(hasLine(help.err, "\tfast\t.*"));
}

TEST_F(CdrecordTest, WriteFaults) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string source = tree("faulty", {"a.txt"});
  std::string big = randomFile(source, "big.bin", size_t{2} * 1024 * 1024);
  int size = printSize({}, source);
  std::string iso = image(source);

  ASSERT_EQ(kivsim({"fault", "1", "write-error"}).status, 0);
  Result failed = burn(iso, size);
  // A write that breaks off midway ends with 254, while requests refused before writing end with
  // 255 in the other tests.
  EXPECT_EQ(failed.status, 254);
  // The parser's error text comes from the first command that got sense data.
  std::vector<std::string> lines = serverLines(failed.all());
  int opcode = -1;
  std::string text;
  for (const auto& line : lines) {
    unsigned value = 0;
    unsigned qualifier = 0;
    if (std::sscanf(line.c_str(), "CDB: %x", &value) == 1) opcode = static_cast<int>(value);
    if (text.empty() &&
        std::sscanf(line.c_str(), "Sense Code: %x Qual %x", &value, &qualifier) == 2) {
      // Cuts out the text between the brackets. In "x (write error) Fru" they stand at 2 and 14,
      // so 14 - 2 - 1 = 11 characters are taken from position 3.
      text = line.substr(line.find('(') + 1, line.find(')') - line.find('(') - 1);
      // The sense data must belong to the last command announced, and 0x2A is WRITE(10).
      EXPECT_EQ(opcode, 0x2A);
    }
  }
  EXPECT_EQ(text, "write error");
  EXPECT_TRUE(hasLine(failed.all(), "Fixating\\.\\.\\."));
  EXPECT_EQ(field(1, "state"), "damaged");
  EXPECT_EQ(field(1, "fault"), "none");
  // The fault is used up: the next disc takes the next write.
  ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  ASSERT_EQ(burn(iso, size).status, 0);
  EXPECT_EQ(field(1, "state"), "appendable");

  // A hang: no output at all until the tool is killed; the fault is used up.
  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  ASSERT_EQ(kivsim({"fault", "2", "hang"}).status, 0);
  std::string outDir = dir_.file("hang");
  std::filesystem::create_directory(outDir);
  kivtest::Child::Limits limits;
  limits.stdinPath = iso;
  // Started as a child process instead of through run(), because the test has to watch the drive
  // and send a signal while the tool is still running.
  kivtest::Child hung({binPath("cdrecord-dummy"), "dev=0,1,0", "-v", "-multi",
                       "tsize=" + std::to_string(size) + "s", "-data", "-"},
                      {{"KIVSIM_DIR", bayDir()}, {"KIVSIM_SPEED", "0"}}, outDir, limits);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The fault turning to "none" shows that the tool has reached the hang; a signal sent earlier
  // could kill it before it got there. The deadline keeps a tool that never gets there from
  // blocking the test, and the check after the loop then fails.
  while (field(2, "fault") != "none" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refresh();
  }
  EXPECT_EQ(field(2, "fault"), "none");
  hung.signal(SIGTERM);
  int ended = hung.wait();
  EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGTERM) << ended;
  EXPECT_EQ(hung.out() + hung.err(), "");
  EXPECT_EQ(field(2, "state"), "blank");

  // A drive that never becomes ready stays so until the fault is cleared.
  ASSERT_EQ(kivsim({"fault", "2", "becoming-ready"}).status, 0);
  Result second = cdrecord({"dev=0,1,0", "-v", "-data", iso});
  EXPECT_EQ(second.status, 255);
  EXPECT_TRUE(hasLine(second.err, "cdrecord: No disk / Wrong disk!"));
  // Unlike write-error and hang, this fault is not used up by an attempt, so the write below
  // succeeds only after it is cleared by hand.
  EXPECT_EQ(field(2, "fault"), "becoming-ready");
  ASSERT_EQ(kivsim({"fault", "2", "none"}).status, 0);
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-v", "-data", iso}).status, 0);
  EXPECT_EQ(field(2, "state"), "closed");
}

TEST_F(CdrecordTest, WritesThatCannotHappen) {
  std::string source = tree("refused", {"a.txt"});
  std::string iso = image(source);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R", "--closed"}).status, 0);
  Result closed = cdrecord({"dev=0,0,0", "-v", "-data", iso});
  EXPECT_EQ(closed.status, 255);
  EXPECT_TRUE(hasLine(closed.err, "cdrecord: Cannot read first writable address"));

  // An image larger than the disc: refused, unless overburning is asked for.
  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  std::string large = dir_.file("large.img");
  {
    // Seeking to the last byte and writing it gives a file of exactly 359949 sectors, 100 more
    // than the disc holds, without writing the data in between. The block closes the stream, so
    // the file is complete before the tool opens it.
    std::ofstream out(large, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(359849 + 100) * 2048 - 1);
    out.put('\0');
  }
  Result tooBig = cdrecord({"dev=0,1,0", "-v", "-data", large});
  EXPECT_EQ(tooBig.status, 255);
  EXPECT_TRUE(hasLine(tooBig.all(), ".*may not fit on current disk.*"));
  // The refusal must come before the last-chance line, that is, before anything is written.
  EXPECT_FALSE(hasLine(tooBig.all(), "Last chance.*"));
  EXPECT_EQ(field(2, "state"), "blank");
  Result overburn = cdrecord({"dev=0,1,0", "-dao", "-overburn", "-v", "-data", large});
  EXPECT_EQ(overburn.status, 0) << overburn.all();
  // With -overburn the warning is still printed, but the write goes ahead.
  EXPECT_TRUE(hasLine(overburn.all(), ".*may not fit on current disk.*"));
  EXPECT_TRUE(hasLine(overburn.all(), "Last chance.*"));
  EXPECT_EQ(field(2, "state"), "closed");

  // A dummy write goes through every step and leaves the disc blank.
  ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  Result dummy = cdrecord({"dev=0,1,0", "-dummy", "-v", "-data", iso});
  EXPECT_EQ(dummy.status, 0);
  EXPECT_TRUE(hasLine(dummy.all(), "Starting to write .* in dummy .*"));
  EXPECT_TRUE(hasLine(dummy.all(), "Fixating time:.*"));
  EXPECT_EQ(field(2, "state"), "blank");

  ASSERT_EQ(kivsim({"remove", "2"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}).status, 0);
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-v", "-data", iso}).status, 255);
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-v", "-data", dir_.file("missing.iso")}).status, 255);
  // Drive 3 is the CD-ROM reader of the bus scan, so even a blank CD-R in it cannot be written.
  ASSERT_EQ(kivsim({"insert", "3", "CD-R"}).status, 0);
  EXPECT_EQ(cdrecord({"dev=0,2,0", "-v", "-data", iso}).status, 255);
  EXPECT_EQ(field(3, "state"), "blank");
}

TEST_F(CdrecordTest, CopyFromTheReadersDeviceWithIsosize) {
  std::string master = image(tree("master", {"m1.txt", "m2.txt"}));
  ASSERT_EQ(kivsim({"insert", "3", "image:" + master}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  // The device names count from 0, so /dev/scd2 is drive 3, where the master was inserted.
  // -isosize takes the track's length from the ISO file system on that disc.
  Result copy = cdrecord({"dev=0,0,0", "-multi", "speed=8", "-v", "-isosize", "/dev/scd2"});
  ASSERT_EQ(copy.status, 0) << copy.all();
  std::string disc = dir_.file("copy.iso");
  ASSERT_EQ(kivsim({"extract", "1", disc}).status, 0);
  // The comparison covers the whole image, so the copy may neither stop short nor carry extra
  // sectors at the end.
  EXPECT_EQ(kivtest::readFile(disc), kivtest::readFile(master));
  EXPECT_EQ(field(1, "state"), "appendable");
}

}  // namespace
}  // namespace simtest
