// What the server learns from cdrecord's output: each rule over real lines of wodim and of the
// original cdrecord, the sequences whose order matters (a command's dump, the countdown, the
// progress of several tracks), and the parser reading the simulator's cdrecord as a child.

#include "burn/Cdrecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "burn/SimBay.h"

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "core/UniqueFd.h"
#include "support/TestSupport.h"

using kivtest::binPath;
using kivtest::TempDir;
using kivtest::thrown;
using kivtest::writeFile;

namespace {

// A writer's medium info as the inspection leaves it before a first-session write: values
// that no rule writes by chance, so that every change shows.
MediumInfo baseMedium() {
  // The base is a first session: current equals total. Of the 359846 blocks, 345195 remain, so the
  // track takes 14651. That leaves far more than the 11250 blocks a multi-session write needs, and
  // the countdown rows of the rule table can therefore pass without a throw.
  MediumInfo medium;
  medium.blocksTotal = 359846;
  medium.blocksCurrent = 359846;
  medium.blocksRemaining = 345195;
  medium.sectorSize = 0;
  medium.erasable = false;
  // A negative index cannot be mistaken for one read from a "Manuf. index" line, so a rule that
  // touches this field by accident becomes visible.
  medium.manufacturerIndex = -2;
  medium.writeSpeed = 1;
  medium.singleSession = false;
  return medium;
}

// The parser works on the caller's MediumInfo through the pointer, so the medium has to outlive
// it. A null pointer is accepted as well; the test of the multi-session restart uses one. Parsing
// needs no child process, which is why most tests here call parse() without start().
Cdrecord parser(MediumInfo* medium) {
  return Cdrecord(String("cdrecord"), String("0,0,0"), ProcessSettings{}, medium);
}

// An exception from parse() leaves the loop, and the remaining lines are then not read. Tests that
// expect a throw therefore feed the preparing lines here and pass the throwing line separately
// inside thrown().
void feed(Cdrecord& cdrecord, const std::vector<std::string>& lines) {
  for (const auto& line : lines) cdrecord.parse(line.c_str());
}

// Everything the parser and the medium info tell, as one comparable text.
struct Facts {
  // Kind describes the latest line alone: 1 for the block counts, 2 for a progress line with "of",
  // 0 for the other lines tried here. The defaults in this struct do not matter to the comparison,
  // since factsOf() overwrites each field.
  int kind = 0;
  int64_t blocksTotal = 0;
  int64_t blocksCurrent = 0;
  int64_t blocksRemaining = 0;
  int sectorSize = 0;
  bool erasable = false;
  int manufacturer = 0;
  int writeSpeed = 0;
  bool singleSession = false;
  bool tocFailed = false;
  bool sessionOffsetFailed = false;
  bool fixating = false;
  bool mayNotFit = false;
  // 0 means closed, 1 open and -1 not known. The unknown state is what remains after a TEST UNIT
  // READY that succeeds, because such a command reports nothing about the tray.
  int trayState = 0;
  bool trayOpenAndEmpty = false;
  int fifo = 0;
  int64_t mbWritten = 0;
  int64_t mbTotal = 0;
  int opcode = 0;
  // The failing opcodes come from the command block that precedes the sense code. Opcode 0 is TEST
  // UNIT READY, so 0 here is a real failure and must not be read as "nothing failed".
  int firstFailing = 0;
  int lastFailing = 0;
  int senseKey = 0;
  int senseCode = 0;
  int qualifier = 0;
  std::string errorText;
  bool command0Succeeded = false;
  bool mediumAbsent = false;
  bool becomingReady = false;
  int fixationTime = 0;

