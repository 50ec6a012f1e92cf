// DVD burns and DVD blanking through the protocol, on the simulator's virtual drives: every
// disc that comes out is extracted and read with an independent ISO reader, and its files
// are compared with what was uploaded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Burns and blanks DVDs through the command protocol and checks each job from several sides: the
// reply lines, the tool command lines in the daemon's log, the statistics file and the disc
// itself. A test puts a disc in the simulated drive, opens a session and uploads files or an
// image, then sends burnSession, whose last line is the final reply. The log and the statistics
// file keep growing during a test, so tests with several jobs look at the last entry or compare
// counts. Discs must be in place, and faults set, before the burn is sent.
class DvdBurnTest : public BurnTest {
 protected:
  // A client with a new session holding files, the DVD type set and the tools' own lines on.
  std::unique_ptr<Client> sessionWith(const std::string& name, const Files& files,
                                      const char* medium) {
    auto c = alice();
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed command is therefore recorded and the session is still
    // handed back.
    EXPECT_EQ(c->command("newSession " + name), "OK ");
    EXPECT_EQ(c->command("setRockRidge"), "OK ");
    EXPECT_EQ(c->command("setShowMkisofs"), "OK ");
    // A null medium sends no setMedium at all; the test of a CD burn onto a DVD depends on that.
    if (medium != nullptr) {
      EXPECT_EQ(c->command(std::string("setMedium ") + medium), "OK ");
    }
    for (const auto& [path, bytes] : files) upload(*c, path, bytes);
    return c;
  }

  // Every file of the disc in kFirst, read by xorriso: path -> bytes.
  Files discFiles(const std::string& name) {
    Files found;
    std::string tree = discTree(kFirst, name);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      // Directories are passed over, so an empty one would not show in a comparison. Keys are
      // relative to the extracted tree, as in "docs/a.txt", which is the form the upload paths
      // have.
      if (entry.is_regular_file()) {
        found[fs::relative(entry.path(), tree).string()] = readFile(entry.path().string());
      }
    }
    return found;
  }

  // The command lines of a tool (by its program's name) that the daemon logged, each with
  // its arguments joined by blanks.
  std::vector<std::string> runsOf(const std::string& program) {
    std::vector<std::string> runs;
    std::string log = d_.child->out();
    // The program name goes into the pattern unescaped, so a caller must escape special characters
    // itself, as in "dvd\\+rw-format-dummy". The slash before it and the quote after it make it
    // match the whole file name only.
    std::regex start("L4 Process: \"[^\"\n]*/" + program + "\"\n");
    std::regex arg("^[0-9]{6} T[0-9]+ L4 +[0-9]+: \"(.*)\"$");
    for (std::sregex_iterator it(log.begin(), log.end(), start), end; it != end; ++it) {
      std::string args;
      size_t at = static_cast<size_t>(it->position() + it->length());
      // Reads on from the line after the match and stops at the first line that is not a numbered
      // argument. Logged arguments "-M" and "/dev/scd1" thus become "-M /dev/scd1". A last line
      // still without its newline is not read.
      for (size_t eol; (eol = log.find('\n', at)) != std::string::npos; at = eol + 1) {
        std::string line = log.substr(at, eol - at);
        std::smatch m;
        if (!std::regex_match(line, m, arg)) break;
        args += (args.empty() ? "" : " ") + m[1].str();
      }
      runs.push_back(args);
    }
    return runs;
  }
  std::vector<std::string> growisofsRuns() { return runsOf("growisofs-dummy"); }

  // The kind and result fields of the statistics file "sessions", one per burn.
  std::vector<std::string> recordedJobs() {
    std::vector<std::string> jobs;
    std::string sessions = readFile(logDir() + "/sessions");
    // Takes the last two fields of a line when a number stands before them: a line ending in "17
    // SD OK" gives "SD OK". The result must be free of blanks to match.
    std::regex line("[0-9]+ ([A-Z]+ [^ \n]+)\n");
    for (std::sregex_iterator it(sessions.begin(), sessions.end(), line), end; it != end; ++it) {
      jobs.push_back((*it)[1].str());
    }
    return jobs;
  }
};

