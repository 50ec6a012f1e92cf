// The parts of Kivclient that need no server: its command line, the protocol's text forms,
// what it makes of a job's reply lines, its upload plan, and the status document's reader.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Json.h"
#include "Progress.h"
#include "Status.h"
#include "StatusFeed.h"
#include "Upload.h"
#include "Wire.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// Gives the message of a refused command line. "<accepted>" equals none of the expected messages,
// so a line that wrongly passes shows up as a plain mismatch. Exceptions other than UsageError go
// through to the test.
std::string usageErrorOf(const std::vector<std::string>& args) {
  try {
    parseArguments(args);
  } catch (const UsageError& e) {
    return e.getMessage().str();
  }
  return "<accepted>";
}

TEST(KivclientArguments, ServerUserAndBurnOptionsAnywhereOnTheLine) {
  // Options stand before the command, between the operands and after them, with their value either
  // joined by "=" or as the next argument. "--" ends the options, so "--odd-name" after it arrives
  // as the third operand.
  Invocation inv = parseArguments({"--server", "disc.example:4000", "burn", "a", "--copies=3",
                                   "--user", "alice", "b", "--medium", "DVD+R", "--multi",
                                   "--volume-id", "Holiday 2026", "--", "--odd-name"});
  EXPECT_EQ(inv.host, "disc.example");
  EXPECT_EQ(inv.port, 4000);
  EXPECT_EQ(inv.user, "alice");
  EXPECT_EQ(inv.command, "burn");
  EXPECT_EQ(inv.operands, (std::vector<std::string>{"a", "b", "--odd-name"}));
  EXPECT_EQ(inv.copies, 3);
  EXPECT_EQ(inv.medium, "DVD+R");
  EXPECT_TRUE(inv.multi);
  EXPECT_EQ(inv.volumeId.value_or(""), "Holiday 2026");

  // Without a port the default 12411 applies. A bare "::1" has colons of its own and must be taken
  // whole as the host; an IPv6 address with a port needs brackets to tell the two apart.
  const std::pair<const char*, int> servers[] = {
      {"host", 12411}, {"[::1]:99", 99}, {"::1", 12411}, {"10.0.0.1:7", 7}};
  for (const auto& [server, port] : servers) {
    EXPECT_EQ(parseArguments({"--server", server, "sessions"}).port, port) << server;
  }
  // The brackets belong to the notation and are not part of the host.
  EXPECT_EQ(parseArguments({"--server", "[::1]:99", "status"}).host, "::1");
}

// The comparison is on the whole message, so a changed wording, limit or list of choices in the
// parser has to be changed here as well.
TEST(KivclientArguments, UsageErrorsNameTheirFault) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Numbers are tried just outside their range (0 copies, port 0) and as text that is no number.
  // Options are tried without their value, with a value they do not take, with a command they do
  // not fit, and in pairs that exclude each other.
  const Case cases[] = {
      {{}, "no command given (try --help)"},
      {{"fry"}, "unknown command \"fry\""},
      {{"burn", "--bogus", "a"}, "unknown option --bogus"},
      {{"burn"}, "burn wants the files to burn, or --session NAME"},
      {{"burn", "a", "--copies", "0"}, "--copies wants a number from 1 to 99, not \"0\""},
      {{"burn", "a", "--speed", "fast"}, "--speed wants a number from 1 to 999, not \"fast\""},
      {{"burn", "a", "--medium", "BD-R"},
       "--medium is one of CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, not \"BD-R\""},
      {{"burn", "a", "--copies"}, "--copies wants a value"},
      {{"burn", "a", "--verify=yes"}, "--verify takes no value"},
      {{"sessions", "--verify"}, "--verify does not go with sessions"},
      {{"blank", "twice"}, "blank takes fast, all or session, not \"twice\""},
      {{"session-info"}, "wrong number of arguments for session-info (try --help)"},
      {{"account", "delete", "x", "y"}, "account takes: new ID EMAIL"},
      {{"burn", "a", "--audio", "--data"}, "--audio and --data exclude each other"},
      {{"burn", "a", "--quiet", "--raw"}, "--quiet and --raw exclude each other"},
      {{"burn", "--session", "s"},
       "--session needs --user: only a logged-in user's sessions keep their names"},
      {{"passwd"}, "passwd needs --user"},
      {{"--user", "u", "upload", "a"},
       "upload needs --session NAME: the session stays in the spool for a later burn"},
      {{"--server", "host:0", "status"},
       "--server's port wants a number from 1 to 65535, not \"0\""},
      {{"--server", ":5", "status"}, "--server: no host in \":5\""},
  };
  for (const Case& c : cases) {
    // The arguments are printed on failure, because several rows differ in a single word.
    EXPECT_EQ(usageErrorOf(c.args), c.error) << ::testing::PrintToString(c.args);
  }
  // --help is accepted without a command, although an empty line is refused.
  EXPECT_TRUE(parseArguments({"--help"}).help);
}

