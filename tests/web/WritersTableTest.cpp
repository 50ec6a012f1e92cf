// The writers page of the configuration editor: the speeds each medium's list offers, which
// entry is marked, and the rows of the detected drives.

#include "web/WritersTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/Values.h"
#include "config/Config.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// Gives every test its own Config, loaded from a one-line file in a temporary directory, so that
// items, editor values and writers added by one test do not reach the next. The two helpers read
// the HTML with regular expressions and therefore depend on the exact spelling and order of the
// option attributes.
class WritersTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("config"), "portNo=8080\n");
    // Lives until SetUp returns, so the variable names the same file that load gets while the
    // Config is built and filled.
    EnvVar where("KivserverConfig", dir_.file("config").c_str());
    config_ = std::make_unique<Config>();
    config_->load(dir_.file("config"));
  }
  // The offered speeds of a list as "-,1,2,...", and its marked entry ("" when none).
  static std::string offers(const std::string& select) {
    std::string list;
    // Group 3 is the label, which is what the list collects: value="16" with the label 16x adds
    // "16x". An option spelled in another way does not match and is then missing from the compared
    // list.
    std::regex option(R"re(<option( selected)? value="([0-9]+)">([^<]*)</option>)re");
    for (auto it = std::sregex_iterator(select.begin(), select.end(), option);
         it != std::sregex_iterator(); ++it) {
      if (!list.empty()) list += ",";
      list += (*it)[3].str();
    }
    return list;
  }
  static std::string marked(const std::string& select) {
    std::smatch m;
    std::regex selected(R"re(<option selected value="([0-9]+)">)re");
    // Returns the value attribute and not the label, so the expected strings are "16" and not
    // "16x".
    return std::regex_search(select, m, selected) ? m[1].str() : "";
  }

  TempDir dir_;
  std::unique_ptr<Config> config_;
};

TEST_F(WritersTableTest, EachMediumOffersTheSpeedsDrivesAreSoldWith) {
  const std::string cd =
      "-,1x,2x,4x,6x,8x,10x,12x,14x,16x,20x,24x,28x,32x,36x,40x,44x,48x,52x,56x,60x,64x";
  struct Case {
    const char* medium;
    const char* offers;
  };
  // The CD rows point into cd, which has to outlive this table.
  const Case kCases[] = {
      {"CD", cd.c_str()},
      {"CD-R", cd.c_str()},
      {"CD-RW", cd.c_str()},
      {"DVD", "-,1x,2x,4x,6x,8x,10x,12x,14x,16x,20x,24x,28x,32x"},
      {"DVD-R", "-,1x,2x,4x,6x,8x"},
      {"DVD-RW", "-,1x,2x,4x,6x,8x"},
      {"DVD+R", "-,1x,2x,4x,6x,8x"},
      {"DVD+RW", "-,1x,2x,4x,6x,8x"},
  };
  for (const Case& c : kCases) {
    std::string select = speedSelect(*config_, String("device.X-1"), c.medium).str();
    EXPECT_EQ(offers(select), c.offers) << c.medium;
    // rfind with position 0 matches only at the start, so this pins the field name, key and medium
    // joined by a dot, and the first two entries.
    EXPECT_EQ(select.rfind(std::string("<select name=\"device.X-1.") + c.medium +
                               "\" size=\"1\"><option value=\"0\">-</option><option value=\"1\">",
                           0),
              0u)
        << select;
    EXPECT_TRUE(select.ends_with("</select>\n")) << select;
    // No item of that name: nothing is marked, not even "-".
    EXPECT_EQ(marked(select), "") << c.medium;
  }
}

TEST_F(WritersTableTest, TheEditorValueIsMarkedWhenItIsOffered) {
  // The item name is built like the field name of the list: the drive's key, a dot, the medium.
  config_->addItem("device.X-1.CD-R", std::make_shared<Integer>(18));
  config_->addItem("device.X-1.DVD-R", std::make_shared<Integer>(4));
  config_->addItem("device.X-1.CD", std::make_shared<String>("16"));  // no Integer: as 0
  struct Case {
    const char* medium;
    const char* editor;  // nullptr: the item as added
    const char* marked;
  };
  const Case kCases[] = {
      {"CD-R", nullptr, ""},  // 18 is no speed a drive is sold with
      {"CD-R", "16", "16"},  {"DVD-R", nullptr, "4"}, {"DVD-R", "12", ""},
      {"DVD-R", "0", ""},    {"CD", nullptr, ""},
  };
  for (const Case& c : kCases) {
    std::string name = std::string("device.X-1.") + c.medium;
    // The rows share one Config. Dropping the editor value first keeps a row independent of
    // earlier rows for the same medium.
    config_->resetEditorValue(name.c_str());
    if (c.editor != nullptr) config_->setEditorValue(name.c_str(), String(c.editor));
    EXPECT_EQ(marked(speedSelect(*config_, String("device.X-1"), c.medium).str()), c.marked)
        << c.medium << " " << (c.editor != nullptr ? c.editor : "");
  }
}

TEST_F(WritersTableTest, OneRowPerDetectedDrive) {
  EXPECT_EQ(writersTable(*config_).str(), "");

  config_->updateMembers([](ConfigMembers& m) {
    WriterRecord first;
    first.key = String("device.ACMEWriter-1");
    // The name carries markup and a key that SetUp's file really defines; the row must show both
    // as plain text, with the at signs as &#64;.
    first.name = String("ACME <Writer> @portNo@ 1.0");
    WriterRecord second;
    second.key = String("device.ACMEWriter-2");
    second.name = String("ACME Writer 1.0");
    m.writers = {first, second};
  });
  const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  std::string expected;
  int number = 0;
  for (const char* key : {"device.ACMEWriter-1", "device.ACMEWriter-2"}) {
    ++number;
    expected += "<tr>" + cell + std::to_string(number) + "</td>" + cell +
                (number == 1 ? "ACME &lt;Writer&gt; &#64;portNo&#64; 1.0" : "ACME Writer 1.0") +
                "</td>";
    for (const char* medium :
         {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
      // Taken from speedSelect itself: this test checks the rows and their order, while the
      // contents of the lists are checked by the tests above.
      expected += cell + speedSelect(*config_, String(key), medium).str() + "</td>";
    }
    expected += "</tr>";
  }
  EXPECT_EQ(writersTable(*config_).str(), expected);
}

}  // namespace