// One file lies in a directory and one has no bytes, so paths and zero length are both covered
// wherever this set is compared.
const Files kFirstFiles = {{"docs/a.txt", "hello dvd\n"}, {"empty", ""}};

std::string bytesOf(size_t size) {
  std::string bytes(size, '\0');
  // Only the low eight bits are kept: byte 20 is 260, stored as 4. The i * 13 term alone repeats
  // every 256 bytes, which would make all 2048-byte sectors equal; i / 509 shifts it, so sector 0
  // begins with 0 and sector 1 with 4. A misplaced neighbouring sector therefore shows up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 509);
  return bytes;
}

TEST_F(DvdBurnTest, ADataDvdOnANewDvdPlusRHoldsTheUploadsAndIsRecordedAsADvdBurn) {
  sim({"insert", kFirst, "DVD+R"});
  Files files = kFirstFiles;
  files["deep/er/big.bin"] = bytesOf(3 << 20);
  auto c = sessionWith("dvd", files, "DVD+R");
  std::vector<std::string> lines = c->lines("burnSession");
  std::string text = joined(lines);
  ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
  auto at = [&](const char* line) { return std::find(lines.begin(), lines.end(), line); };
  for (const char* hint : {"HINT CD detected", "HINT growisofs started", "HINT fixating"}) {
    EXPECT_NE(at(hint), lines.end()) << hint << "\n" << text;
  }
  // A missing hint yields end(), so without "HINT fixating" this comparison would still pass; the
  // loop above is what catches that case.
  EXPECT_LT(at("HINT growisofs started"), at("HINT fixating"));
  EXPECT_EQ(at("HINT cdrecord started"), lines.end()) << text;
  // mkisofs's progress through growisofs, and the DVD's capacity in kilobytes: what the
  // session left free.
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT percentDone [0-9.]+\n"))) << text;
  std::smatch capacity;
  ASSERT_TRUE(
      std::regex_search(text, capacity, std::regex("HINT capacity 4590208 4590208 ([0-9]+)\n")))
      << text;
  // The big file alone is 3 << 20 bytes, or 3072 kilobytes, so less than 4587136 must be left.
  EXPECT_LT(std::stoll(capacity[1]), 4590208 - 3 * 1024);
  EXPECT_TRUE(std::regex_search(text, std::regex("MKISOFS Executing '.*mkisofs-sim .*\n"))) << text;

  EXPECT_EQ(discFiles("dvd"), files);
  EXPECT_EQ(recordedJobs(), std::vector<std::string>{"SD OK"});
  std::vector<std::string> runs = growisofsRuns();
  ASSERT_EQ(runs.size(), 1u) << d_.child->out();
  // The server cannot tell a blank DVD in simulation and asks to add a session; the tray
  // stays the server's own.
  EXPECT_EQ(runs[0].rfind("-M /dev/scd1 -use-the-force-luke=notray ", 0), 0u) << runs[0];
}

