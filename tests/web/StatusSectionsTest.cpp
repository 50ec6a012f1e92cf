// The status page's sections, the about page, /status.json and /metrics as builders over a
// recorded state: every writer state, reservations with and without owners, a store that is
// not there, the history cut to historyLength, the tools the about page lists, and the
// escaping of every text from outside in HTML, JSON and label values.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/Config.h"
#include "support/TestSupport.h"
#include "web/Status.h"

using namespace kivtest;

namespace {

// Opening tag of a plain table cell. The colour is an i18n key and not a colour, since the
// builders hand out markup that is still to be translated. The expected tables here are put
// together from this string through cell(), so a change to the cell markup has to be repeated
// here.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// The text goes in as it is, so a caller passes the escaped form the builder should produce, such
// as "&lt;" for "<".
std::string cell(const std::string& text) { return kCell + text + "</td>"; }

// Fills in what the row, JSON and metrics tests share. Deadline, holder and medium keep their
// defaults, and a test that needs them sets them on the stored writer afterwards. The JSON test
// relies on this: its second writer sets no medium type and shows up as "CD-R".
StatusState::Writer writer(const char* name, int state, int percent = 0) {
  StatusState::Writer w;
  w.name = String(name);
  w.media = String("CD-R, CD-RW");
  w.status.state = state;
  w.status.percent = percent;
  return w;
}

// Each case is the second of two rows. The first row is a plain free writer, so the test also
// shows that rows are numbered from 1 and that one writer's holder, deadline or percentage doesn't
// leak into the other's row.
TEST(StatusSectionsTest, EveryWriterStateHasItsRow) {
  struct Case {
    int state;
    int percent;
    time_t deadline;  // against now = 1000
    bool showUsers;
    // Expected contents of the last two cells, already escaped: the state with its tool or owner,
    // and then either the time left or the percentage.
    std::string stateCell;
    std::string lastCell;
  };
  // The last cell depends on the state. A free writer shows a bare "&nbsp;" even with 40 percent
  // set, and a reserved one shows the time left: 3600 + 2 * 60 + 5 seconds past now gives
  // 01:02:05. The others show their percentage, as does the unknown state 42, whose state cell
  // stays empty.
  const Case kCases[] = {
      {WriterStatus::kFree, 40, 0, true, "<i18n>free</i18n>", "&nbsp;"},
      {WriterStatus::kReserved, 0, 1000 + 3600 + 2 * 60 + 5, true,
       "<i18n>reserved</i18n> <i18n>by</i18n> al&lt;i&gt;ce@host", "01:02:05"},
      {WriterStatus::kReserved, 0, 1000 + 59, false, "<i18n>reserved</i18n>", "00:00:59"},
      // A deadline that has passed shows no time left, never a negative one.
      {WriterStatus::kReserved, 0, 990, false, "<i18n>reserved</i18n>", "00:00:00"},
      {WriterStatus::kBlanking, 7, 0, true, "<i18n>blanking CD-RW</i18n> (cdrecord)", "&nbsp;7%"},
      {WriterStatus::kCreatingImage, 12, 0, true, "<i18n>creating image</i18n> (mkisofs)",
       "&nbsp;12%"},
      {WriterStatus::kWriting, 55, 0, true, "<i18n>writing</i18n> (cdrecord)", "&nbsp;55%"},
      {WriterStatus::kFixating, 99, 0, true, "<i18n>fixating</i18n> (cdrecord)", "&nbsp;99%"},
      {WriterStatus::kVerifying, 3, 0, true, "<i18n>verifying</i18n>", "&nbsp;3%"},
      {WriterStatus::kReading, 100, 0, true, "<i18n>reading</i18n>", "&nbsp;100%"},
      {42, 8, 0, true, "", "&nbsp;8%"},
  };
  for (const Case& c : kCases) {
    StatusState state;
    state.now = 1000;
    state.showUsers = c.showUsers;
    state.writers.push_back(writer("Idle drive", WriterStatus::kFree));
    state.writers.push_back(writer("SIM <DVD> & \"RW\"", c.state, c.percent));
    // Deadline and holder are set whatever the state, so the cases for writing, reading and the
    // like also prove that those rows ignore them. With showUsers off, the reserved rows have to
    // drop the holder too.
    state.writers[1].status.deadline = c.deadline;
    state.writers[1].status.holder = String("al<i>ce@host");
    EXPECT_EQ(Status::writersSection(state).str(),
              "<tr>" + cell("1") + cell("Idle drive") + cell("CD-R, CD-RW") +
                  cell("<i18n>free</i18n>") + cell("&nbsp;") + "</tr>" + "<tr>" + cell("2") +
                  cell("SIM &lt;DVD&gt; &amp; &quot;RW&quot;") + cell("CD-R, CD-RW") +
                  cell(c.stateCell) + cell(c.lastCell) + "</tr>")
        << "state " << c.state;
  }
}

// Without a store, the open projects, the project count and both spool sizes turn into "?". The
// connection figures, the limit of 3 open projects and the 700 MB per project don't depend on the
// store and stay.
TEST(StatusSectionsTest, ConnectionsAndStoreShowQuestionMarksWithoutAStore) {
  StatusState state;
  state.openConnections = 2;
  state.maxOpenConnections = 10;
  state.maxOpenSessions = 3;
  state.maxMBytesPerSession = 700;
  state.openSessions = 1;
  state.sessionsTotal = 4;
  // One KB short of 6 MB: 6143 / 1024 is cut to 5, so a builder that rounded would show 6 and
  // fail.
  state.sizeInKBytes = 5 * 1024 + 1023;
  state.maxSizeInKBytes = 2048 * 1024;
  // The counts keep their values in both rounds, so the store flag alone decides between number
  // and question mark.
  for (bool store : {true, false}) {
    state.store = store;
    std::string open = store ? "1" : "?";
    EXPECT_EQ(Status::connectsSection(state).str(),
              "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("2") + cell("10") + "</tr><tr>\n" +
                  cell("<i18n>Projects</i18n>") + cell(open) + cell("3") + "</tr>\n");
    EXPECT_EQ(Status::storeSection(state).str(),
              "<tr>" + cell((store ? "4" : "?") + std::string(" <i18n>projects</i18n>")) +
                  cell("700 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                  cell((store ? "5" : "?") + std::string(" <i18n>MB</i18n>")) +
                  cell((store ? "2048" : "?") + std::string(" <i18n>MB</i18n>")) + "</tr>\n");
  }
}

TEST(StatusSectionsTest, StatisticsCountSinceStartAndInAll) {
  StatusState state;
  state.totals.okSinceStart = 3;
  state.totals.okBefore = 4;
  // The MB are added before they are turned into GB: 2047 MB since start is cut to 1 GB, while
  // 2047 + 1 = 2048 MB in all makes 2 GB. Cutting both parts first would give 1 + 0 = 1.
  state.totals.mbSinceStart = 2047;
  state.totals.mbBefore = 1;
  EXPECT_EQ(Status::statisticsSection(state).str(),
            "<tr>" + cell("<i18n>Sessions</i18n>") + cell("3") + cell("7") + "</tr>\n" + "<tr>" +
                cell("<i18n>GB written</i18n>") + cell("1") + cell("2") + "</tr>\n");
}

// Runs a real Status on a configuration read from a temporary directory, where the other tests
// fill a StatusState by hand. status_ is built from *config_ and declared after it, so it is
// destroyed first.
class StatusStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("log"));
    // The values the test looks for again in the state: users hidden, ten jobs of history and
    // seven connections at most.
    writeFile(dir_.file("config"), "logDir=" + dir_.file("log") +
                                       "\nshowUsers=off\nhistoryLength=10\nanonymousUse=on\n"
                                       "maxOpenConnections=7\n");
    EnvVar where("KivserverConfig", dir_.file("config").c_str());
    config_ = std::make_unique<Config>();
    config_->load(dir_.file("config"));
    // A fatal failure here leaves SetUp before status_ is made. GoogleTest then skips the test
    // body, so no test runs with a null status_.
    ASSERT_EQ(config_->getErrorText().str(), "");
    status_ = std::make_unique<Status>(*config_);
  }
  TempDir dir_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Status> status_;
};

