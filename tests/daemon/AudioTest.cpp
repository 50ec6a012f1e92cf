// Audio tracks as a client sends them: WAV, MP3 and Ogg uploads become CD-audio tracks in the
// session, listings of the export folder show playing times, server files are linked or
// converted, and a broken input or a hanging decoder is refused with the command stream in
// step.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// Drives a running daemon over its command connection with audio made on the spot by sox, lame and
// oggenc, then reads the resulting tracks straight from the spool and checks them as WAV bytes.
// SetUp starts the daemon, makeInputs fills the export folder and client() opens a connection; a
// session must be open before tracks are sent or linked. The byte counts in the upload commands
// keep both ends in step, which the failure tests prove with a further command. HangingDecoderTest
// reuses all this with an MP3 decoder that gives no output.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // The lowest byte comes first: 44 AC 00 00 gives 0xAC44, which is 44100. The cast to unsigned
  // char keeps a byte such as AC from turning negative, and at() throws when the text is too
  // short.
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
  return value;
}

class AudioTest : public DaemonTest {
 protected:
  void SetUp() override {
    d_ = start();
    // The tests connect right after this, so the daemon has to be ready for requests first.
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  // Runs an encoder of the test's inputs.
  void run(std::vector<std::string> argv) {
    Child child(argv, {}, dir_.path());
    ASSERT_EQ(child.wait(), 0) << argv[0] << ": " << child.err();
  }
  std::string input(const std::string& name) const { return exportDir() + "/" + name; }
  // The WAV files come first because the encoders read them. Rates and channel counts other than
  // 44100 Hz stereo force a conversion. The 48000 Hz WAV lies outside the export folder, so a
  // listing shows five files, not six.
  void makeInputs(const std::string& seconds) {
    run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", input("cd.wav"), "synth",
         seconds, "sine", "440", "vol", "0.5"});
    run({"/usr/bin/sox", "-n", "-r", "22050", "-c", "1", "-b", "16", input("mono22.wav"), "synth",
         seconds, "sine", "330", "vol", "0.5"});
    run({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir_.file("mono48.wav"),
         "synth", seconds, "sine", "550", "vol", "0.5"});
    // The ID3v2 tag puts bytes that are not audio ahead of the first MP3 frame, which the decoder
    // has to get past.
    run({"/usr/bin/lame", "--quiet", "--add-id3v2", "--tt", "Title", "-b", "128", input("cd.wav"),
         input("id3.mp3")});
    run({"/usr/bin/lame", "--quiet", "-b", "64", input("mono22.wav"), input("mono22.mp3")});
    run({"/usr/bin/oggenc", "-Q", "-o", input("mono48.ogg"), dir_.file("mono48.wav")});
  }
  // A CD-audio track: canonical header, lengths that agree, about the given playing time.
  static void expectTrack(const std::string& path, double seconds, const std::string& what) {
    std::string track = readFile(path);
    // The header reads below need these 44 bytes; a shorter file ends the check here.
    ASSERT_GE(track.size(), 44u) << what;
    EXPECT_EQ(track.substr(0, 4), "RIFF") << what;
    EXPECT_EQ(track.substr(8, 8), "WAVEfmt ") << what;
    EXPECT_EQ(le32(track, 24), 44100u) << what;
    // The data length leaves out the 44-byte header, the RIFF length just its first 8 bytes. A
    // track of exactly one second has 176400 bytes of data in a file of 176444, so the fields read
    // 176400 and 176436.
    EXPECT_EQ(le32(track, 40), track.size() - 44) << what;
    EXPECT_EQ(le32(track, 4), track.size() - 8) << what;
    // A sample frame is two channels of two bytes, so a remainder would mean a frame cut in half.
    EXPECT_EQ((track.size() - 44) % 4, 0u) << what;
    // 44100 frames of 4 bytes make 176400 bytes a second. The tolerance of a tenth leaves room for
    // the padding MP3 coding adds.
    double played = static_cast<double>(track.size() - 44) / 176400;
    EXPECT_NEAR(played, seconds, 0.1) << what;
  }
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(d_.port);
    // Reads the greeting away; otherwise each command would get the answer meant for the one
    // before it.
    c->untilFinal();
    return c;
  }
  // The one session directory in the spool.
  std::string sessionDir() const {
    // Takes the first entry it meets, so it fits a spool with a single session; an empty spool
    // gives "".
    for (const auto& entry : fs::directory_iterator(spoolDir())) return entry.path();
    return "";
  }
  Started d_;
};

