#pragma once
// How command arguments and file names travel on the command connection. Pure functions of
// their input: the command session calls them, nothing here keeps state.

#include <string>
#include <string_view>
#include <vector>

#include "base/String.h"

// Undoes the client's escaping of one argument, in place. Protocol 4 and later escape with
// "%XX" and "%uXXXX" (hex code points); older clients escape with a backslash. With
// utf8FileNames, codes of 128 and more become UTF-8 (the image tool takes UTF-8 names);
// otherwise they become single bytes up to 255 and "_" beyond.
void decodeArgument(std::string& text, int protocolVersion, bool utf8FileNames);

// True when a decoded argument holds a byte from 1 to 31 or 127; the session refuses it.
bool hasControlBytes(std::string_view text);

// The reply form of a file name: printable ASCII as it is, everything else (and "%") as
// "%XX" or "%uXXXX". Two- and three-byte UTF-8 sequences travel as their code point.
String encodeName(std::string_view name);

// A command line split as scanf's "%s %s %s %s %s" would: at most five words separated by
// blanks, tabs and line ends, the rest ignored; a NUL byte ends the line.
std::vector<std::string> splitWords(const std::string& line);