TEST_F(DvdBurnTest, AVerifiedDvdIsReadBackAndOneThatReadsBackWrongFails) {
  struct Case {
    const char* name;
    std::vector<std::string> disc;
    const char* medium;
    bool secondSession;  // the verified write adds to a first one
    bool spoiled;
  };
  const Case cases[] = {
      {"second session on a DVD+R", {"DVD+R"}, "DVD+R", true, false},
      {"grown DVD+RW", {"DVD+RW", "--used"}, "DVD+RW", false, false},
      {"spoiled DVD+R", {"DVD+R"}, "DVD+R", false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> insert = {"insert", kFirst};
    insert.insert(insert.end(), test.disc.begin(), test.disc.end());
    sim(insert);
    // The first session is burned with multi so that the verified one has a disc it can add to.
    // Its client is destroyed at the end of this block, before the next one is made.
    if (test.secondSession) {
      auto first = sessionWith("first", kFirstFiles, test.medium);
      ASSERT_EQ(first->lines("burnSession multi").back(), "OK cdrecord success");
      sim({"load", kFirst});
    }
    Files files = {{"big.bin", bytesOf(3 << 20)}};
    auto c = sessionWith("verified", files, test.medium);
    ASSERT_EQ(c->command("setVerify"), "OK ");
    // The fault is set only now, after the upload, so that it bears on the burn under test.
    if (test.spoiled) sim({"fault", kFirst, "corrupt"});
    std::vector<std::string> lines = c->lines("burnSession");
    std::string text = joined(lines);
    // Expected of the spoiled disc too: its job must get as far as reading back, and fail there
    // rather than during the write.
    EXPECT_TRUE(contains(lines, "HINT verifying")) << text;
    if (test.spoiled) {
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex("ERR [0-9]+ verify errors"))) << text;
    } else {
      EXPECT_EQ(lines.back(), "OK cdrecord success") << text;
    }
    // The client goes before its disc does; the next case then inserts into an empty drive and
    // connects anew.
    c.reset();
    sim({"remove", kFirst});
  }
}

TEST_F(DvdBurnTest, ASecondSessionOnADvdPlusRAddsToTheFirstAndBothAreSeen) {
  sim({"insert", kFirst, "DVD+R"});
  auto c = sessionWith("first", kFirstFiles, "DVD+R");
  ASSERT_EQ(c->lines("burnSession multi").back(), "OK cdrecord success");
  sim({"load", kFirst});
  ASSERT_EQ(c->command("newSession second"), "OK ");
  ASSERT_EQ(c->command("setRockRidge"), "OK ");
  ASSERT_EQ(c->command("setMedium DVD+R"), "OK ");
  upload(*c, "b.txt", "second session\n");
  std::vector<std::string> lines = c->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  // The space the first session takes is reported in use.
  std::smatch used;
  std::string text = joined(lines);
  ASSERT_TRUE(std::regex_search(text, used, std::regex("HINT capacity 4590208 ([0-9]+) [0-9]+\n")))
      << text;
  // On a new disc this second number equals the full capacity, as the first test shows; here it
  // must be smaller.
  EXPECT_LT(std::stoll(used[1]), 4590208);
  EXPECT_TRUE(std::regex_search(d_.child->out(), std::regex(" L2 [0-9]+ MB already in use\n")))
      << d_.child->out();

  // The second session uploaded only b.txt. Finding the first session's files beside it shows that
  // the new directory was merged with the old one.
  Files both = kFirstFiles;
  both["b.txt"] = "second session\n";
  EXPECT_EQ(discFiles("both"), both);
  std::string tracks = sim({"tracks", kFirst});
  // The simulator prints one line per track, and each session on a DVD+R adds a track.
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 2) << tracks;
  EXPECT_EQ(recordedJobs(), (std::vector<std::string>{"SD OK", "SD OK"}));
}

