// What the server learns from cdrdao's output during a disc copy: each rule over real lines of
// cdrdao 1.2.4, a whole copy run line by line and read from a child that prints it as cdrdao
// does, and the simulator's cdrdao copying a data master and an audio master.

#include "burn/Cdrdao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "burn/CopyArgs.h"
#include "sim/SimFixture.h"
#include "support/TestSupport.h"

using kivtest::binPath;
using kivtest::TempDir;
using kivtest::writeFile;

namespace {

// Everything the parser and the medium info tell, as one comparable text.
struct Facts {
  int kind = 0;
  int buffer = 0;
  int written = 0;
  int total = 0;
  bool dataDisc = false;

  std::string text() const {
    std::ostringstream out;
    out << "kind=" << kind << " buffer=" << buffer << " mb=" << written << "/" << total
        << " data=" << dataDisc;
    return out.str();
  }
};

Facts factsOf(const Cdrdao& cdrdao, const MediumInfo& medium) {
  return {cdrdao.lineKind(), cdrdao.buffer(), cdrdao.mbWritten(), cdrdao.mbTotal(),
          medium.dataDisc};
}

Cdrdao parser(MediumInfo* medium) { return Cdrdao(String("cdrdao"), ProcessSettings{}, medium); }

// Each line on a fresh parser: what it sets, everything else as a new parser has it.
TEST(CdrdaoParserTest, EachLineSetsWhatItsRuleSays) {
  struct Case {
    const char* line;
    Facts facts;
  };
  const Case kCases[] = {
      // The master's track list: a data track first makes a data disc.
      {" 1      DATA    4      00:00:00(     0)     24:59:71(112496)", {0, 0, 0, 0, true}},
      {"1 DATA 4", {0, 0, 0, 0, true}},
      {" 1\tDATA\t4\t00:00:00(     0)", {0, 0, 0, 0, true}},
      {" 1      AUDIO   0      00:00:00(     0)     03:20:00( 15000)", {}},
      // Music first and data after it (a CD-Extra) is no data disc.
      {" 2      DATA    4      40:02:00(180150)     10:00:00( 45000)", {}},
      {"Leadout DATA    4      24:59:71(112496)", {}},
      {"Track   Mode    Flags  Start                Length", {}},
      {"Copying data track 1 (MODE1_RAW): start 00:00:00, length 24:59:71 to \"-\"...", {}},
      // Progress: cdrdao's buffer, then the drive's.
      {"Wrote 1 of 252 MB (Buffers 100%  90%).", {1, 100, 1, 252, false}},
      {"Wrote 126 of 252 MB (Buffers  97%  90%).", {1, 97, 126, 252, false}},
      {"Wrote 252 of 252 MB (Buffers   4% 100%).", {1, 4, 252, 252, false}},
      // A drive that does not tell its buffer: cdrdao's alone.
      {"Wrote 30 of 34 MB (Buffer  88%).", {1, 88, 30, 34, false}},
      {"Wrote 0 of 34 MB (Buffer 100%).", {1, 100, 0, 34, false}},
      // No buffer figure at all counts as a full buffer.
      {"Wrote 12 of 34 MB", {1, 100, 12, 34, false}},
      {"Wrote 12 of 34 MB (Buffers", {1, 100, 12, 34, false}},
      // The summary after the last progress line is none.
      {"Wrote 112496 blocks. Buffer fill min 93%/max 100%.", {}},
      // The reading child's ticks in between.
      {"00:32:00", {}},
      {"Writing track 01 (mode MODE1_RAW/MODE1_RAW )...", {}},
      {"Starting on-the-fly CD copy at speed 16...", {}},
      {"ERROR: On-the-fly CD copying failed.", {}},
      {"WARNING: Unit not ready, still trying...", {}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    Cdrdao cdrdao = parser(&medium);
    cdrdao.parse(c.line);
    EXPECT_EQ(factsOf(cdrdao, medium).text(), c.facts.text());
  }
}

TEST(CdrdaoParserTest, WithoutMediumInfoTheTrackListChangesNothing) {
  Cdrdao cdrdao = parser(nullptr);
  cdrdao.parse(" 1      DATA    4      00:00:00(     0)     24:59:71(112496)");
  EXPECT_EQ(cdrdao.lineKind(), Cdrdao::kOtherLine);
  cdrdao.parse("Wrote 1 of 252 MB (Buffers  99%  90%).");
  EXPECT_EQ(cdrdao.lineKind(), Cdrdao::kProgressLine);
  EXPECT_EQ(cdrdao.mbWritten(), 1);
  EXPECT_EQ(cdrdao.buffer(), 99);
}

// One copy run of cdrdao 1.2.4 as it reaches the server: everything on standard error, the
// progress ended by a carriage return only, the reading child's ticks in between, and an
// empty message after the last progress line that ends it with a newline.
struct Piece {
  const char* line;
  const char* end;
  Facts facts;  // after the line
};

const Piece kCopyRun[] = {
    {"Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>", "\n", {}},
    {"/dev/sr0: HL-DT-ST DVDRAM GH24NSD1\tRev: LG00", "\n", {}},
    {"Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)", "\n", {}},
    {"", "\n", {}},
    {"/dev/sr1: HL-DT-ST DVDRAM GH24NSD1\tRev: LG00", "\n", {}},
    {"Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)", "\n", {}},
    {"", "\n", {}},
    {"Starting on-the-fly CD copy at speed 16...", "\n", {}},
    {"", "\n", {}},
    {"Track   Mode    Flags  Start                Length", "\n", {}},
    {"------------------------------------------------------------", "\n", {}},
    {" 1      DATA    4      00:00:00(     0)     24:59:71(112496)", "\n", {0, 0, 0, 0, true}},
    {"Leadout DATA    4      24:59:71(112496)", "\n", {0, 0, 0, 0, true}},
    {"", "\n", {0, 0, 0, 0, true}},
    {"Copying data track 1 (MODE1_RAW): start 00:00:00, length 24:59:71 to \"-\"...",
     "\n",
     {0, 0, 0, 0, true}},
    {"00:01:00", "\r", {0, 0, 0, 0, true}},
    {"00:02:00", "\r", {0, 0, 0, 0, true}},
    {"Turning BURN-Proof on", "\n", {0, 0, 0, 0, true}},
    {"Executing power calibration...", "\n", {0, 0, 0, 0, true}},
    {"Power calibration successful.", "\n", {0, 0, 0, 0, true}},
    {"Writing track 01 (mode MODE1_RAW/MODE1_RAW )...", "\n", {0, 0, 0, 0, true}},
    {"00:32:00", "\r", {0, 0, 0, 0, true}},
    {"Wrote 1 of 252 MB (Buffers 100%  90%).", "\r", {1, 100, 1, 252, true}},
    {"00:33:00", "\r", {0, 100, 1, 252, true}},
    {"Wrote 126 of 252 MB (Buffers  97%  90%).", "\r", {1, 97, 126, 252, true}},
    {"Wrote 127 of 252 MB (Buffers  98%  91%).", "\r", {1, 98, 127, 252, true}},
    {"00:37:00", "\r", {0, 98, 127, 252, true}},
    {"Wrote 252 of 252 MB (Buffers 100%  90%).", "\r\n", {1, 100, 252, 252, true}},
    {"Wrote 112496 blocks. Buffer fill min 93%/max 100%.", "\n", {0, 100, 252, 252, true}},
    {"Flushing cache...", "\n", {0, 100, 252, 252, true}},
    {"Writing finished successfully.", "\n", {0, 100, 252, 252, true}},
    {"On-the-fly CD copying finished successfully.", "\n", {0, 100, 252, 252, true}},
};

TEST(CdrdaoParserTest, ACopyRunLineByLine) {
  MediumInfo medium;
  Cdrdao cdrdao = parser(&medium);
  for (const Piece& piece : kCopyRun) {
    SCOPED_TRACE(piece.line);
    cdrdao.parse(piece.line);
    EXPECT_EQ(factsOf(cdrdao, medium).text(), piece.facts.text());
  }
}

// The same run printed to standard error by a child, read as the copy step reads cdrdao.
TEST(CdrdaoParserTest, ACopyRunReadFromTheChildsErrorOutput) {
  TempDir dir;
  std::string transcript;
  for (const Piece& piece : kCopyRun) transcript += std::string(piece.line) + piece.end;
  writeFile(dir.file("transcript"), transcript);
  std::string program = dir.file("cdrdao");
  writeFile(program, "#!/bin/sh\ncat \"$1\" >&2\n");
  ::chmod(program.c_str(), 0755);

  MediumInfo medium;
  Cdrdao cdrdao(String(program), ProcessSettings{}, &medium);
  cdrdao.addArg(String(dir.file("transcript")));
  cdrdao.start(nullptr, false);
  // The line reader swallows an empty line after a newline, so those pieces never arrive.
  std::vector<const Piece*> arriving;
  for (size_t i = 0; i < std::size(kCopyRun); ++i) {
    bool swallowed = *kCopyRun[i].line == '\0' && i > 0 && *kCopyRun[i - 1].end == '\n';
    if (!swallowed) arriving.push_back(&kCopyRun[i]);
  }
  size_t at = 0;
  while (const char* line = cdrdao.readLine(30)) {
    ASSERT_LT(at, arriving.size()) << line;
    const Piece& piece = *arriving[at++];
    EXPECT_EQ(std::string(line), piece.line);
    EXPECT_EQ(factsOf(cdrdao, medium).text(), piece.facts.text()) << piece.line;
  }
  EXPECT_EQ(at, arriving.size());
  EXPECT_EQ(cdrdao.getResult(), 0);
}

// The simulator's cdrdao run with the server's copy command from the master's drive to the
// first writer, and its lines read by the parser.
class CdrdaoSimTest : public simtest::SimTest {
 protected:
  struct Copy {
    int result = -1;
    std::vector<Facts> progress;  // after each progress line
    std::vector<std::string> lines;
  };

  Copy copy(const std::string& readerDevArg, MediumInfo& medium) {
    CdrdaoCopyRequest request;
    request.cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
    request.speed = 8;
    request.readerDevArg = readerDevArg;
    request.writerDevArg = "0,0,0";
    Cdrdao cdrdao(String(binPath("cdrdao-dummy")), ProcessSettings{}, &medium);
    for (const auto& arg : buildCdrdaoCopyArgs(request)) cdrdao.addArg(String(arg));
    cdrdao.setEnv("KIVSIM_DIR", String(bayDir()));
    cdrdao.setEnv("KIVSIM_SPEED", String("0"));
    cdrdao.start(nullptr, false);
    Copy run;
    while (const char* line = cdrdao.readLine(30)) {
      run.lines.emplace_back(line);
      if (cdrdao.lineKind() == Cdrdao::kProgressLine) {
        run.progress.push_back(factsOf(cdrdao, medium));
      }
    }
    run.result = cdrdao.getResult();
    return run;
  }

  // The megabytes cdrdao counts for a track of this many sectors (raw 2352-byte sectors).
  static int rawMegabytes(int64_t sectors) { return static_cast<int>(sectors * 2352 >> 20); }
};

TEST_F(CdrdaoSimTest, ADataMasterIsADataDiscCopiedToItsLastMegabyte) {
  std::string master = tree("master", {"m1.txt"});
  writeFile(master + "/big.bin", std::string(6 << 20, 'k'));
  std::string iso = image(master);
  int64_t sectors = static_cast<int64_t>(std::filesystem::file_size(iso)) / 2048;
  ASSERT_EQ(kivsim({"insert", "3", "image:" + iso}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);

  MediumInfo medium;
  Copy run = copy("0,2,0", medium);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(medium.dataDisc);
  int total = rawMegabytes(sectors);
  ASSERT_GT(total, 5);
  ASSERT_FALSE(run.progress.empty());
  int previous = -1;
  for (const Facts& f : run.progress) {
    EXPECT_EQ(f.total, total);
    EXPECT_GT(f.written, previous);
    EXPECT_EQ(f.buffer, 100);
    previous = f.written;
  }
  EXPECT_EQ(run.progress.back().written, total);
  EXPECT_EQ(copyPercent(run.progress.back().written, run.progress.back().total), 100);
  EXPECT_EQ(run.lines.back(), "On-the-fly CD copying finished successfully.");
  EXPECT_EQ(field(1, "state"), "closed");

  // A write that fails half way: the track list has decided, the progress stops short.
  ASSERT_EQ(kivsim({"remove", "1"}).status, 0);
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);
  ASSERT_EQ(kivsim({"fault", "1", "write-error"}).status, 0);
  MediumInfo failed;
  Copy broken = copy("0,2,0", failed);
  EXPECT_EQ(broken.result, 1);
  EXPECT_TRUE(failed.dataDisc);
  ASSERT_FALSE(broken.progress.empty());
  EXPECT_LT(broken.progress.back().written, total);
  EXPECT_EQ(broken.lines.back(), "ERROR: On-the-fly CD copying failed.");
}

TEST_F(CdrdaoSimTest, AnAudioMasterIsNoDataDisc) {
  // The master: an audio CD written by the simulator's cdrecord in the second writer.
  ASSERT_EQ(kivsim({"insert", "2", "CD-R"}).status, 0);
  std::string tone = dir_.file("tone.wav");
  ASSERT_EQ(run("/usr/bin/sox",
                {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "2", "sine", "440"})
                .status,
            0);
  simtest::Result written = cdrecord({"dev=0,1,0", "speed=8", "-v", "-pad", "-dao", tone});
  ASSERT_EQ(written.status, 0) << written.all();
  ASSERT_EQ(kivsim({"insert", "1", "CD-R"}).status, 0);

  MediumInfo medium;
  Copy run = copy("0,1,0", medium);
  ASSERT_EQ(run.result, 0);
  EXPECT_FALSE(medium.dataDisc);
  bool audioTrack = false;
  for (const auto& line : run.lines) audioTrack = audioTrack || line.starts_with(" 1      AUDIO");
  EXPECT_TRUE(audioTrack);
  // Two seconds of music are less than a megabyte: the total is 0, the percent full.
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back().total, 0);
  EXPECT_EQ(copyPercent(run.progress.back().written, run.progress.back().total), 100);
}

}  // namespace