  std::string text() const {
    std::ostringstream out;
    // Comparing one string means that a failed check prints the complete state of both sides. A
    // new field has to be added in the struct, in this output and in factsOf(), or a change to it
    // goes unnoticed. The opcodes and sense values are printed in hex to match cdrecord's own
    // output, so an opcode of -1 shows as ffffffff; std::dec then restores decimal for the
    // fixation time.
    out << "kind=" << kind << " blocks=" << blocksTotal << "/" << blocksCurrent << "/"
        << blocksRemaining << " secsize=" << sectorSize << " erasable=" << erasable
        << " manuf=" << manufacturer << " speed=" << writeSpeed << " single=" << singleSession
        << " toc=" << tocFailed << " offset=" << sessionOffsetFailed << " fixating=" << fixating
        << " mayNotFit=" << mayNotFit << " tray=" << trayState << " openEmpty=" << trayOpenAndEmpty
        << " fifo=" << fifo << " mb=" << mbWritten << "/" << mbTotal << std::hex
        << " opcode=" << opcode << " first=" << firstFailing << " last=" << lastFailing
        << " key=" << senseKey << " code=" << senseCode << " qual=" << qualifier << std::dec
        << " error=" << errorText << " tur=" << command0Succeeded << " absent=" << mediumAbsent
        << " becoming=" << becomingReady << " fixation=" << fixationTime;
    return out.str();
  }
};

// Takes the state from both places the parser writes to: its own accessors and the medium info it
// was given. The medium passed here must be the one the parser was built with, otherwise the two
// halves do not belong together.
Facts factsOf(const Cdrecord& c, const MediumInfo& m) {
  Facts f;
  f.kind = c.lineKind();
  f.blocksTotal = m.blocksTotal;
  f.blocksCurrent = m.blocksCurrent;
  f.blocksRemaining = m.blocksRemaining;
  f.sectorSize = m.sectorSize;
  f.erasable = m.erasable;
  f.manufacturer = m.manufacturerIndex;
  f.writeSpeed = m.writeSpeed;
  f.singleSession = m.singleSession;
  f.tocFailed = c.tocFailed();
  f.sessionOffsetFailed = c.sessionOffsetFailed();
  f.fixating = c.fixating();
  f.mayNotFit = c.mayNotFit();
  f.trayState = c.trayState();
  f.trayOpenAndEmpty = c.trayOpenAndEmpty();
  f.fifo = c.fifo();
  f.mbWritten = c.mbWritten();
  f.mbTotal = c.mbTotal();
  f.opcode = c.currentOpcode();
  f.firstFailing = c.firstFailingOpcode();
  f.lastFailing = c.lastFailingOpcode();
  f.senseKey = c.senseKey();
  f.senseCode = c.senseCode();
  f.qualifier = c.qualifier();
  f.errorText = c.errorText().value_or("<none>");
  f.command0Succeeded = c.command0Succeeded();
  f.mediumAbsent = c.mediumAbsent();
  f.becomingReady = c.becomingReady();
  f.fixationTime = c.estimatedFixationTime();
  return f;
}

// The expected result is not written out in full. It is the state before the line with this change
// applied, so a row needs to name just the differences.
struct Rule {
  const char* line;
  std::function<void(Facts&)> change;  // what the line changes; nothing else may change
  const char* before = nullptr;        // a line read first, when the rule needs one
};

// The first byte of a SCSI command block is the opcode, here 0 for TEST UNIT READY. The parser
// gives this command its own success flag, so many rows use it as their preceding line.
const char* const kTurCdb = "CDB:  00 00 00 00 00 00";

// Each line on a fresh parser: it changes exactly what its rule says, so a line that a rule
// earlier in the order would take, or that two rules would both act on, shows here.
TEST(CdrecordParserTest, EachRuleChangesWhatItSaysAndNothingElse) {
  // Rows with an empty change are as important as the others: they pin lines that look close to a
  // rule but must leave the state alone, such as "Fixating time:" beside "Fixating...". The same
  // "cmd finished" line appears twice, since it counts as a success of command 0 only when that
  // command's block came before it.
  const Rule rules[] = {
      {"Blocks total: 359846 Blocks current: 300000 Blocks remaining: 285349",
       [](Facts& f) {
         // The total in this line equals the base value 359846, so the visible differences are the
         // kind and the two other counts.
         f.kind = 1;
         f.blocksCurrent = 300000;
         f.blocksRemaining = 285349;
       }},
      {"wodim: Cannot read session offset", [](Facts& f) { f.sessionOffsetFailed = true; }},
      {"wodim: Cannot read TOC header", [](Facts& f) { f.tocFailed = true; }},
      {"cdrecord: Cannot read TOC/PMA", [](Facts& f) { f.tocFailed = true; }},
      // wodim puts two blanks after the colon.
      {kTurCdb, [](Facts& f) { f.opcode = 0; }},
      {"CDB:  2A 00 00 00 47 53 00 00 1F 00", [](Facts& f) { f.opcode = 0x2A; }},
      {"CDB: 43 00 00 00 00 00 00 00 04 00", [](Facts& f) { f.opcode = 0x43; }},
      {"CDB: 100", [](Facts& f) { f.opcode = -1; }, "CDB:  43 00 00 00 00 00 00 00 04 00"},
      {"cmd finished after 0.000s timeout 40s", [](Facts& f) { f.command0Succeeded = true; },
       kTurCdb},
      {"cmd finished after 0.000s timeout 40s", [](Facts&) {}},
      {"Current Secsize: 2048", [](Facts& f) { f.sectorSize = 2048; }},
      {"Fixating...", [](Facts& f) { f.fixating = true; }},
      {"Fixating time:    0.000s", [](Facts&) {}},
      {"  Is erasable", [](Facts& f) { f.erasable = true; }},
      {"  Is not erasable", [](Facts& f) { f.erasable = false; }, "  Is erasable"},
      {"  Is unrestricted", [](Facts&) {}},
      // A multi-session write with room to spare goes on.
      {"Last chance to quit, starting real write in    4 seconds.", [](Facts&) {}},
      {"Last chance to quit, starting real write in    0 seconds. Operation starts.",
       [](Facts&) {}},
      {"Manuf. index: 25", [](Facts& f) { f.manufacturer = 25; }},
      {"wodim: WARNING: Data may not fit on current disk.",
       [](Facts& f) {
         // The warning does not throw by itself. It sets the flag and the text, and the write is
         // stopped later, when the countdown line arrives.
         f.mayNotFit = true;
         f.errorText = "may not fit";
       }},
      {"cdrecord: WARNING: Data may not fit on current disk.",
       [](Facts& f) {
         f.mayNotFit = true;
         f.errorText = "may not fit";
       }},
      {"Mode Sense Data 00 2E 00 00 00 00 00 00", [](Facts&) {}},
      {"Mode Sense Data 00 2E 03 00 00 00 00 00", [](Facts& f) { f.trayState = 1; }},
      {"Mode Sense Data 00 2E 02 00 00 00 00 00", [](Facts& f) { f.trayState = 0; }},
      // Sense data with no command block before it belongs to no command.
      {"Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0",
       [](Facts& f) { f.senseCode = 0x24; }},
      {"Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0",
       [](Facts& f) {
         // With a command block read before, the sense code is charged to opcode 0x43 and the text
         // in parentheses becomes the error text. In the row above there was no such block, and
         // the code alone is kept.
         f.senseCode = 0x24;
         f.firstFailing = f.lastFailing = 0x43;
         f.errorText = "invalid field in cdb";
       },
       "CDB:  43 00 00 00 00 00 00 00 04 00"},
      {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
       [](Facts& f) {
         // Code 0x3A means that there is no medium, and the qualifier tells about the tray: 1
         // gives closed (0), 2 gives open (1). The open case also sets trayOpenAndEmpty, while a
         // closed empty drive does not.
         f.senseCode = 0x3A;
         f.qualifier = 1;
         f.firstFailing = f.lastFailing = 0;
         f.errorText = "medium not present - tray closed";
         f.mediumAbsent = true;
         f.trayState = 0;
       },
       kTurCdb},
      {"Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
       [](Facts& f) {
         f.senseCode = 0x3A;
         f.qualifier = 2;
         f.firstFailing = f.lastFailing = 0;
         f.errorText = "medium not present - tray open";
         f.mediumAbsent = true;
         f.trayState = 1;
         f.trayOpenAndEmpty = true;
       },
       kTurCdb},
      {"Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
       [](Facts& f) {
         // A drive that is becoming ready is neither empty nor known to be open or closed, so the
         // tray state and mediumAbsent stay as they were.
         f.senseCode = 4;
         f.qualifier = 1;
         f.firstFailing = f.lastFailing = 0;
         f.errorText = "logical unit is in process of becoming ready";
         f.becomingReady = true;
       },
       kTurCdb},
      {"Sense Key: 0x2 Not Ready, Segment 0", [](Facts& f) { f.senseKey = 2; }},
      {"Sense Key: 0x3 Medium Error, deferred error, Segment 0", [](Facts& f) { f.senseKey = 3; }},
      // wodim prints the speed as "%5.1f", the original cdrecord as "%d".
      {"Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
       [](Facts& f) {
         // "16.0" has to end up as the integer 16. The start line also triggers the new fixation
         // estimate, 12 seconds at this speed for a first session on a medium that is not
         // erasable.
         f.writeSpeed = 16;
         f.singleSession = true;
         f.fixationTime = 12;
       }},
      {"Starting to write CD/DVD at speed 12 in real TAO mode for multi session.",
       [](Facts& f) {
         // The preceding line leaves speed 24 and a single session behind, so this row shows that
         // a later start line replaces both, and that "multi" clears the flag instead of leaving
         // it set.
         f.writeSpeed = 12;
         f.singleSession = false;
         f.fixationTime = 16;
       },
       "Starting to write CD/DVD at speed 24 in real TAO mode for single session."},
      {"Starting to write CD/DVD at speed  10.0 in real BLANK mode for single session.",
       [](Facts& f) {
         // Blanking is announced with the same kind of line and goes through the same rule: speed,
         // session type and fixation estimate are all taken from it.
         f.writeSpeed = 10;
         f.singleSession = true;
         f.fixationTime = 21;
       }},
      {"Track 01: data    28 MB        ", [](Facts& f) { f.mbTotal = 28; }},
      {"Track 02: audio   30 MB (02:58.40) no preemp pad", [](Facts& f) { f.mbTotal = 30; }},
      {"Track 01: data  unknown length", [](Facts&) {}},
      {"Track 01:    0 of   28 MB written.",
       [](Facts& f) {
         // The first progress line of a track carries no fifo figure, and the buffer is then
         // reported as 100 percent full. The 0 megabytes written equal the starting value, so they
         // need no entry here.
         f.kind = 2;
         f.fifo = 100;
       }},
      {"Track 01:   12 of  300 MB written (fifo  97%) [buf 100%]  16.1x.",
       [](Facts& f) {
         // The total stays unchanged although the line says "of  300 MB". It is summed from the
         // track list that cdrecord prints before the write, not from the progress lines.
         f.kind = 2;
         f.fifo = 97;
         f.mbWritten = 12;
       }},
      {"Track 01:   28 of   28 MB written (fifo 100%) [buf  90%]  16.0x.",
       [](Facts& f) {
         f.kind = 2;
         f.fifo = 100;
         f.mbWritten = 28;
       }},
      // cdrecord's own words behind a progress line (a write error) leave it a progress line.
      {"Track 01:   35 of  528 MB written (fifo 100%) [buf  99%]   8.1x.cdrecord: Success. "
       "write_g1: scsi sendcmd: no error",
       [](Facts& f) {
         // The progress figures are still taken from the front of the line: 35 MB written and a
         // fifo of 100 percent. The appended words set no error text.
         f.kind = 2;
         f.fifo = 100;
         f.mbWritten = 35;
       }},
      {"Track 01:    1 MB written (fifo 100%) [buf  99%]   8.0x.", [](Facts&) {}},
      {"Track 01: Total bytes read/written: 30000000/30001152 (14649 sectors).", [](Facts&) {}},
      // The rest of a command dump and of a write run.
      {"", [](Facts&) {}},
      {"Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s", [](Facts&) {}},
      {"Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error", [](Facts&) {}},
      {"status: 0x2 (CHECK CONDITION)", [](Facts&) {}},
      {"Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00", [](Facts&) {}},
      {"Sense flags: Blk 0 (not valid) ", [](Facts&) {}},
      {"Inquiry Data   : 05 80 02 32 1F 00 00 10", [](Facts&) {}},
      {"Mode Page  Data 2A 26 3F 37 F1 77 29 23", [](Facts&) {}},
      {"Speed set to 2822 KB/s", [](Facts&) {}},
      {"Total size:       32 MB (03:15.34) = 14651 sectors", [](Facts&) {}},
      {"Starting new track at sector: 0", [](Facts&) {}},
      {"Writing  time:   12.318s", [](Facts&) {}},
      {"Average write speed  15.9x.", [](Facts&) {}},
      {"wodim: fifo had 11385 puts and 11385 gets.", [](Facts&) {}},
  };
  // Each row gets its own medium and parser, so nothing carries over between rows and their order
  // is free.
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.line);
    MediumInfo medium = baseMedium();
    Cdrecord cdrecord = parser(&medium);
    if (rule.before != nullptr) cdrecord.parse(rule.before);
    // The snapshot is taken after the preceding line, so what that line changed is already part of
    // the expectation and the row describes the effect of its own line alone.
    Facts expected = factsOf(cdrecord, medium);
    // The kind belongs to one line and starts again from 0 with the next, whatever the preceding
    // line was. Rows for block counts and progress lines then set it to 1 or 2.
    expected.kind = 0;
    rule.change(expected);
    cdrecord.parse(rule.line);
    EXPECT_EQ(factsOf(cdrecord, medium).text(), expected.text());
  }
}

