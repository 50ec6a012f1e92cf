// The web configuration editor of the real daemon, with the checkout's pages as its web root:
// its forms filled in and posted back as a browser does, the password check as the page shows
// it, the save and the reload that follows (at once, or when the last command connection has
// ended), the support form, and posts under load from pages read at the same time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

const char* const kInvalidPassword = "<font color=\"#FF0000\">Invalid password</font>";

std::string unescape(const std::string& html) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
      {"&quot;", '"'}, {"&#39;", '\''}, {"&#64;", '@'},
  };
  std::string text;
  for (size_t i = 0; i < html.size();) {
    bool found = false;
    for (const auto& [entity, c] : kEntities) {
      if (html.compare(i, std::string(entity).size(), entity) == 0) {
        text += c;
        i += std::string(entity).size();
        found = true;
        break;
      }
    }
    if (!found) text += html[i++];
  }
  return text;
}

std::string attribute(const std::string& tag, const char* name) {
  std::smatch m;
  std::regex value(std::string("\\s") + name + "=\"([^\"]*)\"");
  return std::regex_search(tag, m, value) ? unescape(m[1].str()) : "";
}

// The fields a browser posts for the first form of page, in page order: text, password and
// hidden inputs, ticked check boxes, and the chosen (or else the first) entry of each list.
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields formFields(const std::string& page) {
  Fields fields;
  size_t start = page.find("<form");
  size_t end = page.find("</form>", start);
  if (start == std::string::npos || end == std::string::npos) return fields;
  std::string form = page.substr(start, end - start);
  std::regex control(R"(<input[^>]*>|<select[^>]*>[\s\S]*?</select>)");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), control);
       it != std::sregex_iterator(); ++it) {
    std::string tag = it->str();
    std::string name = attribute(tag, "name");
    if (name.empty()) continue;
    if (tag.rfind("<select", 0) == 0) {
      std::smatch m;
      std::string chosen;
      if (std::regex_search(tag, m, std::regex(R"(<option selected value="([^"]*)\")"))) {
        chosen = m[1].str();
      } else if (std::regex_search(tag, m, std::regex(R"(<option value="([^"]*)\")"))) {
        chosen = m[1].str();
      }
      fields.emplace_back(name, chosen);
      continue;
    }
    std::string type = attribute(tag, "type");
    if (type == "checkbox" && tag.find(" checked") == std::string::npos) continue;
    fields.emplace_back(name, attribute(tag, "value"));
  }
  return fields;
}

void set(Fields& fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = value;
      return;
    }
  }
  fields.emplace_back(name, value);
}

std::string encode(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          body += static_cast<char>(c);
        } else if (c == ' ') {
          body += '+';
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          body += hex;
        }
      }
      if (part == &name) body += '=';
    }
  }
  return body;
}

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EditorTest : public DaemonTest {
 protected:
  void SetUp() override {
    d_ = start("httpDir = " + std::string(KIV_SOURCE_DIR) + "/www\ndebug = POST\n" +
               "logoURL = http://@SERVER@:@PORT@/penguin.png\n");
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << log();
    std::string initial = readFile(dir_.file("password.initial"));
    password_ = initial.substr(0, initial.find('\n'));
    ASSERT_EQ(password_.size(), 8u) << initial;
  }
  std::string log() const { return d_.child->out(); }
  std::string get(const std::string& uri) {
    return exchangeWith(d_.port, "GET " + uri + " HTTP/1.0\r\n\r\n");
  }
  std::string post(const std::string& uri, const Fields& fields) {
    std::string body = encode(fields);
    return exchangeWith(d_.port, "POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The page's form as the browser would post it, with the password typed in and changes.
  Fields filledIn(const std::string& uri, const Fields& changes = {}) {
    Fields fields = formFields(bodyOf(get(uri)));
    set(fields, "password", password_);
    for (const auto& [name, value] : changes) set(fields, name, value);
    return fields;
  }
  int reloads() const { return count(log(), "Config::reload() started"); }
  bool waitForReloads(int n) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (reloads() >= n) return true;
    }
    return false;
  }
  // What the configuration view says is in force.
  std::string inForce(const char* item) {
    std::smatch m;
    std::string page = bodyOf(get("/config.html"));
    std::regex line(std::string(item) + " = ([^<]*)<br>");
    return std::regex_search(page, m, line) ? m[1].str() : "<not shown>";
  }

  Started d_;
  std::string password_;
};