// More jobs than historyLength go in, and state() has to cut both the rendered rows and the raw
// job list to the newest ten, newest first.
TEST_F(StatusStateTest, TheHistoryShowsTheNewestHistoryLengthJobs) {
  for (int i = 1; i <= 25; ++i) {
    // User name and size are derived from the job number, so a job that turns up in the wrong
    // place can be told from its neighbours.
    status_->addSession("2026-12-21", "10:00:00", "u" + std::to_string(i), i, "OK");
  }
  StatusState state = status_->state();
  EXPECT_EQ(state.maxOpenConnections, 7);
  EXPECT_FALSE(state.showUsers);
  std::string section = Status::sessionsSection(state).str();
  const std::string header =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
      "</tr>\n";
  ASSERT_EQ(section.substr(0, header.size()), header);
  std::string expected = header;
  // The rows come from recentRows() itself, so this checks how many there are, their order and the
  // wrapping in "<tr>", not the markup inside a row.
  for (const String& row : status_->recentRows(10)) expected += "<tr>" + row.str() + "</tr>\n";
  EXPECT_EQ(section, expected);
  // Has to be fatal: front() and back() on an empty vector are undefined.
  ASSERT_EQ(state.jobs.size(), 10u);
  EXPECT_EQ(state.jobs.front().number, 25);
  // Ten jobs counted down from 25 end at 16, so job 15 is the first one cut.
  EXPECT_EQ(state.jobs.back().number, 16);
  // The raw fields stay beside the row; the user is hidden as the row hides it.
  EXPECT_EQ(state.jobs.front().sizeKB, 25);
  EXPECT_FALSE(state.jobs.front().user.has_value());
  // cell() matches a whole cell, so "25" can be found only as the job number; the size cell reads
  // "25 KB" and the user cell holds no bare number.
  EXPECT_NE(section.find(cell("25")), std::string::npos);
  EXPECT_EQ(section.find(cell("15")), std::string::npos);
}

