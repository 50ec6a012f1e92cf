/*
 * Turns a template into a page by searching and replacing in one StringBuffer. pageParts fills a
 * few pages known by their uri, editorParts those of the configuration editor, and generalParts
 * what pages have in common. Later steps see what earlier ones inserted: fragments and sections
 * may hold variables, markers and i18n tags themselves, so generalParts has to come last to fill
 * and translate them. A marker that no step replaces stays in the page as an HTML comment, which a
 * browser does not show.
 */
#include "web/PageTemplate.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/Version.h"
#include "web/AcceptLanguage.h"
#include "web/Html.h"
#include "web/Status.h"
#include "web/WritersTable.h"

namespace {

// Shared by the connection threads, hence atomic: two status pages built at once get different
// numbers.
std::atomic<int> statusPages{0};

// The longest text between two "@" that can name an item, and between "<!-- " and " -->".
constexpr int kMaxVariableSpan = 23;
// Both limits count from the start of the opening mark, so a name between two "@" has at most 22
// characters and one in a comment at most 24 (29 less the 5 of the mark).
constexpr int kMaxCommentSpan = 29;

std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool contains(const StringBuffer& page, std::string_view text) { return page.indexOf(text) >= 0; }

}  // namespace

void replaceAll(StringBuffer& page, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return;
  int from = 0;
  for (;;) {
    Log::get().debug("HTTPServer::replace", "page length %d", page.length());
    int at = page.indexOf(pattern, from);
    if (at < 0) return;
    page.remove(at, at + static_cast<int>(pattern.size()));
    page.insert(at, replacement);
    // With "a@X@b", "@X@" and "yy" the match is at 1, the page becomes "ayyb" and from 3. Going on
    // behind the insertion lets a replacement contain its own pattern, as the refresh in
    // generalParts does.
    from = at + static_cast<int>(replacement.size());
  }
}

std::string excerptHtml(std::string_view excerpt) {
  std::string html;
  size_t start = 0;
  while (start < excerpt.size()) {
    size_t end = excerpt.find('\n', start);
    if (end == std::string_view::npos) end = excerpt.size();
    html += htmlEscape(excerpt.substr(start, end - start)) + "<br>\n";
    start = end + 1;
  }
  return html;
}

int refreshInterval(std::string_view uri) {
  size_t equals = uri.find('=');
  if (equals == std::string_view::npos) return 0;
  int value = 0;
  // "=30" gives 3, then 30. In "=5&" the "&" lies ten below "0", so 5 becomes 50 - 10 = 40.
  for (char c : uri.substr(equals + 1)) {
    // Wraps like the unsigned sum it is rather than overflowing: a silly query gives a silly
    // interval, not undefined behaviour.
    value = static_cast<int>(static_cast<unsigned>(value) * 10u +
                             static_cast<unsigned>(static_cast<unsigned char>(c) - '0'));
  }
  return value;
}

PageTemplate::PageTemplate(Config& config, std::string webRoot, AcceptLanguage& languages,
                           String uri, String host)
    : config_(config),
      webRoot_(std::move(webRoot)),
      languages_(languages),
      uri_(std::move(uri)),
      host_(std::move(host)) {}

int PageTemplate::statusPageCount() { return statusPages.load(); }

StringBuffer PageTemplate::fragment(const char* name) const {
  return languages_.readLocalized(webRoot_ + "/" + name);
}