TEST(CdrecordParserTest, LinesThatEndTheWriteThrowTheirTexts) {
  struct Case {
    const char* line;
    const char* text;
  };
  // The thrown text is not always the line itself. The program name in front is dropped, the first
  // writable address gets a shorter wording, and the reload prompt becomes a plain hardware error.
  const Case cases[] = {
      {"wodim: Cannot read first writable address", "can't read first writable address"},
      {"cdrecord: Cannot read first writable address", "can't read first writable address"},
      {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
      {"wodim: Trying to use high speed medium on low speed writer.",
       "Trying to use high speed medium on low speed writer."},
  };
  for (const Case& c : cases) {
    MediumInfo medium = baseMedium();
    Cdrecord cdrecord = parser(&medium);
    // thrown() gives back the exception's text, or "<nothing thrown>" when the call returns
    // normally, so a line that stops throwing fails here with a readable difference.
    EXPECT_EQ(thrown([&] { cdrecord.parse(c.line); }), c.text) << c.line;
  }
}

// A TEST UNIT READY as wodim -V prints it, with the sense code line given.
std::vector<std::string> failedUnitReady(const std::string& senseKey,
                                         const std::string& senseCode) {
  // The command block appears twice because the failure report repeats it. The sense lines follow
  // the second one and must still be charged to this command, and the "cmd finished" at the end
  // must not turn the failure into a success.
  return {"",
          "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s",
          kTurCdb,
          "Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error",
          kTurCdb,
          "status: 0x2 (CHECK CONDITION)",
          "Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00",
          senseKey,
          senseCode,
          "Sense flags: Blk 0 (not valid) ",
          "cmd finished after 0.000s timeout 40s"};
}

// No sense lines stand between the command block and "cmd finished". That absence is the sign of
// success, as the output has no line saying that the command went well.
const std::vector<std::string> kUnitReady{
    "", "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s", kTurCdb,
    "cmd finished after 0.000s timeout 40s"};

TEST(CdrecordParserTest, TestUnitReadyTellsWhatIsInTheDrive) {
  struct Case {
    const char* code;
    bool absent;
    bool becoming;
    int tray;
    bool openAndEmpty;
    const char* text;
  };
  // The three answers a drive without a usable disc can give here: empty and closed, empty and
  // open, or still loading. In the last case the tray is expected to be -1, because the sense data
  // does not mention it.
  const Case cases[] = {
      {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", true, false, 0,
       false, "medium not present - tray closed"},
      {"Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", true, false, 1, true,
       "medium not present - tray open"},
      {"Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0", false,
       true, -1, false, "logical unit is in process of becoming ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    MediumInfo medium = baseMedium();
    Cdrecord cdrecord = parser(&medium);
    feed(cdrecord, failedUnitReady("Sense Key: 0x2 Not Ready, Segment 0", c.code));
    // "cmd finished" ends a failed command too: it is no success.
    EXPECT_FALSE(cdrecord.command0Succeeded());
    EXPECT_EQ(cdrecord.mediumAbsent(), c.absent);
    EXPECT_EQ(cdrecord.becomingReady(), c.becoming);
    EXPECT_EQ(cdrecord.trayState(), c.tray);
    // An unknown tray must not count as closed, so trayClosed() is true for 0 alone and false for
    // both 1 and -1.
    EXPECT_EQ(cdrecord.trayClosed(), c.tray == 0);
    EXPECT_EQ(cdrecord.trayOpenAndEmpty(), c.openAndEmpty);
    EXPECT_EQ(cdrecord.errorText().value_or("<none>"), c.text);
    EXPECT_EQ(cdrecord.firstFailingOpcode(), 0);

    // The mode page read later does not overrule what the sense data said about the tray.
    cdrecord.parse(c.tray == 1 ? "Mode Sense Data 00 2E 02 00" : "Mode Sense Data 00 2E 03 00");
    // The mode data fed above contradicts the known state: an open tray is told "closed" and a
    // closed one "open", and both keep their value. In the becoming-ready case nothing was known,
    // so -1 gives way to the 1 from the mode data.
    EXPECT_EQ(cdrecord.trayState(), c.tray == -1 ? 1 : c.tray);

    // The next TEST UNIT READY succeeds: its record starts afresh.
    feed(cdrecord, kUnitReady);
    // Without this reset a drive polled until its disc is ready would go on reporting the first
    // failed answer. The flags for an absent medium and for becoming ready are cleared along with
    // it.
    EXPECT_TRUE(cdrecord.command0Succeeded());
    EXPECT_FALSE(cdrecord.mediumAbsent());
    EXPECT_FALSE(cdrecord.becomingReady());
  }

  MediumInfo medium = baseMedium();
  Cdrecord ready = parser(&medium);
  feed(ready, kUnitReady);
  EXPECT_TRUE(ready.command0Succeeded());
  EXPECT_FALSE(ready.mediumAbsent());
  EXPECT_EQ(ready.trayState(), -1);
  EXPECT_EQ(ready.errorText(), std::nullopt);
}

// Three commands fail in turn: 0x00 with code 0x3A, 0x43 with 0x24 and 0x2A with 0x0C. The first
// opcode and its text are kept, while the last opcode, the sense key and the code follow the
// newest failure, here 0x2A, 3 and 0x0C.
TEST(CdrecordParserTest, TheFirstFailingCommandGivesTheErrorText) {
  MediumInfo medium = baseMedium();
  Cdrecord cdrecord = parser(&medium);
  feed(cdrecord,
       failedUnitReady("Sense Key: 0x2 Not Ready, Segment 0",
                       "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"));
  feed(cdrecord,
       {"Executing 'inquiry' command on Bus 1 Target 0, Lun 0 timeout 40s",
        "CDB:  12 00 00 00 60 00", "cmd finished after 0.000s timeout 40s",
        "CDB:  43 00 00 00 00 00 00 00 04 00", "Sense Key: 0x5 Illegal Request, Segment 0",
        "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0",
        "cmd finished after 0.000s timeout 40s",
        "Track 01:   35 of  528 MB written (fifo 100%) [buf  99%]   8.1x.cdrecord: "
        "Success. write_g1: scsi sendcmd: no error",
        "CDB:  2A 00 00 00 47 53 00 00 1F 00",
        "Sense Key: 0x3 Medium Error, deferred error, Segment 0",
        "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"});
  EXPECT_EQ(cdrecord.firstFailingOpcode(), 0);
  EXPECT_EQ(cdrecord.lastFailingOpcode(), 0x2A);
  EXPECT_EQ(cdrecord.senseKey(), 3);
  EXPECT_EQ(cdrecord.senseCode(), 0x0C);
  EXPECT_EQ(cdrecord.errorText().value_or("<none>"), "medium not present - tray closed");
  // A failure of another command says nothing about the tray.
  EXPECT_EQ(cdrecord.trayState(), 0);
  // The inquiry between the failures succeeded, yet the medium still counts as absent. Success of
  // another command is no answer to the question that TEST UNIT READY asked.
  EXPECT_TRUE(cdrecord.mediumAbsent());

  // The text in parentheses, cut to 45 characters; a sense line without one leaves the text
  // empty; an unknown qualifier's note outside the parentheses is not part of it.
  struct Case {
    const char* line;
    const char* text;
  };
  // The first text ends after "intervention r", which is exactly 45 characters. A parenthesis that
  // is opened but not closed is treated like none at all: there was a failure, so the text is
  // present, but it is empty.
  const Case cases[] = {
      {"Sense Code: 0x04 Qual 0x03 (logical unit not ready, manual intervention required) Fru 0x0",
       "logical unit not ready, manual intervention r"},
      {"Sense Code: 0x0C Qual 0x00 Fru 0x0", ""},
      {"Sense Code: 0x3A Qual 0x05 (medium not present) [No matching qualifier] Fru 0x0",
       "medium not present"},
      {"Sense Code: 0x0C Qual 0x00 (write error", ""},
  };
  for (const Case& c : cases) {
    // A new parser per case is needed because the error text is fixed by the first failure. The
    // medium can be shared, since these sense lines change nothing in it.
    Cdrecord first = parser(&medium);
    feed(first,
         {"CDB:  2A 00 00 00 47 53 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0", c.line});
    EXPECT_EQ(first.errorText().value_or("<none>"), c.text) << c.line;
  }
}

// The lines before the countdown of a write that does not fit.
std::vector<std::string> tooBig(const char* session) {
  // The figures fit together: a track of 400000 sectors of 2048 bytes is about 781 MB, and 359849
  // minus 400000 gives the -40151 blocks remaining. The warning comes before the start line, as in
  // a real run, so the flag is already set when the countdown begins.
  return {"Track 01: data   781 MB        ",
          "Blocks total: 359849 Blocks current: 359849 Blocks remaining: -40151",
          "wodim: WARNING: Data may not fit on current disk.",
          std::string("Starting to write CD/DVD at speed  16.0 in real TAO mode for ") + session +
              " session."};
}

TEST(CdrecordParserTest, DataThatMayNotFitStopsTheWriteUnlessOverburningWasAsked) {
  MediumInfo medium = baseMedium();
  Cdrecord refused = parser(&medium);
  feed(refused, tooBig("single"));
  EXPECT_EQ(refused.errorText().value_or("<none>"), "may not fit");
  // The countdown is the last moment at which the disc is still untouched, so the stop happens on
  // this line. The feed above has to pass without an exception, although the warning was already
  // among its lines.
  EXPECT_EQ(
      thrown([&] { refused.parse("Last chance to quit, starting real write in    4 seconds."); }),
      "may not fit");

  Cdrecord overburn = parser(&medium);
  // Permission is given before the warning is read. With it the warning leaves neither the flag
  // nor an error text behind, so a successful overburn does not end with a leftover message.
  overburn.setOverburnAllowed(true);
  feed(overburn, tooBig("single"));
  EXPECT_EQ(thrown([&] {
              overburn.parse("Last chance to quit, starting real write in    4 seconds.");
              overburn.parse(
                  "Last chance to quit, starting real write in    0 seconds. Operation "
                  "starts.");
            }),
            "<nothing thrown>");
  EXPECT_FALSE(overburn.mayNotFit());
  EXPECT_EQ(overburn.errorText(), std::nullopt);

  // A command that failed says more than the warning.
  Cdrecord failed = parser(&medium);
  // The write error is read first and the warning second. The warning may set the text only when
  // no command has failed before it, so "write error" survives.
  feed(failed, {"CDB:  2A 00 00 00 47 53 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
                "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"});
  feed(failed, tooBig("single"));
  EXPECT_EQ(failed.errorText().value_or("<none>"), "write error");
}

// The text "restartWithoutMulti" is a signal for the caller rather than a message for a user. It
// is thrown at the countdown when a multi-session write would leave fewer than 11250 blocks.
TEST(CdrecordParserTest, AMultiSessionWriteThatLeavesTooLittleRoomIsRestartedWithoutMulti) {
  struct Case {
    int remaining;
    const char* session;
    bool withMedium;
    const char* thrownText;
  };
  // The limit itself is still allowed: 11250 remaining blocks go on and 11249 do not. The other
  // two rows drop one condition each: a single session leaves no room for a later one anyway, and
  // without a medium info there is no count to compare.
  const Case cases[] = {
      {11249, "multi", true, "restartWithoutMulti"},
      {11250, "multi", true, "<nothing thrown>"},
      {11249, "single", true, "<nothing thrown>"},
      {11249, "multi", false, "<nothing thrown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.remaining) + " " + c.session + (c.withMedium ? "" : " bare"));
    MediumInfo medium = baseMedium();
    Cdrecord cdrecord = parser(c.withMedium ? &medium : nullptr);
    // Neither the count nor the start line throws on its own. The parser has to remember both,
    // because the decision needs the remaining blocks from one and the session type from the
    // other.
    feed(cdrecord, {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: " +
                        std::to_string(c.remaining),
                    std::string("Starting to write CD/DVD at speed  16.0 in real TAO mode for ") +
                        c.session + " session."});
    EXPECT_EQ(thrown([&] {
                cdrecord.parse("Last chance to quit, starting real write in    4 seconds.");
              }),
              c.thrownText);
  }
}

TEST(CdrecordParserTest, FixationIsEstimatedFromTheSessionTheMediumAndTheSpeed) {
  struct Case {
    const char* erasable;
    const char* blocks;
    const char* start;
    int speed;
    int fixation;  // seconds
    int write;     // seconds from the start of the write to its estimated end
  };
  // Both count lines describe a track of the same size: 359846 - 345195 and 300000 - 285349 are
  // each 14651 blocks. They differ in whether current equals total, which separates a first
  // session from a later one.
  const char* first = "Blocks total: 359846 Blocks current: 359846 Blocks remaining: 345195";
  const char* later = "Blocks total: 359846 Blocks current: 300000 Blocks remaining: 285349";
  const char* at16 = "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.";
  const char* at4 = "Starting to write CD/DVD at speed 4 in real TAO mode for multi session.";
  // A dummy run may report speed 0.0. It is taken as 1, so the estimates stay finite: 210 seconds
  // of fixation, or 330 on an erasable medium.
  const char* at0 = "Starting to write CD/DVD at speed   0.0 in dummy TAO mode for multi session.";
  // In each pair of rows just the medium type changes. An erasable one needs longer to fixate, 19
  // instead of 12 seconds at speed 16, while the estimated writing time stays the same 30 seconds.
  const Case cases[] = {
      {"  Is not erasable", first, at16, 16, 12, 30}, {"  Is erasable", first, at16, 16, 19, 30},
      {"  Is not erasable", later, at4, 4, 30, 80},   {"  Is erasable", later, at4, 4, 48, 80},
      {"  Is not erasable", first, at0, 1, 210, 354}, {"  Is erasable", first, at0, 1, 330, 354},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.erasable) + " / " + c.blocks + " / " + c.start);
    MediumInfo medium = baseMedium();
    Cdrecord cdrecord = parser(&medium);
    feed(cdrecord, {c.erasable, c.blocks});
    // Until a start line has given the speed, the estimate is a fixed 150 seconds, whatever the
    // medium and the block counts say.
    EXPECT_EQ(cdrecord.estimatedFixationTime(), 150);
    // The parser takes the start time from the clock while it reads the line. Reading the clock
    // before and after gives bounds that hold even when a second passes in between.
    time_t before = std::time(nullptr);
    cdrecord.parse(c.start);
    time_t after = std::time(nullptr);
    EXPECT_EQ(medium.writeSpeed, c.speed);
    EXPECT_EQ(cdrecord.estimatedFixationTime(), c.fixation);
    EXPECT_GE(cdrecord.writeStart(), before);
    EXPECT_LE(cdrecord.writeStart(), after);
    // The estimated end is compared as a distance from the start, so the result does not depend on
    // when the test runs.
    EXPECT_EQ(cdrecord.estimatedEnd() - cdrecord.writeStart(), c.write);
  }
}

TEST(CdrecordParserTest, ProgressCountsTheMegabytesOfEveryTrack) {
  struct Step {
    const char* line;
    int kind;
    int64_t written;
    int64_t total;
    int fifo;
  };
  // The total grows with the track list, 28 and then 28 + 12 = 40. Progress lines count within
  // their own track, so the parser adds the finished ones: 6 MB of track 2 are reported as 28 + 6
  // = 34. At "0 of   12" the sum must stay at 28 and not fall back to 0.
  const Step steps[] = {
      {"Track 01: data    28 MB        ", 0, 0, 28, 0},
      {"Track 02: data    12 MB        ", 0, 0, 40, 0},
      {"Starting new track at sector: 0", 0, 0, 40, 0},
      {"", 0, 0, 40, 0},
      {"Track 01:    0 of   28 MB written.", 2, 0, 40, 100},
      {"Track 01:   14 of   28 MB written (fifo  93%) [buf  90%]  15.9x.", 2, 14, 40, 93},
      {"Track 01:   28 of   28 MB written (fifo 100%) [buf  90%]  16.0x.", 2, 28, 40, 100},
      {"Track 01: Total bytes read/written: 30000000/30001152 (14649 sectors).", 0, 28, 40, 100},
      {"Starting new track at sector: 14651", 0, 28, 40, 100},
      {"Track 02:    0 of   12 MB written.", 2, 28, 40, 100},
      {"Track 02:    6 of   12 MB written (fifo  88%) [buf  99%]  16.0x.", 2, 34, 40, 88},
      {"Track 02:   12 of   12 MB written (fifo 100%) [buf  99%]  16.0x.", 2, 40, 40, 100},
      {"Fixating...", 0, 40, 40, 100},
  };
  MediumInfo medium = baseMedium();
  Cdrecord cdrecord = parser(&medium);
  // One parser reads all the steps, as the sums depend on what came before. Lines that are not
  // progress set the kind back to 0 but keep the megabytes and the last fifo value.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    cdrecord.parse(step.line);
    EXPECT_EQ(cdrecord.lineKind(), step.kind);
    EXPECT_EQ(cdrecord.mbWritten(), step.written);
    EXPECT_EQ(cdrecord.mbTotal(), step.total);
    EXPECT_EQ(cdrecord.fifo(), step.fifo);
  }
  EXPECT_TRUE(cdrecord.fixating());
}

