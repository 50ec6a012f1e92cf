/*
 * Builds the HTML rows of the writers page from the drive records and the speed items of the
 * configuration. writersTable takes one snapshot of the members and calls speedSelect for each
 * drive and medium, which looks up the item's editor value and lists the speeds that offered lets
 * through.
 */
#include "web/WritersTable.h"

#include <memory>
#include <string>

#include "base/Values.h"
#include "config/Config.h"
#include "web/Html.h"

namespace {

// The order is that of the table's columns, and offered tells reading from writing by these
// spellings.
const char* const kMedia[] = {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

// The speeds drives are sold with: every even one, above 16 every fourth, reading DVDs up to
// 32 and writing them up to 8.
bool offered(int speed, const std::string& name) {
  // For a ".CD" item 18 drops out and 20 stays; ".DVD" ends at 32, and ".DVD-R" ends at 8.
  return (speed <= 2 || speed % 2 == 0) && (speed <= 16 || speed % 4 == 0) &&
         (speed <= 32 || !name.ends_with(".DVD")) &&
         (speed <= 8 ||
          (name.find(".DVD-") == std::string::npos && name.find(".DVD+") == std::string::npos));
}

}  // namespace

String speedSelect(const Config& config, const String& key, const char* medium) {
  std::string name = key.str() + "." + medium;
  int current = 0;
  if (config.hasItem(name.c_str())) {
    std::shared_ptr<const Object> value = config.getEditor(name.c_str());
    // A missing item or a value of another type leaves current at 0, which marks no speed, so the
    // browser shows the first option, "-".
    if (value->instanceOf("Integer")) current = static_cast<const Integer&>(*value).intValue();
  }
  std::string html = "<select name=\"" + htmlEscapeValue(name) + "\" size=\"1\">" +
                     "<option value=\"0\">-</option>";
  for (int speed = 1; speed <= 64; ++speed) {
    if (!offered(speed, name)) continue;
    std::string s = std::to_string(speed);
    html += std::string("<option") + (speed == current ? " selected" : "") + " value=\"" + s +
            "\">" + s + "x</option>";
  }
  html += "</select>\n";
  return String(html);
}

String writersTable(const Config& config) {
  std::shared_ptr<const ConfigMembers> members = config.members();
  std::string html;
  int number = 0;
  for (const WriterRecord& writer : members->writers) {
    html += "<tr>";
    html += kCellStart + std::to_string(++number) + kCellEnd;
    // The name is the drive's own text.
    html += kCellStart + htmlEscapeValue(writer.name.view()) + kCellEnd;
    for (const char* medium : kMedia) {
      html += kCellStart + speedSelect(config, writer.key, medium).str() + kCellEnd;
    }
    html += "</tr>";
  }
  return String(html);
}
