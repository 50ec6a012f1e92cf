// Requests as browsers and hostile peers write them: the request line, the headers the server
// uses, every parse error, the bounds of one request, the language list of Accept-Language,
// and the decoding of a form's body.

#include "web/HTTPRequest.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

struct Parsed {
  std::string error;  // empty when the request parsed
  std::string method, uri, protocol, host;
  int contentLength = 0;
};

Parsed parse(const std::string& text) {
  TextInput in(text);
  Parsed p;
  try {
    HTTPRequest request(in);
    p = {"",
         request.method().str(),
         request.uri().str(),
         request.protocol().str(),
         request.host().str(),
         request.contentLength()};
  } catch (const Exception& e) {
    p.error = e.getMessage().str();
  }
  return p;
}

TEST(HTTPRequestTest, RequestLinesAndHeaders) {
  struct Case {
    const char* text;
    const char* method;
    const char* uri;
    const char* protocol;
    const char* host;
    int contentLength;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"get /x HTTP/1.1\n\n", "get", "/x", "HTTP/1.1", "", 0},
      // Lone carriage returns end lines too; blanks and tabs between words do not count.
      {"HEAD\t/a  HTTP/1.0\rHost: h\r\r", "HEAD", "/a", "HTTP/1.0", "h", 0},
      // A colon is a word of its own, but the uri keeps its colons.
      {"GET http://example.com:8080/a:b HTTP/1.0\r\n\r\n", "GET", "http://example.com:8080/a:b",
       "HTTP/1.0", "", 0},
      {"POST /config/x HTTP/1.0\r\nContent-Length: 42\r\n\r\n", "POST", "/config/x", "HTTP/1.0", "",
       42},
      {"POST /c HTTP/1.0\r\ncontent-length: -5\r\n\r\n", "POST", "/c", "HTTP/1.0", "", -5},
      {"POST /c HTTP/1.0\r\nContent-Length:\r\n\r\n", "POST", "/c", "HTTP/1.0", "", 0},
      // A length beyond the int range must not wrap into a small one.
      {"POST /c HTTP/1.0\r\nContent-Length: 4294967297\r\n\r\n", "POST", "/c", "HTTP/1.0", "",
       INT_MAX},
      {"POST /c HTTP/1.0\r\nContent-Length: -99999999999\r\n\r\n", "POST", "/c", "HTTP/1.0", "",
       INT_MIN},
      // The host without its port; the last Host header counts.
      {"GET / HTTP/1.0\r\nHost: example.com:8080\r\n\r\n", "GET", "/", "HTTP/1.0", "example.com",
       0},
      {"GET / HTTP/1.0\r\nHOST: first\r\nhost: second.org\r\n\r\n", "GET", "/", "HTTP/1.0",
       "second.org", 0},
      {"GET / HTTP/1.0\r\nHost: [::1]:12411\r\n\r\n", "GET", "/", "HTTP/1.0", "[::1]", 0},
      {"GET / HTTP/1.0\r\nHost: 10.0.0.7 trailing words\r\n\r\n", "GET", "/", "HTTP/1.0",
       "10.0.0.7", 0},
      // Anything else that would land in a page or a redirect is refused.
      {"GET / HTTP/1.0\r\nHost: a<script>\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"GET / HTTP/1.0\r\nHost: evil.org/path\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"GET / HTTP/1.0\r\nHost: h:80x\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"GET / HTTP/1.0\r\nHost: [::1\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"GET / HTTP/1.0\r\nHost: :80\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      // Unknown headers are read and ignored, whatever they hold.
      {"GET / HTTP/1.0\r\nX-Thing: a, b: c\r\nEmpty:\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
  };
  for (const Case& c : kCases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.error, "") << c.text;
    EXPECT_EQ(p.method, c.method) << c.text;
    EXPECT_EQ(p.uri, c.uri) << c.text;
    EXPECT_EQ(p.protocol, c.protocol) << c.text;
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.contentLength, c.contentLength) << c.text;
  }
}

