// cdrecord-dummy burning CDs as a real drive would leave them: audio tracks that keep their
// samples, writes that fail or are killed and leave a damaged session, the faults a drive
// reports before it writes, and the figures a server reads to place the next session.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "CdrecordFixture.h"

namespace simtest {
namespace {

constexpr int kCdCapacity = 359849;

// The samples of a WAV file: the bytes of its data chunk.
std::string wavSamples(const std::string& file) {
  auto le32 = [&file](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(file[at + i]);
    return v;
  };
  for (size_t at = 12; at + 8 <= file.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1)) {
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, le32(at + 4));
  }
  return "";
}

struct Blocks {
  int total = -1;
  int current = -1;
  int remaining = -1;
};

// The Blocks line of a verbose write, read as the server reads it.
Blocks blocksOf(const std::string& text) {
  Blocks b;
  for (const auto& line : matching(text, "Blocks total: .*")) {
    std::sscanf(line.c_str(), "Blocks total: %d Blocks current: %d Blocks remaining: %d", &b.total,
                &b.current, &b.remaining);
  }
  return b;
}

// cdrecord-dummy reading its last track from a pipe that the test feeds, so that the test
// can stop it while it writes.
class PipedWrite {
 public:
  PipedWrite(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& base)
      : outPath_(base + ".out"), errPath_(base + ".err") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    feed_ = fds[1];
  }
  ~PipedWrite() {
    if (feed_ >= 0) ::close(feed_);
    if (pid_ > 0) stop(SIGKILL);
  }
  PipedWrite(const PipedWrite&) = delete;
  PipedWrite& operator=(const PipedWrite&) = delete;

  bool started() const { return pid_ > 0 && feed_ >= 0; }
  // Hands data to the tool; returns once the pipe has taken all of it, that is once the tool
  // has read all but what a pipe holds.
  bool feed(const std::string& data) {
    // A tool that ended early must fail the test, not end it.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(feed_, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    return done == data.size();
  }
  // Sends sig and reaps the tool: its wait status.
  int stop(int sig) {
    int status = 0;
    ::kill(pid_, sig);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::string out() const { return kivtest::readFile(outPath_); }
  std::string err() const { return kivtest::readFile(errPath_); }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
  std::string outPath_;
  std::string errPath_;
};

class CdBurnTest : public CdrecordTest {
 protected:
  std::vector<std::string> toolEnv() const {
    std::vector<std::string> env{"KIVSIM_DIR=" + bayDir(), "KIVSIM_SPEED=0"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }

  // The LBAs of the "track:" lines of -toc, the lead-out's last.
  std::vector<int> tocStarts(const std::string& dev) {
    std::vector<int> starts;
    for (const auto& line : matching(cdrecord({dev, "-toc"}).all(), "track:.*")) {
      int lba = -1;
      if (std::sscanf(line.c_str(), "track: %*s lba: %d", &lba) == 1) starts.push_back(lba);
    }
    return starts;
  }

  // The state file of a drive, and that no half-made one lies beside it.
  std::string stateFile(int drive) {
    std::string name = "drive" + std::to_string(drive) + ".state";
    for (const auto& entry : std::filesystem::directory_iterator(bayDir())) {
      std::string file = entry.path().filename().string();
      EXPECT_FALSE(file.rfind(name, 0) == 0 && file != name) << file;
    }
    return kivtest::readFile(bayDir() + "/" + name);
  }
};

TEST_F(CdBurnTest, AudioTracksKeepTheirSamples) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  // One track made by the real sox as the server's conversion makes them, one of noise
  // whose length is no whole number of sectors.
  std::string tone = dir_.file("tone.wav");
  ASSERT_EQ(run("/usr/bin/sox",
                {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "1.5", "sine", "440"})
                .status,
            0);
  std::string toneSamples = wavSamples(kivtest::readFile(tone));
  ASSERT_EQ(toneSamples.size(), 264600u);
  std::string noiseSamples = randomBytes(2352 * 200 + 1000, 11);
  std::string noise = wavOf("noise.wav", noiseSamples);

