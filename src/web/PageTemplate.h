#pragma once
// The page template format: how an HTML or JNLP file of the web root becomes the page a
// browser gets. Variables are names between two "@" (@VERSION@, @maxCopies@), markers are
// HTML comments (<!-- menu -->, <!-- verify -->); both are replaced in place, in a fixed
// order, and a marker's content is only made when the marker is there:
//   1. the page's own parts (the status page's number and sections, the configuration view);
//   2. on the configuration editor's pages: the first error's help, the menu, the log
//      excerpt, the write box, the writers, @GROUP@ and @USER@, the items' editor values and
//      their check boxes and messages;
//   3. on every page: the head, header and footer fragments, the refresh of a status page,
//      the configuration error box, the server's variables, <i18n> translation, the date and
//      time, and the Latin-1 "ö" of a page that says it is utf-8.
// Every text from outside (editor values, host names, the log excerpt) is HTML-escaped on
// its way into a page; the server's own HTML (error hints, item messages) is not.
//
// One PageTemplate fills the pages of one request on its connection thread. What it reads
// from shared objects (the configuration, the log excerpt) is read without holding their
// owners' locks beyond each single read.

#include <string>

#include "base/String.h"
#include "base/StringBuffer.h"

class AcceptLanguage;
class Config;

class PageTemplate {
 public:
  // Fixed texts of the product's pages.
  static constexpr const char* kAuthor = "Kivserver developers";
  static constexpr const char* kAuthorHome = "https://kivserver.example.org/authors.html";
  static constexpr const char* kProjectHome = "https://kivserver.example.org/";

  // languages belongs to the request; uri is the page's as the server mapped it; host is the
  // name the browser used for the server (or the server's own address when it named none).
  PageTemplate(Config& config, std::string webRoot, AcceptLanguage& languages, String uri,
               String host);

  // The status page's refresh interval in seconds (0: none).
  void setInterval(int seconds) { interval_ = seconds; }
  // Whether the configuration editor's pages show the log excerpt.
  void setShowLog(bool show) { showLog_ = show; }

  // Step 1 for "/status.html", "/about.html" and "/config.html"; nothing for other pages.
  void pageParts(StringBuffer& page) const;
  // Step 2.
  void editorParts(StringBuffer& page) const;
  // Step 3.
  void generalParts(StringBuffer& page) const;

  // The box that tells the configuration error on every page; empty without one.
  String errorBox() const;

  // The status pages built since start; each status page shows its number.
  static int statusPageCount();

 private:
  // The best language variant of the fragment at the web root's name.
  StringBuffer fragment(const char* name) const;
  void itemVariables(StringBuffer& page) const;
  void checkBoxes(StringBuffer& page) const;

  Config& config_;
  std::string webRoot_;
  AcceptLanguage& languages_;
  String uri_;
  String host_;
  int interval_ = 0;
  bool showLog_ = false;
};

// Every occurrence of pattern in page, from the start, replaced by replacement; the search
// goes on after each inserted replacement, so that it is never searched itself.
void replaceAll(StringBuffer& page, std::string_view pattern, std::string_view replacement);
// The HTML view of a log excerpt: escaped, each line ended by "<br>".
std::string excerptHtml(std::string_view excerpt);
// The refresh interval of "status.html?interval=N": each character after the first "=" adds
// its distance from "0", digit or not.
int refreshInterval(std::string_view uri);
