// /status.json and /metrics of the real daemon on the virtual bay, read as a program reads
// them: while a writer is reserved for a client that has no disc yet, while it writes, and
// after the job, with the answers parsed by a strict JSON reader of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/BurnFixture.h"

using namespace kivtest;

namespace {

// A JSON value as far as these answers need one; numbers are integers.
struct Json {
  // Tells which of the fields below holds the value. The others keep their defaults, so a
  // default-made Json is a null, which is what status() hands back when an answer cannot be
  // parsed.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool flag = false;
  long long number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing member throws instead of reading as null, so a check that a member's kind is kNull
  // also proves that the daemon wrote the member.
  const Json& operator[](const std::string& name) const {
    auto at = members.find(name);
    if (kind != kObject || at == members.end()) throw std::runtime_error("no member " + name);
    return at->second;
  }
  // A literal 0 as index picks this overload: int to size_t is a standard conversion and wins over
  // building a string from a null pointer.
  const Json& operator[](size_t i) const {
    if (kind != kArray || i >= items.size()) throw std::runtime_error("no item");
    return items[i];
  }
};

// Reads a whole document; anything that is not JSON (a stray comma, a raw control character
// in a string, text after the value) throws.
class JsonReader {
 public:
  // value() stops right behind the value it read, so the blanks after it are skipped here and the
  // position must then be the end of the text.
  static Json parse(const std::string& text) {
    JsonReader r(text);
    Json value = r.value();
    r.blanks();
    if (r.at_ != text.size()) r.fail("text after the value");
    return value;
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at " + std::to_string(at_));
  }
  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves on only when the whole word matches. At the end of the text compare() sees an empty rest
  // and the answer is false, so callers need no bounds check of their own.
  bool take(const std::string& word) {
    if (s_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  // Reads one value of any kind and calls itself for the items and members of containers. Each
  // branch leaves at_ just behind what it took.
  Json value() {
    blanks();
    Json v;
    if (at_ >= s_.size()) fail("no value");
    char c = s_[at_];
    if (take("null")) return v;
    if (take("true") || take("false")) {
      v.kind = Json::kBool;
      // Both words end in 'e', so the letter before it decides: 'u' in "true", 's' in "false".
      v.flag = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
      return v;
    }
    if (c == '"') {
      v.kind = Json::kString;
      v.text = string();
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = at_;
      if (c == '-') ++at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      // A lone minus has moved at_ but taken no digit, so the last character read is still '-'. A
      // fraction such as 1.5 is taken as 1, and the rest then fails in the caller.
      if (at_ == start || s_[at_ - 1] == '-') fail("bad number");
      v.kind = Json::kNumber;
      // A number too large for long long throws std::out_of_range here, not the runtime_error of
      // fail(); status() catches both as std::exception.
      v.number = std::stoll(s_.substr(start, at_ - start));
      return v;
    }
    if (c == '[' || c == '{') {
      bool object = c == '{';
      v.kind = object ? Json::kObject : Json::kArray;
      ++at_;
      blanks();
      // The empty container is settled before the loop. After a comma the loop therefore insists
      // on another element, and {"a":1,} fails with "no member name".
      if (take(object ? "}" : "]")) return v;
      for (;;) {
        if (object) {
          blanks();
          if (at_ >= s_.size() || s_[at_] != '"') fail("no member name");
          std::string name = string();
          blanks();
          if (!take(":")) fail("no colon");
          // A name that occurs twice keeps its last value.
          v.members[name] = value();
        } else {
          v.items.push_back(value());
        }
        blanks();
        if (take(",")) continue;
        if (take(object ? "}" : "]")) return v;
        fail("no comma");
      }
    }
    fail("unexpected character");
  }
  // Expects at_ on the opening quote, which both callers have checked, and leaves it behind the
  // closing one.
  std::string string() {
    ++at_;
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
      // Unsigned on purpose: the bytes of a UTF-8 sequence lie above 0x7f and would be negative as
      // signed char, so the check for control characters would refuse them.
      auto c = static_cast<unsigned char>(s_[at_++]);
      if (c < 0x20) fail("raw control character");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) fail("cut escape");
      char e = s_[at_++];
      // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the second
      // is the newline.
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (size_t k = simple.find(e); k != std::string::npos) {
        out += meant[k];
      } else if (e == 'u' && at_ + 4 <= s_.size()) {
        unsigned code = static_cast<unsigned>(std::stoul(s_.substr(at_, 4), nullptr, 16));
        at_ += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
      } else {
        fail("bad escape");
      }
    }
    // The loop also ends when the text runs out, and then there is no quote to take.
    if (!take("\"")) fail("cut string");
    return out;
  }

