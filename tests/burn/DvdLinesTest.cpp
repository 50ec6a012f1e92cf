// What the DVD steps read from dvd+rw-mediainfo, growisofs and dvd+rw-format: each rule over
// the lines of the real tools and the forms the server has always read, the sequences whose
// order matters (a multi-session write's percentages, the closing phase), and the parsers
// reading the simulator's growisofs and dvd+rw-format run with the builders' command lines.

#include "burn/DvdLines.h"

#include <gtest/gtest.h>

#include "burn/SimBay.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "burn/DvdArgs.h"
#include "process/Process.h"
#include "support/TestSupport.h"

using kivtest::binPath;
using kivtest::TempDir;
using kivtest::thrown;

namespace {

// Everything an effect asks the step to do, as one comparable text.
std::string describe(const DvdLineEffect& effect) {
  // The parts come out in a fixed order (hints, percent, fixating, tray, logs) whatever order the
  // parser set them in. An expected text thus pins down the content of an effect, and the order
  // within the hints and within the logs. An empty text means the line asked for nothing.
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  for (const auto& hint : effect.hints) add("HINT " + hint);
  // The test is for a percentage being present, not for its value, so a percentage of 0 is printed
  // as "percent 0".
  if (effect.percent) add("percent " + std::to_string(*effect.percent));
  if (effect.fixating) add("fixating");
  if (effect.trayReloaded) add("tray reloaded");
  for (const auto& log : effect.logs) add("log " + std::to_string(log.level) + " " + log.text);
  return text;
}

// A DVD write's medium info as the step leaves it when it starts.
MediumInfo dvdMedium() {
  // The parser changes this record through a reference, so the tests read the outcome both from
  // the returned effect and from these counts.
  MediumInfo medium;
  medium.blocksTotal = kDvdBlocks;
  medium.blocksCurrent = kDvdBlocks;
  medium.blocksRemaining = 7;  // stale: shows whether a rule set it
  return medium;
}

TEST(MediainfoLineTest, MediumTypeAndBlankState) {
  // Both columns are the state after one line, given a record that starts as "CD-R" and -1. A row
  // that repeats these two values says that the line must change nothing.
  struct Case {
    const char* line;
    const char* type;  // after the line, starting from "CD-R"
    int blank;         // starting from -1
  };
  const Case kCases[] = {
      // The forms of every profile dvd+rw-mediainfo names.
      {" Mounted Media:         1Ah, DVD+RW", "DVD+RW", -1},
      {" Mounted Media:         1Bh, DVD+R", "DVD+R", -1},
      {" Mounted Media:         11h, DVD-R Sequential", "DVD-R", -1},
      {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW", -1},
      {" Mounted Media:         14h, DVD-RW Sequential", "DVD-RW", -1},
      {" Mounted Media:         15h, DVD-R Dual Layer Sequential", "DVD-R", -1},
      {" Mounted Media:         2Ah, DVD+RW Double Layer", "DVD+RW", -1},
      {" Mounted Media:         2Bh, DVD+R Double Layer", "DVD+R", -1},
      // Discs no DVD step writes.
      {" Mounted Media:         10h, DVD-ROM", "CD-R", -1},
      {" Mounted Media:         12h, DVD-RAM", "CD-R", -1},
      {" Mounted Media:         41h, BD-R SRM", "CD-R", -1},
      {" Mounted Media:         43h, BD-RE", "CD-R", -1},
      {" Disc status:           blank", "CD-R", 1},
      {" Disc status:           appendable", "CD-R", 0},
      {" Disc status:           complete", "CD-R", 0},
      {" Disc status:           other", "CD-R", 0},
      // Other lines that name a medium or a blank state.
      {" Track State:           blank", "CD-R", -1},
      {" Media Book Type:       A1h, DVD+R book [revision 1]", "CD-R", -1},
      {"INQUIRY:                [HL-DT-ST][DVDRAM GH24NSD1 ][LG00]", "CD-R", -1},
      {":-( no media mounted, exiting...", "CD-R", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // A fresh record for each line is what makes the unchanged values visible; a shared one would
    // carry the type of an earlier row along.
    MediumInfo medium;
    parseMediainfoLine(c.line, medium);
    EXPECT_EQ(medium.mediumType.str(), c.type);
    EXPECT_EQ(medium.blankState, c.blank);
  }
}

TEST(MediainfoLineTest, AWholeReportOfADvdPlusRWithASession) {
  const char* const kReport[] = {
      "INQUIRY:                [HL-DT-ST][DVDRAM GH24NSD1 ][LG00]",
      "GET [CURRENT] CONFIGURATION:",
      " Mounted Media:         1Bh, DVD+R",
      " Current Write Speed:   16.0x1385=22160KB/s",
      "READ DVD STRUCTURE[#0h]:",
      " Media Book Type:       A1h, DVD+R book [revision 1]",
      " Legacy lead-out at:    2295104*2KB=4700372992",
      "READ DISC INFORMATION:",
      " Disc status:           appendable",
      " Number of Sessions:    2",
      " State of Last Session: empty",
      "READ TRACK INFORMATION[#2]:",
      " Track State:           blank",
      " Free Blocks:           2182608*2KB",
      "READ CAPACITY:          112496*2048=230391808",
  };
  MediumInfo medium;
  // The stale 1 must be replaced by the 0 of "appendable", and the later line "Track State: blank"
  // must not turn it back to 1.
  medium.blankState = 1;  // from an earlier disc
  for (const char* line : kReport) parseMediainfoLine(line, medium);
  EXPECT_EQ(medium.mediumType.str(), "DVD+R");
  EXPECT_EQ(medium.blankState, 0);
}

TEST(GrowisofsLineTest, EachRuleOnItsOwn) {
  // One line is checked for both results of a parse: the effect returned and the three counts in
  // the medium record. A remaining count of 7 means that the rule didn't touch it.
  struct Case {
    const char* line;
    const char* effect;
    int64_t blocksCurrent;
    int64_t blocksRemaining;
    int64_t extentsWritten;
  };
  // The figures follow from blocks of 2048 bytes, 512 to the megabyte: offset 112496 is 219.7 MB
  // and is logged as 219, and 123456 gives 241. A total of 230375424 bytes is 112488 blocks. For
  // extents the record keeps KByte, so 112488 extents become 224976.
  const int64_t all = kDvdBlocks;
  const Case kCases[] = {
      {"Executing 'genisoimage -R -J dir | builtin_dd of=/dev/sr0 obs=32k seek=0'", "", all, 7, 0},
      // The echo of a multi-session write carries the offsets mkisofs got.
      {"Executing 'genisoimage -C 16,112496 -M /dev/fd/3 -R -J dir | builtin_dd of=/dev/sr0 "
       "obs=32k seek=7031'",
       "log 2 219 MB already in use", all - 112496, 7, 0},
      {"mkisofs -C 0,123456 -M /dev/sr0", "log 2 241 MB already in use", all - 123456, 7, 0},
      // Offsets beyond any disc (a garbled echo) are no offsets: the counts stay as they are.
      {"Executing 'genisoimage -C 16,99999999999999999999 -M /dev/fd/3 -R -J dir'", "", all, 7, 0},
      {"mkisofs -C 16,1099511627777 -M /dev/sr0", "", all, 7, 0},
      {"mkisofs -C -16,112496 -M /dev/sr0", "", all, 7, 0},
      // The echo repeats what the client chose; none of it is read as growisofs's own words.
      {"Executing 'genisoimage -volid reloading tray -P 20030405 06:07:09, User: you most likely "
       "want to use -Z option, Org: writing lead-out . | builtin_dd of=/dev/sr0 obs=32k seek=0'",
       "", all, 7, 0},
      // growisofs's own progress: image writes.
      {"   98631680/230375424 (42.8%) @10.9x, remaining 0:09 RBU  99.1% UBU  90.2%",
       "HINT percentDone 42.813456; percent 42", all, all - 112488, 0},
      {"1048576/2097152", "HINT percentDone 50.000000; percent 50", all, all - 1024, 0},
      {"          0/230375424 (0.0%) @0x, remaining ??:?? RBU   0.0% UBU   0.0%",
       "HINT percentDone 0.000000; percent 0", all, all - 112488, 0},
      {"1048576/0", "", all, 7, 0},
      // What mkisofs prints under growisofs.
      {"  4.45% done, estimate finish Sun Dec 20 18:59:49 2026",
       "HINT percentDone 4.450000; percent 4", all, 7, 0},
      {" 97.80% done, estimate finish Sun Dec 20 18:59:50 2026",
       "HINT percentDone 97.800000; percent 97", all, 7, 0},
      {"112488 extents written (219 MB)",
       "HINT percentDone 100; HINT KByte 224976; log 2 mkisofs extentsWritten = 219 MB", all,
       all - 112488, 224976},
      {"Total translation table size: 0", "", all, 7, 0},
      {"I: -input-charset not specified, using utf-8 (detected in locale settings)", "", all, 7, 0},
      // The closing steps; the ones that take long begin the closing phase.
      {"/dev/sr0: \"Current Write Speed\" is 16.4x1352KBps.", "", all, 7, 0},
      {"/dev/sr0: pre-formatting blank DVD+RW...", "", all, 7, 0},
      {"builtin_dd: 112496*2KB out @ average 10.9x1352KBps", "", all, 7, 0},
      {"/dev/sr0: flushing cache", "", all, 7, 0},
      {"/dev/sr0: closing track", "", all, 7, 0},
      {"/dev/sr0: updating RMA", "", all, 7, 0},
      {"/dev/sr0: stopping de-icing", "", all, 7, 0},
      {"/dev/sr0: closing session", "HINT fixating; percent 0; fixating", all, 7, 0},
      {"/dev/sr0: writing lead-out", "HINT fixating; percent 0; fixating", all, 7, 0},
      {"/dev/sr0: closing disc", "HINT fixating; percent 0; fixating", all, 7, 0},
      {"/dev/sr0: reloading tray", "tray reloaded", all, 7, 0},
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", "", all, 7, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium = dvdMedium();
    // The parser remembers the offsets, the baseline and the closing phase from line to line, so
    // each row gets its own; otherwise one closing line would change the time-out of all rows
    // after it.
    GrowisofsParser parser("/dev/sr0", medium);
    EXPECT_EQ(describe(parser.parse(c.line)), c.effect);
    EXPECT_EQ(medium.blocksCurrent, c.blocksCurrent);
    EXPECT_EQ(medium.blocksRemaining, c.blocksRemaining);
    EXPECT_EQ(medium.extentsWritten, c.extentsWritten);
    // The expected closing state is read off the expected text, so a row needs no extra column: a
    // line that reports fixating must also raise the time-out from 120 to 300, and any other line
    // must leave both alone.
    bool closing = std::string(c.effect).find("fixating") != std::string::npos;
    EXPECT_EQ(parser.closing(), closing);
    // The time-out is what the caller passes to the next readLine, so it must already be raised
    // when the closing line has been parsed.
    EXPECT_EQ(parser.timeout(), closing ? 300 : 120);
  }
}

TEST(GrowisofsLineTest, ErrorLinesEndTheWrite) {
  // These lines end the write by an exception whose message is the second column. Most rows pass
  // the line on unchanged, leading blanks included.
  struct Case {
    const char* line;
    const char* error;
  };
  const Case kCases[] = {
      {":-( unable to open64(\"/dev/sr0\",O_RDONLY): No such file or directory",
       "unable to open /dev/scd1"},
      {":-( /dev/sr0: media is not appendable, aborting...",
       ":-( /dev/sr0: media is not appendable, aborting..."},
      {":-[ SENSE KEY=2h/ASC=04h/ACQ=01h]: LOGICAL UNIT IS IN PROCESS OF BECOMING READY",
       ":-[ SENSE KEY=2h/ASC=04h/ACQ=01h]: LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
      {":-[ LBA=c80h failed with SK=3h/WRITE ERROR]: Input/output error",
       ":-[ LBA=c80h failed with SK=3h/WRITE ERROR]: Input/output error"},
      // The real growisofs's forms of a failed command and a failed write.
      {":-[ WRITE@LBA=c80h failed with SK=3h/WRITE ERROR]: Input/output error",
       ":-[ WRITE@LBA=c80h failed with SK=3h/WRITE ERROR]: Input/output error"},
      {":-[ PREVENT/ALLOW MEDIA REMOVAL failed with SK=2h/MEDIUM NOT PRESENT - TRAY OPEN]: No "
       "medium found",
       ":-[ PREVENT/ALLOW MEDIA REMOVAL failed with SK=2h/MEDIUM NOT PRESENT - TRAY OPEN]: No "
       "medium found"},
      {":-( write failed: Input/output error", ":-( write failed: Input/output error"},
      {"    you most likely want to use -Z option.", "    you most likely want to use -Z option."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium = dvdMedium();
    // The parser is given /dev/scd1 while the first row's line names /dev/sr0. The message has the
    // parser's device, which shows that it is put together anew and not copied from the line.
    // retryGrowisofs looks for this same wording.
    GrowisofsParser parser("/dev/scd1", medium);
    EXPECT_EQ(thrown([&] { parser.parse(c.line); }), c.error);
  }
  // "aborting..." counts only after the sad face.
  MediumInfo medium = dvdMedium();
  GrowisofsParser parser("/dev/sr0", medium);
  EXPECT_EQ(thrown([&] { parser.parse("aborting... :-( later"); }), "<nothing thrown>");
}

TEST(GrowisofsLineTest, AfterAnOffsetLineProgressStartsAgainFromZero) {
  // The steps are one sequence through one parser, and the baseline is checked after each. It is 0
  // at first, becomes -1 when an offset line is read, which means that the next percentage is to
  // be taken as the baseline, and then stays at that percentage.
  struct Step {
    const char* line;
    const char* effect;
    double baseline;
  };
  const Step kAppend[] = {
      {"  1.00% done, estimate finish Sun Dec 20 18:59:49 2026",
       "HINT percentDone 1.000000; percent 1", 0.0},
      {"Executing 'mkisofs -C 0,123456 -M /dev/sr0 -R . | builtin_dd of=/dev/sr0'",
       "log 2 241 MB already in use", -1.0},
      {" 47.50% done, estimate finish Sun Dec 20 18:59:49 2026",
       "HINT percentDone 0.000000; percent 0", 47.5},
      {" 73.75% done, estimate finish Sun Dec 20 18:59:50 2026",
       "HINT percentDone 50.000000; percent 50", 47.5},
      {"100.00% done, estimate finish Sun Dec 20 18:59:51 2026",
       "HINT percentDone 100.000000; percent 100", 47.5},
  };
  // From the baseline 47.5 the display is stretched over what is left: 73.75 gives (73.75 - 47.5)
  // / (100 - 47.5) = 26.25 / 52.5, which is 50 percent, and 100 stays 100.
  MediumInfo medium = dvdMedium();
  GrowisofsParser parser("/dev/sr0", medium);
  for (const Step& step : kAppend) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(describe(parser.parse(step.line)), step.effect);
    EXPECT_EQ(parser.baseline(), step.baseline);
  }

  // A first percentage of 100 after the offsets is shown as it is, and so is every later one.
  MediumInfo other = dvdMedium();
  GrowisofsParser full("/dev/sr0", other);
  // A baseline of 100 would leave a span of 100 - 100 = 0 to divide by. The expected values show
  // that it isn't used as one: the 60 that follows comes out as 60.
  full.parse("mkisofs -C 16,96 -M /dev/sr0");
  EXPECT_EQ(describe(full.parse("100.00% done")), "HINT percentDone 100.000000; percent 100");
  EXPECT_EQ(describe(full.parse(" 60.00% done")), "HINT percentDone 60.000000; percent 60");
}

TEST(GrowisofsLineTest, TheClosingPhaseWaitsLongerAndTheEndTellsTheCapacity) {
  // A DVD+R's second session as the real growisofs reports it.
  const char* const kRun[] = {
      "Executing 'genisoimage -C 16,112496 -M /dev/fd/3 -R -J dir | builtin_dd of=/dev/sr0 "
      "obs=32k seek=7031'",
      "/dev/sr0: \"Current Write Speed\" is 16.4x1352KBps.",
      " 50.00% done, estimate finish Sun Dec 20 18:59:49 2026",
      "175 extents written (0 MB)",
      "/dev/sr0: flushing cache",
      "/dev/sr0: closing track",
  };
  MediumInfo medium = dvdMedium();
  GrowisofsParser parser("/dev/sr0", medium);
  // The effects are dropped here because the test is about the state the sequence leaves behind:
  // the offset, the extents written and the phase.
  for (const char* line : kRun) parser.parse(line);
  // Flushing the cache and closing the track were the last lines read, and neither begins the
  // closing phase; closing the session does.
  EXPECT_FALSE(parser.closing());
  EXPECT_EQ(parser.timeout(), 120);
  parser.parse("/dev/sr0: closing session");
  EXPECT_TRUE(parser.closing());
  EXPECT_EQ(parser.timeout(), 300);
  parser.parse("/dev/sr0: reloading tray");
  // The phase doesn't end with a later line, so the longer time-out still holds after the tray
  // line.
  EXPECT_EQ(parser.timeout(), 300);
  // The log has blocks and the hint has KByte, twice as many. The total is 2295104 blocks, the
  // room after the offset 2295104 - 112496 = 2182608, and the rest after 175 extents 2295104 - 175
  // = 2294929. Doubled, these are 4590208, 4365216 and 4589858.
  EXPECT_EQ(describe(parser.finish()),
            "HINT capacity 4590208 4365216 4589858; log 4 blocks0 = 2295104, blocks1 = 2182608, "
            "blocks2 = 2294929");
}

TEST(GrowisofsLineTest, ABlankReadsOnlyTheByteProgress) {
  // All of these lines mean something to a parser in write mode. In blank mode they must give no
  // effect, and the two error lines must not throw, so here a failed blank has to be noticed by
  // other means than the parser.
  const char* const kIgnored[] = {
      "  4.45% done, estimate finish Sun Dec 20 18:59:49 2026",
      "8 extents written (0 MB)",
      "mkisofs -C 0,123456 -M /dev/sr0",
      "/dev/sr0: writing lead-out",
      "/dev/sr0: reloading tray",
      ":-( unable to open64(\"/dev/sr0\",O_RDONLY): No such file or directory",
      ":-[ LBA=c80h failed with SK=3h/WRITE ERROR]: Input/output error",
  };
  MediumInfo medium = dvdMedium();
  // One parser reads all the lines, so the checks after the loop also show that none of the
  // ignored lines left a trace in its state or in the medium.
  GrowisofsParser parser("/dev/sr0", medium, GrowisofsParser::Mode::kBlank);
  for (const char* line : kIgnored) {
    SCOPED_TRACE(line);
    EXPECT_EQ(describe(parser.parse(line)), "");
  }
  EXPECT_EQ(describe(parser.parse("1048576/2097152 (50.0%) @4.0x, remaining 0:01")),
            "HINT percentDone 50.000000; percent 50");
  EXPECT_EQ(medium.blocksCurrent, kDvdBlocks);
  // In write mode the same progress line would set the remaining blocks to the total less 1024;
  // here the stale 7 stays.
  EXPECT_EQ(medium.blocksRemaining, 7);
  EXPECT_FALSE(parser.closing());
}

TEST(GrowisofsResultTest, WhichResultsFailTheStep) {
  struct Case {
    // The result is that of the finished process. Being stopped while closing excuses 144, 1009
    // and 1015, which fail otherwise, but not a result of 1.
    int result;
    bool stoppedWhileClosing;
    bool fails;
  };
  // The rows mark the edges of the failing results: 127 passes and 128 fails, 257 fails and 258
  // passes. Outside that stretch 1, 1009 and 1015 fail, while 2 and 999 don't.
  const Case kCases[] = {
      {0, false, false},   {1, false, true},    {1, true, true},     {2, false, false},
      {127, false, false}, {128, false, true},  {129, false, true},  {130, false, true},
      {144, false, true},  {150, false, true},  {156, false, true},  {252, false, true},
      {255, false, true},  {256, false, true},  {257, false, true},  {258, false, false},
      {999, false, false}, {1009, false, true}, {1015, false, true}, {1015, true, false},
      {1009, true, false}, {144, true, false},  {0, true, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(growisofsFailed(c.result, c.stoppedWhileClosing), c.fails)
        << c.result << (c.stoppedWhileClosing ? " stopped while closing" : "");
  }
}

TEST(DvdFormatLineTest, ThePercentageOfARedraw) {
  struct Case {
    const char* line;
    const char* effect;
  };
  // The number is read after "* formatting" and needs no percent sign behind it, so a spinner
  // character in its place does no harm. A percentage in another line, such as the capacity line's
  // 100.0%, must not be shown as progress. The hint keeps the fraction, while the percent is cut:
  // 42.5 gives 42.
  const Case kCases[] = {
      {"* formatting 0.0%", "HINT percentDone 0.000000; percent 0"},
      {"* formatting 20.0%", "HINT percentDone 20.000000; percent 20"},
      {"* formatting 42.5%", "HINT percentDone 42.500000; percent 42"},
      {"* formatting 100.0%", "HINT percentDone 100.000000; percent 100"},
      {"* formatting 40.0|", "HINT percentDone 40.000000; percent 40"},  // the spinner
      {"* formatting .", ""},
      {"* formatting ", ""},
      {"* 4.7GB DVD+RW media detected.", ""},
      {"* BD/DVD\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.", ""},
      {"- media is already formatted, lead-out is currently at", ""},
      {"  4590208 KiB which is 100.0% of total capacity.", ""},
      {"* blanking 20.0%", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(parseDvdFormatLine(c.line)), c.effect);
  }
}

// A garbled line's number, whatever it is, is shown as a percentage of 0 to 100: a huge or
// negative value, one that is no number, a byte count against a total of one byte.
TEST(DvdProgressTest, GarbledNumbersStayWithinAPercentage) {
  // The flag formatLine picks the parser under test: the dvd+rw-format function, which takes no
  // mode, or the growisofs parser in the given mode.
  struct Case {
    const char* line;
    GrowisofsParser::Mode mode;
    bool formatLine;
    const char* effect;
  };
  using M = GrowisofsParser::Mode;
  // Multiplying the largest 64-bit byte count by 100 in integers would overflow, and converting
  // 1e300 or a NaN to int is undefined in C++, so the value has to be limited before it becomes an
  // int. Too large gives 100; negative or not a number gives 0.
  const Case kCases[] = {
      {"* formatting 1e300%", M::kWrite, true, "HINT percentDone 100.000000; percent 100"},
      {"* formatting -12.5%", M::kWrite, true, "HINT percentDone 0.000000; percent 0"},
      {"* formatting nan%", M::kWrite, true, "HINT percentDone 0.000000; percent 0"},
      {"9223372036854775807/1 (100%)", M::kBlank, false,
       "HINT percentDone 100.000000; percent 100"},
      {"-4096/2048 (0%)", M::kBlank, false, "HINT percentDone 0.000000; percent 0"},
      {"12345678901234.5% done, estimate finish Sun Dec 20 18:59:49 2026", M::kWrite, false,
       "HINT percentDone 100.000000; percent 100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium = dvdMedium();
    GrowisofsParser parser("/dev/sr0", medium, c.mode);
    EXPECT_EQ(describe(c.formatLine ? parseDvdFormatLine(c.line) : parser.parse(c.line)), c.effect);
  }
}

// The real tool's bytes on stderr, through the line reader: every redraw is one line.
TEST(DvdFormatLineTest, BackspaceRedrawsReadThroughTheLineReader) {
  Process printer(String("/usr/bin/printf"), ProcessSettings{});
  // The backslashes are doubled so that the C++ string keeps them and the printf program itself
  // turns them into backspaces and newlines; a doubled percent sign prints one.
  printer.addArg(
      String("* 4.7GB DVD+RW media detected.\\n"
             "* formatting .\\b0.0%%\\b\\b\\b\\b20.0%%\\b\\b\\b\\b\\b40.0%%\\b|\\b/\\b-\\b\\\\"
             "\\b\\b\\b\\b\\b100.0%%\\n"));
  printer.start(nullptr, false);
  std::vector<std::string> hints;
  // The line reader has to end a line at a run of backspaces and keep the text before the redrawn
  // part, so that "* formatting " still stands in front of each new number. A null line means that
  // the output has ended.
  while (const char* line = printer.readLine(30)) {
    for (const auto& hint : parseDvdFormatLine(line).hints) hints.push_back(hint);
  }
  EXPECT_EQ(printer.getResult(), 0);
  // The 40 appears five times: once with its percent sign and once for each of the four spinner
  // characters that overwrite it. The lone dot before 0.0% has no number and adds no hint.
  EXPECT_EQ(hints, (std::vector<std::string>{"percentDone 0.000000", "percentDone 20.000000",
                                             "percentDone 40.000000", "percentDone 40.000000",
                                             "percentDone 40.000000", "percentDone 40.000000",
                                             "percentDone 40.000000", "percentDone 100.000000"}));
}

// The simulator's DVD tools run with the builders' command lines, read by the parsers.
class DvdSimTest : public SimBayTest {
 protected:
  std::string tree(const std::string& name) {
    std::string path = dir_.file(name);
    std::filesystem::create_directories(path);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool reads the tree.
    std::ofstream(path + "/" + name + ".txt") << name << "\n";
    return path;
  }

  // A directory write of the second drive, as the step asks for it.
  GrowisofsRequest write(const std::string& source, int blankState) const {
    GrowisofsRequest r;
    // The simulator calls this drive 2, so the disc is put in with kivsim and "2" while the
    // command names /dev/scd1. The two must be changed together.
    r.rawDevice = "/dev/scd1";
    r.sourcePath = source;
    r.blankState = blankState;
    // This reaches the tool as MKISOFS through command.env, so the growisofs dummy runs the
    // simulated mkisofs instead of an installed one.
    r.mkisofsPath = binPath("mkisofs-sim");
    r.mkisofs.sourceDir = source;
    r.mkisofs.mediumType = "DVD-R";
    r.mkisofs.rockRidge = true;
    r.mkisofs.volumeID = "Sim";
    r.mkisofs.preparer = basicPreparer();
    r.mkisofs.userName = "alice";
    return r;
  }

  struct Run {
    // The -1 stays if the tool never gets as far as a result, so it can't be mistaken for success.
    int result = -1;
    std::vector<std::string> effects;  // the lines' effects that asked for something
    std::string error;                 // what the parser threw, "" for nothing
    bool closing = false;
  };

  // growisofs-dummy with command, each line read with the parser's time-out.
  Run growisofs(const DvdCommand& command, GrowisofsParser& parser) {
    Process tool(String(binPath("growisofs-dummy")), ProcessSettings{});
    for (const auto& arg : command.args) tool.addArg(String(arg));
    // The command's own variables are set as well as those of the simulator, since without MKISOFS
    // a directory write would not know which program builds the file system.
    for (const auto& [name, value] : command.env) tool.setEnv(name.c_str(), String(value));
    environment(tool);
    // An empty working directory is handed over as a null pointer and not as an empty path; image
    // writes and blanks take this way.
    tool.start(command.workingDirectory.empty() ? nullptr : command.workingDirectory.c_str(),
               false);
    Run run;
    try {
      // The time-out is asked for again before every read because the parser raises it from 120 to
      // 300 when a closing line has gone through.
      while (const char* line = tool.readLine(parser.timeout())) {
        std::string effect = describe(parser.parse(line));
        // Lines without an effect are dropped, so an empty list means that the parser had nothing
        // to report, which the blanking test relies on.
        if (!effect.empty()) run.effects.push_back(effect);
      }
    } catch (const Exception& e) {
      run.error = e.getMessage().str();
      // After an error nobody reads the output any more, so the tool is stopped before its result
      // is collected below; waiting for it to end by itself could take for ever.
      tool.terminate();
    }
    run.result = tool.getResult();
    run.closing = parser.closing();
    return run;
  }

  static bool has(const Run& run, const std::string& effect) {
    return std::find(run.effects.begin(), run.effects.end(), effect) != run.effects.end();
  }
};

TEST_F(DvdSimTest, TwoSessionsOnADvdMinusR) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}), 0);
  MediumInfo medium = dvdMedium();
  GrowisofsParser first("/dev/scd1", medium);
  DvdCommand start = buildGrowisofsArgs(write(tree("first"), 1));
  // Blank state 1 must start a new disc. The test stops here otherwise, as the figures of the
  // first session would mean nothing.
  ASSERT_EQ(start.args[0], "-Z");
  Run one = growisofs(start, first);
  // The error is checked before the result, because a run the parser gave up on was terminated and
  // its result would say little about the cause.
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(one.result, 0);
  EXPECT_FALSE(growisofsFailed(one.result, false));
  EXPECT_TRUE(has(one, "HINT fixating; percent 0; fixating"));
  EXPECT_TRUE(one.closing);
  ASSERT_GT(medium.extentsWritten, 0);
  // The extents are kept in KByte and the blocks have 2 KByte each, hence the division by 2. With
  // 224976 KByte written, 112488 blocks would be taken from the total.
  EXPECT_EQ(medium.blocksRemaining, kDvdBlocks - medium.extentsWritten / 2);
  // The first session has no offset, so the room for it is still the whole disc.
  EXPECT_EQ(medium.blocksCurrent, kDvdBlocks);

  // The second run gets a fresh record and a fresh parser, as a new step would; what it knows of
  // the first session must come from the offsets in the tool's output.
  MediumInfo again = dvdMedium();
  GrowisofsParser second("/dev/scd1", again);
  DvdCommand add = buildGrowisofsArgs(write(tree("second"), 0));
  ASSERT_EQ(add.args[0], "-M");
  Run two = growisofs(add, second);
  ASSERT_EQ(two.error, "");
  EXPECT_EQ(two.result, 0);
  EXPECT_TRUE(std::any_of(two.effects.begin(), two.effects.end(), [](const std::string& e) {
    return e.find(" MB already in use") != std::string::npos;
  }));
  EXPECT_LT(again.blocksCurrent, kDvdBlocks);
  std::string tracks = kivsimOutput({"tracks", "2"});
  // The parser has taken the session's start from the total, so the difference gives that start
  // back. It must be the sector where the simulator really placed the second track, which ties the
  // echoed offset to the disc.
  EXPECT_NE(tracks.find("track 2 session 2 data start " +
                        std::to_string(kDvdBlocks - again.blocksCurrent)),
            std::string::npos)
      << tracks;
}

TEST_F(DvdSimTest, AnImageOnADvdPlusRWReportsItsBytes) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW"}), 0);
  std::string iso = dir_.file("content.iso");
  Process made(String(binPath("mkisofs-sim")), ProcessSettings{});
  // The image is made by the simulated mkisofs, so the write has a real file whose size the
  // progress can be checked against.
  for (const char* arg : {"-quiet", "-R", "-o"}) made.addArg(String(arg));
  made.addArg(String(iso));
  made.addArg(String(tree("content")));
  environment(made);
  // The image must be complete before the write starts, because its size is both the total of the
  // progress lines and the expected block count.
  ASSERT_EQ(made.runToEnd(), 0);

  // The helper is used for the device and the environment; its empty directory is replaced by the
  // image just below. The blank state 0 doesn't matter, since an image is written from the start
  // of the disc.
  GrowisofsRequest r = write("", 0);
  r.sourceIsDirectory = false;
  r.sourcePath = iso;
  r.speed = 4;
  MediumInfo medium = dvdMedium();
  GrowisofsParser parser("/dev/scd1", medium);
  Run run = growisofs(buildGrowisofsArgs(r), parser);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.result, 0);
  std::vector<std::string> progress;
  for (const auto& effect : run.effects) {
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    if (effect.rfind("HINT percentDone", 0) == 0) progress.push_back(effect);
  }
  ASSERT_GE(progress.size(), 2U);
  EXPECT_EQ(progress.back(), "HINT percentDone 100.000000; percent 100");
  auto size = static_cast<int64_t>(std::filesystem::file_size(iso));
  // The remaining blocks come from the total in the byte progress, not from an extents line, so
  // they must agree with the size of the file in blocks of 2048 bytes.
  EXPECT_EQ(medium.blocksRemaining, kDvdBlocks - size / 2048);
  EXPECT_TRUE(has(run, "HINT fixating; percent 0; fixating"));  // "writing lead-out"
  EXPECT_FALSE(has(run, "tray reloaded"));                      // notray
}

