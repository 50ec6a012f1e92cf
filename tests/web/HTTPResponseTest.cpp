// Answers as a browser receives them: status line, header lines, error pages, file bodies in
// pieces, heads alone, content types by file name, and the access-log line.

#include "web/HTTPResponse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/UniqueFd.h"
#include "support/TestSupport.h"
#include "web/HTTPRequest.h"

using namespace kivtest;

namespace {

// What a response writes, read from the other end of a pipe.
template <typename Send>
std::string written(Send send) {
  int ends[2];
  if (::pipe(ends) != 0) return "<no pipe>";
  // Both ends are owned here, so a failed check or early return further down leaks no descriptor.
  UniqueFd reader(ends[0]);
  {
    // The write end must be gone before the reading starts, since read reports the end of the data
    // once no writer is left; without this inner block the loop below would wait forever. The
    // response is also sent in full before the first read, so it has to fit in the pipe's buffer
    // (64 KiB by default on Linux), or send would block.
    UniqueFd writer(ends[1]);
    PrintWriter out(writer.get());
    send(out);
  }
  std::string bytes;
  char piece[4096];
  // Ends on 0, the end of the data, and also on -1, so a read error yields the bytes collected so
  // far.
  for (ssize_t n; (n = ::read(reader.get(), piece, sizeof piece)) > 0;) {
    bytes.append(piece, static_cast<size_t>(n));
  }
  return bytes;
}

// The header lines expected in each full head below, between the status line (or Location, for a
// redirect) and Content-Length.
const std::string kHeadTail = "Server: Kivserver/2.6.5c\r\nConnection: close\r\n";

TEST(HTTPResponseTest, ErrorPagesAndRedirects) {
  const std::string notFound =
      "<html>\n<head><title>Not Found</title></head>\n"
      "<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
  HTTPResponse missing = HTTPResponse::notFound();
  EXPECT_EQ(written([&](PrintWriter& out) { missing.send(out); }),
            "HTTP/1.0 404 Not Found\r\n" + kHeadTail + "Content-Length: " +
                std::to_string(notFound.size()) + "\r\nContent-Type: text/html\r\n\r\n" + notFound);
  // The count covers the page alone, without the status line and headers.
  EXPECT_EQ(missing.bytesSent(), static_cast<int64_t>(notFound.size()));

  HTTPResponse moved = HTTPResponse::redirect("http://host:12411/status.html");
  std::string head = moved.head().str();
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "begins with". It also pins Location directly after the status line, ahead of the common
  // headers.
  EXPECT_EQ(head.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: "
                       "http://host:12411/status.html\r\n" +
                           kHeadTail,
                       0),
            0u)
      << head;
  EXPECT_NE(moved.errorBody().str().find("<h1>Error 301: Moved Permanently</h1>"),
            std::string::npos);

  EXPECT_NE(HTTPResponse::notImplemented().head().str().find("HTTP/1.0 501 Not Implemented\r\n"),
            std::string::npos);
}

TEST(HTTPResponseTest, StatusCodesKeepTheirReasons) {
  struct Case {
    int status;
    const char* reason;
  };
  // Each step starts from the one before: an unknown code keeps the phrase it found.
  const Case kSteps[] = {
      {404, "Not Found"},         {302, "Not Found"},       {200, "OK"},
      {301, "Moved Permanently"}, {501, "Not Implemented"}, {500, "Not Implemented"}};
  HTTPResponse response;
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.reason(), "OK");
  for (const Case& c : kSteps) {
    // The same response goes through the whole table, so the order of the rows matters: 302 shows
    // "Not Found" because 404 came before it, and would show "OK" if it followed 200.
    response.setStatus(c.status);
    EXPECT_EQ(response.head().str().rfind(
                  "HTTP/1.0 " + std::to_string(c.status) + " " + c.reason + "\r\n", 0),
              0u)
        << c.status;
  }
}