// A request without a host differs from one whose host was refused: the status port sends the
// first to an empty host, the second to the address the peer reached.
TEST(HTTPRequestTest, WhetherTheLastHostHeaderHadAValue) {
  struct Case {
    const char* headers;
    bool given;
    const char* host;
  };
  const Case kCases[] = {
      {"", false, ""},
      {"Host: kiv.example\r\n", true, "kiv.example"},
      {"Host: a<script>\r\n", true, ""},
      {"Host:\r\n", false, ""},
      {"Host: first.org\r\nHost:\r\n", false, ""},
      {"Host:\r\nHost: second.org\r\n", true, "second.org"},
  };
  for (const Case& c : kCases) {
    TextInput in(std::string("GET / HTTP/1.0\r\n") + c.headers + "\r\n");
    HTTPRequest request(in);
    EXPECT_EQ(request.hostGiven(), c.given) << c.headers;
    EXPECT_EQ(request.host().str(), c.host) << c.headers;
  }
}

TEST(HTTPRequestTest, MalformedRequestsFailWithTheirText) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string line = "GET / HTTP/1.0\r\n";
  std::string manyHeaders = line;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  const Case kCases[] = {
      {"", "method expected"},
      {"\r\nGET / HTTP/1.0\r\n\r\n", "method expected"},
      {" \t\r\n", "method expected"},
      // The end of input inside a word ends the token.
      {"GE", "method expected"},
      {"GET\r\n\r\n", "URI expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      // The word cut off by the end of the input is lost with it.
      {"GET / HTTP/1.0", "protocol expected"},
      {"GET / HTTP/1.0 ", "EOL expected"},
      // The word after a colon belongs to the uri, so the protocol is missing.
      {"GET /a: HTTP/1.0\r\n\r\n", "protocol expected"},
      {"GET /a :\r\n\r\n", "protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      // A comma ends the uri, and the rest of the line is then too much.
      {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},
      // A word longer than 1024 bytes goes on as the next word.
      {"GET /" + std::string(1100, 'a') + " HTTP/1.0\r\n\r\n", "EOL expected"},
      {line + "Broken line\r\n\r\n", ": expected"},
      {line + ": value\r\n\r\n", ": expected"},
      // A request that ends before its empty line.
      {line, ": expected"},
      {line + "Host: a\r\n", ": expected"},
      {line + "Host: a", ": expected"},
      {line + "Host", ": expected"},
      {line + "Content-Length: 12abc\r\n\r\n", "invalid integer <12abc>"},
      {line + "Content-Length: 1 2\r\n\r\n", "invalid integer <1 2>"},
      {manyHeaders + "\r\n", "too many header lines"},
  };
  for (const Case& c : kCases) EXPECT_EQ(parse(c.text).error, c.error) << c.text.substr(0, 80);

  // A hundred header lines are still a request.
  std::string hundred = line;
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse(hundred + "\r\n").error, "");
}