  // The server's audio write: -pad and -dao, the converted files as tracks.
  Result r = cdrecord({"dev=0,0,0", "-multi", "speed=8", "-v", "-pad", "-dao", tone, noise});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(kivsim({"tracks", "1"}).out,
            "track 1 session 1 audio start 0 length 113\n"
            "track 2 session 1 audio start 263 length 201\n");

  struct Case {
    int track;
    const std::string& samples;
  };
  for (const Case& c : {Case{1, toneSamples}, Case{2, noiseSamples}}) {
    SCOPED_TRACE(c.track);
    std::string file = dir_.file("track" + std::to_string(c.track) + ".wav");
    ASSERT_EQ(kivsim({"extract", "1", file, "--track", std::to_string(c.track)}).status, 0);
    // Whole sectors of samples: what was written, then the zeros -pad filled the last with.
    size_t padded = (c.samples.size() + 2351) / 2352 * 2352;
    std::string expected = wavHeader(static_cast<uint32_t>(padded)) + c.samples +
                           std::string(padded - c.samples.size(), '\0');
    std::string extracted = kivtest::readFile(file);
    ASSERT_EQ(extracted.size(), expected.size());
    EXPECT_TRUE(extracted == expected) << "the extracted track differs from what was written";
    EXPECT_EQ(wavSamples(extracted).substr(0, c.samples.size()), c.samples);
  }
  Result soxi = run("/usr/bin/soxi", {dir_.file("track1.wav")});
  EXPECT_TRUE(hasLine(soxi.out, "Sample Rate +: 44100")) << soxi.out;
  EXPECT_TRUE(hasLine(soxi.out, "Channels +: 2")) << soxi.out;
  EXPECT_TRUE(hasLine(soxi.out, "Precision +: 16-bit")) << soxi.out;

  EXPECT_NE(kivsim({"extract", "1", dir_.file("none.wav"), "--track", "3"}).status, 0);
  EXPECT_NE(kivsim({"extract", "1", dir_.file("none.wav"), "--track", "0"}).status, 0);
  // A disc blanked or taken out takes its samples with it.
  ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  EXPECT_EQ(std::filesystem::file_size(bayDir() + "/drive1.audio"), 0u);
}

TEST_F(CdBurnTest, AWriteErrorLeavesADamagedSessionThatOnlyBlankingRemoves) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-RW", "--used"}).status, 0);
  Result used = cdrecord({"dev=0,0,0", "-msinfo"});
  int first = -1;
  int next = -1;
  ASSERT_EQ(std::sscanf(used.out.c_str(), "%d,%d", &first, &next), 2) << used.all();
  std::string source = tree("second", {"b.txt"});
  randomFile(source, "big.bin", size_t{2} * 1024 * 1024);
  int size = printSize({}, source);
  std::string iso = image(source);

  ASSERT_EQ(kivsim({"fault", "1", "write-error"}).status, 0);
  Result failed = burn(iso, size);
  EXPECT_EQ(failed.status, 254);
  const int half = size / 2;
  EXPECT_TRUE(hasLine(failed.out, "write track data: error after " +
                                      std::to_string(int64_t{half} * 2048) + " bytes"))
      << failed.out;
  EXPECT_TRUE(hasLine(failed.err, "cdrecord: A write error occured\\."));

  // The disc keeps the session as far as it got, marked damaged in the bay's state.
  EXPECT_EQ(field(1, "state"), "damaged");
  std::string layout = kivsim({"tracks", "1"}).out;
  EXPECT_EQ(layout, "track 1 session 1 data start 0 length " + std::to_string(next - 11400) +
                        "\ntrack 2 session 2 data start " + std::to_string(next) + " length " +
                        std::to_string(half) + " damaged\n");
  EXPECT_NE(stateFile(1).find("track 2 data " + std::to_string(next) + " " + std::to_string(half) +
                              " damaged\n"),
            std::string::npos);
  std::string cut = dir_.file("cut.bin");
  ASSERT_EQ(kivsim({"extract", "1", cut, "--track", "2"}).status, 0);
  EXPECT_TRUE(kivtest::readFile(cut) == kivtest::readFile(iso).substr(0, size_t(half) * 2048));

  // A server reading the disc finds tracks, and no place for another session.
  EXPECT_EQ(tocStarts("dev=0,0,0"), (std::vector<int>{0, next, next + half}));
  Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(msinfo.status, 0);
  EXPECT_EQ(msinfo.out, "");
  EXPECT_TRUE(hasLine(msinfo.err, "cdrecord: Cannot read first writable address"));
  Result again = burn(iso, size);
  EXPECT_EQ(again.status, 255);
  EXPECT_TRUE(hasLine(again.err, "cdrecord: Cannot read first writable address"));
  EXPECT_FALSE(hasLine(again.all(), "Last chance.*"));
  EXPECT_EQ(kivsim({"tracks", "1"}).out, layout);

  // Blanking the last session takes the damaged one away and the disc takes sessions again.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "blank=session"}).status, 0);
  EXPECT_EQ(field(1, "state"), "appendable");
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out, used.out);
  ASSERT_EQ(burn(iso, size).status, 0);
  EXPECT_EQ(tocStarts("dev=0,0,0"), (std::vector<int>{0, next, next + size}));
}

