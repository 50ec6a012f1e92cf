// Kivclient against the real daemon on the simulator's drives, as a user runs it: from a
// script (plain lines, exit status) and on a terminal (a pseudo-terminal whose screen is
// rebuilt from what the client drew, and typed answers to the server's questions).

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Upload.h"
#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// The text on a terminal after the bytes a program wrote to it: printable characters, line
// ends, carriage returns, and the cursor-up and erase sequences the client uses.
std::vector<std::string> screenOf(const std::string& bytes) {
  // The cursor's row exists at every step: rows grows when a line feed passes its end, and erasing
  // downwards keeps the row the cursor is on. The indexing below relies on this. There is no
  // wrapping, so a line longer than the terminal stays one row here.
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = bytes.find_first_not_of("0123456789;", i + 2);
      // The bytes can stop in the middle of an escape sequence, because a read may cut it in two.
      // The cut piece is dropped; the next call starts again from the first byte and then sees it
      // whole.
      if (end == std::string::npos) break;
      // A sequence without a number means 1: "\033[A" gives atoi("") = 0, raised to 1, while
      // "\033[3A" gives 3. With several numbers the first counts. Only cursor-up uses the value.
      int n = std::max(1, std::atoi(bytes.substr(i + 2, end - i - 2).c_str()));
      switch (bytes[end]) {
        case 'A':
          // Moving up stops at the top row. The subtraction is unsigned and would otherwise wrap
          // round to a huge row number.
          row = row >= static_cast<size_t>(n) ? row - static_cast<size_t>(n) : 0;
          break;
        case 'J':
          // Erasing cuts this row at the cursor and drops the rows below it. The min keeps resize
          // from lengthening a row that ends left of the cursor.
          rows[row].resize(std::min(col, rows[row].size()));
          rows.resize(row + 1);
          break;
        case 'K':
          rows[row].resize(std::min(col, rows[row].size()));
          break;
        default:
          break;
      }
      i = end;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      // A line feed moves down and leaves the column alone; only a carriage return sets it back to
      // 0. A new row is added just when the cursor leaves the last one, so lines already drawn
      // below are kept and can be overwritten.
      if (++row >= rows.size()) rows.emplace_back();
    } else if (static_cast<unsigned char>(c) >= 32) {
      std::string& line = rows[row];
      // The cursor may stand to the right of the row's end, for instance after a line feed without
      // a carriage return. With col 5 on an empty row, five blanks are put in first, so the
      // character lands in its own column.
      if (line.size() < col) line.resize(col, ' ');
      if (col < line.size()) {
        line[col] = c;
      } else {
        line += c;
      }
      ++col;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  // Empty rows at the bottom are gone by now, so back() is the last line that has text. If nothing
  // was drawn the result is an empty vector, on which back() must not be called.
  return rows;
}

