#pragma once
// Pieces of the HTML the server builds itself.

#include <string>
#include <string_view>

// text as HTML shows it literally: "&", "<", ">", '"' and "'" become entities. Every text that
// a client, a tool or a file supplied goes through it before it reaches a page; the server's
// own markup does not.
std::string htmlEscape(std::string_view text);