TEST_F(EditorTest, PagesPostedBackUnchangedKeepTheFile) {
  // The first save writes every item line in its own spelling; from then on a page posted
  // back as the browser got it changes no byte, the logo's "@SERVER@:@PORT@" included.
  std::string answer = post("/config/general.html", filledIn("/config/general.html"));
  ASSERT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer;
  const std::string saved = readFile(configPath());
  EXPECT_NE(saved.find("\nlogoURL=http://@SERVER@:@PORT@/penguin.png\n"), std::string::npos)
      << saved;
  for (const char* uri : {"/config/general.html", "/config/directories.html", "/config/tools.html",
                          "/config/writers.html"}) {
    Fields fields = filledIn(uri);
    ASSERT_GT(fields.size(), 1u) << uri;
    std::string page = bodyOf(post(uri, fields));
    EXPECT_EQ(page.find(kInvalidPassword), std::string::npos) << uri;
    EXPECT_EQ(readFile(configPath()), saved) << uri;
  }
  // The writers page has a list for each medium of each drive, and the drives' speed items
  // keep their values.
  Fields writers = formFields(bodyOf(get("/config/writers.html")));
  int lists = 0;
  for (const auto& [name, value] : writers) lists += name.rfind("device.", 0) == 0 ? 1 : 0;
  EXPECT_EQ(lists, 3 * 8);
}

TEST_F(EditorTest, AWrongPasswordShowsOnThePageAndChangesNothing) {
  const std::string before = readFile(configPath());
  Fields fields = filledIn("/config/general.html", {{"maxOpenConnections", "9"}});
  set(fields, "password", "WRONGPASS");
  std::string page = bodyOf(post("/config/general.html", fields));
  // The message stands where the page's marker was, below the password field; the posted
  // value is shown back, the typed password is not.
  EXPECT_NE(page.find("<input type=\"password\" name=\"password\"></label>\n" +
                      std::string(kInvalidPassword)),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("name=\"maxOpenConnections\" value=\"9\""), std::string::npos);
  EXPECT_EQ(page.find("WRONGPASS"), std::string::npos);
  EXPECT_TRUE(hasLine(log(), 5, "HTTPServer::run(): Invalid password")) << log();
  EXPECT_EQ(readFile(configPath()), before);
  EXPECT_EQ(reloads(), 1);

  // The next page starts from the file again.
  std::string next = bodyOf(get("/config/general.html"));
  EXPECT_EQ(next.find(kInvalidPassword), std::string::npos);
  EXPECT_NE(next.find("name=\"maxOpenConnections\" value=\"10\""), std::string::npos);

  // A value that is no number is refused before the password is looked at.
  post("/config/general.html", filledIn("/config/general.html", {{"maxOpenSessions", "auto"}}));
  EXPECT_TRUE(hasLine(log(), 5, "HTTPServer::run(): invalid integer <auto>")) << log();
  EXPECT_EQ(readFile(configPath()), before);
}

TEST_F(EditorTest, ASaveIsInForceAtOnceWithoutCommandConnections) {
  ASSERT_EQ(inForce("maxOpenConnections"), "10");
  std::string page = bodyOf(post("/config/general.html",
                                 filledIn("/config/general.html", {{"maxOpenConnections", "7"}})));
  // The reload ran before the page was made: it shows the value and no pending warning.
  EXPECT_EQ(reloads(), 2);
  EXPECT_NE(page.find("name=\"maxOpenConnections\" value=\"7\""), std::string::npos) << page;
  EXPECT_EQ(page.find("Reload config pending"), std::string::npos);
  EXPECT_NE(readFile(configPath()).find("\nmaxOpenConnections=7\n"), std::string::npos);
  EXPECT_EQ(inForce("maxOpenConnections"), "7");
  // The log excerpt of the post is on its page.
  EXPECT_NE(page.find("Config::reload() started"), std::string::npos);
}

TEST_F(EditorTest, ASaveWaitsForTheLastCommandConnection) {
  Client client(d_.port);
  ASSERT_EQ(client.untilFinal().back(), "OK connected");
  Client second(d_.port);
  ASSERT_EQ(second.untilFinal().back(), "OK connected");

  std::string page = bodyOf(post("/config/general.html",
                                 filledIn("/config/general.html", {{"maxOpenConnections", "8"}})));
  EXPECT_NE(page.find("Reload config pending"), std::string::npos) << page;
  EXPECT_NE(page.find("<b>Server Configuration Warning</b>"), std::string::npos);
  EXPECT_NE(readFile(configPath()).find("\nmaxOpenConnections=8\n"), std::string::npos);
  // Meanwhile the status page warns, the editor's start page says what to do, and the old
  // value is in force.
  EXPECT_NE(bodyOf(get("/status.html")).find("Reload config pending"), std::string::npos);
  EXPECT_NE(bodyOf(get("/config/index.html")).find("Close all connections to Kivserver!"),
            std::string::npos);
  EXPECT_EQ(inForce("maxOpenConnections"), "10");
  EXPECT_EQ(reloads(), 1);

  client.close();
  EXPECT_EQ(second.command("noop").rfind("OK", 0), 0u);
  EXPECT_EQ(reloads(), 1);
  second.close();
  ASSERT_TRUE(waitForReloads(2)) << log();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       inForce("maxOpenConnections") != "8" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(inForce("maxOpenConnections"), "8");
  EXPECT_EQ(bodyOf(get("/status.html")).find("Reload config pending"), std::string::npos);
}