TEST(StatusSectionsTest, TheAboutPageListsTheToolsThatWereFound) {
  // The slots are in a fixed order, which the full list further down shows: cdrdao, cdrecord,
  // dvd+rw-tools, mkisofs, mpg123, ogg123, sox. An empty string stands for a tool that was not
  // found.
  std::array<String, 7> versions{"", "Cdrecord-Clone 1.1.11", "", "mkisofs 1.1.11", "", "", ""};
  std::string plain = Status::aboutPage(versions).str();
  EXPECT_EQ(plain.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n", 0),
            0u);
  EXPECT_NE(plain.find("<title>Kivserver - <i18n>About</i18n></title>\n</head>\n\n<body>\n"),
            std::string::npos);
  EXPECT_NE(plain.find("<h2 align=\"center\">Kivserver Pro 2.6.5c</h2>\n"), std::string::npos);
  EXPECT_NE(plain.find("<tr>\n" + cell("<i18n>Translator(s)</i18n>") + "\n</tr>\n"),
            std::string::npos);
  EXPECT_NE(plain.find("<th align=\"left\"><i18n>The local</i18n> Kivserver <i18n>uses</i18n>\n"
                       "</th></tr>\n"),
            std::string::npos);
  // The two rows have to follow each other directly and the table has to close after them, so an
  // empty slot can't leave a blank row behind. For cdrecord and mkisofs the version text is itself
  // the link.
  EXPECT_NE(
      plain.find(cell("<a href=\"https://www.cdrtools.de/\">Cdrecord-Clone 1.1.11</a>") +
                 "</tr>\n<tr>" + cell("<a href=\"https://www.cdrtools.de/\">mkisofs 1.1.11</a>") +
                 "</tr>\n</table>\n</td></tr></table>\n\n"),
      std::string::npos)
      << plain;
  const std::string end = "</td></tr></table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  EXPECT_EQ(plain.substr(plain.size() - end.size()), end);
  // The other tools are listed as a linked name followed by the version. Searching for the name
  // between ">" and "</a>" finds just such a link and no chance mention elsewhere on the page.
  for (const char* name : {"cdrdao", "dvd+rw-tools", "mpg123", "ogg123", "sox"}) {
    EXPECT_EQ(plain.find(std::string(">") + name + "</a>"), std::string::npos) << name;
  }

  // Each optional tool shows once its version is known, in the page's order; a simulated
  // cdrecord links to the product's own home; versions are texts from outside.
  std::array<String, 7> all{
      "1.2.4", "cdrecord-dummy <sim>", "7.1", "mkisofs 1.1.11", "1.32.10", "1.4.0", "14.4.2"};
  std::string page = Status::aboutPage(all).str();
  // Position of the last piece found. Each search starts there, so the loop checks the order as
  // well as the presence; mkisofs comes last on the page although it is fourth in the array.
  size_t at = 0;
  for (const char* piece : {"\">cdrdao</a> 1.2.4",
                            "<a href=\"https://kivserver.example.org/\">cdrecord-dummy "
                            "&lt;sim&gt;</a>",
                            "\">dvd+rw-tools</a> 7.1", "\">mpg123</a> 1.32.10",
                            "\">ogg123</a> 1.4.0", "\">sox</a> 14.4.2", "\">mkisofs 1.1.11</a>"}) {
    size_t found = page.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\n" << page;
    // After a miss the position stays where it was. Searching on from npos would make the
    // remaining pieces fail too and hide which one is really absent.
    if (found != std::string::npos) at = found;
  }
}