TEST_F(AudioTest, UploadsOfEveryKindBecomeCDTracksWhileTheyArrive) {
  makeInputs("1");
  auto c = client();
  ASSERT_EQ(c->command("newSession"), "OK ");
  const std::pair<const char*, const char*> uploads[] = {{"wav", "cd.wav"},
                                                         {"wav", "mono22.wav"},
                                                         {"mp3", "id3.mp3"},
                                                         {"mp3", "mono22.mp3"},
                                                         {"ogg", "mono48.ogg"}};
  for (const auto& [type, name] : uploads) {
    // In three commands, as a client sends a large file.
    std::string bytes = readFile(input(name));
    // The division rounds down and the last command carries the rest: 100 bytes go as 33, 33 and
    // 34.
    size_t third = bytes.size() / 3;
    // The count tells the server where the track's bytes end and the next command begins, as
    // nothing else marks the border.
    c->send(std::string("putTrack ") + type + " " + std::to_string(third) + "\n" +
            bytes.substr(0, third));
    EXPECT_EQ(c->untilFinal().back(), "OK file stored") << name;
    c->send("putTrack continue " + std::to_string(third) + "\n" + bytes.substr(third, third));
    EXPECT_EQ(c->untilFinal().back(), "OK file stored") << name;
    c->send("putTrack continue " + std::to_string(bytes.size() - 2 * third) + "\n" +
            bytes.substr(2 * third));
    EXPECT_EQ(c->untilFinal().back(), "OK file stored") << name;
  }
  const std::string dir = sessionDir();
  ASSERT_EQ(c->command("closeSession"), "OK ");
  int number = 0;
  for (const auto& [type, name] : uploads) {
    char track[32];
    // Track files are numbered from 1 in the order of the uploads, whatever their type.
    std::snprintf(track, sizeof track, "/track%03d.wav", ++number);
    expectTrack(dir + track, 1.0, name);
  }
  // A CD-format WAV passes through sample for sample.
  EXPECT_EQ(readFile(dir + "/track001.wav").substr(44), readFile(input("cd.wav")).substr(44));
  EXPECT_NE(readFile(dir + "/Kivserver.info").find("tracks=5\n"), std::string::npos);
}

TEST_F(AudioTest, BrokenInputIsRefusedAndTheStreamStaysInStep) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string garbage(150000, '\0');
  for (char& ch : garbage) ch = static_cast<char>(random());
  auto c = client();
  ASSERT_EQ(c->command("newSession"), "OK ");
  c->send("putTrack wav " + std::to_string(garbage.size()) + "\n" + garbage);
  EXPECT_EQ(c->untilFinal().back(), "ERR unexpected end of converter");
  // Had the server left part of the 150000 bytes unread, it would take them for commands, and this
  // answer would not be a plain OK.
  EXPECT_EQ(c->command("noop"), "OK ");
  EXPECT_EQ(c->command("closeSession"), "OK ");
}

