/*
 * Scans an untouched copy of the text for tokens and ends each one by writing a NUL into a second
 * copy.
 */
#include "base/StringTokenizer.h"

#include "base/Exception.h"

StringTokenizer::StringTokenizer(const char* text, const char* delimiters)
    : text_(text), work_(text), delimiters_(delimiters) {}

const char* StringTokenizer::nextToken(const char* delimiters) {
  if (*delimiters != 0) delimiters_ = delimiters;
  while (position_ < text_.size() && isDelimiter(text_[position_])) ++position_;
  if (position_ >= text_.size()) throw NoSuchElementException();
  // The previous call stopped on a delimiter, so a changed set may make that character start this
  // token.
  size_t start = position_;
  while (position_ < text_.size() && !isDelimiter(text_[position_])) ++position_;
  work_[position_ < work_.size() ? position_ : work_.size()] = '\0';
  return work_.c_str() + start;
}