TEST(StatusSectionsTest, TheJsonViewEscapesEveryTextAndHidesWhatThePageHides) {
  StatusState state;
  state.now = 1000;
  state.writers.push_back(writer("A \"q\" \\ b\x01\t\xC3\xB6\xF6", WriterStatus::kReserved));
  // 30 seconds after now, which is the expected secondsLeft.
  state.writers[0].status.deadline = 1030;
  state.writers[0].status.holder = String("bob@pc");
  state.writers[0].status.medium.mediumType = String("CD-RW");
  state.writers.push_back(writer("W2", WriterStatus::kWriting, 42));
  // A holder on a writer that is writing, not reserved: its owner has to be null even with
  // showUsers on.
  state.writers[1].status.holder = String("carol@pc");
  // Lists run parallel to the writers by index, and a request's rank is its position: 7 gets rank
  // 0 and 9 gets rank 1. The second writer's empty list still yields an entry.
  state.queues = {{7, 9}, {}};
  state.store = true;
  state.openSessions = 1;
  state.sessionsTotal = 2;
  state.sizeInKBytes = 3 * 1024;
  state.maxSizeInKBytes = 4 * 1024;
  state.maxMBytesPerSession = 700;
  state.openConnections = 1;
  state.maxOpenConnections = 10;
  state.totals.okSinceStart = 1;
  state.totals.okBefore = 2;
  Status::Job job;
  job.number = 3;
  job.date = "2026-12-21";
  job.time = "11:00:00";
  job.user = "d<a>n";
  job.sizeKB = 12;
  job.result = "OK";
  state.jobs.push_back(job);
  job.number = 2;
  // The job is reused, so date, time and size carry over to the second entry. A user without a
  // value becomes null in the JSON.
  job.user.reset();
  job.result = "write error: \"sense\"\n";
  state.jobs.push_back(job);

  // OWNER marks the one value that depends on showUsers; the loop below replaces it.
  const std::string writers =
      "{\"writers\":[{\"number\":1,\"name\":\"A \\\"q\\\" \\\\ b\\u0001\\t\xC3\xB6\\u00f6\","
      "\"media\":\"CD-R, CD-RW\",\"state\":\"reserved\",\"percent\":0,\"medium\":\"CD-RW\","
      "\"owner\":OWNER,\"secondsLeft\":30},"
      "{\"number\":2,\"name\":\"W2\",\"media\":\"CD-R, CD-RW\",\"state\":\"writing\","
      "\"percent\":42,\"medium\":\"CD-R\",\"owner\":null,\"secondsLeft\":null}],";
  // HTML escaping has no place here, so "d<a>n" stays as it is. The totals add both periods (1 + 2
  // = 3), and the spool's KB are shown as MB (3 * 1024 gives 3).
  const std::string rest =
      "\"queues\":[{\"writer\":1,\"requests\":[{\"id\":7,\"rank\":0},{\"id\":9,\"rank\":1}]},"
      "{\"writer\":2,\"requests\":[]}],"
      "\"history\":[{\"number\":3,\"date\":\"2026-12-21\",\"time\":\"11:00:00\","
      "\"user\":\"d<a>n\",\"sizeKB\":12,\"result\":\"OK\"},"
      "{\"number\":2,\"date\":\"2026-12-21\",\"time\":\"11:00:00\",\"user\":null,\"sizeKB\":12,"
      "\"result\":\"write error: \\\"sense\\\"\\n\"}],"
      "\"statistics\":{\"okSinceStart\":1,\"okTotal\":3,\"gbSinceStart\":0,\"gbTotal\":0},"
      "\"spool\":{\"projects\":2,\"openProjects\":1,\"usedMB\":3,\"maxMB\":4,"
      "\"maxMBPerProject\":700},\"connections\":{\"open\":1,\"max\":10}}\n";
  // The history is expected to be the same in both rounds: json() applies showUsers to the
  // writers' owners, while a hidden job user already arrives without a value.
  for (bool showUsers : {true, false}) {
    state.showUsers = showUsers;
    std::string expected = writers;
    expected.replace(expected.find("OWNER"), 5, showUsers ? "\"bob@pc\"" : "null");
    EXPECT_EQ(Status::json(state), expected + rest);
  }

  // The spool figures are still set, so null has to come from the flag. The limit per project
  // remains, as on the page.
  state.store = false;
  std::string noStore = Status::json(state);
  EXPECT_NE(noStore.find("\"spool\":{\"projects\":null,\"openProjects\":null,\"usedMB\":null,"
                         "\"maxMB\":null,\"maxMBPerProject\":700}"),
            std::string::npos)
      << noStore;
}

