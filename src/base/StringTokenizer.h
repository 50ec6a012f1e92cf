#pragma once
// Splits a text into tokens separated by any of a set of delimiter characters. Consecutive
// delimiters never make empty tokens. Each returned token lives in the tokenizer's own
// working copy and stays valid until the tokenizer is destroyed.

#include <string>

class StringTokenizer {
 public:
  StringTokenizer(const char* text, const char* delimiters);
  // A non-empty argument replaces the delimiter set. Throws NoSuchElementException when no
  // token is left.
  const char* nextToken(const char* delimiters = "");

 private:
  bool isDelimiter(char c) const { return delimiters_.find(c) != std::string::npos; }

  std::string text_;
  std::string work_;
  std::string delimiters_;
  size_t position_ = 0;
};
