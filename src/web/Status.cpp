/*
 * Keeps the totals and a ring of the latest finished jobs, gathers the server's state and renders
 * both as HTML tables. Jobs come in through addSession: readSessionStatistics feeds it the logged
 * ones at start, the callback set by connectJobRecords the new ones. state copies the live figures
 * into a StatusState, and the static section functions format that copy without touching shared
 * data, so one copy can serve a whole page. lock_ guards totals and history. The HTML holds i18n
 * tags, colours included, which PageTemplate translates later.
 */
#include "web/Status.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/NoDestructor.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/Statistics.h"
#include "core/UniqueFile.h"
#include "core/Version.h"
#include "process/Mail.h"
#include "protocol/Server.h"
#include "protocol/SharedState.h"
#include "queue/WriterQueues.h"
#include "store/Store.h"
#include "web/Html.h"
#include "web/PageTemplate.h"
#include "web/StatusServer.h"

namespace {

const char* const kCellColor = "\"<i18n>colorTableCellBackground</i18n>\"";
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

std::string cell(const std::string& html) { return kCellStart + html + kCellEnd; }

// The time left until a reservation's deadline, 00:00:00 once it has passed.
std::string timeLeft(time_t deadline, time_t now) {
  // 3725 seconds left give "01:02:05". Hours do not wrap at a day: 100 hours give "100:00:00".
  long left = deadline > now ? static_cast<long>(deadline - now) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
  return text;
}

bool isOK(std::string_view result) {
  return result.size() == 2 && (result[0] == 'O' || result[0] == 'o') &&
         (result[1] == 'K' || result[1] == 'k');
}

// The fields of a line split at blanks and tabs, each with where it starts.
std::vector<std::pair<size_t, std::string_view>> fields(std::string_view line) {
  // The views point into line and last no longer than its characters. The start positions let
  // readSessionStatistics take a result with blanks as the rest of the line.
  std::vector<std::pair<size_t, std::string_view>> parts;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) parts.emplace_back(start, line.substr(start, i - start));
  }
  return parts;
}

}  // namespace

Status::Status(Config& config) : config_(config) { Log::get().write(4, "Status::Status()"); }

Status& Status::get() {
  static NoDestructor<Status> instance(Config::get());
  return instance.get();
}

void Status::addSession(const std::string& date, const std::string& time, const std::string& user,
                        int64_t sizeKB, const std::string& result) {
  // Read before lock_ is taken, so that the configuration is not called while it is held.
  bool showUsers = config_.getActiveBoolean("showUsers");
  std::string size =
      sizeKB <= 1024 ? std::to_string(sizeKB) + " KB" : std::to_string(sizeKB / 1024) + " MB";
  MutexLock guard(lock_);
  if (isOK(result)) {
    totals_.okSinceStart += 1;
    // Whole megabytes are added and a session's remainder is dropped: two sessions of 1500 KB
    // count as 2 MB.
    totals_.mbSinceStart += sizeKB / 1024;
  }
  totals_.jobNumber += 1;
  totals_.jobsSinceStart += 1;
  // Formatted once, under lock_ because the row carries the job number just drawn. The setting at
  // this moment decides whether the user is shown; a later change does not alter older rows, and
  // the job does not store a hidden name.
  std::string row = cell(std::to_string(totals_.jobNumber)) + cell(htmlEscape(date)) +
                    cell(htmlEscape(time)) + "<td align=\"center\" bgcolor=" + kCellColor + ">" +
                    (showUsers ? htmlEscape(user) : "<i18n>anonymous</i18n>") + kCellEnd +
                    "<td align=\"right\" bgcolor=" + kCellColor + " nowrap=\"nowrap\">" + size +
                    kCellEnd + cell(htmlEscape(result));
  Job job{
      totals_.jobNumber, date, time, showUsers ? std::optional(user) : std::nullopt, sizeKB, result,
      String(row)};
  // While the ring fills, historyStart_ stays put and the job goes behind the newest. Once it is
  // full, the oldest slot is reused: with three slots holding A, B and C, a job D replaces A in
  // slot 0 and the start becomes 1, which is B.
  if (historyCount_ < kHistorySize) {
    history_[(historyStart_ + historyCount_) % kHistorySize] = std::move(job);
    historyCount_ += 1;
  } else {
    history_[historyStart_] = std::move(job);
    historyStart_ = (historyStart_ + 1) % kHistorySize;
  }
}

