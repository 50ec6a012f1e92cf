// Burning through the protocol as a client does it, on the simulator's virtual drives: the
// discs that come out are extracted and read with an independent ISO reader, and compared
// with what was uploaded.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// The children of parent whose program is named name (as /proc shows it, at most 15
// characters).
// The children of parent by that name that run (zombies left out).
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& name) {
  // Each directory of /proc with an all-digit name is a process. Its stat line reads "77 (name) S
  // 12 ...": the ID, the name in parentheses, the state and the parent's ID.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; a text without its parentheses is
    // passed over.
    std::string stat = readFile("/proc/" + pid + "/stat");
    // The name may itself hold blanks and parentheses, so it runs from the first opening one to
    // the last closing one. In "77 (a) b) S 12" the name is "a) b", and the state starts two
    // characters after the last parenthesis.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A killed child stays in /proc as a zombie until its parent reaps it, so the state is checked
    // along with the parent and the name.
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return found;
}

// Whether that process ends (or is left a zombie for its parent to reap) within 20 s.
bool endsWithin20s(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // No parenthesis means there is no stat line left to read. The length is tested before the
    // index, so that close + 2 lies within the text.
    if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') {
      return true;
    }
    // The deadline comes after the look at the state, so a process that ended during the last
    // sleep still counts as ended.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(BurnTest, DataCdOnTheFlyHoldsExactlyTheUploadedFiles) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  ASSERT_EQ(c->command("setRockRidge"), "OK ");
  std::string big(300000, '\0');
  // The quotient keeps blocks of the file from being alike. Byte 0 is 0, but byte 2048 is 8, since
  // 2048 * 7 is a multiple of 256 and 2048 / 251 is 8; sectors swapped or repeated on the disc
  // would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  upload(*c, "docs/a.txt", "hello world\n");
  upload(*c, "docs/deep/b.bin", big);
  // An empty file has no data on the disc to find it by, so its directory entry is what this case
  // tests.
  upload(*c, "c.txt", "");

  std::vector<std::string> lines = c->lines("burnSession");
  std::string text = joined(lines);
  ASSERT_EQ(lines.back(), "OK cdrecord success") << text << d_.child->out();
  for (const char* hint : {"HINT writer reserved", "HINT CD detected", "HINT making image",
                           "HINT image ready", "HINT cdrecord started"}) {
    EXPECT_TRUE(contains(lines, hint)) << hint << "\n" << text;
  }
  // The order a client relies on: reserved, detected, image, write.
  auto at = [&](const char* line) { return std::find(lines.begin(), lines.end(), line); };
  // The loop above has shown these lines to be there. A missing one would give end(), which could
  // pass as the later of a pair.
  EXPECT_LT(at("HINT writer reserved"), at("HINT CD detected"));
  EXPECT_LT(at("HINT image ready"), at("HINT cdrecord started"));
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT capacity [0-9]+ [0-9]+ [0-9]+\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT Track 01: [0-9]+ of [0-9]+\n"))) << text;

  std::string tree = discTree(kFirst, "disc");
  // Names keep their small letters and longer form because the session turned Rock Ridge on.
  EXPECT_EQ(readFile(tree + "/docs/a.txt"), "hello world\n");
  EXPECT_EQ(readFile(tree + "/docs/deep/b.bin"), big);
  EXPECT_TRUE(fs::exists(tree + "/c.txt"));
  EXPECT_EQ(fs::file_size(tree + "/c.txt"), 0u);
  // After a successful burn the session is closed.
  EXPECT_EQ(c->command("putFile x 0 0644 0"), "ERR no open session");
}

TEST_F(BurnTest, ACancelWhileWaitingForADiscEndsTheJobAndClosesTheTray) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "a");
  // With the tray open the job has to wait for a disc, which is the state the cancel is meant for.
  sim({"eject", kFirst});
  c->send("burnSession\n");
  std::vector<std::string> lines = c->until("HINT writer reserved");
  ASSERT_EQ(lines.back(), "HINT writer reserved") << joined(lines);
  // Goes over the same connection while burnSession is still unanswered, so the server has to read
  // commands during the wait.
  c->send("cancel\n");
  lines = c->until("");
  EXPECT_EQ(lines.back(), "ERR reservation cancelled") << joined(lines);
  // The test opened this tray itself, so finding it closed shows that the cancelled job shut it.
  EXPECT_NE(driveStatus(kFirst).find(" tray=closed "), std::string::npos) << driveStatus(kFirst);
  // The writer is free again, and the connection still serves commands.
  EXPECT_EQ(c->command("noop"), "OK ");
}