TEST(HTTPResponseTest, FilesGoOutWholeAfterTheHead) {
  TempDir dir;
  std::string content;
  // Ends at exactly 10000 bytes: 20 for 0 to 9, 270 up to 99, 3600 up to 999, and 6110 for 1000 to
  // 2221. As each line is different, a piece lost, repeated or out of place would show.
  for (int i = 0; content.size() < 10000; ++i) content += std::to_string(i) + "\n";
  writeFile(dir.file("data.bin"), content);

  HTTPResponse response;
  response.setFile(String(dir.file("data.bin")));
  std::string expectedHead = "HTTP/1.0 200 OK\r\n" + kHeadTail +
                             "Content-Length: " + std::to_string(content.size()) +
                             "\r\nContent-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(written([&](PrintWriter& out) { response.send(out); }), expectedHead + content);
  EXPECT_EQ(response.bytesSent(), static_cast<int64_t>(content.size()));

  // A HEAD request gets the same head, with the body's length, and nothing else.
  HTTPResponse head;
  // A fresh response, so that the zero count below comes from sendHead alone.
  head.setFile(String(dir.file("data.bin")));
  EXPECT_EQ(written([&](PrintWriter& out) { head.sendHead(out); }), expectedHead);
  EXPECT_EQ(head.bytesSent(), 0);

  HTTPResponse page;
  page.setBody("<p>hi</p>", "text/html");
  EXPECT_EQ(
      written([&](PrintWriter& out) { page.sendHead(out); }),
      "HTTP/1.0 200 OK\r\n" + kHeadTail + "Content-Length: 9\r\nContent-Type: text/html\r\n\r\n");

  HTTPResponse none;
  // The failure comes from setFile itself, before a head is written, so a caller can still answer
  // with an error page.
  EXPECT_EQ(thrown([&] { none.setFile(String(dir.file("missing.html"))); }),
            "Cannot open " + dir.file("missing.html"));
}

TEST(HTTPResponseTest, ContentTypesByName) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case kCases[] = {
      {"/www/index.html", "text/html"},
      {"/www/favicon.ico", "image/x-icon"},
      {"/www/Trellis/Trellis.jar", "application/x-jar"},
      {"/www/Trellis/start.jnlp", "application/x-java-jnlp-file"},
      {"/www/logo.png", "image/png"},
      {"/www/a.gif", "image/gif"},
      {"/www/a.jpg", "image/jpeg"},
      {"/www/src/Main.java", "text/plain"},
      {"/www/notes.txt", "text/plain"},
      {"/www/Trellis/i18n/Messages_de.properties", "text/plain"},
      {"/www/README", "text/plain"},
      {"/www/data.bin", "application/octet-stream"},
      // The endings are compared as they are written.
      {"/www/INDEX.HTML", "application/octet-stream"},
      {"/www/page.htm", "application/octet-stream"},
      // A dot anywhere in the path makes a name without one no text.
      {"/www.d/README", "application/octet-stream"},
  };
  // The paths are just text here, and the test creates none of them. EXPECT_STREQ compares the
  // characters, where EXPECT_EQ would compare two pointers.
  for (const Case& c : kCases) EXPECT_STREQ(HTTPResponse::contentType(c.path), c.type) << c.path;
}

TEST(HTTPResponseTest, AccessLogLine) {
  TextInput in("GET /index.html HTTP/1.0\r\n\r\n");
  HTTPRequest request(in);
  HTTPResponse response;
  response.setBody(String(std::string(5120, 'x')), "text/html");
  // Sent for its side effect: the line below ends in the bytes sent, 5120 for the body without its
  // head.
  static_cast<void>(written([&](PrintWriter& out) { response.send(out); }));
  // A fixed time keeps the expected line independent of the clock. tm counts years from 1900 and
  // months from 0, so 103 and 0 print as 2003-01, and single digits are padded to 09:05:07.
  struct tm local {};
  local.tm_year = 2003 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 31;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  EXPECT_EQ(accessLine("10.1.2.3", request, response, local).str(),
            "10.1.2.3 - - [2003-01-31 09:05:07] \"GET /index.html HTTP/1.0\" 200 5120");

  // It goes to the log at level 1, so the default level records every answer.
  TempDir dir;
  {
    LogCapture log(dir, 1);
    // This response was never sent, so its line ends in 0 bytes although it has an error page.
    logAccess("10.1.2.3", request, HTTPResponse::notFound());
    // The time is the current one here, so the text before and after it is checked separately.
    EXPECT_NE(log.text().find(" L1 10.1.2.3 - - ["), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("] \"GET /index.html HTTP/1.0\" 404 0\n"), std::string::npos)
        << log.text();
  }
}

}  // namespace