  // A reference, not a copy: the reader lives only inside parse(), whose argument outlasts it.
  const std::string& s_;
  size_t at_ = 0;
};

TEST(JsonReaderTest, ReadsWhatTheDaemonWritesAndRefusesWhatIsNoJson) {
  Json v = JsonReader::parse(R"( {"a":[1,-2,{"b":null}],"c":"x\"\\\u00f6\n","d":true} )");
  EXPECT_EQ(v["a"][1].number, -2);
  EXPECT_EQ(v["a"][2]["b"].kind, Json::kNull);
  EXPECT_EQ(v["c"].text, "x\"\\\xC3\xB6\n");
  EXPECT_TRUE(v["d"].flag);
  // Each text trips a different check, in this order: member name, comma, control character, text
  // after the value, colon, number.
  for (const char* bad : {"{\"a\":1,}", "[1 2]", "\"a\nb\"", "{} x", "{\"a\"}", "[-]"}) {
    EXPECT_THROW(JsonReader::parse(bad), std::runtime_error) << bad;
  }
}

// Each call of status() or metrics() is a request of its own and returns a snapshot, so a test
// must ask again after it has changed a disc or a job.
class StatusFeedsTest : public BurnTest {
 protected:
  // The head and the body of the answer to a request for uri.
  std::pair<std::string, std::string> get(const std::string& uri, const char* method = "GET") {
    std::string answer =
        exchangeWith(d_.port, std::string(method) + " " + uri + " HTTP/1.0\r\n\r\n");
    size_t end = answer.find("\r\n\r\n");
    // Without a blank line the whole answer counts as head, so the failing head check prints all
    // of it.
    if (end == std::string::npos) return {answer, ""};
    // The head keeps the line end of its last field, so a search for "\r\nName: value\r\n" finds
    // that field too.
    return {answer.substr(0, end + 2), answer.substr(end + 4)};
  }
  Json status() {
    auto [head, body] = get("/status.json");
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    try {
      return JsonReader::parse(body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << body;
      // The null value makes the caller's next member lookup throw, which ends the test after the
      // failure has been reported with the body.
      return Json();
    }
  }
  // The metrics' samples by name and labels.
  std::map<std::string, std::string> metrics() {
    auto [head, body] = get("/metrics");
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos)
        << head;
    std::map<std::string, std::string> samples;
    // Group 1 is the name with its labels, group 3 the value; group 2 only makes the labels
    // optional.
    std::regex sample(R"(^([a-z_]+(\{[^}]*\})?) (-?[0-9]+)$)");
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
      // Whatever is no HELP or TYPE line must be a sample, so even an empty line fails. The match
      // is then empty and nothing is stored.
      EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
      if (!m.empty()) samples[m[1]] = m[3];
    }
    return samples;
  }
  // The writer in state, by its number; 0 when none is.
  static long long writerIn(const Json& s, const std::string& state) {
    // Numbers start at 1 and follow the order of the array, which leaves 0 free for "none" and
    // makes number - 1 the index in the tests.
    for (const Json& w : s["writers"].items) {
      if (w["state"].text == state) return w["number"].number;
    }
    return 0;
  }
};