TEST_F(EditorTest, TheSupportFormClearsAWarning) {
  {
    Client client(d_.port);
    ASSERT_EQ(client.untilFinal().back(), "OK connected");
    post("/config/general.html", filledIn("/config/general.html"));
    ASSERT_NE(bodyOf(get("/status.html")).find("Reload config pending"), std::string::npos);

    // Without the password the support page itself says so.
    std::string refused = bodyOf(post("/config/support.html", {{"password", "WRONGPASS"}}));
    EXPECT_NE(refused.find(kInvalidPassword), std::string::npos) << refused;
    EXPECT_NE(refused.find("Kivclient"), std::string::npos);
    EXPECT_NE(refused.find("Reload config pending"), std::string::npos);

    std::string cleared = bodyOf(post("/config/support.html", {{"password", password_}}));
    EXPECT_NE(cleared.find("A warning is cleared"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("Reload config pending"), std::string::npos);
    EXPECT_EQ(bodyOf(get("/status.html")).find("Reload config pending"), std::string::npos);
    // Clearing the warning runs no reload; the save's reload still waits for the client.
    EXPECT_EQ(reloads(), 1);
  }
  EXPECT_TRUE(waitForReloads(2)) << log();
}

TEST_F(EditorTest, NoPageEverShowsATypedPassword) {
  std::atomic<bool> done{false};
  std::atomic<int> pages{0};
  std::atomic<int> failures{0};
  std::vector<std::string> typed = {password_, "NEWPASS1", "WRONGPASS"};
  auto showsPassword = [&](const std::string& text) {
    for (const std::string& p : typed) {
      if (text.find(p) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::thread> readers;
  for (const char* uri : {"/config/general.html", "/config/writers.html", "/status.html",
                          "/config/index.html", "/support.html"}) {
    readers.emplace_back([&, uri] {
      while (!done) {
        std::string answer = get(uri);
        if (answer.rfind("HTTP/1.0 200 OK", 0) != 0 || showsPassword(answer)) ++failures;
        ++pages;
      }
    });
  }
  struct Post {
    std::string password;
    Fields changes;
  };
  const std::vector<Post> kPosts = {
      {password_, {{"maxOpenConnections", "5"}}},
      {password_, {{"newPassword", "NEWPASS1"}, {"newPassword2", "NEWPASS1"}}},
      {"WRONGPASS", {{"maxOpenConnections", "6"}}},
      {"NEWPASS1", {{"maxOpenConnections", "7"}}},
      {"NEWPASS1", {{"newPassword", password_}, {"newPassword2", password_}}},
      {password_, {{"maxOpenConnections", "8"}}},
  };
  std::vector<std::string> posted;
  for (const Post& p : kPosts) {
    Fields fields = filledIn("/config/general.html", p.changes);
    set(fields, "password", p.password);
    posted.push_back(post("/config/general.html", fields));
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       pages < 50 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(failures, 0);
  for (const std::string& answer : posted) {
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer.substr(0, 200);
    EXPECT_FALSE(showsPassword(answer)) << answer;
  }
  // Two posts changed the password and back; the wrong one was refused, the others saved.
  EXPECT_NE(posted[2].find(kInvalidPassword), std::string::npos);
  EXPECT_EQ(inForce("maxOpenConnections"), "8");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("password.initial")));
  EXPECT_EQ(reloads(), 1 + 5);
  // Neither the log nor the files the daemon writes hold a typed password.
  EXPECT_FALSE(showsPassword(log()));
  // The trace of the posts is there, without them.
  EXPECT_NE(log().find("<br>maxOpenConnections=5<br>"), std::string::npos) << log();
  EXPECT_FALSE(showsPassword(readFile(configPath())));
  EXPECT_FALSE(showsPassword(readFile(dir_.file("password"))));
}

}  // namespace
