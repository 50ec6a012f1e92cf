/*
 * Escapes text for HTML in one pass over the input, so the "&" of an entity just written is not
 * escaped again.
 */
#include "web/Html.h"

std::string htmlEscape(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += c;
    }
  }
  return html;
}

std::string htmlEscapeValue(std::string_view text) {
  std::string html;
  // "@" is replaced after the escaping; the other way round, "&#64;" would become "&amp;#64;".
  for (char c : htmlEscape(text)) {
    if (c == '@') {
      html += "&#64;";
    } else {
      html += c;
    }
  }
  return html;
}
