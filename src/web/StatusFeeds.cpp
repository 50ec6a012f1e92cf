// The machine-readable views of the status page: /status.json and the Prometheus text of
// /metrics. Both are built from the same StatusState as the page and show nothing it does
// not: a writer's owner only while it is reserved and showUsers is on, the history's users
// as its rows recorded them.

#include <cstdio>
#include <string>
#include <string_view>

#include "web/Status.h"

namespace {

// A JSON string. Valid UTF-8 stays as it is; a byte that is not part of a UTF-8 sequence is
// read as Latin-1 (the older files and tools write that), so the document is always UTF-8.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  // The loop header does not advance i: a sequence that is copied whole steps over its own length
  // and continues, while the other branches fall through to the ++i at the end.
  for (size_t i = 0; i < text.size();) {
    // Plain char may be signed; without the cast a byte such as 0xe4 would be negative and end up
    // in the branch for control characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool valid = length > 0 && i + length <= text.size();
      // Each following byte must have the form 10xxxxxx; the first that does not ends the loop.
      for (size_t k = 1; valid && k < length; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (valid && length == 3) {
        auto second = static_cast<unsigned char>(text[i + 1]);
        // No overlong forms and no surrogates.
        valid = !(c == 0xe0 && second < 0xa0) && !(c == 0xed && second >= 0xa0);
      } else if (valid && length == 4) {
        // After 0xf0 a second byte below 0x90 would be an overlong form, after 0xf4 one from 0x90
        // up would lie beyond U+10FFFF.
        auto second = static_cast<unsigned char>(text[i + 1]);
        valid = !(c == 0xf0 && second < 0x90) && !(c == 0xf4 && second >= 0x90);
      }
      if (valid) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string jsonString(const String& text) { return jsonString(text.view()); }
// The conversion to string_view is spelled out because a plain jsonString(text) would choose this
// overload again and never return.
std::string jsonString(const std::string& text) { return jsonString(std::string_view(text)); }

// A label value of the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the two header lines of one metric. They belong once before the samples of that name, so
// callers with several samples call this ahead of their loop.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// The object is put together by hand in one pass: texts go through jsonString, a comma precedes
// each array element but the first, and the literal that opens a section also closes the one
// before it. A change to one literal therefore has to keep the brackets of its neighbours
// balanced.
std::string Status::json(const StatusState& s) {
  std::string out = "{\"writers\":[";
  for (size_t i = 0; i < s.writers.size(); ++i) {
    const StatusState::Writer& w = s.writers[i];
    const WriterStatus& status = w.status;
    bool reserved = status.state == WriterStatus::kReserved;
    if (i > 0) out += ",";
    // Writers are numbered from 1. The owner and secondsLeft are null unless the writer is
    // reserved; with a deadline of 1000 and now at 940 the latter is 60, and once the deadline has
    // passed it stays at 0 instead of turning negative.
    out += "{\"number\":" + std::to_string(i + 1) + ",\"name\":" + jsonString(w.name) +
           ",\"media\":" + jsonString(w.media) +
           ",\"state\":" + jsonString(std::string_view(stateName(status.state))) +
           ",\"percent\":" + std::to_string(status.percent) +
           ",\"medium\":" + jsonString(status.medium.mediumType) + ",\"owner\":" +
           (reserved && s.showUsers ? jsonString(status.holder) : std::string("null")) +
           ",\"secondsLeft\":" +
           (reserved ? std::to_string(status.deadline > s.now ? status.deadline - s.now : 0)
                     : std::string("null")) +
           "}";
  }
  out += "],\"queues\":[";
  // The writer number is the queue's index plus one, which matches "number" above; rank 0 is the
  // head of the queue.
  for (size_t i = 0; i < s.queues.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"writer\":" + std::to_string(i + 1) + ",\"requests\":[";
    for (size_t rank = 0; rank < s.queues[i].size(); ++rank) {
      if (rank > 0) out += ",";
      out += "{\"id\":" + std::to_string(s.queues[i][rank]) + ",\"rank\":" + std::to_string(rank) +
             "}";
    }
    out += "]}";
  }
  out += "],\"history\":[";
  for (size_t i = 0; i < s.jobs.size(); ++i) {
    const Job& job = s.jobs[i];
    if (i > 0) out += ",";
    out += "{\"number\":" + std::to_string(job.number) + ",\"date\":" + jsonString(job.date) +
           ",\"time\":" + jsonString(job.time) +
           ",\"user\":" + (job.user ? jsonString(*job.user) : std::string("null")) +
           ",\"sizeKB\":" + std::to_string(job.sizeKB) + ",\"result\":" + jsonString(job.result) +
           "}";
  }
  const Totals& t = s.totals;
  // The megabytes are added before the division, so the remainders count together: 1500 before and
  // 600 since start give 2100 / 1024 = 2, where dividing each first would give 1.
  out += "],\"statistics\":{\"okSinceStart\":" + std::to_string(t.okSinceStart) +
         ",\"okTotal\":" + std::to_string(t.okSinceStart + t.okBefore) +
         ",\"gbSinceStart\":" + std::to_string(t.mbSinceStart / 1024) +
         ",\"gbTotal\":" + std::to_string((t.mbBefore + t.mbSinceStart) / 1024) + "}";
  // Gives null without a store, so that a client can tell a missing store from an empty one. The
  // limit for each project does not pass through here and is a number either way.
  auto figure = [&](int64_t value) {
    return s.store ? std::to_string(value) : std::string("null");
  };
  out += ",\"spool\":{\"projects\":" + figure(s.sessionsTotal) +
         ",\"openProjects\":" + figure(s.openSessions) +
         ",\"usedMB\":" + figure(s.sizeInKBytes / 1024) +
         ",\"maxMB\":" + figure(s.maxSizeInKBytes / 1024) +
         ",\"maxMBPerProject\":" + std::to_string(s.maxMBytesPerSession) + "}";
  out += ",\"connections\":{\"open\":" + std::to_string(s.openConnections) +
         ",\"max\":" + std::to_string(s.maxOpenConnections) + "}}\n";
  return out;
}

std::string Status::metrics(const StatusState& s) {
  std::string out;
  const Totals& t = s.totals;
  family(out, "kivserver_jobs_total", "counter", "Burn jobs that ended since the server started.");
  out += "kivserver_jobs_total{result=\"ok\"} " + std::to_string(t.okSinceStart) + "\n";
  // Whatever ended without "OK" counts as failed: 10 jobs ended and 7 of them well leave 3.
  out += "kivserver_jobs_total{result=\"failed\"} " +
         std::to_string(t.jobsSinceStart - t.okSinceStart) + "\n";
  family(out, "kivserver_bytes_uploaded_total", "counter",
         "Bytes of uploaded data written to the spool since the server started.");
  out += "kivserver_bytes_uploaded_total " + std::to_string(s.bytesUploaded) + "\n";
  family(out, "kivserver_writer_state", "gauge",
         "1 for the state each writer is in, 0 for the others.");
  for (size_t i = 0; i < s.writers.size(); ++i) {
    // Every writer gets one sample for each state, so a state it has left drops to 0 instead of
    // keeping its last value. The loop relies on the state constants running without gaps from
    // kFree to kReading.
    for (int state = WriterStatus::kFree; state <= WriterStatus::kReading; ++state) {
      out += "kivserver_writer_state{writer=\"" + std::to_string(i + 1) + "\",state=\"" +
             labelValue(stateName(state)) + "\"} " +
             (s.writers[i].status.state == state ? "1" : "0") + "\n";
    }
  }
  // Without a store in force there are no spool figures to give.
  if (s.store) {
    // The header lines stand inside the condition too, so without a store the metrics are absent
    // and not reported as 0.
    family(out, "kivserver_spool_used_bytes", "gauge", "Bytes the projects in the spool take.");
    out += "kivserver_spool_used_bytes " + std::to_string(s.sizeInKBytes * 1024) + "\n";
    family(out, "kivserver_spool_max_bytes", "gauge", "Bytes the spool may take at most.");
    out += "kivserver_spool_max_bytes " + std::to_string(s.maxSizeInKBytes * 1024) + "\n";
  }
  family(out, "kivserver_connections_open", "gauge", "Command connections open now.");
  out += "kivserver_connections_open " + std::to_string(s.openConnections) + "\n";
  return out;
}