// Compares the whole text, so the order of the metrics and their HELP and TYPE lines count too.
// Writers are labelled by number, and neither the name "W1" nor the percentage appears.
TEST(StatusSectionsTest, TheMetricsGiveEveryWriterStateAndTheCounters) {
  StatusState state;
  state.writers.push_back(writer("W1", WriterStatus::kWriting, 42));
  // Failed jobs are not given directly but derived: 5 ended less 3 ok makes the expected 2.
  state.totals.jobsSinceStart = 5;
  state.totals.okSinceStart = 3;
  state.totals.okBefore = 100;  // before start: not in the counters
  state.bytesUploaded = 123456;
  state.openConnections = 2;
  state.store = true;
  // KB here, bytes in the output: 10 * 1024 = 10240 and 2048 * 1024 = 2097152.
  state.sizeInKBytes = 10;
  state.maxSizeInKBytes = 2048;
  std::string text = Status::metrics(state);
  EXPECT_EQ(text,
            "# HELP kivserver_jobs_total Burn jobs that ended since the server started.\n"
            "# TYPE kivserver_jobs_total counter\n"
            "kivserver_jobs_total{result=\"ok\"} 3\n"
            "kivserver_jobs_total{result=\"failed\"} 2\n"
            "# HELP kivserver_bytes_uploaded_total Bytes of uploaded data written to the spool "
            "since the server started.\n"
            "# TYPE kivserver_bytes_uploaded_total counter\n"
            "kivserver_bytes_uploaded_total 123456\n"
            "# HELP kivserver_writer_state 1 for the state each writer is in, 0 for the others.\n"
            "# TYPE kivserver_writer_state gauge\n"
            "kivserver_writer_state{writer=\"1\",state=\"free\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"reserved\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"blanking\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"creating image\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"writing\"} 1\n"
            "kivserver_writer_state{writer=\"1\",state=\"fixating\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"verifying\"} 0\n"
            "kivserver_writer_state{writer=\"1\",state=\"reading\"} 0\n"
            "# HELP kivserver_spool_used_bytes Bytes the projects in the spool take.\n"
            "# TYPE kivserver_spool_used_bytes gauge\n"
            "kivserver_spool_used_bytes 10240\n"
            "# HELP kivserver_spool_max_bytes Bytes the spool may take at most.\n"
            "# TYPE kivserver_spool_max_bytes gauge\n"
            "kivserver_spool_max_bytes 2097152\n"
            "# HELP kivserver_connections_open Command connections open now.\n"
            "# TYPE kivserver_connections_open gauge\n"
            "kivserver_connections_open 2\n");
  // Without a store there are no spool samples at all, rather than made-up ones.
  state.store = false;
  // The prefix also occurs in the HELP and TYPE lines, so those have to be gone along with the
  // samples.
  EXPECT_EQ(Status::metrics(state).find("kivserver_spool_"), std::string::npos);
}

}  // namespace