void PageTemplate::pageParts(StringBuffer& page) const {
  if (uri_.equals("/about.html")) {
    // The file only has to exist: the page is made whole from the tools found.
    page.clear();
    page.append(Status::get().aboutPage().view());
    return;
  }
  if (uri_.equals("/status.html")) {
    int number = statusPages.fetch_add(1) + 1;
    replaceAll(page, "@STATUSNO@", std::to_string(number));
    // One look at the server's state for all sections, so that they agree with each other.
    Status& status = Status::get();
    StatusState state = status.state(config_);
    replaceAll(page, "<!-- CDROMs -->", status.cdromsSection().view());
    replaceAll(page, "<!-- connects -->", Status::connectsSection(state).view());
    replaceAll(page, "<!-- sessions -->", Status::sessionsSection(state).view());
    replaceAll(page, "<!-- statistics -->", Status::statisticsSection(state).view());
    replaceAll(page, "<!-- store -->", Status::storeSection(state).view());
    replaceAll(page, "<!-- writers -->", Status::writersSection(state).view());
    return;
  }
  if (uri_.equals("/config.html") && contains(page, "<!-- config -->")) {
    replaceAll(page, "<!-- config -->", config_.configHtml().view());
  }
}

// The fragments go in ahead of itemVariables and checkBoxes, so that variables and boxes inside
// them are filled too. Messages inserted by checkBoxes are not searched for item variables.
void PageTemplate::editorParts(StringBuffer& page) const {
  if (contains(page, "<!-- firstErrorHelp -->")) {
    std::string help;
    String hint = config_.getErrorHint();
    // The hint is HTML in which "[" opens a grey box and "]" closes it: "Try [this] now" puts
    // "this" into the box.
    for (char c : hint.view()) {
      if (c == '[') {
        help += "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n";
      } else if (c == ']') {
        help += "\n</tr></td></table>\n";
      } else {
        help += c;
      }
    }
    if (!help.empty()) replaceAll(page, "<!-- firstErrorHelp -->", help);
  }
  if (contains(page, "<!-- menu -->")) {
    StringBuffer menu = fragment("config/menu");
    if (menu.length() > 0) replaceAll(page, "<!-- menu -->", menu.view());
  }
  if (showLog_ && contains(page, "<!-- log -->")) {
    replaceAll(page, "<!-- log -->", excerptHtml(Log::get().takeExcerpt().view()));
  }
  if (contains(page, "<!-- writeBox -->")) {
    StringBuffer box = fragment("config/writeBox");
    if (box.length() > 0) replaceAll(page, "<!-- writeBox -->", box.view());
  }
  if (contains(page, "<!-- writers -->")) {
    replaceAll(page, "<!-- writers -->", writersTable(config_).view());
  }
  if (contains(page, "@GROUP@")) replaceAll(page, "@GROUP@", htmlEscape(config_.getGroup().view()));
  if (contains(page, "@USER@")) replaceAll(page, "@USER@", htmlEscape(config_.getUser().view()));
  itemVariables(page);
  checkBoxes(page);
}

void PageTemplate::itemVariables(StringBuffer& page) const {
  int from = 0;
  for (;;) {
    int first = page.indexOf("@", from);
    if (first < 0) return;
    int second = page.indexOf("@", first + 1);
    if (second < 0) return;
    // Marks too far apart name no item. Both are passed over, so the end of one pair does not
    // start the next.
    if (second - first > kMaxVariableSpan) {
      from = second + 1;
      continue;
    }
    std::string name(page.view().substr(static_cast<size_t>(first) + 1,
                                        static_cast<size_t>(second - first - 1)));
    // Stays empty for the password, whose variable then vanishes from the page.
    std::string value;
    try {
      auto editor = config_.getEditor(name.c_str());
      // The typed password lives in its post only: no page shows it again.
      // An "@" in a value (the default logoURL's "@SERVER@") must reach the browser as it
      // stands, not as the general step fills it in, or a save would store what it became.
      if (!String(name).equalsIgnoreCase("password")) {
        value = htmlEscapeValue(editor->toString().view());
      }
    } catch (const Exception& e) {
      // Variables that are no items (@SERVER@, @VERSION@) are the general step's.
      Log::get().debug("HTTPServer::serve",
                       String::tmpRoot.append("replace error: ").append(e.getMessage()));
      from = second + 1;
      continue;
    }
    std::string variable = "@" + name + "@";
    // Fills the later occurrences of the same variable as well. The scan resumes behind the value
    // put in at first.
    replaceAll(page, variable, value);
    from = first + static_cast<int>(value.size());
  }
}

