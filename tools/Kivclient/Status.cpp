/*
 * Fetches a page from the server with one plain HTTP request and turns the parsed status document
 * into indented text for the terminal. httpGet collects the whole answer before it looks at the
 * status line and the body, and the caller parses that body before handing it to formatStatus. The
 * text is built by appending to one string: a line per writer first, then the queues, whose nested
 * values are walked recursively. No state is kept between calls.
 */
#include "Status.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "Connection.h"

HttpAnswer httpGet(const std::string& host, int port, const std::string& path,
                   std::chrono::milliseconds wait) {
  Connection c(host, port);
  // An IPv6 address has colons of its own, so it goes in brackets to keep the port apart: "::1"
  // with port 80 becomes "[::1]:80".
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  c.send("GET " + path + " HTTP/1.0\r\nHost: " + hostHeader + ":" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n");
  std::string answer;
  char piece[16384];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    // The limit holds for each wait for more bytes, not for the whole answer, so a large page that
    // keeps coming may take longer than wait.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      throw Exception("the server's status page did not come");
    ssize_t n = ::recv(c.fd(), piece, sizeof piece, 0);
    // The request asked for the connection to be closed, so the server's close marks the end of
    // the body and no length header is needed.
    if (n <= 0) break;
    answer.append(piece, static_cast<size_t>(n));
    if (answer.size() > (64u << 20)) throw Exception("the server's status page is too large");
  }
  HttpAnswer a;
  // The rest of the version word is skipped without being counted, hence the comparison with 1:
  // "HTTP/1.0 200 OK" yields 200.
  if (answer.rfind("HTTP/", 0) != 0 || std::sscanf(answer.c_str(), "HTTP/%*s %d", &a.status) != 1) {
    throw Exception("the server did not answer in HTTP");
  }
  size_t body = answer.find("\r\n\r\n");
  a.body = body == std::string::npos ? "" : answer.substr(body + 4);
  return a;
}

namespace {

std::string duration(double seconds) {
  long s = static_cast<long>(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

std::string listText(const JsonValue& v) {
  if (v.type() != JsonValue::Type::kArray) return v.text();
  std::string out;
  for (const JsonValue& e : v.elements()) out += (out.empty() ? "" : " ") + e.text();
  return out;
}

void writerLine(std::string& out, const JsonValue& w) {
  char head[160];
  std::string number = w["number"].text();
  std::string state = w["state"].text();
  std::snprintf(head, sizeof head, "  %-3s %-30s %s", number.c_str(), w["name"].text().c_str(),
                state.empty() ? "?" : state.c_str());
  std::string line = head;
  const JsonValue& percent = w["percent"];
  // A free or reserved writer runs no step, so a percent in its record would mislead.
  if (percent.type() == JsonValue::Type::kNumber && state != "free" && state != "reserved") {
    line += " " + percent.text() + "%";
  }
  // The medium is the last one the writer saw: worth showing only while it is in use.
  if (std::string medium = w["medium"].text(); !medium.empty() && state != "free") {
    line += "  " + medium;
  }
  if (std::string owner = w["owner"].text(); !owner.empty()) line += "  by " + owner;
  const JsonValue& left = w["secondsLeft"];
  if (left.type() == JsonValue::Type::kNumber && left.number() > 0) {
    line += "  " + duration(left.number()) + " left";
  }
  if (std::string media = listText(w["media"]); !media.empty() && media != "-") {
    line += "  (" + media + ")";
  }
  out += line + "\n";
}

// An array gives a line per entry, an object a line per member with nested values two blanks
// deeper, and anything else a single line.
void queueLines(std::string& out, const JsonValue& q, const std::string& indent) {
  switch (q.type()) {
    case JsonValue::Type::kArray:
      if (q.size() == 0) out += indent + "(empty)\n";
      for (const JsonValue& e : q.elements()) {
        if (e["requests"].type() == JsonValue::Type::kArray) {
          // A writer's queue: its requests in their order.
          std::string line = indent + "writer " + e["writer"].text() + ":";
          if (e["requests"].size() == 0) line += " (empty)";
          for (const JsonValue& r : e["requests"].elements()) {
            line += " " + r["id"].text();
            // A request without a rank shows its id alone, as in "writer 2: 17 (rank 1) 18".
            if (!r["rank"].isNull()) line += " (rank " + r["rank"].text() + ")";
          }
          out += line + "\n";
        } else if (e.type() == JsonValue::Type::kObject) {
          std::string line;
          for (const auto& [name, value] : e.members()) {
            line += (line.empty() ? "" : "  ") + name + " " + listText(value);
          }
          out += indent + line + "\n";
        } else {
          out += indent + listText(e) + "\n";
        }
      }
      break;
    case JsonValue::Type::kObject:
      for (const auto& [name, value] : q.members()) {
        if (value.type() == JsonValue::Type::kArray || value.type() == JsonValue::Type::kObject) {
          out += indent + name + ":\n";
          queueLines(out, value, indent + "  ");
        } else {
          out += indent + name + ": " + value.text() + "\n";
        }
      }
      break;
    default:
      out += indent + q.text() + "\n";
  }
}

}  // namespace

std::string formatStatus(const JsonValue& status) {
  std::string out = "writers:\n";
  const JsonValue& writers = status["writers"];
  if (writers.size() == 0) out += "  (none)\n";
  for (const JsonValue& w : writers.elements()) writerLine(out, w);
  const JsonValue& queues = status["queues"];
  // Without queues in the document the heading is left out too, whereas an empty array prints the
  // heading and "(empty)".
  if (!queues.isNull()) {
    out += "queues:\n";
    queueLines(out, queues, "  ");
  }
  return out;
}