TEST_F(DvdBurnTest, RewritableDvdsAreFormattedOrGrownAsTheJobAsks) {
  struct Case {
    const char* name;
    std::vector<std::string> disc;  // the disc put in
    bool format;                    // setFormat
    bool formatted;                 // dvd+rw-format ran, with -force
    const char* session;            // growisofs's first words
    bool keepsOld;                  // the disc's earlier files are still seen
  };
  // With setFormat the disc is formatted and started over with -Z, and the tty option is added;
  // without it growisofs gets -M, even for a blank disc.
  const Case cases[] = {
      {"blank", {"DVD+RW"}, false, false, "-M /dev/scd1 -use-the-force-luke=notray ", false},
      {"blankformat",
       {"DVD+RW"},
       true,
       true,
       "-Z /dev/scd1 -use-the-force-luke=notray,tty ",
       false},
      // A used DVD+RW grows its file system: the earlier files stay.
      {"grown",
       {"DVD+RW", "--used"},
       false,
       false,
       "-M /dev/scd1 -use-the-force-luke=notray ",
       true},
      {"wiped",
       {"DVD+RW", "--used"},
       true,
       true,
       "-Z /dev/scd1 -use-the-force-luke=notray,tty ",
       false},
      {"sequential", {"DVD-RW"}, true, true, "-Z /dev/scd1 -use-the-force-luke=notray,tty ", false},
  };
  auto c = alice();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Takes out the disc of the case before. The check is needed because the drive may already be
    // empty, as after a removal.
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    std::vector<std::string> insert = {"insert", kFirst};
    insert.insert(insert.end(), k.disc.begin(), k.disc.end());
    sim(insert);
    Files before;
    // Read before the burn, since the burn changes the disc; the suffix keeps this tree's name
    // apart from the one read afterwards.
    if (k.keepsOld) before = discFiles(std::string(k.name) + "-before");
    // A used disc without files would make the later comparison pass without showing that anything
    // was kept.
    ASSERT_FALSE(k.keepsOld && before.empty());

    ASSERT_EQ(c->command(std::string("newSession ") + k.name), "OK ");
    ASSERT_EQ(c->command("setRockRidge"), "OK ");
    ASSERT_EQ(c->command(std::string("setMedium ") + k.disc[0]), "OK ");
    ASSERT_EQ(c->command("setShowMkisofs"), "OK ");
    if (k.format) {
      ASSERT_EQ(c->command("setFormat"), "OK ");
    }
    Files files = {{std::string(k.name) + ".txt", std::string(k.name) + "\n"}};
    for (const auto& [path, bytes] : files) upload(*c, path, bytes);
    // Runs of earlier cases are still in the log, so only the growth by one shows that this burn
    // started growisofs once.
    size_t runsBefore = growisofsRuns().size();
    std::vector<std::string> lines = c->lines("burnSession");
    std::string text = joined(lines);
    ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
    EXPECT_EQ(contains(lines, "HINT dvd-format started"), k.formatted) << text;
    if (k.formatted) {
      EXPECT_TRUE(contains(lines, "HINT percentDone 100.000000")) << text;
      EXPECT_EQ(runsOf("dvd\\+rw-format-dummy").back(), "-force /dev/scd1");
    }
    std::vector<std::string> runs = growisofsRuns();
    ASSERT_EQ(runs.size(), runsBefore + 1);
    // The blank that ends each expected prefix matters: "notray " does not match "notray,tty ".
    EXPECT_EQ(runs.back().rfind(k.session, 0), 0u) << runs.back();

    Files expected = files;
    // The disc must hold the old files and the new one together; for "grown" that is grown.txt
    // plus all that was read before.
    if (k.keepsOld) expected.insert(before.begin(), before.end());
    EXPECT_EQ(discFiles(k.name), expected);
    // An overwritable disc keeps one file system however often it grows.
    if (k.disc[0] == "DVD+RW") {
      std::string tracks = sim({"tracks", kFirst});
      EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 1) << tracks;
    }
  }
}

