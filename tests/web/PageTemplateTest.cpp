// How template files become pages: the in-place replacement, the general substitutions in
// their order over a small web root (tests/web/pages: head, header and footer fragments,
// the editor's menu and an empty write box, catalogues), the configuration error box, the
// configuration editor's variables, check boxes and messages, and the arguments waiting for
// the client application's start file.

#include "web/PageTemplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Version.h"
#include "support/TestSupport.h"
#include "web/AcceptLanguage.h"
#include "web/JNLPArguments.h"

using namespace kivtest;

namespace {

class PageTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::string(KIV_SOURCE_DIR) + "/tests/web/pages", root(),
                          std::filesystem::copy_options::recursive);
    writeFile(dir_.file("config"), "httpDir=" + root() + "\nportNo=8080\n");
    EnvVar where("KivserverConfig", dir_.file("config").c_str());
    config_ = std::make_unique<Config>();
    config_->load(dir_.file("config"));
    ASSERT_EQ(config_->getErrorText().str(), "");
  }
  std::string root() const { return dir_.file("root"); }

  PageTemplate filler(const char* uri, const char* host = "kiv.example") {
    return PageTemplate(*config_, root(), languages_, String(uri), String(host));
  }
  std::string general(const std::string& text, const char* uri = "/page.html", int interval = 0) {
    StringBuffer page(text);
    PageTemplate pages = filler(uri);
    pages.setInterval(interval);
    pages.generalParts(page);
    return page.str();
  }
  std::string editor(const std::string& text, bool showLog = false) {
    StringBuffer page(text);
    PageTemplate pages = filler("/config/page.html");
    pages.setShowLog(showLog);
    pages.editorParts(page);
    return page.str();
  }

  TempDir dir_;
  std::unique_ptr<Config> config_;
  AcceptLanguage languages_;
};

TEST(ReplaceAllTest, ReplacementsAreNeverSearchedAgain) {
  struct Case {
    const char* page;
    const char* pattern;
    const char* replacement;
    const char* result;
  };
  const Case kCases[] = {
      {"a-a", "a", "aa", "aa-aa"},        {"@X@@X@", "@X@", "@X@", "@X@@X@"},
      {"<body><body>", "<body>", "", ""}, {"nothing", "x", "y", "nothing"},
      {"aaa", "aa", "b", "ba"},
  };
  for (const Case& c : kCases) {
    StringBuffer page{std::string_view(c.page)};
    replaceAll(page, c.pattern, c.replacement);
    EXPECT_EQ(page.str(), c.result) << c.page;
  }
}

TEST(RefreshIntervalTest, EachCharacterAfterTheEqualsSignCounts) {
  EXPECT_EQ(refreshInterval("/status.html?interval=30"), 30);
  EXPECT_EQ(refreshInterval("/status.html?interval="), 0);
  // No digit check: ":" is one past "9".
  EXPECT_EQ(refreshInterval("/status.html?interval=1:"), 20);
  EXPECT_EQ(refreshInterval("/status.html?interval=5=1"), 5 * 100 + 13 * 10 + 1);
}

