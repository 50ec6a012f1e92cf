// What the checks read out of the tools' output, one line at a time: the lines of the original
// tools the server was written against, and the lines Debian's tools print instead.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/Exception.h"
#include "config/Reload.h"
#include "support/TestSupport.h"

using kivtest::thrown;

namespace {

std::string orNone(const std::optional<std::string>& text) { return text ? *text : "<none>"; }

// A drive line needs a three-part address, a quote after it and the word CD-ROM or WORM. The rows
// ending in "" each break one of these: an empty slot "*", a bus heading, a Disk, the two-part
// address "0,1", no quotes.
TEST(ToolOutput, ScanLines) {
  struct Case {
    const char* line;
    // The display is vendor, one blank and model with their padding kept, so 'ACME    ' and 'CD-R
    // RW-4816AB' are five blanks apart. The key is the same text without blanks and "=". When the
    // quotes don't pair up, the display is all that follows the first quote.
    const char* expected;  // "bus,target,lun|display|key", or "" for no drive
  };
  const Case cases[] = {
      {"\t0,1,0\t  1) 'ACME    ' 'CD-R   RW-4816AB' '1.00' Removable CD-ROM",
       "0,1,0|ACME     CD-R   RW-4816AB|ACMECD-RRW-4816AB"},
      // Debian's wodim, with the model padded to its 16 characters.
      {"\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM",
       "1,0,0|HL-DT-ST DVDRAM GH24NSD1 |HL-DT-STDVDRAMGH24NSD1"},
      {"  2,3,1  231) 'PHILIPS ' 'CDD3610 CD-R/RW ' '3.01' Removable WORM",
       "2,3,1|PHILIPS  CDD3610 CD-R/RW |PHILIPSCDD3610CD-R/RW"},
      // "=" would end an item name in the file, so the key leaves it out.
      {"0,0,0 0) 'A=B' 'X=Y' 'r' CD-ROM", "0,0,0|A=B X=Y|ABXY"},
      {"0,0,0 0) 'ONLYVENDOR CD-ROM", "0,0,0|ONLYVENDOR CD-ROM|ONLYVENDORCD-ROM"},
      {"\t1,1,0\t101) *", ""},
      {"scsibus1:", ""},
      {"\t0,2,0\t  2) 'SEAGATE ' 'ST39236LW       ' '0004' Disk", ""},
      {"Removable CD-ROM without numbers 'X' 'Y' 'Z'", ""},
      {"0,1 1) 'A' 'B' 'C' CD-ROM", ""},
      {"0,1,0 1) no quotes CD-ROM", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ScanEntry> entry = parseScanLine(c.line);
    // Stays empty when the line is no drive, which is what the "" rows expect.
    std::string got;
    if (entry) {
      got = std::to_string(entry->bus) + "," + std::to_string(entry->target) + "," +
            std::to_string(entry->lun) + "|" + entry->display + "|" + entry->key;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// "CD-ROM" begins with "CD-R", so a plain search for "CD-R" would take every reader for a writer.
// The rows with false hold such near misses, among them a name that contains RW but ends in
// CD-ROM.
TEST(ToolOutput, WriterMarkers) {
  struct Case {
    const char* display;
    bool writer;
  };
  // The names have the form of the display text in ScanLines, vendor padding included.
  const Case cases[] = {
      {"ACME     CD-R   RW-4816AB", true},
      {"PLEXTOR  PX-W4012TA", true},
      {"YAMAHA   CRW2100E", true},
      {"LITE-ON  LTR-52327S", true},
      {"HP       CD-Writer+ 9100", true},
      {"KIVSIM   DVD-RW DVD+RW", true},
      {"ACME     CD-ROM XR-5200", false},
      {"TOSHIBA  DVD-ROM SD-M1612", false},
      {"MATSHITA CDROM CR-587", false},
      {"PIONEER  DVD-ROM DVD-116", false},
      {"SONY     DVD RW DRU-810A CD-ROM", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marksCDWriter(c.display), c.writer) << c.display;
  }
}

// The value is the text between the quotes with the padding at its end cut off and inner blanks
// kept, unlike the scan line's display. A value of blanks alone, a missing closing quote, an
// unquoted value and an indented label all count as nothing found.
TEST(ToolOutput, InquiryFields) {
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {"Vendor_info    : 'HL-DT-ST'", "HL-DT-ST"},
      {"Identifikation : 'CD-R   RW-4816AB'", "CD-R   RW-4816AB"},
      // Debian's wodim spells the model line this way.
      {"Identification : 'DVDRAM GH24NSD1 '", "DVDRAM GH24NSD1"},
      {"Revision       : 'LG00'", "LG00"},
      {"Vendor_info    : 'KIVSIM  '", "KIVSIM"},
      {"Revision       : '    '", "<none>"},
      {"Revision       : 'LG00", "<none>"},
      {"Device type    : Removable CD-ROM", "<none>"},
      {"Device seems to be: Generic mmc2 DVD-R/DVD-RW.", "<none>"},
      {"  Vendor_info  : 'indented'", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orNone(inquiryText(c.line)), c.text) << c.line;
  }
}

TEST(ToolOutput, CdrecordAndMkisofsVersions) {
  // Joins name and version with "|", so one comparison covers both and shows where the line was
  // split. The version ends at the next blank: "2.01b31 (i686-pc-linux-gnu)" gives 2.01b31.
  auto words = [](const char* line) {
    auto found = cdrecordVersion(line);
    return found ? found->first + "|" + found->second : std::string("<none>");
  };
  // Debian's wodim calls itself a DVD-patched clone on its first line, on purpose.
  EXPECT_EQ(words("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd "),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version|2.01.01a03-dvd");
  EXPECT_EQ(words("Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu)"),
            "Cdrecord-ProDVD-Clone|2.01b31");
  // Leading blanks don't count as a word; a name without a second word, as in the next check,
  // gives no version.
  EXPECT_EQ(words("  Cdrecord 2.00"), "Cdrecord|2.00");
  EXPECT_EQ(words("Cdrecord"), "<none>");
  EXPECT_EQ(words(""), "<none>");

  // Blanks and tabs both part the name from the version, and any suffix such as "-UTF-8" stays in
  // the version.
  struct Case {
    const char* line;
    bool preamble;
    const char* version;  // name|version, or <none>
  };
  const Case cases[] = {
      {"genisoimage 1.1.11 (Linux)", false, "genisoimage|1.1.11"},
      {"mkisofs 2.01.01a31-UTF-8 (i686-pc-linux-gnu)", false, "mkisofs|2.01.01a31-UTF-8"},
      {"mkisofs\t2.0", false, "mkisofs|2.0"},
      {"mkisofs", false, "<none>"},
      {"mkisofs: Warning: .mkisofsrc file not found", true, ""},
      // Started as mkisofs, genisoimage first prints a version that is not its own.
      {"mkisofs 2.01 is not what you see here. This line is only a fake for too clever", true, ""},
      {"GUIs and other frontend applications. In fact, this program is:", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isMkisofsPreamble(c.line), c.preamble);
    // A preamble line must be recognised before a version is looked for: "mkisofs 2.01 is not what
    // you see here" starts just like a real version line. The version column of these rows is
    // therefore never compared.
    if (c.preamble) continue;
    auto fields = mkisofsVersion(c.line);
    EXPECT_EQ(fields ? fields->first + "|" + fields->second : std::string("<none>"), c.version);
  }
}

// The parts of the version are compared as whole numbers, not as a decimal fraction: 5.10 passes
// while 5.9 is refused, though 5.10 would be the smaller fraction. A comma after the version is
// dropped, and a version without a minor part, as in "growisofs 7", is unexpected output.
TEST(ToolOutput, GrowisofsVersions) {
  struct Case {
    const char* line;
    const char* result;  // the version text, or the text thrown
  };
  const Case cases[] = {
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", "7.1"},
      {"* /usr/bin/growisofs by <appro@fy.chalmers.se>, version 7.1,", "7.1"},
      {"* growisofs by <appro@fy.chalmers.se>, version 5.21, front-ending to mkisofs", "5.21"},
      {"growisofs 6.0", "6.0"},
      {"growisofs 5.10, patched", "5.10"},
      {"* growisofs by <appro@fy.chalmers.se>, version 5.9,", "growisofs 5.9 is to old"},
      {"growisofs 4.20", "growisofs 4.20 is to old"},
      {"growisofs seven", "Unexpected output of \"growisofs -version\""},
      {"growisofs 7", "Unexpected output of \"growisofs -version\""},
      {"something else entirely", "Unexpected output of \"growisofs -version\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string result;
    // The result is assigned only if the parser returns, so after an exception it is still empty
    // and the error text is compared in its place.
    std::string error = thrown([&] { result = growisofsVersionText(c.line, "").str(); });
    EXPECT_EQ(error == "<nothing thrown>" ? result : error, c.result);
  }
  // A line that names no version leaves the last one found to be read.
  EXPECT_EQ(growisofsVersionText("no version here", "5.12, old").str(), "5.12");
  // The exception itself is caught here because its hint is wanted, which the text from thrown()
  // doesn't carry.
  try {
    growisofsVersionText("growisofs 5.2", "");
    // Without this a call that returned normally would skip the handler and the test would pass
    // unnoticed.
    ADD_FAILURE() << "5.2 passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getHint().str(), "/config/error/dvd+rw-tools.html");
  }
}

// Every line goes to all three parsers, whichever tool printed it, so the table also shows what a
// parser makes of foreign output. The mpg123 parser wants "version" as the line's first word, in
// either case, and stops at a blank or semicolon. The sox parser wants the "sox:" prefix and a
// number after "v" or "Version".
TEST(ToolOutput, DecoderVersions) {
  struct Case {
    const char* line;
    const char* mpg123;
    const char* ogg123;
    const char* sox;
  };
  const Case cases[] = {
      // mpg123 1.31 (Debian 12) and the old releases.
      {"\tversion 1.31.2; written and copyright by Michael Hipp and others", "1.31.2",
       "1.31.2; written and copyright by Michael Hipp and others", "<none>"},
      {"Version 0.59r (1999/Jun/15). Written and copyrights by Michael Hipp.", "0.59r",
       "0.59r (1999/Jun/15). Written and copyrights by Michael Hipp.", "<none>"},
      {"High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3", "<none>",
       "Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3", "<none>"},
      {"        --version          give name / version string", "<none>",
       "give name / version string", "<none>"},
      // ogg123: everything after the first word up to a colon.
      {"ogg123 from vorbis-tools 1.4.2", "<none>", "from vorbis-tools 1.4.2", "<none>"},
      {"ogg123 from vorbis-tools 1.0rc3", "<none>", "from vorbis-tools 1.0rc3", "<none>"},
      {"ogg123", "<none>", "<none>", "<none>"},
      // sox 14 (Debian 12) and the old form.
      {"sox:      SoX v14.4.2", "<none>", "SoX v14.4.2", "14.4.2"},
      {"sox: Version 12.17.4", "<none>", "Version 12.17.4", "12.17.4"},
      {"sox: SoX v", "<none>", "SoX v", "<none>"},
      {"Usage summary: [gopts] [[fopts] infile]... [fopts] outfile [effect [effopt]]...", "<none>",
       "summary", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(orNone(mpg123Version(c.line)), c.mpg123);
    // This parser is the least choosy: any line with a second word gives it something, so "Usage
    // summary: [gopts]" yields "summary", cut at the colon.
    EXPECT_EQ(orNone(ogg123Version(c.line)), c.ogg123);
    EXPECT_EQ(orNone(soxVersion(c.line)), c.sox);
  }
}

}  // namespace