TEST_F(CdBurnTest, AKilledWriteLeavesADamagedDiscAndAWholeState) {
  std::string done = tree("done", {"d.txt"});
  int doneSize = printSize({}, done);
  std::string doneIso = image(done);
  constexpr int kPiped = 1000;  // sectors of the track the tool is writing when it is stopped

  struct Case {
    const char* name;
    int sig;
    bool trackBefore;  // a whole track is written first
  };
  const Case cases[] = {
      {"SIGTERM in the only track", SIGTERM, false},
      {"SIGKILL in the second track", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kivsim({"insert", "1", "CD-RW"}).status, 0);
    std::vector<std::string> argv{
        binPath("cdrecord-dummy"), "dev=0,0,0", "gracetime=0", "-multi", "speed=8", "-v", "-data"};
    if (c.trackBefore) argv.push_back(doneIso);
    // A third track never begun is not on the disc.
    argv.insert(argv.end(), {"tsize=" + std::to_string(kPiped) + "s", "-", doneIso});
    PipedWrite write(argv, toolEnv(), dir_.file(c.trackBefore ? "killed2" : "killed1"));
    ASSERT_TRUE(write.started());
    ASSERT_TRUE(write.feed(randomBytes(1024 * 1024)));
    refresh();
    EXPECT_EQ(field(1, "busy"), "yes");
    int status = write.stop(c.sig);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_TRUE(hasLine(write.out(), "Starting new track at sector: .*")) << write.out();

    int pipedStart = c.trackBefore ? doneSize + 150 : 0;
    // Lines of session 1: the whole track and the one being written, both damaged.
    std::string expected = "tray closed\nmedium CD-RW\ncapacity 359849\nclosed 0\nformatted 0\n";
    if (c.trackBefore) expected += "track 1 data 0 " + std::to_string(doneSize) + " damaged\n";
    expected +=
        "track 1 data " + std::to_string(pipedStart) + " " + std::to_string(kPiped) + " damaged\n";
    std::string state = stateFile(1);
    EXPECT_EQ(state.substr(0, expected.size()), expected);
    EXPECT_NE(state.find("\nfault none\n"), std::string::npos) << state;

    refresh();
    EXPECT_EQ(field(1, "state"), "damaged");
    EXPECT_EQ(field(1, "busy"), "no");
    std::vector<int> starts = tocStarts("dev=0,0,0");
    EXPECT_EQ(starts.size(), c.trackBefore ? 3u : 2u);
    EXPECT_EQ(starts.back(), pipedStart + kPiped);
    EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out, "");
    EXPECT_EQ(cdrecord({"dev=0,0,0", "-data", doneIso}).status, 255);

    // A rewritable disc is blanked and written again.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "blank=fast"}).status, 0);
    EXPECT_EQ(field(1, "state"), "blank");
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-data", doneIso}).status, 0);
    EXPECT_EQ(field(1, "state"), "closed");
    ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  }
}