TEST_F(DvdBurnTest, TheBlankCommandBlanksARewritableDvdFastOrWhole) {
  struct Case {
    const char* mode;
    const char* target;  // growisofs's target
  };
  // The trailing blank tells the two apart: "/dev/scd1" without it would also be a prefix of the
  // target for a whole blanking.
  const Case cases[] = {{"fast", "/dev/scd1 "}, {"all", "/dev/scd1=/dev/zero "}};
  auto c = alice();
  ASSERT_EQ(c->command("setMedium DVD-RW"), "OK ");
  ASSERT_EQ(c->command("setShowMkisofs"), "OK ");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    sim({"insert", kFirst, "DVD-RW", "--used"});
    std::vector<std::string> lines = c->lines(std::string("blank ") + k.mode);
    std::string text = joined(lines);
    ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
    EXPECT_TRUE(contains(lines, "HINT cdrecord started")) << text;
    EXPECT_TRUE(contains(lines, "HINT growisofs started")) << text;
    std::vector<std::string> runs = growisofsRuns();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().rfind(std::string("-Z ") + k.target, 0), 0u) << runs.back();
    EXPECT_TRUE(hasLine(d_.child->out(), 3, std::string("DVDplusRW::run_cdrecordBlank ") + k.mode));
    if (std::string(k.mode) == "all") {
      EXPECT_TRUE(std::regex_search(text, std::regex("HINT percentDone 100.000000\n"))) << text;
      // Blanking the whole disc leaves no track to list, whereas the fast mode leaves an empty
      // session that can still be read.
      EXPECT_EQ(sim({"tracks", kFirst}), "");
    } else {
      // An empty session over the start of the disc: nothing of the old one is found.
      EXPECT_EQ(discFiles("fast"), Files{});
      std::string blankDir = spoolDir() + "/dvdblank";
      struct stat info {};
      // lstat does not follow a symbolic link, so the next check accepts a real directory only.
      // The mask 07777 also takes in the set-id and sticky bits, which must be clear.
      ASSERT_EQ(::lstat(blankDir.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_TRUE(fs::is_empty(blankDir));
    }
  }
}

TEST_F(DvdBurnTest, AnImageTrackIsWrittenAsItStandsAndRecordedAsAnImageDvd) {
  // An ISO image made by genisoimage of a tree of its own.
  std::string source = dir_.file("image-source");
  // 700000 bytes are 341 sectors and 1632 bytes, so this file ends inside a sector.
  Files files = {{"i/one.txt", "from an image\n"}, {"two.bin", bytesOf(700000)}};
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(source + "/" + path).parent_path());
    writeFile(source + "/" + path, bytes);
  }
  std::string iso = dir_.file("upload.iso");
  fs::create_directories(dir_.file("genisoimage-out"));
  Child make({"/usr/bin/genisoimage", "-quiet", "-R", "-o", iso, source}, {},
             dir_.file("genisoimage-out"));
  ASSERT_EQ(make.wait(), 0) << make.err();
  std::string image = readFile(iso);

  sim({"insert", kFirst, "DVD-R"});
  auto c = sessionWith("image", {}, "DVD-R");
  // The byte count tells the daemon where the image ends, since the raw bytes may themselves hold
  // newlines and zeros.
  c->send("putTrack image " + std::to_string(image.size()) + "\n" + image);
  ASSERT_EQ(c->untilFinal().back(), "OK file stored");
  std::vector<std::string> lines = c->lines("burnSession");
  std::string text = joined(lines);
  ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
  // growisofs's own progress in bytes, read into percentages.
  EXPECT_TRUE(contains(lines, "HINT percentDone 100.000000")) << text;
  std::vector<std::string> runs = growisofsRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The whole command line is matched, so no mkisofs options may follow: the stored track is the
  // source and nothing is merged.
  EXPECT_TRUE(std::regex_match(runs[0], std::regex("-Z /dev/scd1=.*/track001\\.iso "
                                                   "-use-the-force-luke=notray")))
      << runs[0];

  std::string written = dir_.file("written.iso");
  sim({"extract", kFirst, written});
  // Compares every byte of the disc with the upload, so padding or a rebuilt file system would
  // fail even if the files were the same.
  EXPECT_EQ(readFile(written), image);
  EXPECT_EQ(discFiles("image"), files);
  EXPECT_EQ(recordedJobs(), std::vector<std::string>{"ID OK"});
}