// A program standing in for cdrecord at the countdown: the write run's lines as wodim prints
// them, the warning on standard error, the countdown redrawn with backspaces.
class CdrecordChildTest : public ::testing::Test {
 protected:
  // The shell commands in "after" decide how the run continues once the countdown is over. Each
  // redraw sends 13 backspaces, exactly the length of "   2 seconds.", so the new number replaces
  // the old one and the beginning of the line remains.
  std::string program(const std::string& after) {
    std::string path = dir_.file("cdrecord");
    writeFile(
        path,
        "#!/bin/sh\n"
        "printf 'Track 01: data    28 MB        \\n'\n"
        "printf 'Blocks total: 359846 Blocks current: 359846 Blocks remaining: -1000\\n'\n"
        "printf 'wodim: WARNING: Data may not fit on current disk.\\n' >&2\n"
        "printf 'Starting to write CD/DVD at speed  16.0 in real TAO mode for single "
        "session.\\n'\n"
        "printf 'Last chance to quit, starting real write in    2 seconds.'\n"
        "printf '\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b   1 seconds.'\n"
        "printf '\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b   0 seconds. Operation starts.\\n'\n" +
            after);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
};

TEST_F(CdrecordChildTest, AWriteThatMayNotFitIsStoppedAtTheCountdown) {
  MediumInfo medium = baseMedium();
  // The exec lets sleep take the place of the shell, so a signal sent to the child reaches the
  // process that is actually running. The child would stay alive for a minute, so an early end can
  // come only from the parser.
  Cdrecord cdrecord(String(program("exec sleep 60\n")), String("0,0,0"), ProcessSettings{},
                    &medium);
  cdrecord.start(nullptr, false);
  std::vector<std::string> lines;
  std::string error = thrown([&] {
    while (const char* line = cdrecord.readLine(30)) lines.emplace_back(line);
  });
  // The exception is thrown while the countdown line is being parsed, inside readLine(), so that
  // line is not handed out. The last one collected is therefore the start line before it.
  EXPECT_EQ(error, "may not fit");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Starting to write CD/DVD at speed  16.0 in real TAO mode for single "
            "session.");
  // Stopped by the parser with SIGTERM, not left to the destructor's SIGKILL.
  EXPECT_EQ(cdrecord.getResult(), 1015);
}