void PageTemplate::checkBoxes(StringBuffer& page) const {
  int from = 0;
  for (;;) {
    int start = page.indexOf("<!-- ", from);
    if (start < 0) return;
    // The opening mark has 5 characters, the closing one 4: for a comment at 0 that holds "x", end
    // is 6, after is 10 and the name is the character at 5.
    int end = page.indexOf(" -->", start + 5);
    if (end < 0) return;
    int after = end + 4;
    if (end - start > kMaxCommentSpan) {
      from = after;
      continue;
    }
    std::string name(
        page.view().substr(static_cast<size_t>(start) + 5, static_cast<size_t>(end - start - 5)));
    std::string replacement;
    bool replace = false;
    std::shared_ptr<const Object> value;
    // hasItem is asked first because getEditor throws for a name that is no item, and nothing here
    // catches it.
    if (config_.hasItem(name.c_str())) value = config_.getEditor(name.c_str());
    if (value && value->instanceOf("Boolean")) {
      bool checked = static_cast<const Boolean&>(*value).booleanValue();
      if (String(name).equalsIgnoreCase("useUTF8")) {
        // What the box can promise is what mkisofs can do.
        checked = config_.members()->mkisofsWithUTF8;
        Log::get().write(5, String::tmpRoot.append("mkisofsWithUTF8=").append(checked ? 1 : 0));
      }
      // A browser sends nothing for an unticked box, so the hidden field makes the form carry
      // "off" for it. A ticked box sends both values, "off" first and then "on".
      replacement = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
                    "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
                    (checked ? " checked=\"checked\"" : "") + "> " + name;
      replace = true;
    } else if (name.size() > 5 && name.ends_with("Error")) {
      // "maxCopiesError" asks for the message of "maxCopies". An empty message still replaces the
      // marker.
      std::string item = name.substr(0, name.size() - 5);
      replacement = config_.getMessage(item.c_str()).str();
      replace = true;
    }
    if (!replace) {
      from = after;
      continue;
    }
    page.remove(start, after);
    page.insert(start, std::string_view(replacement));
    from = start + static_cast<int>(replacement.size());
  }
}