TEST_F(CdBurnTest, FaultsTheDriveReportsBeforeItWrites) {
  std::string source = tree("small", {"s.txt"});
  std::string iso = image(source);
  std::string answer = dir_.file("answer");
  kivtest::writeFile(answer, "\n");
  const std::string reloadText =
      "cdrecord: Drive needs to reload the media to return to proper status.";
  const std::string highSpeedText =
      "cdrecord: Trying to use high speed medium on low speed writer.";

  struct Case {
    const char* name;
    const char* fault;
    bool force;
    std::string input;  // standard input: the answer to a prompt
    int status;
    std::vector<std::string> outLines;  // whole lines standard output must hold
    std::vector<std::string> errLines;  // whole lines standard error must hold
    bool written;
    const char* tray;
  };
  const Case cases[] = {
      {"reload, answered",
       "reload",
       false,
       answer,
       0,
       {"Re-load disk and hit <CR>"},
       {reloadText},
       true,
       "closed"},
      {"reload, input closed",
       "reload",
       false,
       "",
       255,
       {"Re-load disk and hit <CR>"},
       {reloadText, "cdrecord: Aborted by EOF on input."},
       false,
       "open"},
      {"high speed", "high-speed", false, "", 255, {}, {highSpeedText}, false, "closed"},
      {"high speed, forced",
       "high-speed",
       true,
       "",
       0,
       {"Starting to write CD/DVD at speed   8.0 in real force TAO mode for single session."},
       {},
       true,
       "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kivsim({"insert", "1", "CD-RW"}).status, 0);
    ASSERT_EQ(kivsim({"fault", "1", c.fault}).status, 0);
    std::vector<std::string> args{"dev=0,0,0", "gracetime=0", "speed=8", "-v"};
    if (c.force) args.push_back("-force");
    args.insert(args.end(), {"-data", iso});
    Result r = cdrecord(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.all();
    std::vector<std::string> out = serverLines(r.out);
    std::vector<std::string> err = serverLines(r.err);
    for (const auto& line : c.outLines) {
      EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line << "\n" << r.out;
    }
    for (const auto& line : c.errLines) {
      EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << r.err;
    }
    if (c.fault == std::string("high-speed") && !c.force) {
      EXPECT_EQ(err, std::vector<std::string>{highSpeedText});
    }
    EXPECT_EQ(hasLine(r.out, "Last chance to quit.*"), c.written);
    EXPECT_EQ(field(1, "state"), c.written ? "closed" : "blank");
    EXPECT_EQ(field(1, "tray"), c.tray);
    EXPECT_EQ(field(1, "fault"), "none");
    ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  }
}

TEST_F(CdBurnTest, BlocksAndMsinfoFollowTheSessionsOnTheDisc) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  std::string source = tree("first", {"f.txt"});
  randomFile(source, "one.bin", 1024 * 1024);
  int size = printSize({}, source);
  Result one = burn(image(source), size);
  ASSERT_EQ(one.status, 0) << one.all();
  const int size1 = std::max(size, 512);  // the server pads a small image to 512 sectors
  Blocks b1 = blocksOf(one.out);
  EXPECT_EQ(b1.total, kCdCapacity);
  EXPECT_EQ(b1.current, kCdCapacity);
  EXPECT_EQ(b1.remaining, kCdCapacity - size1);
  const int next1 = size1 + 11400;
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out, "0," + std::to_string(next1) + "\n");

  // An appended session is counted from where it starts.
  const int size2 = 700;
  std::string second = dir_.file("second.bin");
  std::string data2 = randomBytes(size_t{size2} * 2048, 3);
  kivtest::writeFile(second, data2);
  Result two = cdrecord({"dev=0,0,0", "-multi", "speed=8", "-v", "-data", second});
  ASSERT_EQ(two.status, 0) << two.all();
  Blocks b2 = blocksOf(two.out);
  EXPECT_EQ(b2.total, kCdCapacity);
  EXPECT_EQ(b2.current, kCdCapacity - next1);
  EXPECT_EQ(b2.remaining, kCdCapacity - next1 - size2);
  const int next2 = next1 + size2 + 6900;
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out,
            std::to_string(next1) + "," + std::to_string(next2) + "\n");
  std::string back = dir_.file("back.bin");
  ASSERT_EQ(kivsim({"extract", "1", back, "--track", "2"}).status, 0);
  EXPECT_TRUE(kivtest::readFile(back) == data2);

  // A session that would leave less than a lead-in and lead-out shows so before it starts.
  const int size3 = kCdCapacity - next2 - 11249;
  std::string third = dir_.file("third.img");
  {
    std::ofstream out(third, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size3) * 2048 - 1);
    out.put('\0');
  }
  Result three = cdrecord({"dev=0,0,0", "-dummy", "-multi", "speed=8", "-v", "-data", third});
  ASSERT_EQ(three.status, 0) << three.all();
  Blocks b3 = blocksOf(three.out);
  EXPECT_EQ(b3.current, kCdCapacity - next2);
  EXPECT_EQ(b3.remaining, 11249);
  EXPECT_TRUE(hasLine(three.out, "Starting to write .* for multi session\\."));
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out,
            std::to_string(next1) + "," + std::to_string(next2) + "\n");
}