TEST_F(DvdSimTest, ErrorsOfTheSimulatedGrowisofs) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD-R"}), 0);
  // The fault is set after the disc is in and before the write, so that the dummy meets it while
  // writing and prints the error line.
  ASSERT_EQ(kivsim({"fault", "2", "write-error"}), 0);
  MediumInfo medium = dvdMedium();
  GrowisofsParser parser("/dev/scd1", medium);
  Run failed = growisofs(buildGrowisofsArgs(write(tree("fails"), 1)), parser);
  // Just the start is compared, since the rest of the line depends on where the write broke off.
  EXPECT_EQ(failed.error.rfind(":-[ LBA=", 0), 0U) << failed.error;

  GrowisofsRequest missing = write(tree("nowhere"), 1);
  // The bay is asked for a device it can't open. The parser must be given the same name, because
  // the message is built from the parser's device.
  missing.rawDevice = "/dev/scd7";
  GrowisofsParser none("/dev/scd7", medium);
  Run unopened = growisofs(buildGrowisofsArgs(missing), none);
  EXPECT_EQ(unopened.error, "unable to open /dev/scd7");
  // The thrown text is passed to the retry rule as it is, which checks that the two wordings still
  // fit each other.
  EXPECT_TRUE(retryGrowisofs(unopened.error, 1));
}