TEST_F(CdrecordChildTest, WithOverburningTheCountdownRunsOutAndTheWriteGoesOn) {
  MediumInfo medium = baseMedium();
  // The doubled percent signs are for the shell's printf, which prints one of each pair. The
  // carriage returns in front of the progress lines make the reader split there, as cdrecord
  // overwrites its progress on a terminal.
  Cdrecord cdrecord(String(program("printf 'Starting new track at sector: 0\\n'\n"
                                   "printf '\\rTrack 01:    0 of   28 MB written.'\n"
                                   "printf '\\rTrack 01:   28 of   28 MB written (fifo  99%%) "
                                   "[buf  90%%]  16.0x.\\n'\n"
                                   "printf 'Fixating...\\nFixating time:    0.000s\\n'\n")),
                    String("0,0,0"), ProcessSettings{}, &medium);
  cdrecord.setOverburnAllowed(true);
  cdrecord.start(nullptr, false);
  std::vector<std::string> countdown;
  // Reading goes on until readLine() returns null, which marks the end of the output. The state
  // checked below is complete only then.
  while (const char* line = cdrecord.readLine(30)) {
    if (std::string(line).find("Last chance") != std::string::npos) countdown.emplace_back(line);
  }
  EXPECT_EQ(cdrecord.getResult(), 0);
  // Each redraw has to arrive as a whole line with the backspaces already applied, not as a
  // fragment such as "   1 seconds.". Otherwise the parser's countdown rule would have nothing to
  // recognise.
  EXPECT_EQ(countdown, (std::vector<std::string>{
                           "Last chance to quit, starting real write in    2 seconds.",
                           "Last chance to quit, starting real write in    1 seconds.",
                           "Last chance to quit, starting real write in    0 seconds. Operation "
                           "starts.",
                       }));
  EXPECT_EQ(cdrecord.mbWritten(), 28);
  EXPECT_EQ(cdrecord.mbTotal(), 28);
  EXPECT_EQ(cdrecord.fifo(), 99);
  EXPECT_TRUE(cdrecord.fixating());
  EXPECT_TRUE(medium.singleSession);
  // The negative count is kept as it was printed. Overburning suppresses the warning's effects,
  // but it does not alter the figures in the medium info.
  EXPECT_EQ(medium.blocksRemaining, -1000);
  EXPECT_EQ(cdrecord.errorText(), std::nullopt);
}

