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
#include "process/Mail.h"
#include "web/Html.h"
#include "web/StatusServer.h"

namespace {

const char* const kCellColor = "\"<i18n>colorTableCellBackground</i18n>\"";
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

std::string cell(const std::string& html) { return kCellStart + html + kCellEnd; }

bool isOK(std::string_view result) {
  return result.size() == 2 && (result[0] == 'O' || result[0] == 'o') &&
         (result[1] == 'K' || result[1] == 'k');
}

// The fields of a line split at blanks and tabs, each with where it starts.
std::vector<std::pair<size_t, std::string_view>> fields(std::string_view line) {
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
  bool showUsers = config_.getActiveBoolean("showUsers");
  std::string size =
      sizeKB <= 1024 ? std::to_string(sizeKB) + " KB" : std::to_string(sizeKB / 1024) + " MB";
  MutexLock guard(lock_);
  if (isOK(result)) {
    totals_.okSinceStart += 1;
    totals_.mbSinceStart += sizeKB / 1024;
  }
  totals_.jobNumber += 1;
  std::string row = cell(std::to_string(totals_.jobNumber)) + cell(htmlEscape(date)) +
                    cell(htmlEscape(time)) + "<td align=\"center\" bgcolor=" + kCellColor + ">" +
                    (showUsers ? htmlEscape(user) : "<i18n>anonymous</i18n>") + kCellEnd +
                    "<td align=\"right\" bgcolor=" + kCellColor + " nowrap=\"nowrap\">" + size +
                    kCellEnd + cell(htmlEscape(result));
  if (historyCount_ < kHistorySize) {
    history_[(historyStart_ + historyCount_) % kHistorySize] = String(row);
    historyCount_ += 1;
  } else {
    history_[historyStart_] = String(row);
    historyStart_ = (historyStart_ + 1) % kHistorySize;
  }
}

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
    if (error != std::errc() || end != bytesText.data() + bytesText.size()) continue;
    std::string result;
    if (parts.size() >= 8) {
      result = std::string(line.substr(parts[7].first));
      for (char& c : result) {
        if (c == '_') c = ' ';
      }
    }
    addSession(std::string(parts[0].second), std::string(parts[1].second),
               std::string(parts[2].second), bytes / 1024, result);
  }
  MutexLock guard(lock_);
  totals_.okBefore = totals_.okSinceStart;
  totals_.mbBefore = totals_.mbSinceStart;
  totals_.okSinceStart = 0;
  totals_.mbSinceStart = 0;
}

Status::Totals Status::totals() const {
  MutexLock guard(lock_);
  return totals_;
}

std::vector<String> Status::recentRows(size_t max) const {
  MutexLock guard(lock_);
  std::vector<String> rows;
  for (size_t i = 0; i < historyCount_ && i < max; ++i) {
    rows.push_back(history_[(historyStart_ + historyCount_ - 1 - i) % kHistorySize]);
  }
  return rows;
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
        status.addSession(job.date, job.time, job.user, job.kilobytes, job.result);
      });
}

void Status::init() {
  readSessionStatistics();
  uint16_t port = config_.members()->statusPortNo;
  if (port != 0 && !Thread::start(std::make_unique<StatusServer>(port))) {
    Log::get().write(1, "StatusServer: no thread could be started");
  }
}
