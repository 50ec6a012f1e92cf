// Verification of written discs through the protocol: the disc in the virtual writer is read
// back by the verify tool and compared with the session's files or image, and a disc that
// reads back wrong (the simulator's corrupt fault spoils one sector of what was written) fails
// the job.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// A file large enough that the sector the corrupt fault spoils lies inside its data.
std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4093 + seed) % 251);
  return bytes;
}

// The lines after "HINT verifying", where the verification's own lines are.
std::vector<std::string> afterVerifying(const std::vector<std::string>& lines) {
  auto from = std::find(lines.begin(), lines.end(), "HINT verifying");
  return {from, lines.end()};
}

class VerifyTest : public BurnTest {
 protected:
  // A session of two files, verified when burnt.
  std::unique_ptr<Client> treeSession() {
    auto c = alice();
    EXPECT_EQ(c->command("newSession tree"), "OK ");
    EXPECT_EQ(c->command("setVerify"), "OK ");
    upload(*c, "big.bin", pattern(3000000, 1));
    upload(*c, "notes/small.txt", "small\n");
    return c;
  }

  // A session whose burn source is an ISO image made here by genisoimage.
  std::unique_ptr<Client> imageSession() {
    std::string tree = dir_.file("image-tree");
    fs::create_directories(tree);
    writeFile(tree + "/big.bin", pattern(3000000, 2));
    std::string image = dir_.file("upload.iso");
    Child mkisofs({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, tree}, {}, dir_.file("."));
    EXPECT_EQ(mkisofs.wait(60s), 0) << mkisofs.err();
    std::string bytes = readFile(image);
    auto c = alice();
    EXPECT_EQ(c->command("newSession image"), "OK ");
    EXPECT_EQ(c->command("setVerify"), "OK ");
    c->send("putTrack iso " + std::to_string(bytes.size()) + "\n" + bytes);
    EXPECT_EQ(c->untilFinal().back(), "OK file stored");
    return c;
  }
};

TEST_F(VerifyTest, AGoodTreeIsReadBackWithProgressAndTheJobSucceeds) {
  sim({"insert", kFirst, "CD-R"});
  auto c = treeSession();
  std::vector<std::string> lines = c->lines("burnSession");
  std::string text = joined(lines);
  ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
  // Read back after the write, before the disc leaves.
  auto at = [&](const char* line) { return std::find(lines.begin(), lines.end(), line); };
  ASSERT_NE(at("HINT verifying"), lines.end()) << text;
  EXPECT_LT(at("HINT cdrecord started"), at("HINT verifying"));
  std::string verifying = joined(afterVerifying(lines));
  EXPECT_TRUE(std::regex_search(verifying, std::regex("\nKivverify [^\n]+\n"))) << verifying;
  // Whole percents of the written track, the last one at its end.
  std::string rest = verifying;
  int percent = -1;
  for (std::smatch m; std::regex_search(rest, m, std::regex("HINT percentDone ([0-9]+)\n"));
       rest = m.suffix()) {
    percent = std::stoi(m[1]);
  }
  EXPECT_GT(percent, 0) << verifying;
  EXPECT_EQ(verifying.find("error:"), std::string::npos) << verifying;
}

TEST_F(VerifyTest, ADiscThatReadsBackWrongFailsTheJob) {
  struct Case {
    const char* name;
    bool image;
    // A tree fails by its count of differences; an image by the tool's verdict.
    const char* reply;
  };
  for (const Case& test :
       {Case{"tree", false, "ERR [0-9]+ verify errors"}, Case{"image", true, "ERR .+"}}) {
    SCOPED_TRACE(test.name);
    sim({"insert", kFirst, "CD-R"});
    sim({"fault", kFirst, "corrupt"});
    auto c = test.image ? imageSession() : treeSession();
    std::vector<std::string> lines = c->lines("burnSession");
    std::string text = joined(lines);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(test.reply))) << text;
    EXPECT_NE(lines.back(), "ERR ") << text;
    EXPECT_NE(joined(afterVerifying(lines)).find("Kivverify error:"), std::string::npos) << text;
    // The failure is the job's: recorded, and the writer free for the next job.
    EXPECT_TRUE(d_.child->waitForOutput("L1 " + lines.back().substr(4))) << d_.child->out();
    c.reset();
    sim({"remove", kFirst});
  }
}

