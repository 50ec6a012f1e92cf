// The statistics files as an administrator reads them: the bytes of each line, the error
// report that a failed job mails (through a recording mail program on the PATH), what
// happens when "sessions" cannot be written, and whole lines from jobs ending at once.

#include "core/Statistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/Mail.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

using kivtest::at;
using kivtest::lines;

const time_t kStart = at(2003, 4, 12, 14, 5, 9);
// One hour, 5 minutes and 35 seconds after kStart, which is the 01:05:35 in the connects lines
// further down.
const time_t kEnd = at(2003, 4, 12, 15, 10, 44);

TEST(StatisticsLines, ConnectsSessionsAndCDinfosByteForByte) {
  struct Case {
    const char* title;
    std::string line;
    std::string expected;
  };
  // A CD-R with 359849 blocks, 27049 of them left: 332800 blocks of 2048 bytes.
  const int64_t kb = sizeInKilobytes(359849, 27049, 2048);
  // Owners are padded to 20 characters, and the byte count of a connects line is set right in ten.
  // A sessions line gives its size unpadded and in bytes: 665600 kilobytes times 1024 is
  // 681574400. Its first duration runs from session open to burn start, the second from writer
  // start to the end; a session open time of 0 gives 00:00:00.
  const Case cases[] = {
      {"connects: 42 min 17 s, 681574400 bytes",
       connectsLine(kStart, "alice", kStart + 42 * 60 + 17, 681574400),
       "20030412 14:05:09 alice                00:42:17  681574400\n"},
      {"connects: more than 2^31 bytes",
       connectsLine(kStart, "alice", kStart, int64_t{5} * 1024 * 1024 * 1024),
       "20030412 14:05:09 alice                00:00:00 5368709120\n"},
      {"connects: an owner of more than 20 characters moves the rest right",
       connectsLine(kStart, "Linux-bob-workstation-7", kStart + 5, 0),
       "20030412 14:05:09 Linux-bob-workstation-7 00:00:05          0\n"},
      {"sessions: a successful job of kind S",
       sessionsLine(kEnd, "alice", kEnd - 1000, kEnd - 1000 - (35 * 60 + 2), kEnd - (8 * 60 + 51),
                    kb, "S", "OK"),
       "20030412 15:10:44 alice                00:35:02 00:08:51 681574400 S OK\n"},
      {"sessions: a failed job",
       sessionsLine(kEnd, "alice", kEnd - 1000, kEnd - 1000 - (35 * 60 + 2), kEnd - (8 * 60 + 51),
                    kb, "S", "unknown cdrecord error"),
       "20030412 15:10:44 alice                00:35:02 00:08:51 681574400 S "
       "unknown_cdrecord_error\n"},
      {"sessions: a disc copy on a connection that opened no session, size 0",
       sessionsLine(kEnd, "bob", kEnd - 60, 0, kEnd - 30, 0, "C", "OK"),
       "20030412 15:10:44 bob                  00:00:00 00:00:30 0 C OK\n"},
      {"sessions: control bytes in owner and result",
       sessionsLine(kEnd, "bo\tb\x7f", kEnd, kEnd, kEnd, 0, "SD", "bad\r\nline end"),
       "20030412 15:10:44 bo_b_                00:00:00 00:00:00 0 SD bad__line_end\n"},
      {"CDinfos: a CD-R at speed 16", cdinfosLine(12, false, 359849, 359849, 27049, 16, "OK"),
       // 12 in four, -1 in four twice, unknown in 14, " R", the blocks in six, the speed in two.
       "12     -1   -1        unknown  R 359849 359849  27049 16 OK\n"},
      {"CDinfos: an erasable disc without manufacturer, failed",
       cdinfosLine(-2, true, 2295104, 0, 0, 4, "unknown cdrecord error"),
       "-2     -1   -1        unknown RW 2295104      0      0  4 unknown_cdrecord_error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(StatisticsLines, DurationsSizesAndFields) {
  struct Duration {
    time_t seconds;
    const char* text;
  };
  // The hours wrap at a day, so 86400 seconds read 00:00:00 and 25:03:04 reads 01:03:04. A
  // negative span, as from a clock set back, gives zero.
  const Duration durations[] = {
      {0, "00:00:00"},     {59, "00:00:59"},    {3600 + 61, "01:01:01"},
      {86399, "23:59:59"}, {86400, "00:00:00"}, {25 * 3600 + 3 * 60 + 4, "01:03:04"},
      {-5, "00:00:00"},
  };
  for (const Duration& d : durations) EXPECT_EQ(durationText(d.seconds), d.text) << d.seconds;

  struct Size {
    int64_t current;
    int64_t remaining;
    int sectorSize;
    int64_t kilobytes;
  };
  // Used blocks times the sector size, in units of 1024 bytes: 359849 - 27049 = 332800 blocks of
  // 2048 bytes make 665600. When more blocks remain than exist, as with 100 and 200, the result is
  // 0, not negative.
  const Size sizes[] = {
      {359849, 27049, 2048, 665600},
      {1000, 1000, 2048, 0},  // nothing used
      {0, 27049, 2048, 0},    // no current blocks
      {0, 0, 2048, 0},
      {100, 200, 2048, 0},
      {3, 0, 512, 1},  // each division rounds toward zero
      {2295104, 0, 2048, 4590208},
      {int64_t{3} << 32, 0, 2048, (int64_t{3} << 32) * 2},  // beyond 32 bits
  };
  for (const Size& s : sizes) {
    EXPECT_EQ(sizeInKilobytes(s.current, s.remaining, s.sectorSize), s.kilobytes)
        << s.current << " " << s.remaining << " " << s.sectorSize;
  }

  EXPECT_EQ(statisticsField("plain-text_1"), "plain-text_1");
  // Blanks, control bytes and 0x7f become underscores, which keeps a value one field in a line
  // split at spaces; 0x80 passes unchanged. The literal is split after \x01 because the compiler
  // would otherwise read the following f as part of the hex number.
  EXPECT_EQ(statisticsField("a b\tc\nd\re\x01"
                            "f\x7fg\x80h"),
            "a_b_c_d_e_f_g\x80h");
  EXPECT_EQ(timeStamp(at(2003, 1, 2, 3, 4, 5)), "20030102 03:04:05");
}

// A Statistics object writing into a directory of its own, at a fixed time, with a mail
// program on the PATH that records its arguments and body.
class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::create_directories(logDir());
    // The script puts its arguments in brackets on one line and copies standard input below it. It
    // appends, so a second mail would show up as well.
    mailProgram("{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; cat; } >> " +
                dir_.file("mail.log") + "\n");
    statistics_.setClock([] { return kEnd; });
    // The mail callback reads mailLimit_ when it runs, so a test can shorten the limit after
    // SetUp.
    statistics_.connect(
        [this](const std::string& subject, const std::string& to, const std::string& body) {
          sendMail(subject, to, body, mailLimit_);
        },
        [this](const FinishedJob& job) { history_.push_back(job); });
  }

  // Replaces the script, so a test can swap in another program after SetUp. It needs the execute
  // bits to be run from the PATH.
  void mailProgram(const std::string& body) {
    writeFile(dir_.file("bin/mail"), "#!/bin/sh\n" + body);
    ::chmod(dir_.file("bin/mail").c_str(), 0755);
  }
  std::string logDir() const { return dir_.file("log"); }
  // A file that does not exist reads as "", so a test can compare with "" to show that nothing was
  // written.
  std::string file(const std::string& name) const {
    std::string path = logDir() + "/" + name;
    return std::filesystem::exists(path) ? readFile(path) : "";
  }
  std::string mails() const {
    return std::filesystem::exists(dir_.file("mail.log")) ? readFile(dir_.file("mail.log")) : "";
  }

  // The times are set back from kEnd to give the durations in the expected lines: 2102 seconds
  // from session open to burn start is 00:35:02, and 531 seconds from writer start to the end is
  // 00:08:51.
  JobRecord job(const std::string& result, const char* address = "ops@example.org") const {
    JobRecord j;
    j.logDir = logDir();
    // A null address leaves the field of the record as it was constructed, which is a different
    // case from an empty address.
    if (address != nullptr) j.mailAddress = address;
    j.connectionStart = kStart;
    j.owner = "alice";
    j.userExtra = "home";
    j.peerName = "127.0.0.1";
    j.burnStart = kEnd - 1000;
    j.sessionOpen = kEnd - 1000 - (35 * 60 + 2);
    j.writerStarted = kEnd - (8 * 60 + 51);
    j.medium = JobMedium{12, false, 359849, 359849, 27049, 2048, 16};
    j.kind = "S";
    j.result = result;
    return j;
  }

  TempDir dir_;
  // Must stay below dir_, since members are initialized in declaration order and this one uses its
  // path. The test's bin comes first so that its mail program is found before an installed one;
  // the system directories supply cat and sleep.
  EnvVar path_{"PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str()};
  std::chrono::milliseconds mailLimit_ = std::chrono::seconds(20);
  Statistics statistics_;
  // The callback adds to this without a lock, so the history calls have to come one at a time even
  // when jobs end on several threads.
  std::vector<FinishedJob> history_;
};

TEST_F(StatisticsTest, AJobWritesItsLinesAndHandsItsRowToTheHistory) {
  statistics_.recordJob(job("unknown cdrecord error"));
  EXPECT_EQ(file("sessions"),
            "20030412 15:10:44 alice                00:35:02 00:08:51 681574400 S "
            "unknown_cdrecord_error\n");
  EXPECT_EQ(file("CDinfos"),
            "12     -1   -1        unknown  R 359849 359849  27049 16 unknown_cdrecord_error\n");
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(history_[0].date, "20030412");
  EXPECT_EQ(history_[0].time, "15:10:44");
  EXPECT_EQ(history_[0].user, "home@127.0.0.1");
  EXPECT_EQ(history_[0].kilobytes, 665600);
  // The history keeps the result with its blanks and the size in kilobytes, while the sessions
  // line has underscores and bytes.
  EXPECT_EQ(history_[0].result, "unknown cdrecord error");

  // The files are appended to, never rewritten.
  statistics_.recordJob(job("OK"));
  EXPECT_EQ(lines(file("sessions")).size(), 2u);
  EXPECT_EQ(lines(file("CDinfos")).back(),
            "12     -1   -1        unknown  R 359849 359849  27049 16 OK");
  statistics_.recordConnection(logDir(), connectsLine(kStart, "alice", kEnd, 17));
  statistics_.recordConnection(logDir(), connectsLine(kStart, "bob", kEnd, 0));
  EXPECT_EQ(file("connects"),
            "20030412 14:05:09 alice                01:05:35         17\n"
            "20030412 14:05:09 bob                  01:05:35          0\n");
}

TEST_F(StatisticsTest, OnlyAFailedJobWithAnAddressIsMailed) {
  struct Case {
    const char* result;
    const char* address;
    const char* mail;  // what the mail program received, "" for no run
  };
  // The result counts as success when the whole text is OK in upper or lower case; "OK, but not
  // verified" is mailed like a failure. The mail body keeps the blanks and starts with the
  // connection's start, not the job's end.
  const Case cases[] = {
      {"OK", "ops@example.org", ""},
      {"ok", "ops@example.org", ""},
      {"Ok", "ops@example.org", ""},
      {"unknown cdrecord error", nullptr, ""},
      {"unknown cdrecord error", "", ""},
      {"unknown cdrecord error", "ops@example.org",
       "[-s][CD-Writer-Error][ops@example.org]\n"
       "20030412 14:05:09 alice S unknown cdrecord error\n"},
      {"OK, but not verified", "ops@example.org",
       "[-s][CD-Writer-Error][ops@example.org]\n"
       "20030412 14:05:09 alice S OK, but not verified\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " to " + (c.address ? c.address : "<none>"));
    // The mail log is removed for each case, but CDinfos and the history keep growing together.
    // That is why both are compared with the rows counted before the job.
    std::filesystem::remove(dir_.file("mail.log"));
    size_t rows = history_.size();
    statistics_.recordJob(job(c.result, c.address));
    EXPECT_EQ(mails(), c.mail);
    // The mail changes nothing else: the row and the medium line follow it.
    EXPECT_EQ(history_.size(), rows + 1);
    EXPECT_EQ(lines(file("CDinfos")).size(), rows + 1);
  }
}

TEST_F(StatisticsTest, AMailProgramThatHangsIsKilledAndTheJobEnds) {
  // exec turns the shell into sleep under the same process id, so the number written by echo is
  // that of the process which hangs.
  mailProgram("echo $$ > " + dir_.file("mail.pid") + "\nexec sleep 600\n");
  // Without this the test would wait out the 20 seconds of the fixture.
  mailLimit_ = std::chrono::seconds(1);
  statistics_.recordJob(job("unknown cdrecord error"));
  EXPECT_EQ(lines(file("CDinfos")).size(), 1u);
  EXPECT_EQ(history_.size(), 1u);
  // The program is gone with the job's end, not left sleeping.
  ASSERT_TRUE(std::filesystem::exists(dir_.file("mail.pid")));
  pid_t mail = static_cast<pid_t>(std::stol(readFile(dir_.file("mail.pid"))));
  EXPECT_FALSE(running(mail));
}

TEST_F(StatisticsTest, AnUnwritableSessionsFileStopsTheWholeRecord) {
  // A directory in its place cannot be opened for writing, whoever runs the test.
  std::filesystem::create_directories(logDir() + "/sessions");
  // The job has failed and has an address, so it would normally be mailed. Sessions is therefore
  // opened before the mail, the history and CDinfos, and its failure ends the record.
  statistics_.recordJob(job("unknown cdrecord error"));
  EXPECT_TRUE(history_.empty());
  EXPECT_EQ(file("CDinfos"), "");
  EXPECT_EQ(mails(), "");

  // A log directory that is missing altogether is passed over as well.
  JobRecord elsewhere = job("OK");
  elsewhere.logDir = dir_.file("missing");
  statistics_.recordJob(elsewhere);
  statistics_.recordConnection(dir_.file("missing"), connectsLine(kStart, "alice", kEnd, 0));
  EXPECT_TRUE(history_.empty());
  // Recording does not create the missing directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(StatisticsTest, JobsEndingAtOnceWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kJobs; ++i) {
        // Both results are mixed so that lines of different length meet in the files. The null
        // address keeps mail programs from being started.
        JobRecord j = job(t % 2 == 0 ? "OK" : "unknown cdrecord error", nullptr);
        // The longest owner, "writer-7-job-39", has 15 characters and fits the column of 20, so
        // the patterns below can expect padding behind it.
        j.owner = "writer-" + std::to_string(t) + "-job-" + std::to_string(i);
        statistics_.recordJob(j);
        statistics_.recordConnection(logDir(), connectsLine(kStart, j.owner, kEnd, i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex session(
      R"(20030412 15:10:44 writer-[0-9]-job-[0-9]{1,2} +00:35:02 00:08:51 681574400 S )"
      R"((OK|unknown_cdrecord_error))");
  const std::regex medium(
      R"(12     -1   -1        unknown  R 359849 359849  27049 16 (OK|unknown_cdrecord_error))");
  const std::regex connection(
      R"(20030412 14:05:09 writer-[0-9]-job-[0-9]{1,2} +01:05:35 +[0-9]{1,2})");
  struct File {
    const char* name;
    const std::regex& line;
  };
  for (const File& f :
       {File{"sessions", session}, File{"CDinfos", medium}, File{"connects", connection}}) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> written = lines(file(f.name));
    EXPECT_EQ(written.size(), static_cast<size_t>(kThreads * kJobs));
    // The pattern has to cover the whole line, so a torn line or two lines run together fail, even
    // if the count of 320 happens to be right.
    for (const std::string& line : written) EXPECT_TRUE(std::regex_match(line, f.line)) << line;
  }
  EXPECT_EQ(history_.size(), static_cast<size_t>(kThreads * kJobs));
}

}  // namespace