// BurnTest::SetUp adds this text to the configuration it starts the daemon with. Zero leaves no
// time to wait for a disc, so the test need not sit out a real reservation.
class ShortReservationTest : public BurnTest {
  std::string extraConfig() const override { return "waitForCD = 0\n"; }
};

TEST_F(ShortReservationTest, NoDiscWithinTheReservationTimeIsATimeout) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "a");
  // No disc was put in, so the job can end in no other way than by running out of time.
  std::vector<std::string> lines = c->lines("burnSession");
  EXPECT_EQ(lines.back(), "ERR reservation timeout") << joined(lines);
}

TEST_F(BurnTest, ThreeCopiesOnTwoWritersEndWithOneOkAndThreeStatisticsLines) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "three copies\n");
  ASSERT_EQ(c->command("setCopies 3"), "OK ");
  // Two writers share three copies, so the one that finishes first needs another blank disc; the
  // loader's medium provides it.
  std::vector<std::string> lines = burnOnBothWriters(*c, "CD-R");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  // The connection sees one final answer for the whole job. The successes of the single copies
  // appear in the log, checked below.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "OK cdrecord success"), 1);
  std::string sessions = readFile(logDir() + "/sessions");
  // The match may start at a newline but stops before the one that ends the line, so that newline
  // is left to open the next match. Consuming both would skip every second line.
  std::regex okLine("(^|\n)[0-9]{8} [0-9:]{8} alice {15} [0-9:]{8} [0-9:]{8} [0-9]+ S OK");
  EXPECT_EQ(std::distance(std::sregex_iterator(sessions.begin(), sessions.end(), okLine),
                          std::sregex_iterator()),
            3)
      << sessions;
  std::string log = d_.child->out();
  for (const char* copy :
       {"cdrecord success (copy 1)", "cdrecord success (copy 2)", "cdrecord success (copy 3)"}) {
    EXPECT_NE(log.find(copy), std::string::npos) << copy;
  }
  // Both writers burnt: each one's record was taken by a job of this connection.
  for (const char* writer : {"0,0,0", "0,1,0"}) {
    EXPECT_NE(log.find(std::string("dev=") + writer), std::string::npos) << writer;
  }
}

TEST_F(BurnTest, StatisticsLinesOfAJobAreWholeAndExact) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "stats\n");
  ASSERT_EQ(c->lines("burnSession").back(), "OK cdrecord success");
  std::string sessions = readFile(logDir() + "/sessions");
  // regex_match allows nothing before or after the line, so a second, torn or missing line fails.
  // The name "alice" with 15 blanks fills twenty columns, and the sixteenth blank sets off the
  // next field.
  EXPECT_TRUE(std::regex_match(
      sessions, std::regex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} alice {16}[0-9]{2}:[0-9]{2}:"
                           "[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [1-9][0-9]* S OK\n")))
      << sessions;
  // This file too must hold exactly one line, ending in the same OK as the session's line.
  std::string cdinfos = readFile(logDir() + "/CDinfos");
  EXPECT_TRUE(std::regex_match(
      cdinfos,
      std::regex("-?[0-9]+ *   -1   -1        unknown  R 359849 359849 [ 0-9]{6} [ 0-9]{2} OK\n")))
      << cdinfos;
}