// A program on a pseudo-terminal of 100 columns: what it draws is collected, keys typed.
class Terminal {
 public:
  // Both pointer lists are built before the fork, so that the child has nothing left to do but
  // execve. The pointers in args lead into argv, which lives until the constructor returns.
  Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // An inherited variable that env sets anew is left out, so the program finds one entry for
      // the name and not two. For "PATH=/bin" the name compared is "PATH".
      if (env.count(entry.substr(0, entry.find('='))) == 0) variables_.push_back(entry);
    }
    for (const auto& [name, value] : env) variables_.push_back(name + "=" + value);
    // The pointers are taken only once variables_ has its final size. A later push_back could move
    // the strings and leave envp pointing at freed memory.
    std::vector<char*> envp;
    for (std::string& v : variables_) envp.push_back(v.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    // The child gets the slave side as its controlling terminal and as standard input, output and
    // error, with the size already set when it starts. If execve fails, _exit leaves with 127
    // without running the test program's own exit handlers in the child.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // The child is killed only if it was started and not yet waited for. With pid_ still -1, kill
    // would signal every process the user may signal, and a reaped number may already belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // The object owns a process and a descriptor; a copy would kill and close them a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads what comes until the screen shows text; false at the deadline.
  bool waitFor(const std::string& text, std::chrono::milliseconds deadline = 60s) {
    return waitUntil(
        [&text](const std::vector<std::string>& rows) {
          return joined(rows).find(text) != std::string::npos;
        },
        deadline);
  }
  // Reads what comes until seen accepts the screen; false at the deadline or the end.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& seen,
                 std::chrono::milliseconds deadline = 60s) {
    auto until = std::chrono::steady_clock::now() + patient(deadline);
    // The screen is tested before the first read, so something drawn earlier is found at once even
    // if the program now stays silent. It is tested once per read: a picture that is drawn over
    // within the same piece of output is not seen.
    while (!seen(screen())) {
      if (std::chrono::steady_clock::now() > until || !readSome(until)) return false;
    }
    return true;
  }
  // Reads what comes until the bars of two different writers show them waiting for a disc.
  bool waitForTwoWaitingWriters() {
    // The whole row has to match, with the two blanks after the number; group 1 is the writer's
    // number.
    const std::regex waiting("writer ([0-9])  waiting .*");
    return waitUntil([&waiting](const std::vector<std::string>& rows) {
      // A set, so that two rows naming the same writer count as one.
      std::set<std::string> writers;
      for (const std::string& row : rows) {
        std::smatch m;
        if (std::regex_match(row, m, waiting)) writers.insert(m[1]);
      }
      return writers.size() == 2;
    });
  }
  void type(const std::string& keys) {
    // A failed assertion leaves only this method; the test that called it goes on. Enter is typed
    // as "\r", the byte a terminal's Enter key sends.
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads to the end of the program's output; its exit status (-1 at the deadline).
  int wait(std::chrono::milliseconds deadline = 120s) {
    auto until = std::chrono::steady_clock::now() + patient(deadline);
    // The output is drained before the exit status is asked for: a program that still had much to
    // draw would block on a full terminal and never end. Both loops share one deadline.
    while (readSome(until)) {
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // The terminal can close a moment before the process can be waited for, so the status is
      // polled without blocking and the deadline still holds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A program ended by a signal gives -1, as the deadline does, so neither can be taken for
        // an exit status. From here on the destructor leaves the process alone.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  const std::string& bytes() const { return bytes_; }
  // The picture is rebuilt from the first byte on each call. That costs time on long output but
  // needs no state kept between reads.
  std::vector<std::string> screen() const { return screenOf(bytes_); }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative time must not reach poll, which would then wait without limit. Less than a
    // millisecond is rounded down to 0 and counts as the deadline.
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    // False stands for both a timeout and a failed poll; callers treat either as the end of
    // reading.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char piece[4096];
    ssize_t n = ::read(master_, piece, sizeof piece);
    if (n <= 0) return false;  // the program has ended (EIO on Linux)
    bytes_.append(piece, static_cast<size_t>(n));
    return true;
  }

  // Owns the strings that the child's environment pointers lead to.
  std::vector<std::string> variables_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  // Everything drawn since the start, escape sequences included. It is never trimmed, so a test
  // can also look for pictures that were later drawn over.
  std::string bytes_;
};

// What one finished run of the client left behind. A status of -1 means that it did not exit by
// itself, so it differs from every real exit status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the client in two ways: client() for a script's view, with output in files and an exit
// status, and command() for the bare argument list, which tests hand to a Terminal or to a Child
// they want to watch while it runs.
class KivclientTest : public BurnTest {
 protected:
  // The mail script is written before the base class sets up, so it is already in place for
  // whatever that starts. The password file comes after and serves the runs made as alice.
  void SetUp() override {
    // A mail program that records what it is asked to send (new accounts' passwords).
    fs::create_directories(dir_.file("bin"));
    writeFile(dir_.file("bin/mail"), "#!/bin/sh\ncat >> " + dir_.file("mail.log") + "\n");
    ::chmod(dir_.file("bin/mail").c_str(), 0755);
    BurnTest::SetUp();
    writeFile(dir_.file("pw"), std::string(kPassword) + "\n");
  }

  // The order is program, --server, address, then the account, then the caller's words. A test
  // that asks for no account relies on the first three being in these places when it inserts a
  // --user of its own at index 3.
  std::vector<std::string> command(const std::vector<std::string>& args, bool asAlice = true) {
    std::vector<std::string> argv = {binPath("Kivclient"), "--server",
                                     "127.0.0.1:" + std::to_string(d_.port)};
    if (asAlice) argv.insert(argv.end(), {"--user", "alice", "--password-file", dir_.file("pw")});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Outcome client(const std::vector<std::string>& args, bool asAlice = true) {
    // Each run gets a folder of its own, client-1, client-2 and so on, so that a test with several
    // runs does not mix their output.
    std::string out = dir_.file("client-" + std::to_string(++runs_));
    fs::create_directories(out);
    Child child(command(args, asAlice), {}, out);
    Outcome r;
    int status = child.wait(120s);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = child.out();
    r.err = child.err();
    return r;
  }

  // A tree with what a disc's files are like: a blank and a non-ASCII letter in names, an
  // empty folder, a file of several MiB, a file only its owner may read.
  std::string makeTree() {
    std::string tree = dir_.file("photos");
    fs::create_directories(tree + "/2026 summer/empty");
    writeFile(tree + "/readme.txt", "holiday pictures\n");
    writeFile(tree + "/2026 summer/caf\xc3\xa9.txt", "un caf\xc3\xa9\n");
    std::string big(3 << 20, '\0');
    // The second term keeps the data from repeating every 256 bytes. Bytes 0 and 256 are both 0,
    // but the byte at 1 MiB is 255 (1048576 / 4099), so a piece that is lost or put in the wrong
    // place changes the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4099);
    writeFile(tree + "/2026 summer/big.bin", big);
    writeFile(tree + "/private.txt", "mine\n");
    ::chmod((tree + "/private.txt").c_str(), 0600);
    // The modes are set explicitly because the umask would otherwise decide them. Others need to
    // get through the folders as well as read the files, or nothing in the tree would be readable
    // by every user.
    for (const std::string& d : {tree, tree + "/2026 summer", tree + "/2026 summer/empty"}) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod((tree + "/readme.txt").c_str(), 0644);
    ::chmod((tree + "/2026 summer/caf\xc3\xa9.txt").c_str(), 0644);
    ::chmod((tree + "/2026 summer/big.bin").c_str(), 0644);
    return tree;
  }

  // Compares the files read back from the disc in the first writer with the source, byte for byte.
  // The disc holds the folder photos itself, not just its contents.
  void expectTreeOnDisc(const std::string& tree, const std::string& name) {
    std::string disc = discTree(kFirst, name) + "/photos";
    for (const char* file :
         {"/readme.txt", "/2026 summer/caf\xc3\xa9.txt", "/2026 summer/big.bin", "/private.txt"}) {
      EXPECT_EQ(readFile(disc + file), readFile(tree + file)) << file;
    }
    // An empty folder has no file whose comparison would reveal its loss, so it is checked by
    // itself.
    EXPECT_TRUE(fs::is_directory(disc + "/2026 summer/empty"));
  }

  // The server's record of sessions. Tests look for " S OK" after a data burn, " A OK" after an
  // audio burn and " C OK" after a copy.
  std::string sessionsFile() { return readFile(logDir() + "/sessions"); }

  int runs_ = 0;
};

TEST_F(KivclientTest, BurnsATreeLinkingWhatTheServerMayReadOrCopyingAll) {
  const std::string tree = makeTree();
  const std::string spooled = spoolDir() + "/alice-disc/track001/photos";
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "linked" : "copied");
    // In the second round the drive still has the first round's disc, which has to go before a new
    // blank can be inserted.
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    sim({"insert", kFirst, "CD-R"});
    // Both rounds use the same session name, so the checks on the spool below look at the same
    // paths: links after the first round, plain files after the second.
    std::vector<std::string> args = {"burn", tree, "--session", "disc"};
    if (!link) args.push_back("--no-link");
    Outcome r = client(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Success leaves the error output empty. The expression below fixes the order of the steps but
    // allows further lines of writer 2 between them; 33% is 1 of 3 MB. The final anchor makes
    // "cdrecord success" the last line.
    EXPECT_EQ(r.err, "");
    // Plain lines, one per step, as a script's log shows them.
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\nwaiting for a disc\ndisc detected\n(writer 2: .*\n)*"
                   "writer 2: making image\n(writer 2: .*\n)*writer 2: writing 33% \\(1 of 3 "
                   "MB\\)\n(writer 2: .*\n)*writer 2: fixating 0%\n(writer 2: .*\n)*the disc "
                   "was closed\nwriter 2: done 100%\ncdrecord success\n$")))
        << r.out;
    expectTreeOnDisc(tree, link ? "linked" : "copied");
    // On the server's own machine, what every user may read is linked, not copied; the file
    // only its owner reads is always copied.
    EXPECT_EQ(fs::is_symlink(spooled + "/2026 summer/big.bin"), link);
    // With linking on, the files of mode 0644 are links; with --no-link, the same files are
    // copies.
    EXPECT_EQ(fs::is_symlink(spooled + "/readme.txt"), link);
    EXPECT_FALSE(fs::is_symlink(spooled + "/private.txt"));
  }
}

