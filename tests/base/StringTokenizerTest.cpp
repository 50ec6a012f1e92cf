/*
 * Checks that StringTokenizer splits text at characters from a delimiter set and returns the
 * tokens one by one as C strings. Runs of delimiters yield no empty tokens, and asking for more
 * than there are throws NoSuchElementException. Pointers already returned must keep their text
 * while the tokenizer goes on.
 */
#include "base/StringTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace {

TEST(StringTokenizerTest, SplitsOnAnyDelimiterAndSkipsRuns) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  };
  // With an empty delimiter set nothing splits, so "a b" stays one token.
  const Case cases[] = {
      {" setAcceptKey  abc\n", " \t\n", {"setAcceptKey", "abc"}},
      {"cancel 0 1\t2", " \t\n", {"cancel", "0", "1", "2"}},
      {"a,,b,", ",", {"a", "b"}},
      {",,,a", ",", {"a"}},
      {"one", " ", {"one"}},
      {"a b", "", {"a b"}},
      {"", " \t", {}},
      {" \t", " \t", {}},
      {"\n\n", " \t\n", {}},
  };
  for (const Case& c : cases) {
    StringTokenizer tokenizer(c.text, c.delimiters);
    std::vector<const char*> got;
    for (size_t i = 0; i < c.tokens.size(); ++i) got.push_back(tokenizer.nextToken());
    // Asking twice shows that the exhausted state lasts and that the first failure does not reset
    // the tokenizer.
    EXPECT_THROW(tokenizer.nextToken(), NoSuchElementException) << "\"" << c.text << "\"";
    EXPECT_THROW(tokenizer.nextToken(), NoSuchElementException) << "\"" << c.text << "\"";
    // Every token is still intact once the text is used up.
    ASSERT_EQ(got.size(), c.tokens.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.tokens[i]) << "\"" << c.text << "\" token " << i;
    }
  }
}

TEST(StringTokenizerTest, AnArgumentReplacesTheDelimiterSet) {
  StringTokenizer tokenizer("key=value rest more", "=");
  const char* key = tokenizer.nextToken();
  EXPECT_STREQ(key, "key");
  // With "=" alone the next token would be "value rest more".
  const char* value = tokenizer.nextToken("= ");
  EXPECT_STREQ(value, "value");
  // An empty argument keeps the last set.
  const char* rest = tokenizer.nextToken("");
  EXPECT_STREQ(rest, "rest");
  // The set passed earlier, "= ", still applied to the call before this one, because an empty
  // argument does not replace it.
  EXPECT_STREQ(tokenizer.nextToken(" "), "more");
  EXPECT_THROW(tokenizer.nextToken(), NoSuchElementException);
  EXPECT_STREQ(key, "key");
  EXPECT_STREQ(value, "value");
  EXPECT_STREQ(rest, "rest");
}

TEST(StringTokenizerTest, WorksOnItsOwnCopies) {
  std::string text = "cdrecord 2.01";
  std::string delimiters = " ";
  StringTokenizer tokenizer(text.c_str(), delimiters.c_str());
  // Overwrites the characters with the same number of z's. A tokenizer that had kept the caller's
  // pointers would now read those instead.
  text.assign(text.size(), 'z');
  delimiters.assign("z");
  EXPECT_STREQ(tokenizer.nextToken(), "cdrecord");
  EXPECT_STREQ(tokenizer.nextToken(), "2.01");
  EXPECT_THROW(tokenizer.nextToken(), NoSuchElementException);
}

}  // namespace