TEST_F(BurnTest, ASecondSessionIsAppendedAndBothSessionsFilesAreSeen) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession first"), "OK ");
  ASSERT_EQ(c->command("setRockRidge"), "OK ");
  upload(*c, "one.txt", "first session\n");
  // The word multi leaves the disc open for a further session; without it there would be nothing
  // to append to.
  ASSERT_EQ(c->lines("burnSession multi").back(), "OK cdrecord success");
  // Loads the burnt disc again, so the second job finds the first session on it.
  sim({"load", kFirst});
  ASSERT_EQ(c->command("newSession second"), "OK ");
  upload(*c, "two.txt", "second session\n");
  // Closes the disc with this second session, which the hint checked below confirms to the client.
  ASSERT_EQ(c->command("setCloseCD"), "OK ");
  ASSERT_EQ(c->command("setRockRidge"), "OK ");
  std::vector<std::string> lines = c->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  // The first number is the start of the last session, the second the next writable address. The
  // first session starts at 0, and the second number must not be 0, or the new session would be
  // laid out as if the disc were empty.
  EXPECT_TRUE(std::regex_search(joined(lines), std::regex("HINT msinfo 0 [1-9][0-9]*\n")))
      << joined(lines);
  EXPECT_TRUE(contains(lines, "HINT CD was closed")) << joined(lines);
  // The tree is read through the last session, so one.txt turns up there only if the second
  // session took over the first one's directory entries.
  std::string tree = discTree(kFirst, "appended");
  EXPECT_EQ(readFile(tree + "/one.txt"), "first session\n");
  EXPECT_EQ(readFile(tree + "/two.txt"), "second session\n");
  // The simulator prints a line for each track, and each of the two sessions wrote one data track.
  std::string tracks = sim({"tracks", kFirst});
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 2) << tracks;
}

TEST_F(BurnTest, BlankingACdRwLeavesItBlank) {
  // Starts from a disc with content; on an empty one the checks at the end would hold without any
  // blanking.
  sim({"insert", kFirst, "CD-RW", "--used"});
  auto c = alice();
  ASSERT_EQ(c->command("setMedium CD-RW"), "OK ");
  std::vector<std::string> lines = c->lines("blank fast");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_TRUE(contains(lines, "HINT cdrecord started")) << joined(lines);
  EXPECT_TRUE(contains(lines, "HINT percentDone 100.000000")) << joined(lines);
  // The disc is loaded again before the simulator is asked what is on it.
  sim({"load", kFirst});
  EXPECT_NE(sim({"status"}).find("blank"), std::string::npos) << sim({"status"});
  EXPECT_EQ(sim({"tracks", kFirst}), "");
}

// Nothing bounds a blank's time, so a cdrecord that hangs while it blanks is ended by its
// client: a cancel, or the client going away.
TEST_F(BurnTest, AHungBlankEndsWhenItsClientCancelsOrGoesAway) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "client gone");
    // The first pass leaves its disc in the drive, so the second has to take it out before it can
    // put in a used one.
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    sim({"insert", kFirst, "CD-RW", "--used"});
    sim({"fault", kFirst, "hang"});
    auto c = alice();
    ASSERT_EQ(c->command("setMedium CD-RW"), "OK ");
    // Sent without waiting for the end: the hung program gives none, and the cancel has to go out
    // in between.
    c->send("blank fast\n");
    ASSERT_EQ(c->until("HINT cdrecord started").back(), "HINT cdrecord started");
    auto until = std::chrono::steady_clock::now() + 20s;
    // The hint may reach the client before the program shows under this name in /proc, so the test
    // polls for it, for 20 s at most.
    while (childrenRunning(d_.child->pid(), "cdrecord-dummy").empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    // The process ID is noted before the cancel. Looked up afterwards, the name could just as well
    // belong to the cdrecord that examines the disc.
    std::vector<pid_t> hung = childrenRunning(d_.child->pid(), "cdrecord-dummy");
    ASSERT_EQ(hung.size(), 1u) << d_.child->out();
    if (cancel) {
      c->send("cancel\n");
      std::vector<std::string> lines = c->until("");
      EXPECT_EQ(lines.back(), "ERR blanking cancelled") << joined(lines);
      EXPECT_EQ(c->command("noop"), "OK ");
    } else {
      // Nobody is left to read an answer, so this pass can judge by the process alone.
      c->close();
    }
    // The hung one is killed; the server's look at the disc after the failure runs a
    // cdrecord of its own meanwhile.
    EXPECT_TRUE(endsWithin20s(hung[0])) << d_.child->out();
  }
  // The writer blanks for the next client.
  sim({"remove", kFirst});
  sim({"insert", kFirst, "CD-RW", "--used"});
  auto next = alice();
  ASSERT_EQ(next->command("setMedium CD-RW"), "OK ");
  EXPECT_EQ(next->lines("blank fast").back(), "OK cdrecord success");
}