// The simulator's cdrecord read by the parser, as the inspection and the write step run it.
class CdrecordSimTest : public SimBayTest {
 protected:
  // Asks the simulator rather than the parser, which gives an independent view of whether a disc
  // was changed.
  std::string status() { return kivsimOutput({"status"}); }

  // cdrecord-dummy on the first drive with args, read to its end; its result.
  int cdrecord(Cdrecord& parser, const std::vector<std::string>& args) {
    // The arguments and the environment have to be in place before runToEnd() starts the program.
    // A parser is used for one run, so the tests create another for the next command.
    for (const auto& arg : args) parser.addArg(String(arg));
    environment(parser);
    return parser.runToEnd();
  }

  Cdrecord drive1(MediumInfo* medium) {
    return Cdrecord(String(binPath("cdrecord-dummy")), String("0,0,0"), ProcessSettings{}, medium);
  }
};

TEST_F(CdrecordSimTest, TestUnitReadyOfAnEmptyDriveAndOfOneWithADisc) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    bool succeeded;
    bool absent;
    bool becoming;
    int tray;
    const char* error;
  };
  const Case cases[] = {
      {"empty, closed", {}, false, true, false, 0, "medium not present - tray closed"},
      {"empty, open", {{"eject", "1"}}, false, true, false, 1, "medium not present - tray open"},
      {"disc", {{"insert", "1", "CD-R"}}, true, false, false, -1, "<none>"},
      {"becoming ready",
       {{"insert", "1", "CD-R"}, {"fault", "1", "becoming-ready"}},
       false,
       false,
       true,
       -1,
       "logical unit is in process of becoming ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Begins each case with an empty, closed first drive, so that a disc, an open tray or a fault
    // from the previous case has no influence. The first case relies on this and has no setup
    // steps.
    ASSERT_EQ(kivsim({"init", "--force"}), 0);
    for (const auto& step : c.setup) ASSERT_EQ(kivsim(step), 0);
    MediumInfo medium;
    Cdrecord inq = drive1(&medium);
    // The program ends with 0 even when the drive is empty or not ready. The state of the drive
    // can therefore be learned from the parsed dump, not from the exit status.
    EXPECT_EQ(cdrecord(inq, {"-inq", "-V"}), 0);
    EXPECT_EQ(inq.command0Succeeded(), c.succeeded);
    EXPECT_EQ(inq.mediumAbsent(), c.absent);
    EXPECT_EQ(inq.becomingReady(), c.becoming);
    EXPECT_EQ(inq.trayState(), c.tray);
    EXPECT_EQ(inq.trayOpenAndEmpty(), c.tray == 1);
    EXPECT_EQ(inq.errorText().value_or("<none>"), c.error);
  }
}