TEST(KivclientWire, ArgumentsAreEscapedAsTheServerDecodesThem) {
  // Each pair is the raw text and its form on the wire. "%" must be escaped itself, or the decoder
  // would take it for the start of an escape. Control characters become "_", which cannot be
  // undone. Validity is judged sequence by sequence: in "\xc3\xa9\xc3" the first two bytes form a
  // whole character and stay, while the lone third byte becomes %C3.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name.txt", "plain-name.txt"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // é: UTF-8 reaches the server as it is
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac%20\xf0\x9f\x98\x80"},
      {"tab\there\x7f", "tab_here_"},   // the server would end the session
      {"bad\xff", "bad%FF"},            // not UTF-8: the byte itself
      {"\xc3\xa9\xc3", "\xc3\xa9%C3"},  // a cut sequence
      {"\xc0\xaf", "%C0%AF"},           // an overlong "/"
  };
  for (const auto& [text, wire] : cases) {
    EXPECT_EQ(encodeArgument(text), wire) << text;
  }
  // True for the lossy case alone: a tab would become "_", whereas a space turns into %20 and can
  // be decoded again.
  EXPECT_TRUE(needsReplacement("tab\there"));
  EXPECT_FALSE(needsReplacement("caf\xc3\xa9 ok"));
  // What the server sends encoded comes back as UTF-8; a stray % stays.
  EXPECT_EQ(decodeName("my%20disc%u20AC%E9"), "my disc\xe2\x82\xac\xc3\xa9");
  // Neither text has two hex digits after its "%", so it is left alone. %E9 above does, and it
  // names the code point U+00E9, which is why it comes back as the two bytes c3 a9.
  EXPECT_EQ(decodeName("50%"), "50%");
  EXPECT_EQ(decodeName("%zz"), "%zz");
}