TEST_F(StatusFeedsTest, AReservedWriterItsQueueAndTheFinishedJobAsProgramsSeeThem) {
  Json idle = status();
  ASSERT_EQ(idle["writers"].items.size(), 3u);
  EXPECT_EQ(idle["writers"][0]["name"].text, "KIVSIM CD-ROM SIM-40 1.00");
  EXPECT_EQ(writerIn(idle, "reserved"), 0);
  EXPECT_EQ(idle["history"].items.size(), 0u);
  // The request that fetches this answer is not expected in the count; later the one connection is
  // the client's.
  EXPECT_EQ(idle["connections"]["open"].number, 0);

  // With no disc in the drive the burn has to wait, which holds the writer in its reserved state
  // while both feeds are read.
  sim({"eject", kFirst});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  const std::string bytes(200000, 'x');
  upload(*c, "a.bin", bytes);
  // Sent without waiting for the final answer, which comes only once a disc is in.
  c->send("burnSession\n");
  ASSERT_EQ(c->until("HINT writer reserved").back(), "HINT writer reserved");

  Json reserved = status();
  long long number = writerIn(reserved, "reserved");
  // Has to stop the test: with 0 the index below would wrap to the largest size_t.
  ASSERT_NE(number, 0) << d_.child->out();
  const Json& w = reserved["writers"][static_cast<size_t>(number - 1)];
  EXPECT_EQ(w["owner"].text, "unknown@127.0.0.1");
  EXPECT_GT(w["secondsLeft"].number, 0);
  EXPECT_LE(w["secondsLeft"].number, 600);
  EXPECT_EQ(reserved["writers"][0]["owner"].kind, Json::kNull);
  EXPECT_EQ(reserved["writers"][0]["secondsLeft"].kind, Json::kNull);
  // The job's request stands at the head of its writer's queue.
  const Json& queue = reserved["queues"][static_cast<size_t>(number - 1)];
  EXPECT_EQ(queue["writer"].number, number);
  ASSERT_EQ(queue["requests"].items.size(), 1u);
  EXPECT_EQ(queue["requests"][0]["rank"].number, 0);
  EXPECT_EQ(reserved["connections"]["open"].number, 1);
  EXPECT_EQ(reserved["connections"]["max"].number, 10);
  EXPECT_EQ(reserved["spool"]["openProjects"].number, 1);
  EXPECT_GE(reserved["spool"]["usedMB"].number, 0);

  std::map<std::string, std::string> during = metrics();
  std::string label = "{writer=\"" + std::to_string(number) + "\",state=\"";
  // A sample that is missing reads as an empty string from the map, so it fails against "1" as
  // well as against "0".
  EXPECT_EQ(during["kivserver_writer_state" + label + "reserved\"}"], "1");
  EXPECT_EQ(during["kivserver_writer_state" + label + "free\"}"], "0");
  EXPECT_EQ(during["kivserver_writer_state{writer=\"1\",state=\"free\"}"], "1");
  EXPECT_EQ(during["kivserver_connections_open"], "1");
  EXPECT_EQ(during["kivserver_bytes_uploaded_total"], std::to_string(bytes.size()));
  EXPECT_EQ(during["kivserver_jobs_total{result=\"ok\"}"], "0");
  EXPECT_NE(during.count("kivserver_spool_used_bytes"), 0u);
  EXPECT_NE(during["kivserver_spool_max_bytes"], "0");

  // The disc comes: the job writes, and both views follow it to its end.
  sim({"insert", kFirst, "CD-R"});
  std::vector<std::string> lines = c->until("");
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  // Asked once, without polling: the job must be in the history and the reservation gone by the
  // time the client has its final answer.
  Json done = status();
  EXPECT_EQ(writerIn(done, "reserved"), 0);
  ASSERT_EQ(done["history"].items.size(), 1u);
  const Json& job = done["history"][0];
  EXPECT_EQ(job["number"].number, 1);
  EXPECT_EQ(job["result"].text, "OK");
  // The size is the disc's data: the upload and the file system around it.
  EXPECT_GE(job["sizeKB"].number, static_cast<long long>(bytes.size() / 1024));
  EXPECT_TRUE(std::regex_match(job["date"].text, std::regex("[0-9]{8}"))) << job["date"].text;
  EXPECT_EQ(done["statistics"]["okSinceStart"].number, 1);
  EXPECT_EQ(done["statistics"]["okTotal"].number, 1);
  std::map<std::string, std::string> after = metrics();
  EXPECT_EQ(after["kivserver_jobs_total{result=\"ok\"}"], "1");
  EXPECT_EQ(after["kivserver_jobs_total{result=\"failed\"}"], "0");

  // Read-only: a HEAD gets the head alone, a form is refused.
  auto [head, body] = get("/status.json", "HEAD");
  // Searching backwards from position 0 can match only at the start, so 0 means that the head
  // begins with this line.
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(body, "");
  EXPECT_EQ(get("/metrics", "POST").first.rfind("HTTP/1.0 501 ", 0), 0u);
}

// A paced bay: the write takes long enough to be watched.
class PacedStatusFeedsTest : public StatusFeedsTest {
 protected:
  void SetUp() override {
    // Has to be set before the base set-up, since the daemon and its bay are already in use when
    // the test body begins.
    extraEnv_["KIVSIM_SPEED"] = "4";
    StatusFeedsTest::SetUp();
  }
};

TEST_F(PacedStatusFeedsTest, AWritingWriterShowsItsProgressAndNoOwner) {
  sim({"insert", kFirst, "CD-R"});
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  upload(*c, "a.bin", std::string(8000000, 'y'));
  c->send("burnSession\n");
  // The loop runs on while this is 0 or less, so a writer that has just begun at 0 percent does
  // not yet count as progress.
  long long seenPercent = -1;
  Json writing;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       seenPercent <= 0 && std::chrono::steady_clock::now() < until;) {
    Json s = status();
    if (long long number = writerIn(s, "writing"); number != 0) {
      // A copy, because the snapshot it comes from is gone at the end of this turn.
      writing = s["writers"][static_cast<size_t>(number - 1)];
      seenPercent = writing["percent"].number;
    }
    // The job is over and no progress can be seen any more, so the loop ends here and not at its
    // 120 second limit.
    if (!s["history"].items.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // Must stop the test when no progress was caught, as writing may still be a null on which the
  // lookups below would throw.
  ASSERT_GT(seenPercent, 0) << d_.child->out();
  EXPECT_LE(seenPercent, 100);
  EXPECT_EQ(writing["owner"].kind, Json::kNull);
  EXPECT_EQ(writing["medium"].text, "CD-R");
  EXPECT_EQ(c->until("").back(), "OK cdrecord success");
}

}  // namespace