TEST(HTTPRequestTest, ReadsNothingBeyondWhatItParses) {
  // An unknown method stops the parse right after its word: the rest may be another protocol.
  TextInput other("KivP\r\nnoop\n");
  HTTPRequest handOver(other);
  EXPECT_EQ(handOver.method(), "KivP");
  EXPECT_FALSE(handOver.isKnownMethod());
  EXPECT_EQ(handOver.uri(), "");
  EXPECT_EQ(other.rest(), "\r\nnoop\n");

  TextInput put("PUT /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(HTTPRequest(put).method(), "PUT");
  EXPECT_EQ(put.rest(), " /x HTTP/1.0\r\n\r\n");

  // A request stops at its empty line; the body is read on demand, no further than announced.
  TextInput post("POST /config/a HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcdefg");
  HTTPRequest form(post);
  EXPECT_EQ(post.rest(), "abcdefg");
  EXPECT_EQ(form.readBody(post), "abcde");
  EXPECT_EQ(post.rest(), "fg");

  // A body that ends early is what came.
  TextInput cut("POST /config/a HTTP/1.0\r\nContent-Length: 50\r\n\r\nab");
  HTTPRequest early(cut);
  EXPECT_EQ(early.readBody(cut), "ab");
}

TEST(HTTPRequestTest, BodiesBeyondTheLimitOrNegativeAreRefused) {
  struct Case {
    const char* length;
    bool acceptable;
  };
  const Case kCases[] = {{"0", true},   {"65536", true},       {"65537", false},
                         {"-1", false}, {"2147483647", false}, {"99999999999", false},
                         {"-0", true}};
  for (const Case& c : kCases) {
    TextInput in(std::string("POST /config/a HTTP/1.0\r\nContent-Length: ") + c.length +
                 "\r\n\r\n");
    EXPECT_EQ(HTTPRequest(in).bodyAcceptable(), c.acceptable) << c.length;
  }
}

// The accepted languages of an Accept-Language header, as "tag quality" pairs, best first.
std::vector<std::string> languages(const std::string& value) {
  TextInput in("GET / HTTP/1.0\r\nAccept-Language: " + value + "\r\n\r\n");
  HTTPRequest request(in);
  std::vector<std::string> found;
  const AcceptLanguage& accepted = request.acceptLanguage();
  for (int i = 0; i < accepted.count(); ++i) {
    found.push_back(accepted.entry(i).tag() + " " + std::to_string(accepted.entry(i).quality));
  }
  return found;
}

TEST(HTTPRequestTest, AcceptedLanguagesBestFirst) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    V expected;
  };
  const Case kCases[] = {
      {"de-de,en;q=0.5,fr;q=0.8", V{"de_DE 100", "fr 80", "en 50"}},
      {"en;q=0.25, de;q=0.05, it;q=0.0", V{"en 25", "de 5", "it 0"}},
      // Whole or bare ones keep 100; equal qualities keep their order.
      {"fr;q=1, de;q=1.0, it;q=0", V{"fr 100", "de 100", "it 100"}},
      {"xx;q=0.5, yy;q=0.9, zz;q=0.5", V{"yy 90", "xx 50", "zz 50"}},
      {"DE-at, en_gb, pt-BR;q=0.7", V{"de_AT 100", "en_GB 100", "pt_BR 70"}},
      // Too short for a country, or a country that is no pair of letters.
      {"en-u, es-1x", V{"en 100"}},
      // One character, a second character that is no letter, a wildcard: nothing.
      {"x, a1, *, 1a", V{}},
      // A blank before the quality makes it a word of its own, which is no language.
      {"en; q=0.8", V{"en 100"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(languages(c.value), c.expected) << c.value;

  // At most twenty; later ones are dropped even when they are better.
  std::string many;
  for (char c = 'a'; c <= 'y'; ++c) many += std::string("a") + c + ";q=0.5,";
  many += "zz";
  V kept = languages(many);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "aa 50");
  EXPECT_EQ(kept.back(), "at 50");

  TextInput in("GET / HTTP/1.0\r\nAccept-Language: de-de, en, pt-br\r\n\r\n");
  EXPECT_EQ(HTTPRequest(in).acceptLanguage().locales(), "de_DE, en, pt_BR");
}

TEST(HTTPRequestTest, FormBodiesBecomeLinesOfPairs) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case kCases[] = {
      {"a=1&b=on+off", "a=1\nb=on off"},
      {"x=%41%e4%2B", "x=A_+"},
      // A percent sign without two hexadecimal digits after it stays.
      {"x=%4", "x=%4"},
      {"x=%zz1", "x=%zz1"},
      {"a=1\r\nb=2", "a=1\nb=2"},
      {"a=1\rb=2", "a=1\nb=2"},
      // The byte after a carriage return is taken as it is.
      {"a=1\r&b=%41", "a=1\n&b=A"},
      {"a=1\r", "a=1\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(decodeForm(c.body), c.text) << c.body;
}

}  // namespace