TEST_F(BurnTest, ALaserOffBurnWritesNothing) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "dummy\n");
  ASSERT_EQ(c->command("setLaserOff"), "OK ");
  ASSERT_EQ(c->lines("burnSession").back(), "OK cdrecord success");
  sim({"load", kFirst});
  // The job reports success just like a real burn, so the missing track is what tells the two
  // apart.
  EXPECT_EQ(sim({"tracks", kFirst}), "");
}

TEST_F(BurnTest, AClientThatHasNotLoggedInBurnsItsOwnSessionAgainAfterReopeningIt) {
  // The loader's medium is set for the second burn, and the insert below provides the disc for the
  // first.
  sim({"auto", kFirst, "CD-R"});
  sim({"insert", kFirst, "CD-R"});
  // A plain Client in place of alice(), which would log in.
  Client c(d_.port);
  c.untilFinal();
  ASSERT_EQ(c.command("newSession"), "OK ");
  upload(c, "d0/f0", "anonymous\n");
  std::vector<std::string> lines = c.lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines) << d_.child->out();
  // A successful burn closes the session, so it has to be opened again. No name is given, so the
  // server must find the session that belongs to this client.
  ASSERT_EQ(c.command("openSession"), "OK ");
  lines = c.lines("burnSession");
  EXPECT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
}

TEST_F(BurnTest, AnEmptySessionIsRefused) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  EXPECT_EQ(c->command("burnSession"), "ERR empty session");
}