TEST(KivclientWire, ReplyLinesAreTakenApart) {
  // code stays 0 unless the line starts with a number, and slot stays -1 unless "W" and digits
  // follow that number.
  struct Case {
    const char* line;
    Reply::Kind kind;
    int code;
    int slot;
    const char* name;
    const char* text;
  };
  // "901 W1 CD-RW expected" splits into code 901, slot 1 and the text after "W1". In "903 Wow" no
  // digits follow the W, so the word belongs to the text, and so does the bare 2 in "199 2
  // KIVSIM". An unknown first word such as CDRECORD gives kOther but is kept as the name.
  const Case cases[] = {
      {"OK cdrecord success", Reply::Kind::kOk, 0, -1, "OK", "cdrecord success"},
      {"OK ", Reply::Kind::kOk, 0, -1, "OK", ""},
      {"ERR Invalid password.", Reply::Kind::kErr, 0, -1, "ERR", "Invalid password."},
      {"HINT Track 01: 3 of 28", Reply::Kind::kHint, 0, -1, "HINT", "Track 01: 3 of 28"},
      {"901 W1 CD-RW expected, CD-R found -> eject", Reply::Kind::kNumbered, 901, 1, "901",
       "CD-RW expected, CD-R found -> eject"},
      {"904 no user ID -> eject", Reply::Kind::kNumbered, 904, -1, "904", "no user ID -> eject"},
      {"199 2 KIVSIM DVD-RW 1.00 free", Reply::Kind::kNumbered, 199, -1, "199",
       "2 KIVSIM DVD-RW 1.00 free"},
      {"903 W12 Secret", Reply::Kind::kNumbered, 903, 12, "903", "Secret"},
      {"903 Wow", Reply::Kind::kNumbered, 903, -1, "903", "Wow"},
      {"CDRECORD Track 01: 1 of 3 MB written.", Reply::Kind::kOther, 0, -1, "CDRECORD",
       "Track 01: 1 of 3 MB written."},
  };
  for (const Case& c : cases) {
    Reply r = parseReply(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.slot, c.slot) << c.line;
    EXPECT_EQ(r.name, c.name) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
}

// Feeds the lines; the bar lines afterwards.
std::vector<std::string> barsAfter(BurnProgress& p, const std::vector<std::string>& lines) {
  // p keeps its state between calls, so a test can call this repeatedly to carry one burn forward
  // in stages.
  for (const std::string& line : lines) p.feed(parseReply(line));
  return p.barLines();
}

TEST(KivclientProgress, OneWritersBurnAsTheServerReportsIt) {
  BurnProgress p;
  EXPECT_EQ(barsAfter(p, {"HINT rank 2"}),
            (std::vector<std::string>{"queue     rank 2 (requests ahead)"}));
  // Overwritten at each line, so after the loop it holds what the last one, "writer reserved",
  // changed. The INFO line before it supplies the writer's number for the bar.
  BurnProgress::Change reserved;
  for (const char* line :
       {"HINT rank 1",
        "INFO The CD-writer No. 2 (KIVSIM DVD-RW DVD+RW 1.00) was reserved for 10 "
        "minutes.",
        "HINT writer reserved"}) {
    reserved = p.feed(parseReply(line));
  }
  EXPECT_TRUE(reserved.question);
  EXPECT_EQ(p.question().kind, Question::Kind::kInsertDisc);
  EXPECT_EQ(
      p.barLines(),
      (std::vector<std::string>{"writer 2  waiting      [------------------------------]   --"}));
  // The bar has 30 cells: 14 of 28 MB is 50% and fills 15 of them. "CD detected" has also
  // withdrawn the request to insert a disc, as the check after this one shows.
  EXPECT_EQ(barsAfter(p, {"HINT CD detected", "HINT making image", "HINT image ready",
                          "HINT cdrecord started", "HINT capacity 719698 719698 691952",
                          "HINT Track 01: 0 of 28", "HINT Track 01: 14 of 28"}),
            (std::vector<std::string>{
                "writer 2  writing      [###############---------------]  50%  14 of 28 MB"}));
  EXPECT_EQ(p.question().kind, Question::Kind::kNone);
  // Fixating has a percentage of its own: 40% fills 12 cells, although the megabytes stay at 28 of
  // 28.
  EXPECT_EQ(barsAfter(p, {"HINT Track 01: 28 of 28", "HINT fixating", "HINT percentDone 40"}),
            (std::vector<std::string>{
                "writer 2  fixating     [############------------------]  40%  28 of 28 MB"}));
  // The final OK is what turns the bar to "done", and the megabytes disappear from it.
  EXPECT_EQ(
      barsAfter(p, {"HINT percentDone 100", "HINT CD was closed", "OK cdrecord success"}),
      (std::vector<std::string>{"writer 2  done         [##############################] 100%"}));
}

// Two copies on writers 2 and 3, as the server sends their lines at the same pace, up to the
// point where writer 2 has begun to write and writer 3's image is ready.
std::vector<std::string> twoCopiesUpToTheSecondImage() {
  // The HINT lines name no writer, so BurnProgress has to work out whose they are from the step
  // each writer has reached. The INFO lines give the numbers 2 and 3 and their order.
  return {"INFO The CD-writer No. 2 (KIVSIM) was reserved for 10 minutes.",
          "INFO The CD-writer No. 3 (KIVSIM) was reserved for 10 minutes.",
          "HINT writer reserved",
          "HINT writer reserved",
          "HINT CD detected",
          "HINT making image",
          "HINT CD detected",
          "HINT making image",
          "HINT image ready",
          "HINT cdrecord started",
          "HINT image ready"};
}

TEST(KivclientProgress, TwoWritersLinesInterleavedKeepToTheirOwnBars) {
  BurnProgress p;
  std::vector<std::string> lines = twoCopiesUpToTheSecondImage();
  // Writer 2 is already writing, so this second start can belong to writer 3 alone.
  lines.push_back("HINT cdrecord started");
  // Each figure comes twice, once for each writer, from 0 to 3 MB.
  for (int mb = 0; mb <= 3; ++mb) {
    lines.push_back("HINT Track 01: " + std::to_string(mb) + " of 5");
    lines.push_back("HINT Track 01: " + std::to_string(mb) + " of 5");
  }
  // A single 4 goes to writer 2, the one ahead: 4 of 5 is 80% or 24 cells, and writer 3 stays at 3
  // of 5, 60% or 18 cells.
  lines.push_back("HINT Track 01: 4 of 5");
  EXPECT_EQ(barsAfter(p, lines),
            (std::vector<std::string>{
                "writer 2  writing      [########################------]  80%  4 of 5 MB",
                "writer 3  writing      [##################------------]  60%  3 of 5 MB"}));
  // "fixating" must go to the writer whose track is complete. The 4 of 5 after it then belongs to
  // writer 3, which was at 3. With no status document merged, the new step starts at 0%.
  EXPECT_EQ(barsAfter(p, {"HINT Track 01: 5 of 5", "HINT fixating", "HINT Track 01: 4 of 5"}),
            (std::vector<std::string>{
                "writer 2  fixating     [------------------------------]   0%  5 of 5 MB",
                "writer 3  writing      [########################------]  80%  4 of 5 MB"}));
}

// Feeds reply lines and, for "status N:STATE:PERCENT, ...", the writers' figures of a status
// document ("unmerge": the document is gone); the bar lines afterwards.
std::vector<std::string> barsAfterSteps(const std::vector<std::string>& steps) {
  // A new object for each call, so no case sees the bars of another.
  BurnProgress p;
  for (const std::string& step : steps) {
    if (step == "unmerge") {
      p.unmerge();
    } else if (step.starts_with("status ")) {
      std::vector<WriterFigure> figures;
      // The first seven characters are the word "status" and its space. The rest is split at
      // commas, and std::ws skips the blank after each comma.
      std::istringstream words(step.substr(7));
      for (std::string word; std::getline(words >> std::ws, word, ',');) {
        // The state lies between the first and the last colon and may contain a space: "2:creating
        // image:20" gives 2, "creating image" and 20.
        size_t first = word.find(':');
        size_t last = word.rfind(':');
        figures.push_back({std::stoi(word.substr(0, first)),
                           word.substr(first + 1, last - first - 1),
                           std::stod(word.substr(last + 1))});
      }
      p.merge(figures);
    } else {
      p.feed(parseReply(step));
    }
  }
  return p.barLines();
}

// Two sources feed the same bars: reply lines, which do not say whose they are, and status
// figures, which carry the writer's number. Where the document has given a percentage for the
// current step, it wins over the lines. In the first case "percentDone 90" therefore changes
// nothing, while "4 of 10" still supplies the megabytes.
TEST(KivclientProgress, TheStatusDocumentsFiguresGoToTheirOwnWritersBars) {
  // Common start of the cases: writer 2 is writing and writer 3 has its image ready.
  const std::vector<std::string> started = twoCopiesUpToTheSecondImage();
  struct Case {
    // Says what the case shows and is printed when it fails.
    const char* what;
    std::vector<std::string> steps;  // after the start above
    std::vector<std::string> bars;
  };
  // Cells are rounded down: 35% of 30 is 10.5 and fills 10, 95% fills 28. What "free" means
  // depends on the step before it. After writing, the writer has left the job, its bar stays at
  // 50% and a later "writing:5" is ignored. After fixating or verifying, it is done. Once the OK
  // line has come, no figure reopens a bar. After "unmerge", writer 3 keeps its last 35% until a
  // line brings something newer, while writer 2 moves to 60% with "6 of 10".
  const Case kCases[] = {
      {"each writer's percent from the document, the megabytes from the lines",
       {"status 1:free:0, 2:writing:40, 3:writing:35", "HINT Track 01: 4 of 10",
        "HINT percentDone 90"},
       {"writer 2  writing      [############------------------]  40%  4 of 10 MB",
        "writer 3  writing      [##########--------------------]  35%"}},
      {"a writer the document shows idle keeps what the lines said",
       {"status 2:writing:12, 3:reserved:0"},
       {"writer 2  writing      [###---------------------------]  12%",
        "writer 3  image ready  [##############################] 100%"}},
      {"a step the lines name has no figure until one comes",
       {"status 2:writing:100, 3:writing:90", "HINT fixating"},
       {"writer 2  fixating     [------------------------------]   --",
        "writer 3  writing      [###########################---]  90%"}},
      {"a reply line's figure stands in until the document's comes",
       {"status 2:writing:100, 3:writing:90", "HINT fixating", "HINT percentDone 30",
        "status 2:fixating:10, 3:writing:95", "HINT percentDone 40"},
       {"writer 2  fixating     [###---------------------------]  10%",
        "writer 3  writing      [############################--]  95%"}},
      {"the document's image and blanking steps; writers outside the job are not shown",
       {"status 1:writing:50, 2:creating image:20, 3:blanking:5"},
       {"writer 2  making image [######------------------------]  20%",
        "writer 3  blanking     [#-----------------------------]   5%"}},
      {"a writer free after it worked has left the job: another job's figures stay out",
       {"status 2:writing:50, 3:writing:50", "status 2:free:0, 3:fixating:10",
        "status 2:writing:5, 3:fixating:20"},
       {"writer 2  writing      [###############---------------]  50%",
        "writer 3  fixating     [######------------------------]  20%"}},
      {"a writer let go after its last step is done",
       {"status 2:fixating:20, 3:writing:50", "status 2:reserved:0, 3:writing:60",
        "status 2:free:0, 3:verifying:10", "status 3:free:0"},
       {"writer 2  done         [##############################] 100%",
        "writer 3  done         [##############################] 100%"}},
      {"the result line has the last word",
       {"status 2:writing:99, 3:writing:98", "OK cdrecord success", "status 2:writing:3"},
       {"writer 2  done         [##############################] 100%",
        "writer 3  done         [##############################] 100%"}},
      {"without the document the lines' figures count again",
       {"status 2:writing:40, 3:writing:35", "unmerge", "HINT Track 01: 6 of 10"},
       {"writer 2  writing      [##################------------]  60%  6 of 10 MB",
        "writer 3  writing      [##########--------------------]  35%"}},
  };
  for (const Case& c : kCases) {
    // A copy, because each case adds its own steps to the common start.
    std::vector<std::string> steps = started;
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(barsAfterSteps(steps), c.bars) << c.what;
  }
}

// Covers the fields the bars depend on, with one writer that lacks a number and one whose percent
// is null.
TEST(KivclientStatus, WriterFiguresAreReadFromTheDocument) {
  JsonValue doc =
      JsonValue::parse(R"({"writers":[{"number":1,"name":"reader","state":"free","percent":0},)"
                       R"({"number":2,"state":"creating image","percent":37},{"name":"no number"},)"
                       R"({"number":3,"state":"reserved","percent":null}]})");
  std::vector<WriterFigure> figures = writerFigures(doc);
  // Four entries give three figures: without a number there is no bar to match, so that entry is
  // skipped. ASSERT stops the test here, as the lines below index into the vector.
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_EQ(figures[0].number, 1);
  EXPECT_EQ(figures[1].state, "creating image");
  EXPECT_EQ(figures[1].percent, 37);
  EXPECT_EQ(figures[2].number, 3);
  // -1 stands for an unknown percentage and keeps null apart from a real 0.
  EXPECT_EQ(figures[2].percent, -1);
  // A document without "writers" gives an empty list and not an error.
  EXPECT_TRUE(writerFigures(JsonValue::parse(R"({"queues":[]})")).empty());
}

TEST(KivclientProgress, TheServersQuestionsAndWhoseWriterAsks) {
  // slot is the number after "W", or -1 when the line names no writer. detail is the message
  // without its " -> eject", or the bare user ID in the last case.
  struct Case {
    std::vector<std::string> lines;
    Question::Kind kind;
    int slot;
    const char* detail;
    const char* prompt;
  };
  // Two cases need two lines. The first 901 line gives way to the fuller one after it, and in the
  // last case 903 brings the ID before 905 asks for its key. The prompts for a blank disc and for
  // a missing user ID have fixed wording, while the other two quote the detail.
  const Case cases[] = {
      {{"901 W0 CD-R", "901 W0 CD-RW expected, CD-R found -> eject"},
       Question::Kind::kWrongMedium,
       0,
       "CD-RW expected, CD-R found",
       "CD-RW expected, CD-R found. [a]ccept this disc, [c]ancel, or insert another: "},
      {{"902 W1 medium is blank -> eject"},
       Question::Kind::kBlankDisc,
       1,
       "medium is blank",
       "The disc is blank. [a]ccept it, [c]ancel, or insert another: "},
      {{"904 no user ID -> eject"},
       Question::Kind::kNoUserId,
       -1,
       "no user ID",
       "The disc has no user ID. [a]ccept it, [c]ancel, or insert another: "},
      {{"903 Secret1", "905 invalid user ID \"Secret1\" -> eject"},
       Question::Kind::kInvalidUserId,
       -1,
       "Secret1",
       "The disc's user ID is \"Secret1\". Type its key and Enter, [c]ancel, or insert "
       "another: "},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that no earlier question is still open.
    BurnProgress p;
    for (const std::string& line : c.lines) p.feed(parseReply(line));
    EXPECT_EQ(p.question().kind, c.kind) << c.lines.back();
    EXPECT_EQ(p.question().slot, c.slot) << c.lines.back();
    EXPECT_EQ(p.question().detail, c.detail) << c.lines.back();
    EXPECT_EQ(questionPrompt(p.question()), c.prompt);
    // A disc that is taken ends the question.
    p.feed(parseReply("HINT CD detected"));
    EXPECT_EQ(p.question().kind, Question::Kind::kNone);
  }
}

// plainLine gives text when the step changes or the percentage reaches another tenth, and nothing
// otherwise. This keeps output that cannot redraw a bar short.
TEST(KivclientProgress, PlainLinesComeAtStepsAndTenths) {
  BurnProgress p;
  std::vector<std::string> shown;
  for (const char* line :
       {"HINT writer reserved", "HINT CD detected", "HINT cdrecord started",
        "HINT Track 01: 1 of 100", "HINT Track 01: 5 of 100", "HINT Track 01: 12 of 100",
        "HINT Track 01: 19 of 100", "HINT Track 01: 20 of 100", "HINT fixating"}) {
    p.feed(parseReply(line));
    // 1 and 5 of 100 lie in the tenth already reported as "writing 0%". 12 enters the next one, 19
    // stays in it, and 20 opens another. No INFO line came, so the writer is shown without a
    // number.
    if (std::optional<std::string> plain = p.plainLine(0)) shown.push_back(*plain);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "writer: waiting", "writer: disc found", "writer: writing 0%",
                       "writer: writing 12% (12 of 100 MB)", "writer: writing 20% (20 of 100 MB)",
                       "writer: fixating 0%"}));
}