// Drives the client's own Connection and upload code directly instead of the program, because that
// lets the test choose the piece size.
TEST_F(KivclientTest, LargeFilesAndTracksGoInPiecesAndArriveWhole) {
  // Pieces of 1 MiB (64 KiB for the track): the commands a file of gigabytes gets.
  std::string big(3 * (1 << 20) + 5000, '\0');
  // The slow second term gives each piece a different start: the bytes at 0, 1, 2 and 3 MiB are 0,
  // 16, 32 and 48. Pieces that arrive in the wrong order therefore cannot compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65521);
  writeFile(dir_.file("own.bin"), big);
  ::chmod(dir_.file("own.bin").c_str(), 0600);
  writeFile(dir_.file("shared.bin"), big.substr(0, 2 << 20));
  ::chmod(dir_.file("shared.bin").c_str(), 0644);
  // One second of 16-bit stereo at 44100 Hz is 176400 bytes of samples, so pieces of 64 KiB make
  // three: two full ones and a shorter last one.
  Child sox({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_.file("tone.wav"),
             "synth", "1", "sine", "440"},
            {}, dir_.path());
  ASSERT_EQ(sox.wait(), 0) << sox.err();
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "may link" : "copies");
    std::string name = link ? "linking" : "copying";
    Connection c("127.0.0.1", d_.port);
    c.enter(false);
    c.expectOk("setProtocol 5");
    c.expectOk(std::string("login alice ") + kPassword);
    c.expectOk("newSession " + name);
    ::upload(c, planUpload({dir_.file("own.bin"), dir_.file("shared.bin")}, false, false), link, {},
             1 << 20);
    c.expectOk("newSession " + name + "track");
    ::upload(c, planUpload({dir_.file("tone.wav")}, false, false), link, {}, 64 << 10);
    c.expectOk("closeSession");
    std::string track = spoolDir() + "/alice-" + name + "/track001/";
    EXPECT_EQ(readFile(track + "own.bin"), big);
    EXPECT_EQ(readFile(track + "shared.bin"), big.substr(0, 2 << 20));
    // Only the round that may link leaves a link, yet the content read through the path is the
    // same in both.
    EXPECT_EQ(fs::is_symlink(track + "shared.bin"), link);
    std::string tone = readFile(spoolDir() + "/alice-" + name + "track/track001.wav");
    // Guards the next line: substr(44) throws if the string is shorter than 44 bytes.
    ASSERT_GE(tone.size(), 44u);
    // Only the samples after the 44 bytes of WAV header are compared, so a header written
    // differently on the way does not matter.
    EXPECT_EQ(tone.substr(44), readFile(dir_.file("tone.wav")).substr(44));
  }
  // The log covers both rounds, so each command has to appear in at least one of them. 5000 is
  // what is left of own.bin after three pieces of 1 MiB, and the start command of shared.bin
  // carries the file's full path.
  std::string log = d_.child->out();
  for (const std::string& line :
       {std::string("command: <putFileStart own.bin>"),
        std::string("command: <putFileContinue 5000>"),
        "command: <putFileStart shared.bin " + dir_.file("shared.bin") + ">",
        std::string("command: <putTrack wav 65536>"),
        std::string("command: <putTrack continue 65536>")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(KivclientTest, AnAudioSetBecomesOneTrackPerFileInItsOrder) {
  sim({"insert", kFirst, "CD-R"});
  // A failed assertion in the lambda leaves only the lambda; the burn below would then fail for
  // want of its file.
  auto sox = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {}, dir_.path());
    ASSERT_EQ(child.wait(), 0) << child.err();
  };
  sox({"-r", "44100", "-c", "2", "-b", "16", dir_.file("one.wav"), "synth", "1", "sine", "440"});
  // Differs from a CD's format in rate and channels and has its extension in capitals, so both the
  // conversion and the recognition of the file type are put to the test.
  sox({"-r", "22050", "-c", "1", "-b", "16", dir_.file("two.WAV"), "synth", "2", "sine", "330"});
  sox({"-r", "44100", "-c", "2", "-b", "16", dir_.file("three.wav"), "synth", "1.5", "sine",
       "550"});
  Outcome r = client({"burn", dir_.file("one.wav"), dir_.file("two.WAV"), dir_.file("three.wav"),
                      "--session", "music"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(sessionsFile().find(" A OK\n"), std::string::npos) << sessionsFile();
  sim({"load", kFirst});
  std::istringstream tracks(sim({"tracks", kFirst}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(tracks, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << sim({"tracks", kFirst});
  // The second track was converted to CD audio on the way; all play as long as their files.
  for (int n = 1; n <= 3; ++n) {
    std::string track = readFile(spoolDir() + "/alice-music/track00" + std::to_string(n) + ".wav");
    // CD audio takes 44100 x 2 channels x 2 bytes = 176400 bytes a second. The second file holds
    // 88200 bytes of samples for its 2 seconds; unconverted it would count as 0.5 here, converted
    // it has 352800 and counts as 2.
    double seconds = static_cast<double>(track.size() - 44) / 176400;
    EXPECT_NEAR(seconds, n == 1 ? 1.0 : n == 2 ? 2.0 : 1.5, 0.05) << n;
  }
}

TEST_F(KivclientTest, SeveralCopiesOnATerminalShowOneBarPerWriter) {
  // Both writers must write. The writers start empty: each worker of the job takes a copy
  // before it waits for a disc, so once both writers are shown waiting, each holds a copy of
  // its own. With discs already in, the worker that reached the queues first could write every
  // copy (the simulated writes take no time) before the other's next look at its rank, a
  // second later.
  writeFile(dir_.file("notes.txt"), std::string(2 << 20, 'n'));
  Terminal t(command({"burn", dir_.file("notes.txt"), "--copies", "3"}), {});
  ASSERT_TRUE(t.waitForTwoWaitingWriters()) << joined(t.screen());
  // The third copy goes to the writer that is done first, on the disc its loader puts in.
  for (const char* drive : {kFirst, kSecond}) {
    // The inserted disc ends the wait at once; the loader is then set to supply a further CD-R,
    // which one of the two drives needs for the third copy.
    sim({"insert", drive, "CD-R"});
    sim({"auto", drive, "CD-R"});
  }
  int status = t.wait();
  // Taken after the output has ended, so this is the final picture and not one on the way.
  std::vector<std::string> screen = t.screen();
  std::string shown = joined(screen);
  ASSERT_EQ(status, 0) << shown;
  // The last picture: a bar for each of the two writers, the result below.
  const std::regex bar("writer [0-9]  (done|fixating) +\\[#{30}\\] 100%.*");
  std::vector<std::string> bars;
  for (const std::string& line : screen) {
    if (line.starts_with("writer ")) bars.push_back(line);
  }
  ASSERT_EQ(bars.size(), 2u) << shown;
  for (const std::string& line : bars) EXPECT_TRUE(std::regex_match(line, bar)) << line;
  // The first nine characters are "writer ", the digit and a blank, so this compares the writers'
  // numbers.
  EXPECT_NE(bars[0].substr(0, 9), bars[1].substr(0, 9));
  EXPECT_EQ(screen.back(), "cdrecord success") << shown;
  // On the way, the bars were redrawn in place while the writers wrote.
  EXPECT_TRUE(std::regex_search(
      t.bytes(), std::regex("\033\\[[0-9]+A\033\\[Jwriter [0-9]  writing +\\[#*-*\\] +[0-9]+%  "
                            "[0-9] of 2 MB\r?\n")))
      << t.bytes();
  // Three entries, one per copy: the screen has just two bars and cannot show that the third disc
  // was written.
  std::string sessions = sessionsFile();
  std::regex ok(" S OK\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(sessions.begin(), sessions.end(), ok),
                          std::sregex_iterator()),
            3)
      << sessions;
}

// A paced bay: a write takes long enough for the bars to be watched.
class PacedKivclientTest : public KivclientTest {
 protected:
  // The variable is set before the base class sets up, since it has to be there when the processes
  // that read it are started.
  void SetUp() override {
    extraEnv_["KIVSIM_SPEED"] = "4";
    KivclientTest::SetUp();
  }
};

TEST_F(PacedKivclientTest, BothWritersBarsMoveWhileTwoCopiesAreWritten) {
  for (const char* drive : {kFirst, kSecond}) sim({"insert", drive, "CD-R"});
  writeFile(dir_.file("big.bin"), std::string(12 << 20, 'b'));
  Terminal t(command({"burn", dir_.file("big.bin"), "--copies", "2"}), {});
  // Before the result, a picture where each writer's bar has a percent of its own above 0.
  const std::regex moving("writer ([0-9])  (writing|fixating) +\\[#*-*\\] +([0-9]+)%.*");
  // A row counts only with a percent above 0: a writer still at 0% has a bar but has not moved
  // yet.
  auto bothMoving = [&moving](const std::vector<std::string>& rows) {
    std::set<std::string> writers;
    for (const std::string& row : rows) {
      std::smatch m;
      if (std::regex_match(row, m, moving) && std::stoi(m[3].str()) > 0) writers.insert(m[1]);
    }
    return writers.size() == 2;
  };
  bool seen = t.waitUntil([&](const std::vector<std::string>& rows) {
    // Success also ends the wait. If the picture never comes, the test fails as soon as the burn
    // is over instead of sitting out the deadline.
    return bothMoving(rows) || joined(rows).find("cdrecord success") != std::string::npos;
  });
  std::string shown = joined(t.screen());
  ASSERT_TRUE(seen) << shown;
  // The wait may have ended because of the success line, so the picture is tested again; this
  // check tells the two cases apart.
  EXPECT_TRUE(bothMoving(t.screen())) << shown;
  EXPECT_EQ(shown.find("cdrecord success"), std::string::npos) << shown;
  ASSERT_EQ(t.wait(), 0) << joined(t.screen());
  EXPECT_EQ(t.screen().back(), "cdrecord success");
  // The figures came from the server's status document.
  EXPECT_NE(d_.child->out().find("\"GET /status.json HTTP/1.0\" 200"), std::string::npos);
}

// Without DVD support the server tells a CD-R from a CD-RW by the disc's ATIP, even in
// simulation.
class CdOnlyTest : public KivclientTest {
  std::string extraConfig() const override { return "DVDSupport = off\n"; }
};

TEST_F(CdOnlyTest, AWrongMediumIsAcceptedAtTheTerminalsQuestion) {
  sim({"insert", kFirst, "CD-R"});
  writeFile(dir_.file("a.txt"), "a\n");
  // Built without the account options, since a password file would keep the client from asking.
  // The user is then inserted right after the server's address, before the command word.
  std::vector<std::string> argv = command({"burn", dir_.file("a.txt"), "--medium", "CD-RW"}, false);
  argv.insert(argv.begin() + 3, {"--user", "alice"});
  Terminal t(argv, {});
  // The password is asked for without echo.
  ASSERT_TRUE(t.waitFor("Password for alice: ")) << joined(t.screen());
  t.type(std::string(kPassword) + "\r");
  ASSERT_TRUE(
      t.waitFor("CD-RW expected, CD-R found. [a]ccept this disc, [c]ancel, or insert "
                "another: "))
      << joined(t.screen());
  // Checked after the next question has appeared, when the typed password has long been taken in
  // and any echo of it would be on the screen.
  EXPECT_EQ(joined(t.screen()).find(kPassword), std::string::npos);
  t.type("a\r");
  int status = t.wait();
  std::string shown = joined(t.screen());
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("the disc was ejected: CD-RW expected, CD-R found\n"), std::string::npos)
      << shown;
  EXPECT_EQ(t.screen().back(), "cdrecord success") << shown;
  EXPECT_EQ(readFile(discTree(kFirst, "accepted") + "/a.txt"), "a\n");
}

class WriteProtectedTest : public KivclientTest {
  std::string extraConfig() const override { return "writeProtection = on\n"; }
};

TEST_F(WriteProtectedTest, TheDiscsKeyTypedAtTheQuestionAddsTheSession) {
  sim({"insert", kFirst, "CD-R"});
  writeFile(dir_.file("first.txt"), "first\n");
  writeFile(dir_.file("second.txt"), "second\n");
  // --multi leaves the disc open, so the second burn can add a session to it, and --key gives it
  // the user ID that the question later names.
  Outcome first = client({"burn", dir_.file("first.txt"), "--key", "Secret1", "--multi"});
  ASSERT_EQ(first.status, 0) << first.err;
  sim({"load", kFirst});
  // The key given in advance, "Other", does not match the disc's "Secret1", so the client has to
  // ask instead of going on.
  Terminal t(command({"burn", dir_.file("second.txt"), "--accept-key", "Other", "--multi"}), {});
  ASSERT_TRUE(
      t.waitFor("The disc's user ID is \"Secret1\". Type its key and Enter, [c]ancel, or "
                "insert another: "))
      << joined(t.screen());
  // The key is typed in two parts. The first, without Enter, has to show behind the question; the
  // second completes "Secret1" and sends it.
  t.type("Secret");
  ASSERT_TRUE(t.waitFor("or insert another: Secret")) << joined(t.screen());
  t.type("1\r");
  EXPECT_EQ(t.wait(), 0) << joined(t.screen());
  EXPECT_EQ(t.screen().back(), "cdrecord success") << joined(t.screen());
  // Both files are looked for: the added session must not hide what the first one wrote.
  std::string disc = discTree(kFirst, "both");
  EXPECT_EQ(readFile(disc + "/first.txt"), "first\n");
  EXPECT_EQ(readFile(disc + "/second.txt"), "second\n");
}

TEST_F(KivclientTest, CancelAtTheInsertDiscQuestionEndsTheJob) {
  // With no disc in the drive, the job has to stop at the question instead of starting to write.
  sim({"eject", kFirst});
  writeFile(dir_.file("a.txt"), "a\n");
  Terminal t(command({"burn", dir_.file("a.txt")}), {});
  ASSERT_TRUE(t.waitFor("Insert a disc and close the tray. [c]ancel, [o]ffline, or wait: "))
      << joined(t.screen());
  t.type("c\r");
  // A cancelled job counts as a failure: a script sees status 1, not 0.
  EXPECT_EQ(t.wait(), 1);
  EXPECT_EQ(t.screen().back(), "reservation cancelled") << joined(t.screen());
}

TEST_F(KivclientTest, AnOfflineBurnLetsTheClientGoAndTheServerBurnsAlone) {
  sim({"eject", kFirst});
  writeFile(dir_.file("a.txt"), "offline\n");
  Outcome r = client({"burn", dir_.file("a.txt"), "--offline"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nburning offline\n")) << r.out;
  sim({"insert", kFirst, "CD-R"});
  auto until = std::chrono::steady_clock::now() + 60s;
  // The client has gone, so there is no process to wait for; the first entry in the server's
  // record shows that the job is over. At the deadline the loop just ends and the check below
  // reports the missing entry.
  while (sessionsFile().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(sessionsFile().find(" S OK\n"), std::string::npos) << sessionsFile();
  EXPECT_EQ(readFile(discTree(kFirst, "offline") + "/a.txt"), "offline\n");
}

TEST_F(KivclientTest, BlankAndCopyFollowTheirJobsToTheEnd) {
  // The disc starts with something on it; on an empty one the check for no tracks below would
  // prove nothing.
  sim({"insert", kFirst, "CD-RW", "--used"});
  Outcome blank = client({"blank", "fast", "--medium", "CD-RW"});
  ASSERT_EQ(blank.status, 0) << blank.out << blank.err;
  EXPECT_TRUE(blank.out.ends_with("cdrecord success\n")) << blank.out;
  sim({"load", kFirst});
  EXPECT_EQ(sim({"tracks", kFirst}), "");

  // A pressed master in the reader, copied onto a CD-R given once the writer waits for it.
  fs::create_directories(dir_.file("master/docs"));
  writeFile(dir_.file("master/docs/readme.txt"), "the master's text\n");
  // -R adds Rock Ridge names, so that the file is found again as docs/readme.txt, in lower case.
  Child press(
      {"/usr/bin/genisoimage", "-quiet", "-R", "-o", dir_.file("master.iso"), dir_.file("master")},
      {}, dir_.path());
  ASSERT_EQ(press.wait(), 0) << press.err();
  sim({"remove", kFirst});
  // The simulator is told 3 for the drive that the client's message calls No. 1: the two number
  // the drives differently.
  sim({"insert", "3", "image:" + dir_.file("master.iso")});
  fs::create_directories(dir_.file("copy-out"));
  Child copy(command({"copy"}), {}, dir_.file("copy-out"));
  // The CD-R goes in only after this line, so the job really passes through its wait for a disc.
  ASSERT_TRUE(copy.waitForOutput("waiting for a disc\n")) << copy.out() << copy.err();
  EXPECT_NE(copy.out().find("Please insert the master CD into the drive No. 1"), std::string::npos)
      << copy.out();
  sim({"load", "3"});
  sim({"insert", kFirst, "CD-R"});
  int status = copy.wait(120s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << copy.out() << copy.err();
  EXPECT_NE(sessionsFile().find(" C OK\n"), std::string::npos) << sessionsFile();
  EXPECT_EQ(readFile(discTree(kFirst, "copy") + "/docs/readme.txt"), "the master's text\n");
}

TEST_F(KivclientTest, RefusalsAndFailuresEndWithTheServersTextAndStatusOne) {
  writeFile(dir_.file("wrong"), "not-the-password\n");
  writeFile(dir_.file("a.txt"), "a\n");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--user", "alice", "--password-file", dir_.file("wrong"), "sessions"},
       "Invalid password.\n"},
      {{"--user", "mallory", "--password-file", dir_.file("wrong"), "sessions"}, "Unknown user.\n"},
      {{"burn", dir_.file("a.txt"), "--medium", "DVD-R", "--speed", "99"},
       "No 8x DVD-R writer available!\n"},
      {{"burn", dir_.file("a.txt")}, "write error\n"},
  };
  sim({"insert", kFirst, "CD-R"});
  // One fault set in advance is enough: the first two cases fail at the login and the third finds
  // no writer, so only the last gets as far as writing.
  sim({"fault", kFirst, "write-error"});
  for (const Case& c : cases) {
    // Cases that begin with --user bring their own account and password file; the others run as
    // alice.
    Outcome r = client(c.args, c.args[0] != "--user");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(KivclientTest, ACopyThatAFurtherWriterFailedMakesTheJobAFailure) {
  sim({"fault", kSecond, "write-error"});
  writeFile(dir_.file("a.txt"), "a\n");
  // As above: the discs go in once each writer holds a copy, so that both write.
  Terminal t(command({"burn", dir_.file("a.txt"), "--copies", "2"}), {});
  // Both writers have to hold a copy before a disc goes in, or the sound drive might write both
  // copies and the fault would never show.
  ASSERT_TRUE(t.waitForTwoWaitingWriters()) << joined(t.screen());
  for (const char* drive : {kFirst, kSecond}) sim({"insert", drive, "CD-R"});
  // Status 1 is expected in both outcomes below, even where the screen says "cdrecord success",
  // because one of the two copies asked for is missing.
  EXPECT_EQ(t.wait(), 1);
  std::string shown = joined(t.screen());
  // Which of the job's writers takes the failing drive is the queues' choice: either the
  // command fails, or it succeeds with the copy the further writer lost named.
  if (shown.find("copy failed") != std::string::npos) {
    EXPECT_NE(shown.find("copy failed: write error\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("cdrecord success\n1 copy not made"), std::string::npos) << shown;
  } else {
    EXPECT_NE(shown.find("write error"), std::string::npos) << shown;
  }
}

class SmallSessionTest : public KivclientTest {
  std::string extraConfig() const override { return "maxMBytesPerSession = 1\n"; }
};

TEST_F(SmallSessionTest, AnUploadTheServerRefusesFailsTheBurnWithItsText) {
  writeFile(dir_.file("big.bin"), std::string(3 << 20, 'b'));
  // --no-link makes the client send the 3 MiB themselves, so that the limit of 1 MB is met during
  // the upload.
  Outcome r = client({"burn", dir_.file("big.bin"), "--no-link"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "session to big\n");
}

TEST_F(KivclientTest, BadUsageAndNoServerAreStatusTwo) {
  // A port that nothing listens on, so the connection is refused.
  int nobody = freePort();
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {{binPath("Kivclient"), "--server", "127.0.0.1:" + std::to_string(nobody), "sessions"},
       "Kivclient: cannot connect to 127.0.0.1:"},
      {{binPath("Kivclient"), "--server", "127.0.0.1:" + std::to_string(nobody), "status"},
       "Kivclient: cannot connect to 127.0.0.1:"},
      {{binPath("Kivclient"), "burn"}, "Kivclient: burn wants the files to burn"},
      {{binPath("Kivclient"), "burn", dir_.file("missing")}, "Kivclient: " + dir_.file("missing")},
      // No terminal to ask on, no file: the password cannot be had.
      {{binPath("Kivclient"), "--user", "alice", "sessions"}, "Kivclient: no password"},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir_.file("usage"));
    Child child(c.argv, {}, dir_.file("usage"));
    int status = child.wait();
    // Status 2 means that the client never got to work with a server; what a server refuses gives
    // 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << child.err();
    // rfind with position 0 tests for a beginning. The rest of the message is left open, as the
    // port number differs from run to run.
    EXPECT_EQ(child.err().rfind(c.err, 0), 0u) << child.err();
  }
  Child help({binPath("Kivclient"), "--help"}, {}, dir_.file("usage"));
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.out().rfind("usage: Kivclient [--server HOST[:PORT]]", 0), 0u) << help.out();
}

TEST_F(KivclientTest, ASessionUploadedNowIsListedAndBurntLater) {
  const std::string tree = makeTree();
  Outcome up = client({"upload", "--session", "later", tree, "--no-link"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(up.out.ends_with("upload: 100%\nuploaded into the session later\n")) << up.out;
  Outcome list = client({"sessions"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The line break put in front lets the first line match as well, so "later" has to be a whole
  // line and not the end of a longer name.
  EXPECT_NE(("\n" + list.out).find("\nlater\n"), std::string::npos) << list.out;
  Outcome info = client({"session-info", "later"});
  // The four files of makeTree; its folders are not counted.
  EXPECT_EQ(info.out, "files 4\ntracks 1\n") << info.err;
  sim({"insert", kFirst, "CD-R"});
  // No files are named, so what gets burnt has to be what the session already holds. With --quiet
  // even the progress lines stay away.
  Outcome burn = client({"burn", "--session", "later", "--quiet"});
  ASSERT_EQ(burn.status, 0) << burn.err;
  EXPECT_EQ(burn.out, "");
  expectTreeOnDisc(tree, "later");
}

TEST_F(KivclientTest, ANewAccountsMailedPasswordWorksUntilItIsChanged) {
  Outcome added = client({"account", "new", "carol", "carol@example.org"}, false);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "account carol added; its password goes by mail to carol@example.org\n");
  std::smatch mailed;
  std::string mail = readFile(dir_.file("mail.log"));
  // The password is known only from the mail, which the script put into mail.log; group 1 picks
  // out its eight capital letters.
  ASSERT_TRUE(std::regex_search(mail, mailed, std::regex("User: carol, Password: ([A-Z]{8})")))
      << mail;
  writeFile(dir_.file("carol"), mailed[1].str() + "\n");
  writeFile(dir_.file("new"), "a-new-secret\n");
  // Runs the client as carol with the password in the named file, with the options in front of the
  // command word.
  auto as = [&](const char* passwordFile, std::vector<std::string> args) {
    args.insert(args.begin(), {"--user", "carol", "--password-file", dir_.file(passwordFile)});
    return client(args, false);
  };
  Outcome change = as("carol", {"passwd", "--new-password-file", dir_.file("new")});
  ASSERT_EQ(change.status, 0) << change.err;
  EXPECT_EQ(change.out, "password changed\n");
  // The mailed password has to stop working once the change has gone through, so this run comes
  // after it and uses the old file.
  EXPECT_EQ(as("carol", {"sessions"}).err, "Invalid password.\n");
  // Entered the way of clients that cannot send the method word: ten seconds of silence.
  Outcome login = as("new", {"--wait", "sessions"});
  EXPECT_EQ(login.status, 0) << login.err;
}

TEST_F(KivclientTest, StatusShowsTheWritersAndTheQueueOfAWaitingJob) {
  // Without a disc the job stays in its wait, which keeps writer 2 reserved and its queue occupied
  // while the status is asked for.
  sim({"eject", kFirst});
  writeFile(dir_.file("a.txt"), "a\n");
  fs::create_directories(dir_.file("waiting"));
  Child waiting(command({"burn", dir_.file("a.txt")}), {}, dir_.file("waiting"));
  ASSERT_TRUE(waiting.waitForOutput("waiting for a disc\n")) << waiting.out() << waiting.err();
  Outcome r = client({"status"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output has to match, not just a part. The time left may read 10:00 or 9:00 to 9:59,
  // which gives the test about a minute between the reservation and this call. The waiting job is
  // at rank 0, the head of writer 2's queue.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("writers:\n"
                 "  1   KIVSIM CD-ROM SIM-40 1.00 +free\n"
                 "  2   KIVSIM DVD-RW DVD\\+RW 1.00 +reserved  CD-R  by [^ ]+@127.0.0.1  "
                 "(9:[0-5][0-9]|10:00) left  \\(CD-R, CD-RW, DVD-R, DVD-RW, DVD\\+R, DVD\\+RW\\)\n"
                 "  3   KIVSIM DVD-RW DVD\\+RW 1.00 +free  \\(CD-R, CD-RW, DVD-R, DVD-RW, DVD\\+R, "
                 "DVD\\+RW\\)\n"
                 "queues:\n"
                 "  writer 1: \\(empty\\)\n"
                 "  writer 2: [0-9]+ \\(rank 0\\)\n"
                 "  writer 3: \\(empty\\)\n")))
      << r.out;
}

}  // namespace