TEST_F(CdBurnTest, AVerboseWriteSpeaksInCdrecordsForms) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  // Two MB and a piece that is no whole sector, and padding of less than a MB.
  std::string file = dir_.file("data.bin");
  const size_t bytes = size_t{2} * 1024 * 1024 + 500100;
  kivtest::writeFile(file, randomBytes(bytes));
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=8", "-v", "padsize=20s", "-data", file});
  ASSERT_EQ(r.status, 0) << r.all();
  const std::string bs(13, '\b');
  const std::vector<std::string> pieces{
      "Track 01: data     2 MB         padsize:   40 KB\n",
      "Total size:        2 MB (00:17.18) = 1289 sectors\n"
      "Lout start:        3 MB (00:19/14) = 1289 sectors\n",
      "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 358560\n"
      "Starting to write CD/DVD at speed   8.0 in real TAO mode for single session.\n"
      "Last chance to quit, starting real write in    2 seconds." +
          bs + "   1 seconds." + bs + "   0 seconds. Operation starts.\n",
      "Starting new track at sector: 0\n"
      "\rTrack 01:    0 of    2 MB written."
      "\rTrack 01:    1 of    2 MB written (fifo 100%) [buf  99%]   8.0x."
      "\rTrack 01:    2 of    2 MB written (fifo 100%) [buf  99%]   8.0x.\n"
      "WARNING: padding up to secsize.\n"
      "Track 01: writing  40 KB of pad data.\n"
      "Track 01: Total bytes read/written: 2597252/2639872 (1289 sectors).\n",
      "Fixating...\nFixating time: ",
  };
  size_t at = 0;
  for (const auto& piece : pieces) {
    size_t found = r.out.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\nin\n" << r.out;
    if (found != std::string::npos) at = found + piece.size();
  }
  // The server's reading of it: one line for the whole track, the capacity and the fifo.
  EXPECT_EQ(progressOf(r.out, 1).complete, 1);
  EXPECT_EQ(progressOf(r.out, 1).lines, 3);
}

}  // namespace
}  // namespace simtest
