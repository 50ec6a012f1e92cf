#pragma once
// Pieces of the HTML the server builds itself.

#include <string>
#include <string_view>

// text as HTML shows it literally: "&", "<", ">", '"' and "'" become entities. Every text that
// a client, a tool or a file supplied goes through it before it reaches a page; the server's
// own markup does not.
std::string htmlEscape(std::string_view text);

// htmlEscape, and "@" as "&#64;": for values echoed into a page whose later substitutions
// would take "@NAME@" in them for a variable of their own. The browser shows, and posts
// back, the "@" itself.
std::string htmlEscapeValue(std::string_view text);
