// Pages in the browser's languages: the catalogue line rules, the language the client
// application starts in, the language variants of web files, and <i18n> translation through
// the catalogues of a small web root (tests/web/root, copied so that its path has no dot).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"
#include "web/AcceptLanguage.h"
#include "web/MessageCatalogue.h"

using namespace kivtest;

namespace {

AcceptLanguage accepting(const std::string& tags) {
  AcceptLanguage accepted;
  std::string word;
  for (char c : tags + ",") {
    if (c == ',') {
      accepted.add(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return accepted;
}

class LocalisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::string(KIV_SOURCE_DIR) + "/tests/web/root", root(),
                          std::filesystem::copy_options::recursive);
  }
  std::string root() const { return dir_.file("root"); }

  TempDir dir_;
};

TEST(MessageCatalogueTest, LineRules) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;  // nullptr: no entry
  };
  const Case kCases[] = {
      {"Size=10\n", "Size", "10"},
      {"Solve = Beheben\n", "Solve", "Beheben"},
      {"Solve   =   Beheben  \n", "Solve", "Beheben  "},
      {"End=last", "End", "last"},
      {"Empty=\n", "Empty", ""},
      {"a = b = c\n", "a", "b = c"},
      // Whole keys, in the first column, with blanks only around "=".
      {"Sizes=1\n", "Size", nullptr},
      {" Size=1\n", "Size", nullptr},
      {"size=1\n", "Size", nullptr},
      {"Solve\t= x\n", "Solve", nullptr},
      {"Solve =\tx\n", "Solve", "\tx"},
      {"NoEquals\n", "NoEquals", nullptr},
      {"=orphan\n", "", nullptr},
      // Continuations: the next line's characters follow directly, blanks included.
      {"Long = one \\\n  two\\\nthree\nNext=n\n", "Long", "one   twothree"},
      {"Long = one \\\n  two\nNext=n\n", "Next", "n"},
      // An empty line ends the continuation; the line after it is an entry again.
      {"Cut = one\\\n\nNext=n\n", "Cut", "one"},
      {"Cut = one\\\n\nNext=n\n", "Next", "n"},
      {"Cut = one\\", "Cut", "one"},
      // A continued line is no entry of its own.
      {"A = x\\\nB=y\n", "A", "xB=y"},
      {"A = x\\\nB=y\n", "B", nullptr},
      // The first of two entries counts.
      {"Dup=first\nDup=second\n", "Dup", "first"},
  };
  for (const Case& c : kCases) {
    MessageCatalogue catalogue(c.text);
    const std::string* value = catalogue.find(c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.text << " / " << c.key;
    } else {
      ASSERT_NE(value, nullptr) << c.text << " / " << c.key;
      EXPECT_EQ(*value, c.value) << c.text << " / " << c.key;
    }
  }
}

TEST_F(LocalisationTest, TheClientApplicationStartsInTheFirstLanguageItHas) {
  struct Case {
    const char* tags;
    const char* language;
    const char* country;
  };
  const Case kCases[] = {
      {"fr,de-CH,de,pt-BR", "de", ""},
      {"pt-br,de", "pt", "BR"},
      {"pt,fr", "", ""},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    AcceptLanguage accepted = accepting(c.tags);
    EXPECT_EQ(accepted.language(root()), c.language) << c.tags;
    EXPECT_EQ(accepted.country(), c.country) << c.tags;
  }

  // Nothing found is not remembered: a catalogue that appears later is found.
  AcceptLanguage french = accepting("fr");
  EXPECT_EQ(french.language(root()), "");
  writeFile(root() + "/Trellis/i18n/Messages_fr.properties", "x=y\n");
  EXPECT_EQ(french.language(root()), "fr");
  // A choice once made stays for the request.
  std::filesystem::remove(root() + "/Trellis/i18n/Messages_fr.properties");
  EXPECT_EQ(french.language(root()), "fr");
}