String PageTemplate::errorBox() const {
  String text = config_.getErrorText();
  if (text.isEmpty()) return String();
  bool error = config_.getErrorLevel() >= Config::kError;
  std::string link;
  // The error pages carry no link to themselves. Elsewhere a hint that is a path or an http
  // address is the link's target; other hints are text for editorParts to show, so the link leads
  // to the help page.
  if (!uri_.startsWith("/config/error")) {
    String hint = config_.getErrorHint();
    std::string target = hint.startsWith("/") || hint.startsWith("http://")
                             ? hint.str()
                             : std::string("/config/error/help.html");
    link = "&nbsp;&nbsp;<a href=\"" + target + "\"><i18n>Solve</i18n>...</a>";
  }
  std::string box = std::string("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
                    " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " +
                    (error ? "Error" : "Warning") + "</b></td></tr>\n" + "<tr><td>" +
                    htmlEscape(text.view()) + link + "</td></tr>\n" + "</table>\n<br>\n";
  return String(box);
}

void PageTemplate::generalParts(StringBuffer& page) const {
  if (contains(page, "<head>")) {
    StringBuffer head = fragment("head");
    if (head.length() > 0) replaceAll(page, "<head>", head.view());
    // The head fragment must itself contain a head tag, or the refresh finds no place. @SERVER@
    // and @PORT@ in its address are filled further down.
    if (interval_ >= 1) {
      std::string seconds = std::to_string(interval_);
      replaceAll(page, "<head>",
                 "<head>\n<meta http-equiv=\"Refresh\" content=\"" + seconds +
                     "; url=http://@SERVER@:@PORT@/status.html?interval=" + seconds + "\">");
    }
  }
  if (contains(page, "<body>")) {
    StringBuffer header = fragment("header");
    // Without a header fragment the body tag is put back, so that the error box still lands right
    // behind it.
    std::string top = header.length() > 0 ? header.str() : std::string("<body>");
    top += errorBox().str();
    replaceAll(page, "<body>", top);
    StringBuffer footer = fragment("footer");
    if (footer.length() > 0) replaceAll(page, "</body>", footer.view());
  }

  replaceAll(page, "@AUTHOR@", kAuthor);
  replaceAll(page, "@AUTHORHOME@", kAuthorHome);
  if (contains(page, "@CONFIGDIR@")) {
    // The slash is part of the pattern: "@CONFIGDIR@/x" with the directory "/etc" or "/etc/" gives
    // "/etc/x", with no doubled slash.
    replaceAll(page, "@CONFIGDIR@/", htmlEscape(withSlash(config_.getConfigDir().str())));
  }
  if (contains(page, "@HTTPDIR@")) replaceAll(page, "@HTTPDIR@/", htmlEscape(withSlash(webRoot_)));
  // Comes ahead of the @SERVER@ step, so that this variable in a logo address gets filled.
  if (contains(page, "<!-- logo -->")) {
    String logo = config_.getActiveValue("logoURL");
    if (!logo.isEmpty()) {
      replaceAll(page, "<!-- logo -->",
                 "<img align=\"right\" src=\"" + htmlEscape(logo.view()) + "\" alt=\"Logo\">");
    }
  }
  if (contains(page, "@LANGUAGE@")) {
    replaceAll(page, "@LANGUAGE@", htmlEscape(languages_.language(webRoot_).view()));
    replaceAll(page, "@COUNTRY@", htmlEscape(languages_.country().view()));
  }
  if (contains(page, "@LOCALES@")) replaceAll(page, "@LOCALES@", languages_.locales());
  if (!host_.isEmpty()) replaceAll(page, "@SERVER@", htmlEscape(host_.view()));
  if (contains(page, "@PORT@")) {
    replaceAll(page, "@PORT@",
               std::to_string(static_cast<uint16_t>(config_.getActiveInt("portNo"))));
  }
  replaceAll(page, "@PRODUCT@", kProgramName);
  replaceAll(page, "@PROJECTHOME@", kProjectHome);
  if (contains(page, "@StringBuffer")) {
    replaceAll(page, "@StringBufferExisting@", std::to_string(StringBuffer::liveCount()));
    replaceAll(page, "@StringBufferNo@", std::to_string(StringBuffer::totalCount()));
  }
  replaceAll(page, "@VERSION@", kVersion);

  // Follows the insertions above, so that their i18n tags are translated, and precedes the date,
  // so that a translated text may hold date and time tags.
  if (contains(page, "<i18n>")) languages_.translate(page, webRoot_);

  // The day tag decides for year and month too: without it they stay as they are.
  bool date = contains(page, "<dd/>");
  bool time = contains(page, "<time/>");
  if (date || time) {
    // One reading serves both, so that date and time belong to the same second even around
    // midnight.
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[16];
    if (date) {
      std::snprintf(text, sizeof text, "%04d", local.tm_year + 1900);
      replaceAll(page, "<yyyy/>", text);
      std::snprintf(text, sizeof text, "%02d", local.tm_mon + 1);
      replaceAll(page, "<mm/>", text);
      std::snprintf(text, sizeof text, "%02d", local.tm_mday);
      replaceAll(page, "<dd/>", text);
    }
    if (time) {
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
      replaceAll(page, "<time/>", text);
    }
  }

  // The byte F6 does not occur in valid UTF-8, so text already in that encoding stays intact.
  // Being last, this covers inserted and translated texts too.
  if (contains(page, "utf-8")) replaceAll(page, "\xF6", "\xC3\xB6");
}