TEST_F(AudioTest, ListingsShowPlayingTimesAndServerTracksAreLinkedOrConverted) {
  makeInputs("3");
  auto c = client();
  std::vector<std::string> listed = c->lines("list .");
  // The order of a directory listing is not fixed, so the file lines are sorted. The last line is
  // the final answer and stays out of the sort.
  std::sort(listed.begin(), listed.end() - 1);
  auto size = [this](const char* name) { return std::to_string(fs::file_size(input(name))); };
  std::vector<std::string> expected = {
      "HINT f " + size("cd.wav") + " cd.wav WAV 3",
      "HINT f " + size("id3.mp3") + " id3.mp3 MP3 3",
      "HINT f " + size("mono22.mp3") + " mono22.mp3 MP3 3",
      "HINT f " + size("mono22.wav") + " mono22.wav WAV 3",
      "HINT f " + size("mono48.ogg") + " mono48.ogg OGG 3",
      "OK list done",
  };
  std::sort(expected.begin(), expected.end() - 1);
  EXPECT_EQ(listed, expected);
  // For a single file the line leaves out the name, which the client already gave.
  EXPECT_EQ(c->lines("stat id3.mp3"),
            (std::vector<std::string>{"HINT f " + size("id3.mp3") + " MP3 3", "OK "}));

  ASSERT_EQ(c->command("newSession"), "OK ");
  EXPECT_EQ(c->command("linkTrack cd.wav wav"), "OK track linked");
  EXPECT_EQ(c->command("linkTrack mono22.wav wav"), "OK track linked");
  EXPECT_EQ(c->command("linkTrack mono48.ogg ogg"), "OK track linked");
  const std::string dir = sessionDir();
  ASSERT_EQ(c->command("closeSession"), "OK ");
  // Already CD audio: a link; anything else: converted into a file of the session.
  EXPECT_EQ(fs::read_symlink(dir + "/track001.wav"), input("cd.wav"));
  EXPECT_FALSE(fs::is_symlink(dir + "/track002.wav"));
  expectTrack(dir + "/track002.wav", 3.0, "mono22.wav");
  expectTrack(dir + "/track003.wav", 3.0, "mono48.ogg");
}

// The daemon's MP3 decoder is a stand-in that answers the version check like mpg123 and then
// hangs: it takes no input and gives no output, with a helper in its process group.
class HangingDecoderTest : public AudioTest {
 protected:
  // Does not call AudioTest::SetUp, which would start a daemon with the ordinary decoder. The
  // script, its permissions and the time limit must be in place before the start.
  void SetUp() override {
    // The helper's process ID is written under another name and then moved, so the file never
    // appears half written. The final wait keeps the script alive as long as its helper.
    writeFile(decoder(),
              "#!/bin/sh\ncase \"$1\" in --longhelp) exec /usr/bin/mpg123 \"$@\";; esac\n"
              "sleep 30 &\necho $! > " +
                  helperFile() + ".new\nmv " + helperFile() + ".new " + helperFile() + "\nwait\n");
    fs::permissions(decoder(), fs::perms(0755));
    extraEnv_["KivserverTimeLimits"] = "converterIdle=0.5";
    d_ = start("mpg123Path = " + decoder() + "\n");
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  std::string decoder() const { return dir_.file("hanging-mpg123"); }
  std::string helperFile() const { return dir_.file("helper"); }
};

TEST_F(HangingDecoderTest, IsKilledAndTheUploadFailsWithTheStreamInStep) {
  makeInputs("1");
  auto c = client();
  ASSERT_EQ(c->command("newSession"), "OK ");
  // More than the pipe to the decoder holds.
  std::string upload(200000, '\x55');
  c->send("putTrack mp3 " + std::to_string(upload.size()) + "\n" + upload);
  std::vector<std::string> reply = c->untilFinal();
  ASSERT_FALSE(reply.empty()) << "no reply to the upload";
  EXPECT_EQ(reply.back(), "ERR unexpected end of converter");
  EXPECT_EQ(c->command("noop"), "OK ");
  EXPECT_TRUE(d_.child->waitForOutput("AudioToWAV: " + decoder() +
                                      " took no input and gave no output for 0.5 s, killed"))
      << d_.child->out();
  // Without the file there would be no number to read, and stoi would throw.
  ASSERT_TRUE(fs::exists(helperFile()));
  pid_t helper = std::stoi(readFile(helperFile()));
  // The helper sleeps for 30 s, so an end within these 20 s, counted from soon after the
  // half-second limit, is the work of the kill and not of the sleep running out.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (running(helper) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running(helper)) << "the decoder's helper outlived it";

  // The session goes on with a decoder that works.
  std::string wav = readFile(input("cd.wav"));
  c->send("putTrack wav " + std::to_string(wav.size()) + "\n" + wav);
  EXPECT_EQ(c->untilFinal().back(), "OK file stored");
  EXPECT_EQ(c->command("closeSession"), "OK ");
}

}  // namespace