TEST_F(LocalisationTest, TheBestVariantOfAFile) {
  struct Case {
    const char* tags;
    const char* file;
    const char* content;
  };
  const Case kCases[] = {
      {"", "index.html", "plain index\n"},
      {"de", "index.html", "German index\n"},
      {"fr,de", "index.html", "German index\n"},
      // A country's variant only: de-AT does not fall back to de by itself.
      {"de-AT", "index.html", "plain index\n"},
      {"de-AT,de", "index.html", "German index\n"},
      {"pt-BR", "index.html", "Brazilian index\n"},
      // English is the plain file, and it comes before later languages.
      {"en", "index.html", "plain index\n"},
      {"en,de", "index.html", "plain index\n"},
      // A name without a dot gets the language at its end.
      {"de", "head", "German head\n"},
      {"fr", "head", "plain head\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(accepting(c.tags).readLocalized(root() + "/" + c.file).str(), c.content)
        << c.tags << " " << c.file;
  }
  // An English variant of its own is preferred to the plain file.
  writeFile(root() + "/index_en.html", "English index\n");
  EXPECT_EQ(accepting("en,de").readLocalized(root() + "/index.html").str(), "English index\n");

  std::string missing = root() + "/missing.html";
  writeFile(root() + "/missing_de.html", "only German\n");
  EXPECT_EQ(accepting("de").readLocalized(missing).str(), "only German\n");
  EXPECT_EQ(thrown([&] { accepting("fr").readLocalized(missing); }), "Cannot open " + missing);
  // A directory is no file to read.
  std::filesystem::create_directory(root() + "/folder.html");
  EXPECT_EQ(thrown([&] { accepting("").readLocalized(root() + "/folder.html"); }),
            "Cannot open " + root() + "/folder.html");
}

TEST_F(LocalisationTest, PagesAreTranslatedThroughTheCataloguesInOrder) {
  const std::string page =
      "<i18n>Hello</i18n> <i18n>Solve</i18n> <i18n>Only</i18n> <i18n>Missing</i18n>";
  struct Case {
    const char* tags;
    const char* result;
  };
  const Case kCases[] = {
      {"de-DE,en", "Hallo Beheben only in English Missing"},
      // Languages after English are never read: the default catalogue is English.
      {"de-DE,en,fr", "Hallo Beheben only in English Missing"},
      {"fr", "Bonjour Solve seulement Missing"},
      {"de", "Hello Solve only in the default Missing"},
      {"", "Hello Solve only in the default Missing"},
  };
  for (const Case& c : kCases) {
    StringBuffer text(page);
    accepting(c.tags).translate(text, root());
    EXPECT_EQ(text.str(), c.result) << c.tags;
  }

  struct Page {
    const char* tags;
    const char* page;
    std::string result;
  };
  const Page kPages[] = {
      // A value's own tags are translated by later passes.
      {"de-DE", "<b><i18n>Nested</i18n></b>", "<b>Hallo, world</b>"},
      // A tag that is never closed is dropped, and its text stays as it is.
      {"", "a <i18n>Hello</i18n> b <i18n>Hello", "a Hello b Hello"},
      // A key runs to the next closing tag, whatever comes between.
      {"", "<i18n>Hello <i18n>Solve</i18n>", "Hello Solve"},
      {"", "no tags at all", "no tags at all"},
      // A value that holds its own key ends after a thousand passes.
      {"", "<i18n>Loop</i18n>", "<i18n>Loop</i18n>" + std::string(1000, 'x')},
  };
  for (const Page& p : kPages) {
    StringBuffer text(p.page);
    accepting(p.tags).translate(text, root());
    EXPECT_EQ(text.str(), p.result) << p.page;
  }

  // Without any catalogue the keys stay as plain text.
  TempDir empty;
  StringBuffer text(page);
  accepting("de-DE").translate(text, empty.path());
  EXPECT_EQ(text.str(), "Hello Solve Only Missing");
}

}  // namespace
