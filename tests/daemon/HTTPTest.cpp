// The HTTP side of the real daemon as browsers and hostile peers meet it: one answer per
// connection, closed after it, with its access-log line; refusals of malformed, oversized and
// stalled requests; and the "KivP" hand-over, which keeps what the client sent after its
// line. The request time limit is shortened through the daemon's environment.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class HTTPTest : public DaemonTest {
 protected:
  void SetUp() override {
    extraEnv_["KivserverTimeLimits"] = "request=1";
    std::filesystem::create_directories(webRoot());
    d_ = start("httpDir = " + webRoot() + "\n");
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  // Everything a connection that sent bytes gets until the server closes it.
  std::string exchange(const std::string& bytes) { return exchangeWith(d_.port, bytes); }
  std::string log() const { return d_.child->out(); }
  std::string webRoot() const { return dir_.file("www"); }
  // The request and status of the access line number n (from 0), once it has been logged.
  std::string accessLine(size_t n) const {
    std::regex line(R"(\] ("[^"]*" [0-9]+) [0-9]+\n)");
    for (auto until = std::chrono::steady_clock::now() + 20s;;) {
      std::string text = log();
      auto it = std::sregex_iterator(text.begin(), text.end(), line);
      for (size_t i = 0; it != std::sregex_iterator(); ++it, ++i) {
        if (i == n) return (*it)[1].str();
      }
      if (std::chrono::steady_clock::now() > until)
        return "<no access line " + std::to_string(n) + ">";
      std::this_thread::sleep_for(20ms);
    }
  }

  Started d_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(HTTPTest, EachRequestGetsOneAnswerAndTheConnectionCloses) {
  std::string answer = exchange(
      "GET / HTTP/1.0\r\nHost: localhost:8080\r\nAccept-Language: de-de,en;q=0.5\r\n"
      "User-Agent: test\r\n\r\n");
  size_t headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << answer;
  std::string head = answer.substr(0, headEnd + 4);
  std::string body = answer.substr(headEnd + 4);
  EXPECT_EQ(head,
            "HTTP/1.0 404 Not Found\r\nServer: Kivserver/2.6.5c\r\nConnection: close\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(body,
            "<html>\n<head><title>Not Found</title></head>\n"
            "<body><h1>Error 404: Not Found</h1></body>\n</html>\n");
  // The line shows the uri as the server mapped it: an empty web root has no index page, so
  // the status page stands in for it, and there is none of that either.
  ASSERT_TRUE(d_.child->waitForOutput("\"GET /status.html HTTP/1.0\" 404")) << log();
  EXPECT_TRUE(std::regex_search(
      log(), std::regex(R"(L1 127\.0\.0\.1 - - \[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:)"
                        R"([0-9]{2}\] "GET /status\.html HTTP/1\.0" 404 )" +
                        std::to_string(body.size()) + "\n")))
      << log();

  // The error answer is no page of the web root: a HEAD request gets it whole, as a GET does.
  EXPECT_EQ(exchange("HEAD / HTTP/1.0\r\n\r\n"), answer);

  struct Case {
    std::string request;
    const char* status;
  };
  const Case kCases[] = {
      {"GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.0 501 Not Implemented"},
      // Refused before the body is waited for: none of these bodies ever comes.
      {"POST /config/x HTTP/1.0\r\nContent-Length: 65537\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"POST /config/x HTTP/1.0\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"POST /config/x HTTP/1.0\r\nContent-Length: 4294967297\r\n\r\n",
       "HTTP/1.0 501 Not Implemented"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(statusLine(exchange(c.request)), c.status) << c.request;
  }
  EXPECT_TRUE(d_.child->waitForOutput("\"GET /../etc/passwd HTTP/1.0\" 404 ")) << log();

  // A malformed request gets no answer; the log says why.
  EXPECT_EQ(exchange("GET /\r\n\r\n"), "");
  EXPECT_TRUE(d_.child->waitForOutput("L1 Exception: protocol expected")) << log();
  std::string headers = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 101; ++i) headers += "X-Header: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(exchange(headers + "\r\n"), "");
  EXPECT_TRUE(d_.child->waitForOutput("L1 Exception: too many header lines")) << log();
}

TEST_F(HTTPTest, ARequestMustArriveWithinItsTime) {
  const std::string cut = "L3 HTTP request not complete in time: connection closed";
  auto cutLines = [&] {
    size_t n = 0;
    std::string text = log();
    for (size_t at = text.find(cut); at != std::string::npos; at = text.find(cut, at + 1)) ++n;
    return n;
  };
  auto waitForCutLines = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         cutLines() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return cutLines();
  };
  // Stalled in the headers, and in a form's body.
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\nHost: a\r\n"), "");
  EXPECT_EQ(exchange("POST /config/x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"), "");
  EXPECT_EQ(waitForCutLines(2), 2u) << log();

  // The limit holds for the whole request: a peer that trickles header lines is cut as well,
  // long before its hundredth line.
  int fd = connectTo(d_.port);
  sendAll(fd, "GET / HTTP/1.0\r\n");
  bool closed = false;
  int sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !closed && std::chrono::steady_clock::now() < until; ++sent) {
    sendAll(fd, "X-Slow: " + std::to_string(sent) + "\r\n");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char byte;
      closed = ::read(fd, &byte, 1) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 100);
  EXPECT_EQ(waitForCutLines(3), 3u) << log();
}