TEST_F(DvdSimTest, BlankingAFullDiscAndWithAnEmptySession) {
  for (const char* mode : {"fast", "all"}) {
    SCOPED_TRACE(mode);
    // The disc must have content at the start, or an empty track list after blanking would prove
    // nothing.
    ASSERT_EQ(kivsim({"insert", "2", "DVD+RW", "--used"}), 0);
    DvdBlankRequest r;
    r.mode = mode;
    r.rawDevice = "/dev/scd1";
    r.blankDirectory = blankDirectoryOf(dir_.path());
    // The directory is made for "all" too, where the command doesn't use it. In the second round
    // it is found again, and being still empty it is accepted.
    ASSERT_TRUE(makeBlankDirectory(r.blankDirectory));
    r.mkisofsPath = binPath("mkisofs-sim");
    MediumInfo medium = dvdMedium();
    GrowisofsParser parser("/dev/scd1", medium, GrowisofsParser::Mode::kBlank);
    Run run = growisofs(buildDvdBlankArgs(r), parser);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.result, 0);
    std::string tracks = kivsimOutput({"tracks", "2"});
    // The two modes differ in what they leave and in what they report. Zeros over the whole disc
    // leave no track and give byte progress up to 100. An empty session leaves one track line, and
    // its mkisofs output is ignored by a parser in blank mode, so no effect is left.
    if (std::string(mode) == "all") {
      EXPECT_EQ(tracks, "");
      ASSERT_FALSE(run.effects.empty());
      EXPECT_EQ(run.effects.back(), "HINT percentDone 100.000000; percent 100");
    } else {
      // One empty session in place of what was there.
      EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 1) << tracks;
      EXPECT_TRUE(run.effects.empty());
    }
    // The drive is emptied so that the next round can insert a used disc of its own.
    ASSERT_EQ(kivsim({"remove", "2"}), 0);
  }
}

TEST_F(DvdSimTest, FormattingADvdPlusRW) {
  ASSERT_EQ(kivsim({"insert", "2", "DVD+RW"}), 0);
  Process format(String(binPath("dvd+rw-format-dummy")), ProcessSettings{});
  for (const auto& arg : buildDvdFormatArgs(false, "/dev/scd1")) format.addArg(String(arg));
  environment(format);
  format.start(nullptr, false);
  std::vector<int> percents;
  while (const char* line = format.readLine(120)) {
    // The condition tests whether the line has a percentage at all, so the opening 0 is collected
    // too, which the check of the first element needs.
    if (auto percent = parseDvdFormatLine(line).percent) percents.push_back(*percent);
  }
  EXPECT_EQ(format.getResult(), 0);
  // The size is checked with ASSERT because front() and back() of an empty vector are undefined.
  ASSERT_GE(percents.size(), 3U);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // Equal neighbours are allowed, as a redraw may repeat a percentage; a step backwards is not.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

}  // namespace
