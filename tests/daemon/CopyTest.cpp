// Disc copies through the protocol as a client asks for them: a master in the simulator's
// reader copied onto blank discs in a writer by cdrdao or by cdrecord, the copies read back
// and compared with the master, and the drives given back however the job ends.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// The bay's reader: the server's first drive, "No. 1" in its lines.
constexpr const char* kReader = "3";
constexpr const char* kMasterNotice =
    "INFO Please insert the master CD into the drive No. 1 (KIVSIM CD-ROM SIM-40 1.00)!";

class CopyTest : public BurnTest {
 protected:
  // Runs a program of the machine or of the build in the test's directory; its output.
  std::string run(const std::vector<std::string>& argv) {
    fs::create_directories(dir_.file("run-out"));
    Child child(argv, {{"KIVSIM_DIR", bayDir()}}, dir_.file("run-out"));
    int status = child.wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << child.err();
    return child.out();
  }

  // A pressed data disc in the reader: a few files, one of them several megabytes, so that
  // the copy reports its progress.
  std::string pressMaster() {
    std::string tree = dir_.file("master");
    fs::create_directories(tree + "/docs");
    writeFile(tree + "/docs/readme.txt", "the master's own text\n");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 4093);
    writeFile(tree + "/big.bin", big);
    std::string iso = dir_.file("master.iso");
    run({"/usr/bin/genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", iso, tree});
    sim({"insert", kReader, "image:" + iso});
    return iso;
  }

  // What the client sees until its writer waits for a blank disc; the reader has been
  // ejected for the master by then.
  std::vector<std::string> untilReserved(Client& c) {
    std::vector<std::string> lines = c.until("HINT writer reserved");
    EXPECT_EQ(lines.back(), "HINT writer reserved") << joined(lines);
    return lines;
  }

  // The user's part once the writer is reserved: the master's tray closed, a blank CD-R in
  // the writer.
  void giveDiscs() {
    sim({"load", kReader});
    sim({"insert", kFirst, "CD-R"});
  }

  // The disc in drive as the image file that the simulator extracts.
  std::string discImage(const char* drive, const std::string& name) {
    std::string image = dir_.file(name + ".img");
    sim({"extract", drive, image});
    return readFile(image);
  }

  std::string statistics() { return readFile(logDir() + "/sessions"); }

  // The argument vectors the daemon logged for the children it started from program (the
  // program's path ends with it), the program first.
  std::vector<std::vector<std::string>> commandLines(const std::string& program) {
    std::vector<std::vector<std::string>> found;
    std::vector<std::string>* current = nullptr;
    std::istringstream log(d_.child->out());
    const std::regex argument(" [0-9]+: \"(.*)\"$");
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (size_t at = line.find("Process: \""); at != std::string::npos) {
        std::string path = line.substr(at + 10, line.size() - at - 11);
        current = path.ends_with("/" + program) ? &found.emplace_back() : nullptr;
        if (current != nullptr) current->push_back(path);
      } else if (current != nullptr && std::regex_search(line, m, argument)) {
        current->push_back(m[1]);
      } else {
        current = nullptr;
      }
    }
    return found;
  }
};

// The same copy jobs with the copy tool the item cdrdao chooses.
class CopyByToolTest : public CopyTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string extraConfig() const override {
    return std::string("cdrdao = ") + (GetParam() ? "on" : "off") + "\n";
  }
};

INSTANTIATE_TEST_SUITE_P(Tools, CopyByToolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tool) {
                           return tool.param ? "cdrdao" : "cdrecord";
                         });