TEST_F(CdrecordSimTest, AtipAndTocOfAnInsertedDiscFillTheMediumInfo) {
  struct Case {
    const char* medium;
    bool erasable;
    int manufacturer;
  };
  for (const Case& c : {Case{"CD-RW", true, 40}, Case{"CD-R", false, 25}}) {
    SCOPED_TRACE(c.medium);
    ASSERT_EQ(kivsim({"init", "--force"}), 0);
    ASSERT_EQ(kivsim({"insert", "1", c.medium}), 0);
    MediumInfo medium;
    medium.sectorSize = 0;
    // Starts with the opposite of the expected answer, so the check below passes only if the
    // parser has really read the line about erasability. The sector size of 0 serves the same
    // purpose.
    medium.erasable = !c.erasable;
    Cdrecord atip = drive1(&medium);
    EXPECT_EQ(cdrecord(atip, {"-atip", "-toc", "-V"}), 0);
    EXPECT_EQ(medium.erasable, c.erasable);
    EXPECT_EQ(medium.manufacturerIndex, c.manufacturer);
    EXPECT_EQ(medium.sectorSize, 2048);
    EXPECT_TRUE(atip.command0Succeeded());
    // A blank disc has no table of contents.
    EXPECT_TRUE(atip.tocFailed());
    // The unit answered as ready, so the failed reading of the contents is the first failing
    // command and gives the text. An error text alone is thus no sign of an unusable disc; a blank
    // one produces it too.
    EXPECT_EQ(atip.errorText().value_or("<none>"), "invalid field in cdb");

    Cdrecord msinfo = drive1(&medium);
    EXPECT_EQ(cdrecord(msinfo, {"-msinfo"}), 0);
    // A blank disc has no earlier session to start from. The program still ends with 0, so the
    // flag is what tells the caller.
    EXPECT_TRUE(msinfo.sessionOffsetFailed());
  }

  ASSERT_EQ(kivsim({"init", "--force"}), 0);
  // The counterpart to the blank discs above: a used disc has contents to read, so neither the
  // flag nor an error text may appear.
  ASSERT_EQ(kivsim({"insert", "1", "CD-RW", "--used"}), 0);
  MediumInfo medium;
  Cdrecord toc = drive1(&medium);
  EXPECT_EQ(cdrecord(toc, {"-toc"}), 0);
  EXPECT_FALSE(toc.tocFailed());
  EXPECT_EQ(toc.errorText(), std::nullopt);
}

