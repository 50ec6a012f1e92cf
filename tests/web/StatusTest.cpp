// The job history as the status page will show it: the row of each job, the totals, the
// newest 100 rows, the history restored from the "sessions" file at start, and finished jobs
// arriving through the statistics writer.

#include "web/Status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Statistics.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// Opening tag of a plain cell, with the colour still an i18n key because the history stores its
// rows untranslated.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Adds the text unescaped; expected values are passed in their escaped form.
std::string cell(const std::string& text) { return kCell + text + "</td>"; }

// The row of job number n as the history stores it.
std::string row(int n, const std::string& date, const std::string& time, const std::string& user,
                const std::string& size, const std::string& result) {
  // Must match the stored markup byte for byte. User and size have cells of their own, centred and
  // right-aligned without wrapping, so cell() can't be used for them. The "<tr>" around the row is
  // not part of what the history stores.
  return cell(std::to_string(n)) + cell(date) + cell(time) +
         "<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + user +
         "</td><td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\" "
         "nowrap=\"nowrap\">" +
         size + "</td>" + cell(result);
}

// Converts to standard strings, order kept, so that a whole history can be compared with one
// EXPECT_EQ.
std::vector<std::string> texts(const std::vector<String>& rows) {
  std::vector<std::string> result;
  for (const String& r : rows) result.push_back(r.str());
  return result;
}

// Gives each test a Status on a configuration in a temporary directory. A test may call load()
// again to change showUsers; this makes a new Config and a new Status, so history, totals and
// numbering start afresh.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { load("on"); }

  void load(const char* showUsers) {
    // Does nothing if the directory is already there, so a second load() in the same test works.
    std::filesystem::create_directories(logDir());
    writeFile(dir_.file("config"),
              "logDir=" + logDir() + "\nshowUsers=" + showUsers + "\nanonymousUse=on\n");
    EnvVar where("KivserverConfig", dir_.file("config").c_str());
    config_ = std::make_unique<Config>();
    config_->load(dir_.file("config"));
    // Called from SetUp, a failure here keeps the test body from running; called from a test body,
    // it leaves just load().
    ASSERT_EQ(config_->getErrorText().str(), "");
    status_ = std::make_unique<Status>(*config_);
  }
  std::string logDir() const { return dir_.file("log"); }

  TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Status> status_;
};