TEST_P(CopyByToolTest, TwoCopiesOneAfterAnotherHoldTheMastersSectors) {
  std::string master = readFile(pressMaster());
  auto c = alice();
  ASSERT_EQ(c->command("setCopies 2"), "OK ");
  c->send("burnCopy\n");
  std::vector<std::string> lines = untilReserved(*c);
  EXPECT_TRUE(contains(lines, kMasterNotice)) << joined(lines);
  // The reader's tray was opened for the master.
  EXPECT_NE(driveStatus(kReader).find(" tray=open "), std::string::npos);
  giveDiscs();

  // The first copy is done and ejected; the second waits for its blank disc.
  lines = untilReserved(*c);
  std::string text = joined(lines);
  for (const char* hint : {"HINT CD detected", "HINT cdrecord started"}) {
    EXPECT_TRUE(contains(lines, hint)) << hint << "\n" << text;
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT Track 01: ([0-9]+) of \\1\n"))) << text;
  if (!GetParam()) {
    EXPECT_TRUE(std::regex_search(text, std::regex("HINT capacity [0-9]+ [0-9]+ [0-9]+\n")));
  }
  EXPECT_NE(driveStatus(kFirst).find(" tray=open "), std::string::npos);
  EXPECT_EQ(discImage(kFirst, "copy1"), master);
  sim({"remove", kFirst});
  sim({"insert", kFirst, "CD-R"});
  lines = c->until("");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_EQ(discImage(kFirst, "copy2"), master);

  std::string sessions = statistics();
  std::regex copyLine("(^|\n)[0-9]{8} [0-9:]{8} alice {15} [0-9:]{8} [0-9:]{8} [0-9]+ C OK");
  EXPECT_EQ(std::distance(std::sregex_iterator(sessions.begin(), sessions.end(), copyLine),
                          std::sregex_iterator()),
            2)
      << sessions;
  std::string log = d_.child->out();
  for (const char* copy : {"cdrecord success (copy 1)", "cdrecord success (copy 2)"}) {
    EXPECT_NE(log.find(copy), std::string::npos) << copy;
  }
  // Each copy read the master from the reader (drive 3) and wrote to the writer (drive 2).
  using Args = std::vector<std::string>;
  std::vector<Args> runs;
  for (Args& args : commandLines(GetParam() ? "cdrdao-dummy" : "cdrecord-dummy")) {
    if (!GetParam() && std::find(args.begin(), args.end(), "-isosize") == args.end()) continue;
    runs.push_back(Args(args.begin() + 1, args.end()));
  }
  ASSERT_EQ(runs.size(), 2u);
  const Args front = GetParam() ? Args{"copy", "-n", "--on-the-fly"} : Args{"dev=0,1,0"};
  const Args back = GetParam() ? Args{"--source-device", "0,2,0", "--device", "0,1,0"}
                               : Args{"-v", "-isosize", "/dev/scd2"};
  for (const Args& args : runs) {
    ASSERT_GE(args.size(), front.size() + back.size());
    EXPECT_EQ(Args(args.begin(), args.begin() + static_cast<long>(front.size())), front);
    EXPECT_EQ(Args(args.end() - static_cast<long>(back.size()), args.end()), back);
  }
  // The master and the last copy are handed back to the user.
  EXPECT_NE(driveStatus(kReader).find(" tray=open "), std::string::npos);
  EXPECT_NE(driveStatus(kFirst).find(" tray=open "), std::string::npos);
}

TEST_P(CopyByToolTest, AFailedCopyEndsWithItsTextAndGivesBothDrivesBack) {
  pressMaster();
  sim({"fault", kFirst, "write-error"});
  auto c = alice();
  c->send("burnCopy\n");
  untilReserved(*c);
  giveDiscs();
  std::vector<std::string> lines = c->until("");
  // cdrdao's own lines tell why; its failure has no text of its own.
  const char* error = GetParam() ? "unknown cdrecord error" : "write error";
  EXPECT_EQ(lines.back(), std::string("ERR ") + error) << joined(lines);
  std::string recorded = std::regex_replace(error, std::regex(" "), "_");
  EXPECT_NE(statistics().find(" C " + recorded + "\n"), std::string::npos) << statistics();
  EXPECT_NE(driveStatus(kFirst).find(" tray=open "), std::string::npos);
  EXPECT_NE(driveStatus(kReader).find(" tray=open "), std::string::npos);

  // The next copy takes the same reader and writer at once, and succeeds.
  sim({"remove", kFirst});
  c->send("burnCopy\n");
  lines = untilReserved(*c);
  EXPECT_TRUE(contains(lines, kMasterNotice)) << joined(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("HINT rank", 0) == 0; }),
            0)
      << joined(lines);
  giveDiscs();
  EXPECT_EQ(c->until("").back(), "OK cdrecord success");
}