TEST_F(HTTPTest, StartPagesOfTheClientApplicationFollowWhatTheWebRootHolds) {
  struct Case {
    std::vector<const char*> files;  // below the web root
    const char* uri;
    const char* mapped;  // as the access line shows it
  };
  const Case kCases[] = {
      {{}, "/Trellis/4netscape.html", "/Trellis/4pluginRSA/info.html"},
      {{}, "/x/4MJR.html", "/Trellis/4pluginRSA/info.html"},
      {{}, "/x/4pluginIE.html", "/Trellis/4pluginRSA/info.html"},
      {{}, "/plain.html", "/plain.html"},
      // The plug-in's files are named with the version without its letter.
      {{"Trellis/4pluginRSA/Trellis.jar", "Trellis/4pluginRSA/version-2.6.5"},
       "/Trellis/4netscape.html",
       "/Trellis/4netscape/swing.html"},
      {{"Trellis/4pluginRSA/Trellis.jar", "Trellis/4pluginRSA/version-2.6.5c"},
       "/Trellis/4pluginRSA.html",
       "/Trellis/4pluginRSA/info.html"},
      {{"Trellis/4pluginRSA/Trellis.jar", "Trellis/4pluginRSA/version-2.6.5",
        "Trellis/4netscape/swing.jar"},
       "/Trellis/4netscape.html",
       "/Trellis/4netscape.html"},
  };
  for (const Case& c : kCases) {
    std::filesystem::remove_all(webRoot() + "/Trellis");
    for (const char* file : c.files) {
      std::filesystem::create_directories(
          std::filesystem::path(webRoot() + "/" + file).parent_path());
      writeFile(webRoot() + "/" + file, "");
    }
    // None of the pages is there: what counts is which one was looked for.
    EXPECT_EQ(statusLine(exchange("GET " + std::string(c.uri) + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 404 Not Found");
    EXPECT_EQ(accessLine(static_cast<size_t>(&c - kCases)),
              "\"GET " + std::string(c.mapped) + " HTTP/1.0\" 404")
        << c.uri;
  }
}

TEST_F(HTTPTest, PagesFilesAndTheStatusPageFromAWebRoot) {
  // The page fixture's fragments and catalogues, and pages of this test's own.
  std::filesystem::copy(
      std::string(KIV_SOURCE_DIR) + "/tests/web/pages", webRoot(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  writeFile(webRoot() + "/index.html",
            "<html><head></head><body>@PRODUCT@ @VERSION@ @SERVER@:@PORT@</body></html>");
  writeFile(webRoot() + "/status.html", "<html><head></head><body>#@STATUSNO@</body></html>");
  std::filesystem::create_directories(webRoot() + "/sub");
  writeFile(webRoot() + "/sub/index.html", "sub @PRODUCT@");
  writeFile(webRoot() + "/file.txt", "as it is @PRODUCT@");
  writeFile(webRoot() + "/start.jnlp", "<jnlp><argument>fixed</argument></jnlp>");
  const std::string port = std::to_string(d_.port);
  const std::string head = "<head><link rel=\"stylesheet\" href=\"/k.css\">";
  const std::string refresh = "<head>\n<meta http-equiv=\"Refresh\" content=\"30; url=http://";

  struct Case {
    std::string request;
    std::string status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> kCases = {
      {"GET / HTTP/1.0\r\nHost: kiv.example:8080\r\n\r\n", "200 OK", "text/html",
       "<html>" + head + "</head><body><h1>Kivserver</h1>Kivserver 2.6.5c kiv.example:" + port +
           "<hr>Made here</body></html>"},
      // A host header that names no host: the server's own address stands in.
      {"GET /index.html HTTP/1.0\r\nHost: <b>\r\n\r\n", "200 OK", "text/html",
       "<html>" + head + "</head><body><h1>Kivserver</h1>Kivserver 2.6.5c 127.0.0.1:" + port +
           "<hr>Made here</body></html>"},
      // The fragments in the browser's language.
      {"GET /index.html HTTP/1.0\r\nHost: kiv.example\r\nAccept-Language: de\r\n\r\n", "200 OK",
       "text/html",
       "<html>" + head + "</head><body><h1>Kivserver</h1>Kivserver 2.6.5c kiv.example:" + port +
           "<hr>Hier gemacht</body></html>"},
      {"GET /sub/ HTTP/1.0\r\n\r\n", "200 OK", "text/html", "sub Kivserver"},
      {"GET /sub HTTP/1.0\r\n\r\n", "200 OK", "text/html", "sub Kivserver"},
      {"GET /file.txt HTTP/1.0\r\n\r\n", "200 OK", "text/plain", "as it is @PRODUCT@"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "404 Not Found", "text/html",
       "<html>\n<head><title>Not Found</title></head>\n"
       "<body><h1>Error 404: Not Found</h1></body>\n</html>\n"},
      {"GET /start.jnlp?x&<y> HTTP/1.0\r\n\r\n", "200 OK", "application/x-java-jnlp-file",
       "<jnlp><argument>x</argument>\n\t\t<argument>&lt;y&gt;</argument>\n\t\t"
       "<argument>fixed</argument></jnlp>"},
      // The arguments serve every fetch of that peer for a while.
      {"GET /start.jnlp HTTP/1.0\r\n\r\n", "200 OK", "application/x-java-jnlp-file",
       "<jnlp><argument>x</argument>\n\t\t<argument>&lt;y&gt;</argument>\n\t\t"
       "<argument>fixed</argument></jnlp>"},
  };
  for (const Case& c : kCases) {
    std::string answer = exchange(c.request);
    size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 " + c.status) << c.request;
    EXPECT_NE(answer.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(headEnd + 4), c.body) << c.request;
  }
  EXPECT_TRUE(d_.child->waitForOutput("L1 Insert args: <argument>x</argument>")) << log();

  // HEAD: the head the GET gets, with the page's length, and no body.
  std::string get = exchange("GET /sub/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(exchange("HEAD /sub/ HTTP/1.0\r\n\r\n"), get.substr(0, get.find("\r\n\r\n") + 4));

  // The status page: numbered, refreshed on the browser's host and the server's port when
  // asked to be; the start page when the root has no index.html.
  std::string status =
      exchange("GET /status.html?interval=30 HTTP/1.0\r\nHost: kiv.example\r\n\r\n");
  EXPECT_NE(status.find(refresh + "kiv.example:" + port + "/status.html?interval=30\">"),
            std::string::npos)
      << status;
  std::string plain = exchange("GET /status.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.find("Refresh"), std::string::npos) << plain;
  std::filesystem::remove(webRoot() + "/index.html");
  std::string start = exchange("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(start.find("<h1>Kivserver</h1>#3<hr>"), std::string::npos) << start;
  // The cases, the GET and HEAD, and the three status pages: the last line is the start page's.
  EXPECT_EQ(accessLine(kCases.size() + 4), "\"GET /status.html HTTP/1.0\" 200");
}

TEST_F(HTTPTest, WhatFollowsTheKivPLineReachesTheCommandSession) {
  struct Case {
    const char* bytes;
    std::vector<std::string> replies;
  };
  const Case kCases[] = {
      {"KivP\r\nnoop\nquit\n", {"OK ", "OK "}},
      // The rest of the line goes, whatever it holds; the method word has any letter case.
      {"kivp / HTTP/1.0\r\nnoop\nquit\n", {"OK ", "OK "}},
      {"KivP\nnoop\nnoop\nquit\n", {"OK ", "OK ", "OK "}},
  };
  for (const Case& c : kCases) {
    std::string got = exchange(c.bytes);
    size_t at = got.find("OK connected\n");
    ASSERT_NE(at, std::string::npos) << got;
    std::vector<std::string> replies = lines(got.substr(at + 13));
    EXPECT_EQ(replies, c.replies) << c.bytes;
  }
  // No answer and no access line are written for a hand-over.
  EXPECT_EQ(log().find("\"KivP"), std::string::npos) << log();
}

}  // namespace