TEST_F(DvdBurnTest, GrowisofsRefusalsAndWriteFaultsEndTheJobWithTheirTexts) {
  struct Case {
    std::vector<std::string> disc;
    const char* fault;
    bool imageTrack;
    std::string reply;  // a regular expression
  };
  const Case cases[] = {
      {{"DVD+R"},
       "write-error",
       false,
       "ERR :-\\[ LBA=[0-9a-f]+h failed with SK=3h/WRITE ERROR\\]: Input/output error"},
      {{"DVD+R", "--closed"},
       "none",
       false,
       "ERR :-\\( /dev/scd1: media is not appendable, aborting\\.\\.\\."},
      // growisofs will not start a disc with a file system over without a terminal, and ends
      // with 144: a refusal, not a success.
      {{"DVD+RW", "--used"}, "none", true, "ERR growisofs failed"},
  };
  auto c = alice();
  // Numbers the sessions and is also the count of records expected so far, as a refused job is
  // recorded like any other.
  int burns = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    std::vector<std::string> insert = {"insert", kFirst};
    insert.insert(insert.end(), k.disc.begin(), k.disc.end());
    sim(insert);
    std::string before = sim({"tracks", kFirst});
    // Set in every round, also to "none", so that the write error of the first case cannot reach a
    // later one or the burn after the loop.
    sim({"fault", kFirst, k.fault});
    ASSERT_EQ(c->command("newSession refused" + std::to_string(++burns)), "OK ");
    ASSERT_EQ(c->command(std::string("setMedium ") + k.disc[0]), "OK ");
    if (k.imageTrack) {
      // 40 whole sectors of pattern, 81920 bytes, with no file system in them; the track is stored
      // all the same.
      std::string image = bytesOf(size_t{40} * 2048);
      c->send("putTrack image " + std::to_string(image.size()) + "\n" + image);
      ASSERT_EQ(c->untilFinal().back(), "OK file stored");
    } else {
      upload(*c, "a.txt", bytesOf(300000));
    }
    std::vector<std::string> lines = c->lines("burnSession");
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(k.reply))) << joined(lines);
    // The disc keeps what it had; the job is recorded with its error.
    EXPECT_EQ(sim({"tracks", kFirst}), before);
    std::vector<std::string> jobs = recordedJobs();
    ASSERT_EQ(jobs.size(), static_cast<size_t>(burns));
    EXPECT_EQ(jobs.back().substr(0, 3), k.imageTrack ? "ID " : "SD ");
    EXPECT_NE(jobs.back(), k.imageTrack ? "ID OK" : "SD OK");
  }
  // The writer is free again for the next job.
  sim({"remove", kFirst});
  sim({"insert", kFirst, "DVD+R"});
  ASSERT_EQ(c->command("newSession again"), "OK ");
  ASSERT_EQ(c->command("setMedium DVD+R"), "OK ");
  upload(*c, "a.txt", "a");
  EXPECT_EQ(c->lines("burnSession").back(), "OK cdrecord success");
}

TEST_F(DvdBurnTest, ACdBurnOntoADvdIsAnInvalidMedium) {
  // Without setMedium the job is a CD burn, and the simulation takes the disc for a CD.
  sim({"insert", kFirst, "DVD+R"});
  auto c = sessionWith("cd", kFirstFiles, nullptr);
  std::vector<std::string> lines = c->lines("burnSession");
  EXPECT_EQ(lines.back(), "ERR Invalid medium!") << joined(lines) << d_.child->out();
  // The job fails only after the CD tool has been announced, yet no track may be on the disc.
  EXPECT_TRUE(contains(lines, "HINT cdrecord started")) << joined(lines);
  EXPECT_EQ(sim({"tracks", kFirst}), "");
  // The kind is S, not SD, and the blank in the error text is recorded as an underscore, which
  // keeps the result a single field.
  EXPECT_EQ(recordedJobs(), std::vector<std::string>{"S Invalid_medium!"});
}

}  // namespace