TEST_P(CopyByToolTest, AVerifiedCopyIsComparedWithTheMasterInTheReader) {
  // A good copy passes; one the writer spoiled fails with the verify tool's verdict.
  for (bool spoiled : {false, true}) {
    SCOPED_TRACE(spoiled ? "spoiled" : "good");
    pressMaster();
    auto c = alice();
    ASSERT_EQ(c->command("setVerify"), "OK ");
    c->send("burnCopy\n");
    untilReserved(*c);
    if (spoiled) sim({"fault", kFirst, "corrupt"});
    giveDiscs();
    std::vector<std::string> lines = c->until("");
    std::string text = joined(lines);
    EXPECT_TRUE(contains(lines, "HINT verifying")) << text;
    if (spoiled) {
      EXPECT_NE(text.find("Kivverify error:"), std::string::npos) << text;
      EXPECT_EQ(lines.back().rfind("ERR ", 0), 0u) << text;
      EXPECT_NE(lines.back(), "ERR ") << text;
    } else {
      EXPECT_EQ(lines.back(), "OK cdrecord success") << text;
    }
    // The master was the reference: the tool read the reader's device.
    std::vector<std::vector<std::string>> verifies = commandLines("Kivverify-dummy");
    ASSERT_FALSE(verifies.empty());
    EXPECT_EQ(verifies.back()[verifies.back().size() - 2], "/dev/scd2");
    c.reset();
    sim({"remove", kFirst});
    sim({"remove", kReader});
  }
}

TEST_F(CopyTest, AnAudioMasterIsCopiedTrackForTrackByCdrdao) {
  // The master: two tracks burnt in the other writer, carried to the reader.
  for (const char* name : {"one.wav", "two.wav"}) {
    run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_.file(name), "synth",
         name[0] == 'o' ? "1.2" : "0.7", "sine", name[0] == 'o' ? "440" : "660"});
  }
  sim({"insert", kSecond, "CD-R"});
  run({binPath("cdrecord-dummy"), "dev=0,0,0", "-v", "-pad", "-dao", dir_.file("one.wav"),
       dir_.file("two.wav")});
  sim({"insert", kReader, "from:" + std::string(kSecond)});
  std::string tracks = sim({"tracks", kReader});
  ASSERT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 2) << tracks;

  auto c = alice();
  c->send("burnCopy\n");
  untilReserved(*c);
  giveDiscs();
  std::vector<std::string> lines = c->until("");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_EQ(sim({"tracks", kFirst}), tracks);
  for (const char* n : {"1", "2"}) {
    std::string copied = dir_.file(std::string("copied") + n + ".wav");
    std::string original = dir_.file(std::string("original") + n + ".wav");
    sim({"extract", kFirst, copied, "--track", n});
    sim({"extract", kReader, original, "--track", n});
    EXPECT_EQ(readFile(copied), readFile(original)) << "track " << n;
  }
}

TEST_F(CopyTest, ACancelWhileWaitingForTheBlankDiscGivesBothDrivesBack) {
  pressMaster();
  auto c = alice();
  c->send("burnCopy\n");
  // The notice names the writer that waits for the blank disc, not the reader.
  std::vector<std::string> lines = untilReserved(*c);
  EXPECT_TRUE(contains(lines,
                       "INFO The CD-writer No. 2 (KIVSIM DVD-RW DVD+RW 1.00) was reserved for 10 "
                       "minutes."))
      << joined(lines);
  c->send("cancel\n");
  EXPECT_EQ(c->until("").back(), "ERR reservation cancelled");
  // The writer's tray is closed again; the master waits in the open reader.
  EXPECT_NE(driveStatus(kFirst).find(" tray=closed "), std::string::npos) << driveStatus(kFirst);
  EXPECT_NE(driveStatus(kReader).find(" tray=open "), std::string::npos);
  EXPECT_EQ(statistics(), "");

  c->send("burnCopy\n");
  lines = untilReserved(*c);
  EXPECT_TRUE(contains(lines, kMasterNotice)) << joined(lines);
  giveDiscs();
  EXPECT_EQ(c->until("").back(), "OK cdrecord success");
}

}  // namespace