TEST_F(BurnTest, AWriteErrorEndsTheJobWithTheDrivesErrorTextAndIsRecorded) {
  sim({"insert", kFirst, "CD-R"});
  // The fault is set after the disc is in and before the job starts, so the job gets as far as
  // writing and fails there.
  sim({"fault", kFirst, "write-error"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", std::string(200000, 'x'));
  std::vector<std::string> lines = c->lines("burnSession");
  EXPECT_EQ(lines.back(), "ERR write error") << joined(lines);
  std::string sessions = readFile(logDir() + "/sessions");
  // The client reads "write error", the record says "write_error": the fields of a record are set
  // apart by blanks, so the text may not contain one.
  EXPECT_NE(sessions.find(" S write_error\n"), std::string::npos) << sessions;
  EXPECT_NE(readFile(logDir() + "/CDinfos").find(" write_error\n"), std::string::npos);
  // The writer is free again for the next job.
  sim({"remove", kFirst});
  // The spoilt disc is exchanged for a new one, so this burn depends on the writer alone.
  sim({"insert", kFirst, "CD-R"});
  ASSERT_EQ(c->command("newSession again"), "OK ");
  upload(*c, "a.txt", "a");
  EXPECT_EQ(c->lines("burnSession").back(), "OK cdrecord success");
}

// cdrecord's silence limit shortened to a second: a cdrecord that hangs without a word must
// not hold the writer and the client for the hour the limit allows.
class HungCdrecordTest : public BurnTest {
 protected:
  // The limit has to be in the environment before BurnTest::SetUp starts the daemon, which gets it
  // from there.
  void SetUp() override {
    extraEnv_["KivserverTimeLimits"] = "cdrecordSilence=1";
    BurnTest::SetUp();
  }
};

TEST_F(HungCdrecordTest, ASilentCdrecordEndsTheJobWithATimeoutAndGivesTheWriterBack) {
  sim({"insert", kFirst, "CD-R"});
  sim({"fault", kFirst, "hang"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", std::string(200000, 'x'));
  std::vector<std::string> lines = c->lines("burnSession");
  // Shows that the job reached cdrecord, so the timeout below is the program's silence and not a
  // wait for a disc.
  EXPECT_TRUE(contains(lines, "HINT cdrecord started")) << joined(lines);
  EXPECT_EQ(lines.back(), "ERR cdrecord timeout") << joined(lines) << d_.child->out();
  EXPECT_NE(readFile(logDir() + "/sessions").find(" S cdrecord_timeout\n"), std::string::npos)
      << readFile(logDir() + "/sessions");
  // The silent cdrecord is killed, not left behind to hold the drive.
  for (pid_t left : childrenRunning(d_.child->pid(), "cdrecord-dummy")) {
    // The server may have reaped the program by now; then the list is empty and there is nothing
    // to wait for. One still running gets 20 s to go.
    EXPECT_TRUE(endsWithin20s(left)) << d_.child->out();
  }
  sim({"remove", kFirst});
  sim({"insert", kFirst, "CD-R"});
  ASSERT_EQ(c->command("newSession again"), "OK ");
  upload(*c, "b.txt", "b");
  EXPECT_EQ(c->lines("burnSession").back(), "OK cdrecord success");
}

TEST_F(BurnTest, AUsedDiscIsEjectedForAnEmptyOneAndTheEmptyOneIsTaken) {
  // The used disc is in before the job starts, so it is the first one the job examines.
  sim({"insert", kFirst, "CD-R", "--used"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "a");
  ASSERT_EQ(c->command("setWaitForEmptyCD"), "OK ");
  c->send("burnSession\n");
  // The disc carries no user ID, which a job that waits for an empty disc refuses.
  std::vector<std::string> lines = c->until("904 no user ID -> eject");
  ASSERT_EQ(lines.back(), "904 no user ID -> eject") << joined(lines);
  sim({"remove", kFirst});
  // The job goes on looking at the drive after the eject, so the exchange needs no further command
  // from the client.
  sim({"insert", kFirst, "CD-R"});
  lines = c->until("");
  EXPECT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  EXPECT_TRUE(contains(lines, "HINT CD detected")) << joined(lines);
}

TEST_F(BurnTest, TheSecondAndThirdClientsSeeTheirRanksAndTheWritersStates) {
  // Two clients hold both writers while they wait for discs that do not come.
  std::vector<std::unique_ptr<Client>> holders;
  // The connections are kept in the vector because a client that goes away gives up its writer.
  // Each reservation is awaited before the next client starts, so the first holder has the first
  // writer.
  for (int i = 0; i < 2; ++i) {
    sim({"eject", i == 0 ? kFirst : kSecond});
    holders.push_back(alice());
    ASSERT_EQ(holders.back()->command("newSession h" + std::to_string(i)), "OK ");
    upload(*holders.back(), "a.txt", "a");
    holders.back()->send("burnSession\n");
    ASSERT_EQ(holders.back()->until("HINT writer reserved").back(), "HINT writer reserved");
  }
  auto third = alice();
  // alice() has set protocol 4. This connection moves to 5 before it waits for the lines about the
  // writers' states.
  ASSERT_EQ(third->command("setProtocol 5"), "OK ");
  ASSERT_EQ(third->command("newSession t"), "OK ");
  upload(*third, "a.txt", "a");
  third->send("burnSession\n");
  // Rank 1 is the head of the queue: both writers are taken and no other client is waiting.
  std::vector<std::string> lines = third->until("HINT rank 1");
  ASSERT_EQ(lines.back(), "HINT rank 1") << joined(lines);
  // The writers' states come once a second while the client waits.
  lines = third->until("199 1 KIVSIM CD-ROM SIM-40 1.00 free");
  ASSERT_EQ(lines.back(), "199 1 KIVSIM CD-ROM SIM-40 1.00 free") << joined(lines);
  // Reading on to the same line again gathers a whole round of states, whichever writer the first
  // round stopped at.
  lines = third->until("199 1 KIVSIM CD-ROM SIM-40 1.00 free");
  std::string text = joined(lines);
  // The time left counts down from ten minutes. Anything from 00:09:00 to 00:10:00 is accepted,
  // since the reservation began a few moments ago.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("199 2 KIVSIM DVD-RW DVD\\+RW 1.00 reserved by unknown@127.0.0.1 "
                       "00:(09:[0-5][0-9]|10:00)\n")))
      << text;
  // The first holder gives up: the third client takes its writer.
  holders[0]->send("cancel\n");
  EXPECT_EQ(holders[0]->until("").back(), "ERR reservation cancelled");
  lines = third->until("HINT writer reserved");
  EXPECT_EQ(lines.back(), "HINT writer reserved") << joined(lines);
  // The jobs still waiting are ended one by one, each with its own answer, so none of them is cut
  // off by the end of the test.
  third->send("cancel\n");
  EXPECT_EQ(third->until("").back(), "ERR reservation cancelled");
  holders[1]->send("cancel\n");
  EXPECT_EQ(holders[1]->until("").back(), "ERR reservation cancelled");
}

TEST_F(BurnTest, AnOfflineBurnGoesOnAfterTheClientHasGone) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "offline\n");
  ASSERT_EQ(c->command("setBurnOffline"), "OK ");
  // The open tray keeps the job waiting until the client has left; with a disc in, the burn could
  // be over before the connection closes.
  sim({"eject", kFirst});
  std::vector<std::string> lines = c->lines("burnSession");
  EXPECT_EQ(lines.back(), "OK burning offline") << joined(lines);
  c->close();
  sim({"insert", kFirst, "CD-R"});
  // The job waits for the disc, burns it and records it with nobody listening.
  auto until = std::chrono::steady_clock::now() + 60s;
  // With the connection closed, the record in the statistics file is the sign that the job has
  // ended. The wait stops after 60 s even if nothing is written.
  while (readFile(logDir() + "/sessions").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(readFile(logDir() + "/sessions").find(" S OK\n"), std::string::npos);
  // This session did not turn on Rock Ridge, so the disc shows the plain ISO 9660 name in
  // capitals.
  EXPECT_EQ(readFile(discTree(kFirst, "offline") + "/A.TXT"), "offline\n");
}

TEST_F(BurnTest, TwoClientsBurnAtOnceOnTwoWriters) {
  // Both jobs hold a writer each while they wait for their discs, then both burn.
  sim({"eject", kFirst});
  sim({"eject", kSecond});
  auto one = alice();
  auto two = alice();
  // The loop waits for the first client's reservation before the second one asks, which settles
  // who gets which writer.
  for (auto* c : {one.get(), two.get()}) {
    ASSERT_EQ(c->command(c == one.get() ? "newSession one" : "newSession two"), "OK ");
    upload(*c, "who.txt", c == one.get() ? "one\n" : "two\n");
    c->send("burnSession\n");
    ASSERT_EQ(c->until("HINT writer reserved").back(), "HINT writer reserved");
  }
  // The discs go in after both writers are reserved, so neither job can finish and free its writer
  // before the other has one.
  sim({"insert", kFirst, "CD-R"});
  sim({"insert", kSecond, "CD-R"});
  EXPECT_EQ(one->until("").back(), "OK cdrecord success");
  EXPECT_EQ(two->until("").back(), "OK cdrecord success");
  // The first job took the first writer.
  EXPECT_EQ(readFile(discTree(kFirst, "first") + "/WHO.TXT"), "one\n");
  EXPECT_EQ(readFile(discTree(kSecond, "second") + "/WHO.TXT"), "two\n");
}

TEST_F(BurnTest, AnAudioCdFromWavMp3AndOggUploadsHoldsTheConvertedTracksSampleForSample) {
  sim({"insert", kFirst, "CD-R"});
  auto run = [&](std::vector<std::string> argv) {
    Child child(argv, {}, dir_.path());
    ASSERT_EQ(child.wait(), 0) << argv[0] << ": " << child.err();
  };
  // At 75 sectors a second, 1.3 s is 97.5 sectors, so this track cannot fill its last one and the
  // padding is put to the test.
  run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_.file("cd.wav"), "synth",
       "1.3", "sine", "440", "vol", "0.5"});
  run({"/usr/bin/sox", "-n", "-r", "22050", "-c", "1", "-b", "16", dir_.file("mono.wav"), "synth",
       "1", "sine", "330", "vol", "0.5"});
  run({"/usr/bin/lame", "--quiet", "-b", "128", dir_.file("cd.wav"), dir_.file("cd.mp3")});
  run({"/usr/bin/oggenc", "-Q", "-o", dir_.file("mono.ogg"), dir_.file("mono.wav")});
  auto c = alice();
  ASSERT_EQ(c->command("newSession audio"), "OK ");
  const std::pair<const char*, const char*> uploads[] = {
      {"wav", "cd.wav"}, {"mp3", "cd.mp3"}, {"ogg", "mono.ogg"}};
  for (const auto& [type, name] : uploads) {
    std::string bytes = readFile(dir_.file(name));
    c->send(std::string("putTrack ") + type + " " + std::to_string(bytes.size()) + "\n" + bytes);
    ASSERT_EQ(c->untilFinal().back(), "OK file stored") << name;
  }
  std::vector<std::string> lines = c->lines("burnSession");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  std::string sessions = readFile(logDir() + "/sessions");
  // The letter before the result is A here, where the data burns have S.
  EXPECT_NE(sessions.find(" A OK\n"), std::string::npos) << sessions;
  // What the server made of the uploads; the session stays in the spool after the burn.
  std::vector<std::string> converted;
  for (int n = 1; n <= 3; ++n) {
    char track[32];
    std::snprintf(track, sizeof track, "/track%03d.wav", n);
    // The session's directory is named after the user and the session, here alice-audio.
    converted.push_back(readFile(spoolDir() + "/alice-audio" + track));
  }
  sim({"load", kFirst});
  std::string tracks = sim({"tracks", kFirst});
  // One track for each upload; tracks run together or left out would change the count.
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 3) << tracks;
  for (int n = 1; n <= 3; ++n) {
    std::string out = dir_.file("extracted" + std::to_string(n) + ".wav");
    sim({"extract", kFirst, out, "--track", std::to_string(n)});
    std::string disc = readFile(out);
    // Tracks count from 1, the vector from 0.
    const std::string& mine = converted[static_cast<size_t>(n - 1)];
    ASSERT_GE(mine.size(), 44u);
    // A CD track is whole sectors of 2352 bytes: the disc holds the samples, then zeros.
    std::string samples = mine.substr(44);
    // Checked before the comparison, which would otherwise just report a disc that is too short as
    // different samples.
    ASSERT_GE(disc.size(), 44 + samples.size()) << n;
    EXPECT_EQ(disc.substr(44, samples.size()), samples) << "track " << n;
    // The first track has 229320 bytes of samples. 97 sectors hold 228144 and 98 hold 230496, so
    // the disc adds 1176 zero bytes. The search below starts right after the samples and must find
    // nothing but zeros.
    EXPECT_EQ((disc.size() - 44) % 2352, 0u) << n;
    EXPECT_EQ(disc.find_first_not_of('\0', 44 + samples.size()), std::string::npos) << n;
  }
}