// Each test gets a new fixture object and with it a directory of its own, so links and pipes added
// by one test do not reach the others.
class KivclientPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the parent folders too, which the files below need. "empty" stays without files, to
    // show that such a folder is still uploaded.
    fs::create_directories(dir_.file("tree/sub/empty"));
    writeFile(dir_.file("tree/a.txt"), "a");
    writeFile(dir_.file("tree/sub/b c.txt"), "bc");
    // The upper-case ending shows that audio files are recognised regardless of case.
    writeFile(dir_.file("song.WAV"), "RIFF");
    writeFile(dir_.file("talk.mp3"), "ID3");
    ::chmod(dir_.file("tree/a.txt").c_str(), 0640);
  }
  // Flattens a plan into short strings that compare in one go: "d " or "f " with the name on the
  // disc, or "t " with the track's type.
  std::vector<std::string> names(const UploadPlan& plan) {
    std::vector<std::string> out;
    for (const UploadItem& i : plan.items) {
      const char* kind = i.kind == UploadItem::Kind::kDirectory ? "d "
                         : i.kind == UploadItem::Kind::kFile    ? "f "
                                                                : "t ";
      out.push_back(kind + (i.kind == UploadItem::Kind::kTrack ? i.trackType : i.name));
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(KivclientPlan, TreesGoUnderTheirNamesFoldersAfterTheirContents) {
  UploadPlan plan = planUpload({dir_.file("tree")}, false, false);
  // Each folder comes after what it holds: "tree/sub/empty", then "tree/sub", then "tree".
  EXPECT_EQ(names(plan), (std::vector<std::string>{"f tree/a.txt", "f tree/sub/b c.txt",
                                                   "d tree/sub/empty", "d tree/sub", "d tree"}));
  // One byte from a.txt and two from "b c.txt"; folders add nothing.
  EXPECT_EQ(plan.bytes, 3u);
  // The mode is the one set in SetUp, whatever the umask was.
  EXPECT_EQ(plan.items[0].mode, 0640u);
  EXPECT_FALSE(plan.audio());
  // NAME=PATH renames; "/" puts a folder's contents at the root.
  EXPECT_EQ(names(planUpload({"docs/x=" + dir_.file("tree/a.txt")}, false, false)),
            (std::vector<std::string>{"f docs/x"}));
  // The root gets no folder item of its own; "empty" inside it does.
  EXPECT_EQ(names(planUpload({"/=" + dir_.file("tree/sub")}, false, false)),
            (std::vector<std::string>{"f b c.txt", "d empty"}));
}

TEST_F(KivclientPlan, AudioFilesGivenDirectlyAreTracksInTheirOrder) {
  // The order on the command line is kept, not sorted: talk.mp3 comes before song.WAV. The two
  // flags of planUpload are audio and data.
  UploadPlan plan = planUpload({dir_.file("talk.mp3"), dir_.file("song.WAV")}, false, false);
  EXPECT_EQ(names(plan), (std::vector<std::string>{"t mp3", "t wav"}));
  // With the data flag the same file is an ordinary one and keeps its name.
  EXPECT_EQ(names(planUpload({dir_.file("song.WAV")}, false, true)),
            (std::vector<std::string>{"f song.WAV"}));
  struct Case {
    std::vector<std::string> operands;
    bool audio;
    const char* error;
  };
  // A folder or a text file is refused when audio is demanded, and a mixture is refused even
  // without the flag. On the disc side, ".." may not occur in a name, and only a folder can stand
  // for the root.
  const Case refused[] = {
      {{dir_.file("song.WAV"), dir_.file("tree")},
       false,
       "audio tracks and data files cannot share a disc (--data burns audio files as data)"},
      {{dir_.file("tree/a.txt")}, true, ": not a .wav, .mp3 or .ogg file, so no audio track"},
      {{dir_.file("tree")}, true, ": --audio takes audio files only"},
      {{dir_.file("missing")}, false, ": No such file or directory"},
      {{"../up=" + dir_.file("tree/a.txt")}, false, "\"..\" cannot be part of a name on the disc"},
      {{"/=" + dir_.file("tree/a.txt")}, false, ": a file cannot be the disc's root"},
  };
  for (const Case& c : refused) {
    // Stays as it is when nothing is thrown, and then none of the expected texts is found in it.
    std::string error = "<accepted>";
    try {
      planUpload(c.operands, c.audio, false);
    } catch (const UsageError& e) {
      error = e.getMessage().str();
    }
    // A search instead of a comparison, since some messages begin with a path in the temporary
    // directory.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(KivclientPlan, LinksAreFollowedLoopsAndSpecialFilesLeftOut) {
  // The link points to a folder that contains it, so following it would never come to an end.
  fs::create_symlink(dir_.file("tree"), dir_.file("tree/sub/loop"));
  // A link to a file is uploaded as a file under the link's own name.
  fs::create_symlink(dir_.file("tree/a.txt"), dir_.file("tree/alias"));
  fs::create_symlink(dir_.file("nowhere"), dir_.file("tree/dangling"));
  // A pipe has no contents to plan for, and opening it for reading could block until a writer
  // appears.
  ASSERT_EQ(::mkfifo(dir_.file("tree/fifo").c_str(), 0600), 0);
  UploadPlan plan = planUpload({dir_.file("tree")}, false, false);
  EXPECT_EQ(names(plan),
            (std::vector<std::string>{"f tree/a.txt", "f tree/alias", "f tree/sub/b c.txt",
                                      "d tree/sub/empty", "d tree/sub", "d tree"}));
  // The warnings come in the order of the walk, by name within a folder: dangling, fifo, then
  // sub/loop. The count is asserted first because the next lines index the list.
  ASSERT_EQ(plan.warnings.size(), 3u);
  EXPECT_EQ(plan.warnings[0], dir_.file("tree/dangling") + ": a link to nothing, left out");
  EXPECT_EQ(plan.warnings[1], dir_.file("tree/fifo") + ": not a file or folder, left out");
  EXPECT_EQ(plan.warnings[2],
            dir_.file("tree/sub/loop") + ": a link back to a folder above it, left out");
}

TEST(KivclientJson, ReadsDocumentsAndRefusesWhatIsNotJson) {
  JsonValue v = JsonValue::parse(
      R"( {"a": [1, 2.5, -3e2, true, null, "x\"y\u00e9\ud83d\ude00"], "b": {"c": "d"}} )");
  EXPECT_EQ(v["a"].size(), 6u);
  EXPECT_EQ(v["a"].at(1).number(), 2.5);
  // text() gives a number in plain form: -3e2 becomes "-300".
  EXPECT_EQ(v["a"].at(2).text(), "-300");
  EXPECT_EQ(v["a"].at(3).text(), "true");
  EXPECT_TRUE(v["a"].at(4).isNull());
  EXPECT_EQ(v["a"].at(5).text(), "x\"y\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v["b"]["c"].text(), "d");
  // A missing key and an index past the end both give a null value, so lookups can be chained
  // without a check at each level.
  EXPECT_TRUE(v["missing"]["deeper"].isNull());
  EXPECT_TRUE(v["a"].at(99).isNull());
  // Offsets count from 0 and point to where parsing stopped: in {"a" 1} the 1 stands at 5, where
  // the colon was due. An unterminated string is reported at the end of the text, a broken word at
  // its start.
  const std::pair<const char*, const char*> broken[] = {
      {"", "not JSON: end of text at offset 0"},
      {"{\"a\" 1}", "not JSON: ':' expected at offset 5"},
      {"[1,]", "not JSON: a value expected at offset 3"},
      {"\"open", "not JSON: an unterminated string at offset 5"},
      {"[1] 2", "not JSON: text after the value at offset 4"},
      {"tru", "not JSON: a value expected at offset 0"},
  };
  for (const auto& [text, error] : broken) {
    EXPECT_EQ(thrown([text = text] { JsonValue::parse(text); }), error) << text;
  }
}

TEST(KivclientStatus, WritersAndQueuesWithTheFieldsThatCame) {
  // As the server sends it, with a writer whose fields are missing.
  JsonValue doc = JsonValue::parse(R"({
    "writers": [
      {"number": 1, "name": "KIVSIM CD-ROM SIM-40 1.00", "media": "-", "state": "free",
       "percent": 0, "medium": "CD-R", "owner": null, "secondsLeft": null},
      {"number": 2, "name": "KIVSIM DVD-RW", "media": "CD-R, CD-RW", "state": "writing",
       "percent": 45, "medium": "CD-R", "owner": "alice@10.0.0.5", "secondsLeft": null},
      {"number": 3, "name": "KIVSIM DVD-RW", "media": ["CD-R", "DVD+R"], "state": "reserved",
       "percent": 0, "medium": "CD-RW", "owner": "bob@10.0.0.6", "secondsLeft": 3725},
      {"name": "odd"}
    ],
    "queues": [{"writer": 1, "requests": []},
               {"writer": 2, "requests": [{"id": 1, "rank": 0}, {"id": 3, "rank": 1}]}],
    "history": [], "statistics": {}, "spool": {}, "connections": {"open": 2, "max": 100}})");
  // The time left is shown in hours, minutes and seconds: 3725 is 3600 + 120 + 5, so 1:02:05. A
  // percentage appears for the writer that is writing, not for the free or reserved ones at 0.
  // Media may be a string, shown as it is, or an array, joined with spaces. The writer without a
  // number and state keeps its column and gets "?".
  EXPECT_EQ(formatStatus(doc),
            "writers:\n"
            "  1   KIVSIM CD-ROM SIM-40 1.00      free\n"
            "  2   KIVSIM DVD-RW                  writing 45%  CD-R  by alice@10.0.0.5  (CD-R, "
            "CD-RW)\n"
            "  3   KIVSIM DVD-RW                  reserved  CD-RW  by bob@10.0.0.6  1:02:05 left  "
            "(CD-R DVD+R)\n"
            "      odd                            ?\n"
            "queues:\n"
            "  writer 1: (empty)\n"
            "  writer 2: 1 (rank 0) 3 (rank 1)\n");
  // Another shape of queues is shown as it comes.
  EXPECT_EQ(formatStatus(JsonValue::parse(R"({"queues": {"waiting": 0, "jobs": [{"a": 1}]}})")),
            "writers:\n  (none)\nqueues:\n  waiting: 0\n  jobs:\n    a 1\n");
}

// A status server on loopback that answers its connections one after another from a script:
// a JSON document with one writer's percent, or nothing (the connection is closed unanswered).
class ScriptedStatusServer {
 public:
  // A negative entry stands for a connection closed without an answer. The socket is already
  // listening when the constructor returns, so a client may connect before the thread reaches
  // accept.
  explicit ScriptedStatusServer(std::vector<int> percents) : percents_(std::move(percents)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the script from the other thread.
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes a thread that is blocked in accept, which then fails and lets serve return. The
  // listener is closed after the join, so its number cannot be reused while the thread may still
  // use it.
  ~ScriptedStatusServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    // One connection for each entry, in order; the thread ends when the script is used up.
    for (int percent : percents_) {
      int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      std::string request;
      char buffer[512];
      // The request may arrive in pieces, and the blank line marks the end of its headers. Reading
      // it first also matters for the close below: closing a socket with unread data can reset the
      // connection and cost the client its answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (percent >= 0) {
        std::string body = R"({"writers":[{"number":1,"state":"writing","percent":)" +
                           std::to_string(percent) + "}]}";
        std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        [[maybe_unused]] ssize_t sent = ::write(peer, answer.data(), answer.size());
      }
      ::close(peer);
    }
  }

  std::vector<int> percents_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Waits up to 15 s for the feed's next figures or its end.
std::optional<std::vector<WriterFigure>> nextFigures(StatusFeed& feed) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Stops early when the feed ends, so the test for a feed that ends at once does not wait out the
  // 15 s.
  while (std::chrono::steady_clock::now() < until && !feed.ended()) {
    if (std::optional<std::vector<WriterFigure>> figures = feed.take()) return figures;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last take picks up figures that arrived together with the end of the feed or during the last
  // sleep.
  return feed.take();
}

TEST(KivclientStatusFeed, AMissAfterFiguresCameIsWaitedOutAMissFirstEndsTheFeed) {
  {
    // Figures, two fetches unanswered (a busy server), figures again.
    ScriptedStatusServer server({40, -1, -1, 70});
    StatusFeed feed("127.0.0.1", server.port());
    std::optional<std::vector<WriterFigure>> first = nextFigures(feed);
    // Asserted, because the next line dereferences the optional and takes its first element.
    ASSERT_TRUE(first && first->size() == 1);
    EXPECT_EQ((*first)[0].percent, 40);
    // This single wait spans both misses, since a miss gives no figures to take. Getting 70 proves
    // that the feed tried again after them.
    std::optional<std::vector<WriterFigure>> later = nextFigures(feed);
    ASSERT_TRUE(later && later->size() == 1) << "the feed ended at a passing miss";
    EXPECT_EQ((*later)[0].percent, 70);
    EXPECT_FALSE(feed.ended());
  }
  {
    // A server that never gave the document (an older one): the bars keep the reply lines'.
    ScriptedStatusServer server({-1});
    StatusFeed feed("127.0.0.1", server.port());
    // An empty optional: the only fetch failed, so there was nothing to take before the feed gave
    // up.
    EXPECT_FALSE(nextFigures(feed));
    EXPECT_TRUE(feed.ended());
  }
}

}  // namespace