TEST_F(CdrecordSimTest, AMultiSessionWriteWithTooLittleRoomIsStoppedBeforeTheDiscChanges) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}), 0);
  MediumInfo medium;
  Cdrecord write = drive1(&medium);
  // 359849 sectors on the disc, 11249 left after the track.
  for (const char* arg :
       {"gracetime=2", "-multi", "speed=8", "-v", "tsize=348600s", "-waiti", "-data", "-"}) {
    write.addArg(String(arg));
  }
  environment(write);
  // The program reads the track from standard input, and /dev/zero supplies as much data as it
  // asks for. The descriptor has to be set before start() and stay open until then.
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  write.setStdin(zero.get());
  write.start(nullptr, false);
  EXPECT_EQ(thrown([&] {
              // The lines themselves do not matter here. Reading them is what drives the parser,
              // and the loop is left by the exception at the countdown.
              while (write.readLine(30) != nullptr) {
              }
            }),
            "restartWithoutMulti");
  EXPECT_EQ(medium.blocksRemaining, 11249);
  EXPECT_FALSE(medium.singleSession);
  EXPECT_EQ(write.getResult(), 1015);
  // Stopping in time is the point of the whole check: the disc must still be blank, so that the
  // same disc can take the write again without the multi-session option.
  EXPECT_NE(status().find("medium=CD-R state=blank"), std::string::npos) << status();
}

TEST_F(CdrecordSimTest, ADiscTooSmallEndsTheWriteWithMayNotFit) {
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}), 0);
  MediumInfo medium;
  Cdrecord write = drive1(&medium);
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  write.setStdin(zero.get());
  // The track of 400000 sectors is larger than the disc's 359849. This run is read to its end
  // without an exception reaching the test, so the caller learns of the failure from the result
  // and takes the reason from errorText().
  int result = cdrecord(write, {"gracetime=2", "speed=8", "-v", "tsize=400000s", "-data", "-"});
  EXPECT_NE(result, 0);
  EXPECT_EQ(write.errorText().value_or("<none>"), "may not fit");
}

}  // namespace