TEST_F(BurnTest, TheDrivesRefusalsEndTheJobWithTheirTexts) {
  const std::pair<const char*, const char*> faults[] = {
      {"reload", "ERR Hardware error. Try again!"},
      {"high-speed", "ERR Trying to use high speed medium on low speed writer."}};
  auto c = alice();
  for (const auto& [fault, reply] : faults) {
    // A refused disc stays in the drive, so from the second pass on it has to be taken out first.
    if (driveStatus(kFirst).find(" medium=none ") == std::string::npos) sim({"remove", kFirst});
    sim({"insert", kFirst, "CD-R"});
    sim({"fault", kFirst, fault});
    ASSERT_EQ(c->command(std::string("newSession ") + fault), "OK ");
    upload(*c, "a.txt", "a");
    std::vector<std::string> lines = c->lines("burnSession");
    // The comparison is with the whole last line, as the client shows this text to its user.
    EXPECT_EQ(lines.back(), reply) << joined(lines);
    // Clears the fault, so the next pass meets its own and not this one.
    sim({"fault", kFirst, "none"});
  }
}

TEST_F(BurnTest, AFailureOfAFurtherWorkerIsLoggedAndNamedBeforeTheSuccess) {
  sim({"fault", kSecond, "write-error"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", std::string(100000, 'a'));
  ASSERT_EQ(c->command("setCopies 2"), "OK ");
  // Without a loader's medium each writer gets a single disc, so the two copies have to be made on
  // different writers, one of them the faulty one.
  std::vector<std::string> lines = burnOnBothWriters(*c);
  std::string log = d_.child->out();
  // Which worker took the failing writer is a race; the command's answer follows it: only
  // worker 0's failure is the command's.
  bool furtherWorkerFailed =
      std::regex_search(log, std::regex(" L5 worker [0-9]+01: write error\n"));
  // If worker 0 had the good writer, the command succeeds although a copy is missing; if it had
  // the faulty one, the command fails although the other copy was made.
  EXPECT_EQ(lines.back(), furtherWorkerFailed ? "OK cdrecord success" : "ERR write error")
      << joined(lines) << log;
  // A copy the further writer did not make is named to the client before the command's end.
  if (furtherWorkerFailed) {
    // The next line looks at the last but one entry, which needs at least two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "HINT copy failed: write error") << joined(lines);
  } else {
    EXPECT_EQ(joined(lines).find("copy failed"), std::string::npos) << joined(lines);
  }
  std::string sessions = readFile(logDir() + "/sessions");
  // Whichever worker failed, one copy was made and one was not, and the statistics record both.
  EXPECT_NE(sessions.find(" S OK\n"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" S write_error\n"), std::string::npos) << sessions;
  // The further worker comes to its regular end in both outcomes, so a failure does not leave it
  // hanging.
  EXPECT_TRUE(std::regex_search(log, std::regex(" L5 worker [0-9]+01 ready\n"))) << log;
}

TEST_F(BurnTest, AClientThatAcceptsTheEjectedDiscAfterAllHasItsTrayClosedAndTheDiscBurnt) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "accepted\n");
  // Turns the job against the very disc that is in the drive, which makes the server eject it as
  // blank.
  ASSERT_EQ(c->command("setRejectEmptyCD"), "OK ");
  c->send("burnSession\n");
  std::vector<std::string> lines = c->until("902 medium is blank -> eject");
  ASSERT_EQ(lines.back(), "902 medium is blank -> eject") << joined(lines);
  // The line comes before the tray opens.
  auto until = std::chrono::steady_clock::now() + 10s;
  // Polls for at most 10 s; the check after the loop then reports the state of the drive if the
  // tray stayed shut.
  while (driveStatus(kFirst).find(" tray=open ") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(driveStatus(kFirst).find(" tray=open "), std::string::npos) << driveStatus(kFirst);
  // The setting changes while the job is waiting. The disc still lies in the open tray, so the
  // server has to close it and look at the same disc again.
  c->send("setAcceptEmptyCD\n");
  lines = c->until("");
  EXPECT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  // The capitals come from the plain ISO 9660 name, as this session has no Rock Ridge.
  EXPECT_EQ(readFile(discTree(kFirst, "accepted") + "/A.TXT"), "accepted\n");
}

TEST_F(BurnTest, AClientThatGoesAwayWhileItsWorkersWaitForDiscsEndsEveryWait) {
  // Both trays are open, so both workers are still waiting for discs when the connection closes.
  sim({"eject", kFirst});
  sim({"eject", kSecond});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.txt", "a");
  ASSERT_EQ(c->command("setCopies 2"), "OK ");
  c->send("burnSession\n");
  // The hint comes once for each worker. Reading it twice makes sure that both hold a writer
  // before the client leaves.
  ASSERT_EQ(c->until("HINT writer reserved").back(), "HINT writer reserved");
  ASSERT_EQ(c->until("HINT writer reserved").back(), "HINT writer reserved");
  c->close();
  // Both writers are given back within a few polls, not at the end of the reservation time.
  auto until = std::chrono::steady_clock::now() + 30s;
  // Looks for the further worker, whose number ends in 01: it has to learn that the client is gone
  // just as worker 0 does.
  std::regex given(" L5 worker [0-9]+01: reservation cancelled\n");
  while (!std::regex_search(d_.child->out(), given) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::regex_search(d_.child->out(), given)) << d_.child->out();
  sim({"insert", kFirst, "CD-R"});
  auto next = alice();
  ASSERT_EQ(next->command("newSession next"), "OK ");
  upload(*next, "b.txt", "b");
  // Nobody inserted a disc in the second drive, so this burn needs the first writer to be free
  // again.
  EXPECT_EQ(next->lines("burnSession").back(), "OK cdrecord success");
}

// Has the image written to a file before the burn, where the other tests feed it to cdrecord as it
// is made.
class ImageFileTest : public BurnTest {
  std::string extraConfig() const override { return "imageOnTheFly = off\n"; }
};

TEST_F(ImageFileTest, ADataCdThroughAnImageFileReportsItsProgressAndHoldsTheFiles) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  ASSERT_EQ(c->command("setRockRidge"), "OK ");
  std::string big(3000000, '\0');
  // 253 does not divide the sector size, so neighbouring sectors differ: byte 0 is 0 and byte 2048
  // is 24.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  upload(*c, "big.bin", big);
  std::vector<std::string> lines = c->lines("burnSession");
  std::string text = joined(lines);
  ASSERT_EQ(lines.back(), "OK cdrecord success") << text;
  // The progress of making the image is reported with six decimals, and the amount in KByte on
  // lines of its own.
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT percentDone [0-9]+\\.[0-9]{6}\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("HINT KByte [0-9]+\n"))) << text;
  EXPECT_EQ(readFile(discTree(kFirst, "image") + "/big.bin"), big);
}

}  // namespace