// Replays the log through addSession, so that numbering and history go on across a restart. It has
// to run once and before new jobs arrive, because its end books everything counted so far as older
// than this start.
void Status::readSessionStatistics() {
  std::string path = config_.getActiveValue("logDir").str() + "/sessions";
  UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) return;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string_view line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto parts = fields(line);
    if (parts.size() < 6) continue;
    std::string_view bytesText = parts[5].second;
    int64_t bytes = 0;
    auto [end, error] =
        std::from_chars(bytesText.data(), bytesText.data() + bytesText.size(), bytes);
    // The field has to be a number up to its last character and fit 64 bits; "12x" drops the line.
    if (error != std::errc() || end != bytesText.data() + bytesText.size()) continue;
    std::string result;
    // The result runs from the eighth field to the end of the line, with "_" turned into blanks.
    // Lines with six or seven fields get an empty result: they count as jobs but not as successful
    // ones.
    if (parts.size() >= 8) {
      result = std::string(line.substr(parts[7].first));
      for (char& c : result) {
        if (c == '_') c = ' ';
      }
    }
    addSession(std::string(parts[0].second), std::string(parts[1].second),
               std::string(parts[2].second), bytes / 1024, result);
  }
  // addSession has booked the replayed jobs as new, so their sums move to the earlier side here.
  // jobNumber is not reset, and the next job continues the numbering. lock_ is taken this late
  // because addSession takes it itself.
  MutexLock guard(lock_);
  totals_.okBefore = totals_.okSinceStart;
  totals_.mbBefore = totals_.mbSinceStart;
  totals_.okSinceStart = 0;
  totals_.mbSinceStart = 0;
  totals_.jobsSinceStart = 0;
}

Status::Totals Status::totals() const {
  MutexLock guard(lock_);
  return totals_;
}

std::vector<String> Status::recentRows(size_t max) const {
  std::vector<String> rows;
  for (Job& job : recentJobs(max)) rows.push_back(std::move(job.row));
  return rows;
}

std::vector<Status::Job> Status::recentJobs(size_t max) const {
  MutexLock guard(lock_);
  std::vector<Job> jobs;
  // Counts back from the newest. With three full slots and the start at 1, i = 0 reads slot (1 + 3
  // - 1) % 3 = 0, the one written last, and i = 2 reads slot 1, the oldest.
  for (size_t i = 0; i < historyCount_ && i < max; ++i) {
    jobs.push_back(history_[(historyStart_ + historyCount_ - 1 - i) % kHistorySize]);
  }
  return jobs;
}

StatusState Status::state() const { return state(config_); }

StatusState Status::state(const Config& config) const {
  StatusState s;
  auto members = config.members();
  WriterSlots& slots = WriterSlots::get();
  for (size_t i = 0; i < members->writers.size() && i < WriterSlots::kSlots; ++i) {
    const WriterRecord& record = members->writers[i];
    s.writers.push_back({record.name, record.media, slots.status(static_cast<int>(i))});
  }
  if (std::shared_ptr<WriterQueues> queues = WriterQueues::get()) s.queues = queues->snapshot();
  // When s.store is not set, connectsSection and storeSection print "?" for the store's figures.
  // The local pointer keeps the store alive during these calls.
  if (std::shared_ptr<Store> store = Services::current().store()) {
    s.store = true;
    s.openSessions = store->getOpenSessions();
    s.sessionsTotal = store->getSessionsTotal();
    s.sizeInKBytes = store->getSizeInKBytes();
    s.maxSizeInKBytes = store->getMaxSizeInKBytes();
  }
  s.maxMBytesPerSession = members->maxMBytesPerSession;
  s.bytesUploaded = Store::bytesAccepted();
  s.openConnections = Server::openConnections();
  s.maxOpenConnections = config.getActiveInt("maxOpenConnections");
  s.maxOpenSessions = config.getActiveInt("maxOpenSessions");
  s.showUsers = config.getActiveBoolean("showUsers");
  s.now = std::time(nullptr);
  s.totals = totals();
  // A negative length would turn into a huge size_t and list the whole history, so zero or less
  // lists no jobs.
  int length = config.getActiveInt("historyLength");
  s.jobs = recentJobs(length > 0 ? static_cast<size_t>(length) : 0);
  return s;
}

// These take a fresh state per call, so two of them may disagree. A page with several sections
// passes one state to the static versions, as PageTemplate::pageParts does.
String Status::connectsSection() const { return connectsSection(state()); }
String Status::sessionsSection() const { return sessionsSection(state()); }
String Status::statisticsSection() const { return statisticsSection(state()); }
String Status::storeSection() const { return storeSection(state()); }
String Status::writersSection() const { return writersSection(state()); }
String Status::aboutPage() const { return aboutPage(config_.members()->toolVersions); }