TEST_F(PageTemplateTest, GeneralSubstitutions) {
  std::string version(kVersion);
  struct Case {
    std::string page;
    std::string result;
  };
  const std::vector<Case> kCases = {
      {"@PRODUCT@ @VERSION@ :@PORT@ @SERVER@", "Kivserver " + version + " :8080 kiv.example"},
      {"@HTTPDIR@/x @HTTPDIR@", root() + "/x @HTTPDIR@"},
      {"@CONFIGDIR@/config", dir_.path() + "/config"},
      {"@AUTHOR@|@AUTHORHOME@|@PROJECTHOME@", std::string(PageTemplate::kAuthor) + "|" +
                                                  PageTemplate::kAuthorHome + "|" +
                                                  PageTemplate::kProjectHome},
      // Fragments: the head at "<head>", the header at "<body>", the footer at "</body>"
      // (translated like the page).
      {"<html><head><title>t</title></head><body>b</body></html>",
       "<html><head><link rel=\"stylesheet\" href=\"/k.css\"><title>t</title></head>"
       "<body><h1>Kivserver</h1>b<hr>Made here</body></html>"},
      // Without "<body>" neither header nor footer.
      {"<html>b</body></html>", "<html>b</body></html>"},
      // The logo's address is the item's, with its variables filled in.
      {"<!-- logo -->",
       "<img align=\"right\" src=\"http://kiv.example:8080/penguin.png\" alt=\"Logo\">"},
      {"<i18n>Solve</i18n> <i18n>Unknown</i18n>", "Mend Unknown"},
      // The Latin-1 "ö" only turns into UTF-8 on a page that says it is utf-8.
      {"K\xF6ln", "K\xF6ln"},
      {"charset=utf-8 K\xF6ln", "charset=utf-8 K\xC3\xB6ln"},
      {"@LOCALES@|@LANGUAGE@|@COUNTRY@", "||"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(general(c.page), c.result) << c.page;
  }

  // The date and time fill their tags; the variables of a status page's refresh are filled
  // in after it is made.
  std::string dated = general("<yyyy/>-<mm/>-<dd/> <time/>");
  EXPECT_TRUE(std::regex_match(dated, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << dated;
  EXPECT_EQ(general("<head></head>", "/status.html", 30),
            "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
            "url=http://kiv.example:8080/status.html?interval=30\">"
            "<link rel=\"stylesheet\" href=\"/k.css\"></head>");
}

TEST_F(PageTemplateTest, EmptyOrMissingFragments) {
  // An empty header keeps the page's "<body>"; a missing fragment fails the page.
  writeFile(root() + "/header", "");
  EXPECT_EQ(general("<body>b</body>"), "<body>b<hr>Made here</body>");
  std::filesystem::remove(root() + "/head");
  EXPECT_THROW(general("<head></head>"), Exception);
  EXPECT_EQ(general("no head here"), "no head here");
}

TEST_F(PageTemplateTest, OutsideTextsAreEscaped) {
  config_->setFileValue("logoURL", "\"><script>x</script>");
  config_->applyFileValues();
  StringBuffer page{std::string_view("@SERVER@ <!-- logo -->")};
  PageTemplate pages = filler("/page.html", "a&b");
  pages.generalParts(page);
  EXPECT_EQ(page.str(),
            "a&amp;b <img align=\"right\" src=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\" "
            "alt=\"Logo\">");
}

TEST_F(PageTemplateTest, ConfigurationErrorBox) {
  EXPECT_EQ(filler("/page.html").errorBox().str(), "");
  struct Case {
    int level;
    const char* hint;
    const char* uri;
    std::string box;
  };
  auto box = [](const char* colour, const char* word, const std::string& rest) {
    return std::string("<table bgcolor=\"") + colour + "\" cellspacing=5 width=\"100%\">\n" +
           "<tr><td><b>Server Configuration " + word + "</b></td></tr>\n<tr><td>bad &lt;x&gt;" +
           rest + "</td></tr>\n</table>\n<br>\n";
  };
  const Case kCases[] = {
      {100, "/config/paths.html", "/page.html",
       box("#FF8080", "Error",
           "&nbsp;&nbsp;<a href=\"/config/paths.html\"><i18n>Solve</i18n>...</a>")},
      {95, "http://x/y", "/page.html",
       box("#FFFF80", "Warning", "&nbsp;&nbsp;<a href=\"http://x/y\"><i18n>Solve</i18n>...</a>")},
      {100, "Install [cdrecord]", "/page.html",
       box("#FF8080", "Error",
           "&nbsp;&nbsp;<a href=\"/config/error/help.html\"><i18n>Solve</i18n>...</a>")},
      {100, "/config/paths.html", "/config/error/help.html", box("#FF8080", "Error", "")},
  };
  for (const Case& c : kCases) {
    config_->clearError();
    config_->setError(c.level, "bad <x>", c.hint);
    EXPECT_EQ(filler(c.uri).errorBox().str(), c.box) << c.level << " " << c.hint;
  }
  // The box follows the header.
  EXPECT_EQ(general("<body>b", "/config/error/help.html"),
            "<body><h1>Kivserver</h1>" + box("#FF8080", "Error", "") + "b");
}

TEST_F(PageTemplateTest, EditorVariablesAndCheckBoxes) {
  config_->setEditorValue("maxOpenSessions", "7");
  config_->setEditorValue("mkisofsArgs", "-V <a>");
  config_->setEditorValue("password", "secret");
  config_->setEditorValue("verify", "off");
  // The service account as the configuration resolved it: set here, since a machine without
  // the default account falls back to root.
  config_->updateMembers([](ConfigMembers& m) {
    m.user = "burn<er>";
    m.group = "cdrom";
  });
  struct Case {
    std::string page;
    std::string result;
  };
  const std::vector<Case> kCases = {
      {"@maxOpenSessions@ and @MAXOPENSESSIONS@ again @maxOpenSessions@", "7 and 7 again 7"},
      {"@mkisofsArgs@", "-V &lt;a&gt;"},
      // No page shows a typed password.
      {"value=\"@password@\"", "value=\"\""},
      // Names that are no items stay for the general step; so do spans too long for a name.
      {"@SERVER@:@PORT@/x @maxOpenSessions@", "@SERVER@:@PORT@/x 7"},
      {"mail@abcdefghijklmnopqrstuvwxyz.org @maxOpenSessions@",
       "mail@abcdefghijklmnopqrstuvwxyz.org @maxOpenSessions@"},
      {"<!-- verify -->",
       "<input type=\"hidden\" name=\"verify\" value=\"off\"><input type=\"checkbox\" "
       "name=\"verify\" value=\"on\"> verify"},
      {"<!-- showUsers -->",
       "<input type=\"hidden\" name=\"showUsers\" value=\"off\"><input type=\"checkbox\" "
       "name=\"showUsers\" value=\"on\" checked=\"checked\"> showUsers"},
      // useUTF8 shows what mkisofs can do, whatever the item says.
      {"<!-- useUTF8 -->",
       "<input type=\"hidden\" name=\"useUTF8\" value=\"off\"><input type=\"checkbox\" "
       "name=\"useUTF8\" value=\"on\"> useUTF8"},
      // Other comments stay: no Boolean item, or too long to be one. The writers table of a
      // configuration without drives is empty.
      {"<!-- writers --><!-- portNo --><!-- a comment that is far too long -->",
       "<!-- portNo --><!-- a comment that is far too long -->"},
      // An "@" in a value is no variable for the general step: the default logoURL reaches
      // the browser, and comes back in a save, as it is.
      {"value=\"@logoURL@\"", "value=\"http://&#64;SERVER&#64;:&#64;PORT&#64;/penguin.png\""},
      // An item's message at its "...Error" comment (none has one here).
      {"[<!-- passwordError -->]", "[]"},
      {"@GROUP@/@USER@", "cdrom/burn&lt;er&gt;"},
      {"<!-- menu -->", "<a href=\"/config/index.html\"><i18n>Menu</i18n></a>"},
      // An empty write box and an empty hint leave their markers.
      {"<!-- writeBox --><!-- firstErrorHelp -->", "<!-- writeBox --><!-- firstErrorHelp -->"},
      // Without showLog the excerpt's marker stays.
      {"<!-- log -->", "<!-- log -->"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(editor(c.page), c.result) << c.page;
  }

  config_->updateMembers([](ConfigMembers& m) { m.mkisofsWithUTF8 = true; });
  EXPECT_EQ(editor("<!-- useUTF8 -->"),
            "<input type=\"hidden\" name=\"useUTF8\" value=\"off\"><input type=\"checkbox\" "
            "name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8");
  // A message for a missing item fails the page.
  EXPECT_THROW(editor("<!-- noSuchItemError -->"), Exception);

  config_->setError(100, "bad", "Do [this] then [that]");
  EXPECT_EQ(editor("<!-- firstErrorHelp -->"),
            "Do \n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nthis\n"
            "</tr></td></table>\n then \n<table bgcolor=#E0E0E0 cellpadding=10 "
            "width=\"100%\"><tr><td>\nthat\n</tr></td></table>\n");
}

TEST(ExcerptHtmlTest, LinesAreEscapedAndBroken) {
  EXPECT_EQ(excerptHtml("a <b>\nc&d\n"), "a &lt;b&gt;<br>\nc&amp;d<br>\n");
  EXPECT_EQ(excerptHtml(""), "");
}

TEST_F(PageTemplateTest, StatusPageNumberAndConfigurationView) {
  StringBuffer status{std::string_view("#@STATUSNO@<!-- CDROMs --><!-- writers -->")};
  filler("/status.html").pageParts(status);
  // A configuration without writers has no rows for them.
  EXPECT_EQ(status.str(), "#" + std::to_string(PageTemplate::statusPageCount()));
  StringBuffer other{std::string_view("@STATUSNO@")};
  filler("/other.html").pageParts(other);
  EXPECT_EQ(other.str(), "@STATUSNO@");

  StringBuffer view{std::string_view("<!-- config -->")};
  filler("/config.html").pageParts(view);
  EXPECT_EQ(view.str(), config_->configHtml().str());
}

// A clock the test moves; every sleep moves it by step seconds.
struct FakeTime {
  time_t now = 1000;
  int step = 1;
  int sleeps = 0;
  JNLPArguments arguments{[this] { return now; },
                          [this] {
                            ++sleeps;
                            now += step;
                          }};
};

std::string inserted(JNLPArguments& arguments, const char* peer) {
  StringBuffer page{std::string_view("<jnlp><argument>fixed</argument></jnlp>")};
  arguments.insert(page, String(peer));
  return page.str();
}

TEST(JNLPArgumentsTest, SplitCaptureAndInsert) {
  String uri("/Trellis/start.jnlp?x&y");
  std::string query;
  ASSERT_TRUE(JNLPArguments::splitQuery(uri, query));
  EXPECT_EQ(uri.str(), "/Trellis/start.jnlp");
  EXPECT_EQ(query, "x&y");
  String plain("/Trellis/start.jnlp");
  EXPECT_FALSE(JNLPArguments::splitQuery(plain, query));

  FakeTime t;
  EXPECT_EQ(inserted(t.arguments, "10.0.0.1"), "<jnlp><argument>fixed</argument></jnlp>");
  ASSERT_TRUE(t.arguments.capture("x&<y>&", String("10.0.0.1")));
  std::string withArguments =
      "<jnlp><argument>x</argument>\n\t\t<argument>&lt;y&gt;</argument>\n\t\t"
      "<argument></argument>\n\t\t<argument>fixed</argument></jnlp>";
  EXPECT_EQ(inserted(t.arguments, "10.0.0.1"), withArguments);
  // Not consumed; another peer gets none; after 20 seconds nobody does.
  t.now += 19;
  EXPECT_EQ(inserted(t.arguments, "10.0.0.1"), withArguments);
  EXPECT_EQ(inserted(t.arguments, "10.0.0.2"), "<jnlp><argument>fixed</argument></jnlp>");
  t.now += 1;
  EXPECT_EQ(inserted(t.arguments, "10.0.0.1"), "<jnlp><argument>fixed</argument></jnlp>");
}

TEST(JNLPArgumentsTest, ANewSetWaitsUntilTheOldOneIsOlderThanTenSeconds) {
  FakeTime t;
  ASSERT_TRUE(t.arguments.capture("x&y", String("10.0.0.1")));
  t.now += 5;
  ASSERT_TRUE(t.arguments.capture("z", String("10.0.0.1")));
  EXPECT_EQ(t.sleeps, 6);  // until 11 seconds have passed
  EXPECT_EQ(inserted(t.arguments, "10.0.0.1"),
            "<jnlp><argument>z</argument>\n\t\t<argument>fixed</argument></jnlp>");

  // A clock that stands still: the wait ends after ten seconds, without storing.
  FakeTime frozen;
  frozen.step = 0;
  ASSERT_TRUE(frozen.arguments.capture("a", String("10.0.0.1")));
  EXPECT_FALSE(frozen.arguments.capture("b", String("10.0.0.1")));
  EXPECT_EQ(frozen.sleeps, JNLPArguments::kMaxWait);
  EXPECT_EQ(inserted(frozen.arguments, "10.0.0.1"),
            "<jnlp><argument>a</argument>\n\t\t<argument>fixed</argument></jnlp>");
}

}  // namespace