TEST_F(VerifyTest, AGoodImageIsComparedSectorForSector) {
  sim({"insert", kFirst, "CD-R"});
  auto c = imageSession();
  std::vector<std::string> lines = c->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HINT verifying"), lines.end());
  EXPECT_EQ(readFile(discTree(kFirst, "image") + "/big.bin"), pattern(3000000, 2));
}

TEST_F(VerifyTest, NothingIsVerifiedWithTheLaserOffOrForAudio) {
  sim({"insert", kFirst, "CD-R"});
  auto c = treeSession();
  ASSERT_EQ(c->command("setLaserOff"), "OK ");
  std::vector<std::string> lines = c->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "HINT verifying"), lines.end());

  auto audio = alice();
  ASSERT_EQ(audio->command("newSession audio"), "OK ");
  ASSERT_EQ(audio->command("setVerify"), "OK ");
  Child sox({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_.file("a.wav"),
             "synth", "1", "sine", "440"},
            {}, dir_.path());
  ASSERT_EQ(sox.wait(), 0) << sox.err();
  std::string wav = readFile(dir_.file("a.wav"));
  audio->send("putTrack wav " + std::to_string(wav.size()) + "\n" + wav);
  ASSERT_EQ(audio->untilFinal().back(), "OK file stored");
  sim({"remove", kFirst});
  sim({"insert", kFirst, "CD-R"});
  lines = audio->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "HINT verifying"), lines.end());
}

TEST_F(VerifyTest, CommandsSentDuringTheVerificationAreAnsweredAfterTheBurnInTheirOrder) {
  sim({"insert", kFirst, "CD-R"});
  auto c = treeSession();
  // A client that sends on without waiting: the verification reads ahead for a cancel and
  // must leave every other line for the command loop.
  c->send("burnSession\nsetCopies 2\nnoop\nquit\n");
  std::vector<std::string> burn = c->untilFinal();
  ASSERT_EQ(burn.back(), "OK cdrecord success") << joined(burn);
  EXPECT_TRUE(contains(burn, "HINT verifying")) << joined(burn);
  for (const char* command : {"setCopies", "noop", "quit"}) {
    std::vector<std::string> reply = c->untilFinal();
    ASSERT_FALSE(reply.empty()) << command << " got no answer";
    EXPECT_EQ(reply.back(), "OK ") << command;
  }
}

// The drives read back at most at their CD speed item: at 1x (150 KiB/s) the disc takes long
// enough to be cancelled while it is read.
class SlowVerifyTest : public VerifyTest {
  std::string extraConfig() const override {
    return "device.KIVSIMDVD-RWDVD+RW-1.CD = 1\ndevice.KIVSIMDVD-RWDVD+RW-2.CD = 1\n";
  }
};

TEST_F(SlowVerifyTest, TheClientCancelsTheVerificationAndTheBurnCountsAsDone) {
  sim({"insert", kFirst, "CD-R"});
  auto c = treeSession();
  c->send("burnSession\n");
  std::vector<std::string> seen = c->until("HINT verifying");
  ASSERT_EQ(seen.back(), "HINT verifying") << joined(seen);
  c->send("cancel\n");
  std::vector<std::string> rest = c->untilFinal();
  EXPECT_EQ(rest.back(), "OK cdrecord success") << joined(rest);
  EXPECT_TRUE(d_.child->waitForOutput("cancelling Kivverify...")) << d_.child->out();
  EXPECT_NE(d_.child->out().find("maxSpeed=1"), std::string::npos);
}

}  // namespace