const char* Status::stateName(int state) {
  // Indexed by the state itself, so the order has to follow the values of WriterStatus from kFree
  // to kReading; the texts in writersSection depend on it likewise.
  static const char* const kNames[] = {"free",    "reserved", "blanking",  "creating image",
                                       "writing", "fixating", "verifying", "reading"};
  return state >= WriterStatus::kFree && state <= WriterStatus::kReading ? kNames[state] : "";
}

String Status::connectsSection(const StatusState& s) {
  std::string projects = s.store ? std::to_string(s.openSessions) : "?";
  return String(
      "<tr>\n" + cell("<i18n>Connections</i18n>") + cell(std::to_string(s.openConnections)) +
      cell(std::to_string(s.maxOpenConnections)) + "</tr><tr>\n" + cell("<i18n>Projects</i18n>") +
      cell(projects) + cell(std::to_string(s.maxOpenSessions)) + "</tr>\n");
}

String Status::sessionsSection(const StatusState& s) {
  std::string html =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
      "</tr>\n";
  for (const Job& job : s.jobs) html += "<tr>" + job.row.str() + "</tr>\n";
  return String(html);
}

String Status::statisticsSection(const StatusState& s) {
  const Totals& t = s.totals;
  // Megabytes are added before the division: 600 earlier and 600 since the start make 1 GB,
  // whereas dividing them one by one would make 0.
  return String("<tr>" + cell("<i18n>Sessions</i18n>") + cell(std::to_string(t.okSinceStart)) +
                cell(std::to_string(t.okSinceStart + t.okBefore)) + "</tr>\n" + "<tr>" +
                cell("<i18n>GB written</i18n>") + cell(std::to_string(t.mbSinceStart / 1024)) +
                cell(std::to_string((t.mbBefore + t.mbSinceStart) / 1024)) + "</tr>\n");
}

String Status::storeSection(const StatusState& s) {
  auto figure = [&](int64_t value) { return s.store ? std::to_string(value) : std::string("?"); };
  return String(
      "<tr>" + cell(figure(s.sessionsTotal) + " <i18n>projects</i18n>") +
      cell(std::to_string(s.maxMBytesPerSession) + " <i18n>MB</i18n> <i18n>per project</i18n>") +
      "</tr><tr>" + cell(figure(s.sizeInKBytes / 1024) + " <i18n>MB</i18n>") +
      cell(figure(s.maxSizeInKBytes / 1024) + " <i18n>MB</i18n>") + "</tr>\n");
}

String Status::writersSection(const StatusState& s) {
  static const char* const kStateTexts[] = {
      "<i18n>free</i18n>",
      "<i18n>reserved</i18n>",
      "<i18n>blanking CD-RW</i18n> (cdrecord)",
      "<i18n>creating image</i18n> (mkisofs)",
      "<i18n>writing</i18n> (cdrecord)",
      "<i18n>fixating</i18n> (cdrecord)",
      "<i18n>verifying</i18n>",
      "<i18n>reading</i18n>",
  };
  std::string html;
  for (size_t i = 0; i < s.writers.size(); ++i) {
    const StatusState::Writer& w = s.writers[i];
    const WriterStatus& status = w.status;
    html += "<tr>" + cell(std::to_string(i + 1)) + cell(htmlEscape(w.name.view())) +
            cell(htmlEscape(w.media.view())) + kCellStart;
    bool known = status.state >= WriterStatus::kFree && status.state <= WriterStatus::kReading;
    if (known) html += kStateTexts[status.state];
    // The last cell is blank for a free writer, the time to the deadline for a reserved one and
    // the percentage otherwise, even for a state that has no text.
    std::string last = "&nbsp;" + std::to_string(status.percent) + "%";
    if (status.state == WriterStatus::kFree) {
      last = "&nbsp;";
    } else if (status.state == WriterStatus::kReserved) {
      if (s.showUsers) html += " <i18n>by</i18n> " + htmlEscape(status.holder.view());
      last = timeLeft(status.deadline, s.now);
    }
    html += std::string(kCellEnd) + kCellStart + last + kCellEnd + "</tr>";
  }
  return String(html);
}