TEST_F(StatusTest, EachJobIsOneNumberedRowWithItsSize) {
  struct Case {
    int64_t kilobytes;
    const char* size;
  };
  // Up to and including 1024 KB the size stays in KB; above that it is cut to whole MB: 1025 gives
  // 1, 3000 / 1024 gives 2 and 665600 / 1024 exactly 650.
  const Case cases[] = {
      {0, "0 KB"}, {1024, "1024 KB"}, {1025, "1 MB"}, {3000, "2 MB"}, {665600, "650 MB"},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const Case& c : cases) {
    status_->addSession("20030412", "15:10:44", "home@127.0.0.1", c.kilobytes, "OK");
    // recentRows() returns the newest job first, so each new row goes to the front while the
    // numbers count up from 1.
    expected.insert(expected.begin(),
                    row(++n, "20030412", "15:10:44", "home@127.0.0.1", c.size, "OK"));
  }
  EXPECT_EQ(texts(status_->recentRows(100)), expected);
  // A smaller limit keeps the newest rows, not the oldest.
  EXPECT_EQ(texts(status_->recentRows(2)),
            std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

TEST_F(StatusTest, OnlyJobsThatEndedOKCountInTheTotals) {
  status_->addSession("20030412", "10:00:00", "a@h", 3000, "OK");
  // The result is compared as a whole and without regard to case: "ok" counts, "not OK" doesn't.
  // The size is one KB short of 2 MB, so it adds 1; cutting the sum of 3000 + 2047 KB instead
  // would give 4 MB and not 3.
  status_->addSession("20030412", "10:00:01", "a@h", 2047, "ok");
  status_->addSession("20030412", "10:00:02", "a@h", 9000, "unknown cdrecord error");
  status_->addSession("20030412", "10:00:03", "a@h", 9000, "not OK");
  Status::Totals totals = status_->totals();
  // Failed jobs take a number as well, so this is 4 although two ended well.
  EXPECT_EQ(totals.jobNumber, 4);
  EXPECT_EQ(totals.okSinceStart, 2);
  EXPECT_EQ(totals.mbSinceStart, 2 + 1);  // each job cut to whole MB
  EXPECT_EQ(totals.okBefore, 0);
  EXPECT_EQ(totals.mbBefore, 0);
  // Failed jobs are listed all the same, with their text as it is.
  EXPECT_EQ(status_->recentRows(1)[0].str(),
            row(4, "20030412", "10:00:03", "a@h", "8 MB", "not OK"));
}

TEST_F(StatusTest, TextsFromOutsideAreEscapedAndUsersHiddenWhenShowUsersIsOff) {
  // Both user and result contain markup, since either may carry text the server did not write
  // itself.
  status_->addSession("20030412", "10:00:00", "<b>&\"x'@10.0.0.1", 1, "error <script>");
  EXPECT_EQ(status_->recentRows(1)[0].str(),
            row(1, "20030412", "10:00:00", "&lt;b&gt;&amp;&quot;x&#39;@10.0.0.1", "1 KB",
                "error &lt;script&gt;"));

  // The new Status has no jobs yet, so the next one is number 1 again. The user is replaced by an
  // i18n key when the row is made.
  load("off");
  status_->addSession("20030412", "10:00:00", "home@127.0.0.1", 1, "OK");
  EXPECT_EQ(status_->recentRows(1)[0].str(),
            row(1, "20030412", "10:00:00", "<i18n>anonymous</i18n>", "1 KB", "OK"));
}

TEST_F(StatusTest, OnlyTheNewestHundredRowsAreKept) {
  for (int i = 1; i <= 105; ++i) {
    // The size equals the job number, so each row shows which job it belongs to.
    status_->addSession("20030412", "10:00:00", "a@h", i, "OK");
  }
  // Asks for more than is kept, so the limit seen is that of the history and not of the call: of
  // 105 jobs the first five are gone and number 6 is the oldest.
  std::vector<std::string> rows = texts(status_->recentRows(1000));
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front(), row(105, "20030412", "10:00:00", "a@h", "105 KB", "OK"));
  EXPECT_EQ(rows.back(), row(6, "20030412", "10:00:00", "a@h", "6 KB", "OK"));
  // Dropping rows takes nothing away from the totals.
  EXPECT_EQ(status_->totals().jobNumber, 105);
  EXPECT_EQ(status_->totals().okSinceStart, 105);
}

TEST_F(StatusTest, TheSessionsFileRestoresTheHistoryAndTheTotalsBeforeStart) {
  const time_t end = 1050153044;  // some moment in April 2003
  // Three usable lines and two that are skipped. Skipped lines take no number, so dave is job 3
  // and not 5. bob's job failed: it is listed but adds nothing to the totals, which leaves 665600
  // KB and 3072 KB, or 650 + 3 MB.
  std::string file = sessionsLine(end, "alice", end - 100, end - 200, end - 50, 665600, "S", "OK") +
                     sessionsLine(end, "bob", end - 100, end - 200, end - 50, 2048, "A",
                                  "unknown cdrecord error") +
                     "20030412 15:10:44 carol 00:00:01 00:00:02 lots S OK\n" +  // no size: skipped
                     "short line\n" + sessionsLine(end, "dave", end, end, end, 3072, "SD", "ok");
  writeFile(logDir() + "/sessions", file);
  status_->readSessionStatistics();

  Status::Totals totals = status_->totals();
  EXPECT_EQ(totals.jobNumber, 3);
  EXPECT_EQ(totals.okBefore, 2);
  EXPECT_EQ(totals.mbBefore, 650 + 3);
  EXPECT_EQ(totals.okSinceStart, 0);
  EXPECT_EQ(totals.mbSinceStart, 0);
  // timeStamp() puts eight characters of date, a blank and then the time. Taking both from it
  // keeps the expected rows free of a fixed time zone.
  std::string date = timeStamp(end).substr(0, 8);
  std::string time = timeStamp(end).substr(9);
  EXPECT_EQ(texts(status_->recentRows(10)),
            (std::vector<std::string>{
                row(3, date, time, "dave", "3 MB", "ok"),
                row(2, date, time, "bob", "2 MB", "unknown cdrecord error"),
                row(1, date, time, "alice", "650 MB", "OK"),
            }));

  // Jobs after the start count from 0 and number on.
  status_->addSession(date, time, "a@h", 1024, "OK");
  EXPECT_EQ(status_->totals().okSinceStart, 1);
  EXPECT_EQ(status_->totals().jobNumber, 4);

  // Without a file nothing is read.
  Status fresh(*config_);
  // The fresh Status was made while the file still existed, so its empty history also shows that
  // constructing one reads nothing.
  std::filesystem::remove(logDir() + "/sessions");
  fresh.readSessionStatistics();
  EXPECT_TRUE(fresh.recentRows(10).empty());
  EXPECT_EQ(fresh.totals().okBefore, 0);
}

// The daemon's wiring: a failed job reaches the history with its text as it is and is mailed
// through the system's mail program (a recording one here).
TEST_F(StatusTest, FinishedJobsArriveThroughTheStatisticsWriter) {
  std::filesystem::create_directories(dir_.file("bin"));
  // Stands in for the mail program: it appends its arguments, each in brackets, then a line break
  // and the message from standard input, so one comparison covers both the call and the body.
  writeFile(dir_.file("bin/mail"),
            "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; "
            "echo; cat; } >> " +
                dir_.file("mail.log") + "\n");
  ::chmod(dir_.file("bin/mail").c_str(), 0755);
  // The test's directory comes first so that its "mail" is the one found; the system directories
  // stay because the script needs cat. The object lives until the test ends and so covers
  // recordJob().
  EnvVar path("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str());

  Statistics statistics;
  const time_t end = 1050153044;
  // A fixed clock makes the end of the job known; the row's date and time are expected to be
  // exactly this moment.
  statistics.setClock([end] { return end; });
  // Has to come before recordJob(), since the history learns of the job through this connection.
  connectJobRecords(statistics, *status_);
  JobRecord job;
  job.logDir = logDir();
  job.mailAddress = "ops@example.org";
  job.connectionStart = end - 3600;
  job.owner = "alice";
  job.userExtra = "home";
  job.peerName = "127.0.0.1";
  job.burnStart = end - 600;
  job.sessionOpen = end - 900;
  job.writerStarted = end - 500;
  // The size is the difference of the two counts in blocks of 2 KB: 359849 - 27049 = 332800
  // blocks, or 665600 KB, which the row shows as 650 MB.
  job.medium.blocksCurrent = 359849;
  job.medium.blocksRemaining = 27049;
  job.kind = "S";
  job.result = "unknown cdrecord error";
  statistics.recordJob(job);

  std::string date = timeStamp(end).substr(0, 8);
  std::string time = timeStamp(end).substr(9);
  EXPECT_EQ(texts(status_->recentRows(10)),
            std::vector<std::string>{
                row(1, date, time, "home@127.0.0.1", "650 MB", "unknown cdrecord error")});
  // The line in the mail starts with the time the connection began, not the time the job ended.
  // The log is read right after recordJob(), so the mail program must have finished by the time
  // that call returns.
  EXPECT_EQ(readFile(dir_.file("mail.log")), "[-s][CD-Writer-Error][ops@example.org]\n" +
                                                 timeStamp(end - 3600) +
                                                 " alice S unknown cdrecord error\n");
}

}  // namespace