String Status::aboutPage(const std::array<String, 7>& versions) {
  // A version is found by its position alone, so this order has to match the one in which the
  // configuration fills toolVersions.
  enum { kCdrdao, kCdrecord, kDvdRwTools, kMkisofs, kMpg123, kOgg123, kSox };
  const std::string box =
      "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellpadding=\"0\" "
      "cellspacing=\"0\">";
  const std::string inner = "<tr><td>\n<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n";
  const std::string header = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
  auto version = [&](int tool) { return htmlEscape(versions[static_cast<size_t>(tool)].view()); };
  auto row = [](const std::string& html) { return "<tr>" + cell(html) + "</tr>\n"; };
  auto named = [&](int tool, const char* home, const char* name) {
    // A tool without a version gets no row; cdrecord and mkisofs bypass this and are listed
    // regardless.
    if (versions[static_cast<size_t>(tool)].isEmpty()) return std::string();
    return row("<a href=\"" + std::string(home) + "\">" + name + "</a> " + version(tool));
  };

  // A whole page with its own head and body tags, so that generalParts can still fit fragments and
  // the error box into it.
  std::string html =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
      "        \"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n<title>" +
      std::string(kProgramName) + " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
  html +=
      "<table width=\"100%\">\n<tr><td height=\"100\" valign=\"middle\">\n<h2 align=\"center\">" +
      std::string(kProgramName) + kEdition + " " + kVersion + "</h2>\n";
  html += "<h3 align=\"center\"><i18n>aboutText</i18n><br>&copy; <a href=\"" +
          std::string(PageTemplate::kAuthorHome) + "\">" + PageTemplate::kAuthor + "</a></h3>\n";
  html +=
      "</td></tr>\n<tr><td align=\"center\">\n\n<table width=\"100%\"><tr><td valign=\"top\">\n\n";
  html += box + inner + header + "<th align=\"left\"><i18n>Translation</i18n></th></tr>\n" +
          "<tr>\n" + cell("<i18n>Translator(s)</i18n>") + "\n</tr>\n" + "</table>\n" +
          "</td></tr></table>\n\n";
  html += "</td><td valign=\"top\">\n\n";
  // The width goes inside the last tag of both strings: box ends in ">", hence size - 1, and inner
  // in ">" and a line break, hence size - 2.
  std::string wideBox = box;
  wideBox.insert(wideBox.size() - 1, " width=\"100%\"");
  std::string wideInner = inner;
  wideInner.insert(wideInner.size() - 2, " width=\"100%\"");
  html += wideBox + wideInner + header + "<th align=\"left\"><i18n>The local</i18n> " +
          kProgramName + " <i18n>uses</i18n>\n</th></tr>\n";
  html += named(kCdrdao, "https://cdrdao.sourceforge.net/", "cdrdao");
  bool dummy = versions[kCdrecord].indexOf("dummy") >= 0;
  html += row("<a href=\"" +
              std::string(dummy ? PageTemplate::kProjectHome : "https://www.cdrtools.de/") + "\">" +
              version(kCdrecord) + "</a>");
  html += named(kDvdRwTools, "https://fy.chalmers.se/~appro/linux/DVD+RW/", "dvd+rw-tools");
  html += named(kMpg123, "https://www.mpg123.de/", "mpg123");
  html += named(kOgg123, "https://xiph.org/vorbis/", "ogg123");
  html += named(kSox, "https://sox.sourceforge.net/", "sox");
  html += row("<a href=\"https://www.cdrtools.de/\">" + version(kMkisofs) + "</a>");
  html += "</table>\n</td></tr></table>\n\n";
  html += "</td></tr></table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  return String(html);
}

void connectJobRecords(Statistics& statistics, Status& status) {
  statistics.connect(
      [](const std::string& subject, const std::string& recipient, const std::string& body) {
        // The job's result stands whatever the mail program does; the log keeps why a report
        // did not go out.
        MailOutcome mail = sendMail(subject, recipient, body);
        if (!mail.sent) {
          Log::get().write(3, String::tmpRoot.append("error report to ")
                                  .append(String(recipient))
                                  .append(" not sent: ")
                                  .append(String(mail.detail)));
        }
      },
      [&status](const FinishedJob& job) {
        // status is captured by reference and has to live as long as statistics may call back.
        status.addSession(job.date, job.time, job.user, job.kilobytes, job.result);
      });
}

void Status::init() {
  // The log is replayed before the status server starts, so that the server does not run on
  // half-read totals. Port 0 means no server, and a failed start is logged without stopping the
  // program here.
  readSessionStatistics();
  uint16_t port = config_.members()->statusPortNo;
  if (port != 0 && !Thread::start(std::make_unique<StatusServer>(port))) {
    Log::get().write(1, "StatusServer: no thread could be started");
  }
}
