// The burn job options as a client sets them: what every set... command accepts, stores and
// answers, the texts of the refusals, what a reset puts back, and the limits taken from the
// configuration at the moment the command runs.

#include "protocol/JobOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "support/TestSupport.h"

using kivtest::TempDir;
using kivtest::writeFile;

// Failures show the record field by field.
void PrintTo(const JobOptions& o, std::ostream* os) {
  *os << "{protocolVersion=" << o.protocolVersion << " acceptKey=\"" << o.acceptKey.str()
      << "\" blankTOC=" << o.blankTOC << " bootImage=\"" << o.bootImage.str()
      << "\" burnOffline=" << o.burnOffline << " closeCD=" << o.closeCD << " copies=" << o.copies
      << " DAO=" << o.DAO << " DVDVideo=" << o.DVDVideo << " format=" << o.format
      << " HFS=" << o.HFS << " hideContents=" << o.hideContents << " joliet=" << o.joliet
      << " laserOff=" << o.laserOff << " medium=\"" << o.medium.str()
      << "\" overburn=" << o.overburn << " rejectEmptyCD=" << o.rejectEmptyCD
      << " rejectWithoutUserID=" << o.rejectWithoutUserID << " rockRidge=" << o.rockRidge
      << " speed=" << o.speed << " verify=" << o.verify << " volumeID=\"" << o.volumeID.str()
      << "\" writeProtection=\"" << o.writeProtection.str() << "\"}";
}

using kivtest::EnvVar;

namespace {

// The connection as the commands see it: every request is recorded; the file name check
// refuses a ".." component as the session does, and the DVD check refuses with a chosen text.
class RecordingContext : public OptionContext {
 public:
  // Records the name before judging it, so a refused name still shows up in calls. The throw
  // passes through applyOptionCommand to run(), which turns it into the "ERR" reply.
  void checkFileName(const String& name) override {
    calls.push_back("checkFileName " + name.str());
    // The added slashes let one search find a ".." component at the start, in the middle or at the
    // end: "boot/.." becomes "/boot/../" and matches, while "a..b/boot.img" becomes
    // "/a..b/boot.img/" and does not.
    std::string padded = "/" + name.str() + "/";
    if (padded.find("/../") != std::string::npos) throw Exception("file name contains /../");
  }
  // Accepts every type while dvdRefusal is empty. Otherwise that text becomes the exception's
  // message, and so the part of the reply after "ERR ". The call is recorded first, as the refused
  // DVD cases expect to find it too.
  void checkDVDMedium(const String& type) override {
    calls.push_back("checkDVDMedium " + type.str());
    if (!dvdRefusal.empty()) throw Exception(String(dvdRefusal));
  }
  void setShowCdrecord() override { calls.push_back("showCdrecord"); }
  void setShowMkisofs() override { calls.push_back("showMkisofs"); }
  // The process-wide configuration, the same object that loadConfig, setMaxSpeed and setMaxCopies
  // change, so a new limit reaches the next command without a new context.
  const Config& config() const override { return Config::get(); }

  // In the order they came in, and never cleared. A test that compares the whole list for each
  // case needs a new context for each case.
  std::vector<std::string> calls;
  std::string dvdRefusal;
};

using Words = std::vector<std::string>;

// The final reply line the session would send: "OK " + text or "ERR " + message.
std::string run(JobOptions& options, const Words& words, OptionContext& context) {
  // A case holds std::string words and the command takes String words, so each run gets a
  // converted list of its own.
  std::vector<String> line(words.begin(), words.end());
  try {
    return "OK " + applyOptionCommand(options, line, context).str();
  } catch (const Exception& e) {
    // Only Exception counts as a refusal. Anything else that is thrown leaves run() and fails the
    // test instead of passing for a reply.
    return "ERR " + e.getMessage().str();
  }
}

// A record as a client with a later protocol starts it: every option off.
JobOptions laterProtocol(int version = 4) {
  // The version has to be set before reset(), which picks the start values by it. With version 1,
  // as some key cases ask for, closeCD, joliet and rockRidge come out on instead of off.
  JobOptions options;
  options.protocolVersion = version;
  options.reset();
  return options;
}

// The configuration outlives a single test and several tests change it, so SetUp loads it anew
// before each one. The context is new for each test as well, but shared by all cases inside a test
// unless the loop makes its own.
class JobOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { loadConfig(""); }

  // The process configuration, read from a file of the test's own.
  void loadConfig(const std::string& lines) {
    writeFile(dir_.file("config"), "# options test\n" + lines);
    // A named object, so that it still exists when load() runs: the configuration file is found
    // through this variable.
    EnvVar where("KivserverConfig", dir_.file("config").c_str());
    Config::get().load("");
    // A fatal failure leaves only this function. Called from SetUp it keeps the test body from
    // running; called from a test body, the lines after the call still run.
    ASSERT_EQ(Config::get().getErrorText().str(), "");
  }
  static void setMaxSpeed(int speed) {
    // Changes the loaded configuration in place, without touching the file, so a test can move the
    // limit between two commands on the same record.
    Config::get().updateMembers([speed](ConfigMembers& m) { m.maxSpeed = speed; });
  }
  static void setMaxCopies(int copies) {
    Config::get().updateMembers([copies](ConfigMembers& m) { m.maxCopies = copies; });
  }

  TempDir dir_;
  RecordingContext context_;
};

// Works on bare records and needs no configuration, hence no fixture. A record with every field
// changed is reset and compared as a whole with the expected start values.
TEST(JobOptionsReset, StartValuesAndWhatAResetKeeps) {
  JobOptions start;
  EXPECT_EQ(start.protocolVersion, 1);
  EXPECT_EQ(start.copies, 1);
  EXPECT_EQ(start.speed, 0);
  EXPECT_TRUE(start.closeCD && start.joliet && start.rockRidge);

  // Every field away from its start value.
  auto dirty = [](int version) {
    // A field added to JobOptions needs a changed value here too, otherwise a reset that forgets
    // it goes unnoticed.
    JobOptions o;
    o.protocolVersion = version;
    o.acceptKey = "a";
    o.blankTOC = o.burnOffline = o.DAO = o.DVDVideo = o.format = o.HFS = o.hideContents = true;
    o.laserOff = o.overburn = o.rejectEmptyCD = o.rejectWithoutUserID = o.verify = true;
    // These three start on in version 1 and off in the others, so the changed value has to be the
    // opposite: dirty(1) turns them off and the reset must switch them on, dirty(4) turns them on
    // and the reset must clear them.
    o.closeCD = o.joliet = o.rockRidge = version != 1;
    o.bootImage = "b";
    o.copies = 3;
    o.medium = "CD-RW";
    o.speed = 4;
    o.volumeID = "v";
    o.writeProtection = "w";
    return o;
  };

  // Version 1 is also the version of a new record, so after the reset nothing may differ from a
  // default one.
  JobOptions old = dirty(1);
  old.reset();
  EXPECT_EQ(old, JobOptions{});

  // 0 is in the list to show that only version 1 itself gets the three options, not everything
  // below 2.
  for (int version : {0, 2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    JobOptions later = dirty(version);
    later.reset();
    // Starts from the defaults, so copies must be back at 1 and speed at 0. Only the kept version
    // and the three options differ from a new record.
    JobOptions expected;
    expected.protocolVersion = version;
    expected.closeCD = expected.joliet = expected.rockRidge = false;
    EXPECT_EQ(later, expected);
  }
}

// The command stores just the number; closeCD, joliet and rockRidge follow when reset() reads it.
// Both directions are tried, 1 to 4 and back to 1.
TEST_F(JobOptionsTest, ProtocolVersionTakesEffectAtTheNextReset) {
  JobOptions options;
  EXPECT_EQ(run(options, {"setProtocol", "4"}, context_), "OK ");
  EXPECT_TRUE(options.closeCD && options.joliet && options.rockRidge);
  options.reset();
  EXPECT_EQ(options.protocolVersion, 4);
  EXPECT_FALSE(options.closeCD || options.joliet || options.rockRidge);

  EXPECT_EQ(run(options, {"setProtocol", "1"}, context_), "OK ");
  options.reset();
  EXPECT_TRUE(options.closeCD && options.joliet && options.rockRidge);
}

TEST_F(JobOptionsTest, SwitchCommandsTurnOneOptionOnAndNeverOff) {
  struct Case {
    const char* command;
    // A pointer to member, so that one loop can set the matching field in the expected record with
    // expected.*c.flag.
    bool JobOptions::*flag;
  };
  // setVerify can stand here because the configuration from SetUp does not switch verifying off.
  // setWaitForEmptyCD has its own test, as it changes two fields.
  const Case cases[] = {
      {"setBlankTOC", &JobOptions::blankTOC},
      {"setBurnOffline", &JobOptions::burnOffline},
      {"setCloseCD", &JobOptions::closeCD},
      {"setDAO", &JobOptions::DAO},
      {"setDVDVideo", &JobOptions::DVDVideo},
      {"setFormat", &JobOptions::format},
      {"setHFS", &JobOptions::HFS},
      {"setHideContents", &JobOptions::hideContents},
      {"setJoliet", &JobOptions::joliet},
      {"setLaserOff", &JobOptions::laserOff},
      {"setOverburn", &JobOptions::overburn},
      {"setRejectEmptyCD", &JobOptions::rejectEmptyCD},
      {"setRejectWithoutUserID", &JobOptions::rejectWithoutUserID},
      {"setRockRidge", &JobOptions::rockRidge},
      {"setVerify", &JobOptions::verify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    JobOptions options = laterProtocol();
    // A copy of the whole record with one flag changed: a command that touched a second option
    // would fail the comparison.
    JobOptions expected = options;
    expected.*c.flag = true;
    EXPECT_EQ(run(options, {c.command}, context_), "OK ");
    EXPECT_EQ(options, expected);
    // A second time, and with words the command does not take: still on.
    EXPECT_EQ(run(options, {c.command, "off", "0"}, context_), "OK ");
    EXPECT_EQ(options, expected);
  }
  // The context is shared by the loop, so this one check covers both runs of all the cases.
  EXPECT_TRUE(context_.calls.empty());
}

TEST_F(JobOptionsTest, WaitForEmptyCDDropsTheAcceptKeyAndRejectsDiscsWithoutUserID) {
  JobOptions options = laterProtocol();
  options.acceptKey = "k1";
  // The same key as acceptKey, which is the state setAcceptKey leaves behind. Only the accept key
  // may be dropped; the key for the discs to be written has to stay.
  options.writeProtection = "k1";
  JobOptions expected = options;
  expected.acceptKey = "";
  expected.rejectWithoutUserID = true;
  EXPECT_EQ(run(options, {"setWaitForEmptyCD"}, context_), "OK ");
  EXPECT_EQ(options, expected);
}

TEST_F(JobOptionsTest, ToolOutputSwitchesBelongToTheConnection) {
  JobOptions options = laterProtocol();
  // The two switches are requests to the context. The record has no field for them, so it must
  // come out unchanged and a later reset() of the options has nothing to restore.
  const JobOptions before = options;
  EXPECT_EQ(run(options, {"setShowCdrecord"}, context_), "OK ");
  EXPECT_EQ(run(options, {"SETSHOWMKISOFS"}, context_), "OK ");
  EXPECT_EQ(options, before);
  EXPECT_EQ(context_.calls, (std::vector<std::string>{"showCdrecord", "showMkisofs"}));
}

TEST_F(JobOptionsTest, CommandWordsInAnyLetterCase) {
  struct Case {
    const char* word;
    bool option;
  };
  // The near misses "set", "setCopie" and "setCopiesX" show that the whole word has to match,
  // neither a prefix nor a longer word.
  const Case cases[] = {
      {"setCopies", true},
      {"SETCOPIES", true},
      {"setcopies", true},
      {"SetAcceptKey", true},
      {"setProtocol", true},
      {"setwaitforemptycd", true},
      {"setShowCdrecord", true},
      // Handled by the session: silent outside a waiting burn, or not a set... command.
      {"setAcceptEmptyCD", false},
      {"setAcceptKey2", false},
      {"setAcceptMedium", false},
      {"setAcceptWithoutUserID", false},
      {"resetOptions", false},
      {"set", false},
      {"setCopiesX", false},
      {"setCopie", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOptionCommand(c.word), c.option) << c.word;
  }

  JobOptions options = laterProtocol();
  EXPECT_EQ(run(options, {"SETJOLIET"}, context_), "OK ");
  EXPECT_EQ(run(options, {"sEtCoPiEs", "4"}, context_), "OK ");
  EXPECT_TRUE(options.joliet);
  EXPECT_EQ(options.copies, 4);

  const JobOptions before = options;
  // A word that isOptionCommand turns down is also refused when it is applied anyway, and the
  // record stays as it was.
  EXPECT_EQ(run(options, {"setAcceptKey2", "k"}, context_), "ERR unknown command");
  EXPECT_EQ(options, before);
}

TEST_F(JobOptionsTest, CopiesWithinTheConfiguredMaximum) {
  // With a maximum of 3, the cases 3 and 4 sit on both sides of the upper limit, and 1 and 0 on
  // both sides of the lower one.
  loadConfig("maxCopies=3\n");
  struct Case {
    Words args;
    const char* reply;
    int copies;
  };
  // Each case starts from copies = 2; a refusal keeps it.
  const Case cases[] = {
      {{"1"}, "OK ", 1},
      {{"3"}, "OK ", 3},
      {{"+3"}, "OK ", 3},
      {{" 1"}, "OK ", 1},       // a decoded "%201": blanks before the number
      {{"3copies"}, "OK ", 3},  // what follows the digits is ignored
      {{"0"}, "ERR missing or invalid argument", 2},
      {{"4"}, "ERR missing or invalid argument", 2},
      {{"-1"}, "ERR missing or invalid argument", 2},
      {{"99999999999"}, "ERR missing or invalid argument", 2},
      {{"three"}, "ERR missing or invalid argument", 2},
      {{"-"}, "ERR missing or invalid argument", 2},
      {{""}, "ERR missing or invalid argument", 2},
      {{}, "ERR missing or invalid argument", 2},
      {{"1", "2"}, "ERR missing or invalid argument", 2},
  };
  for (const Case& c : cases) {
    JobOptions options;
    // No accepted case stores 2, so a command that answers "OK" without storing anything is
    // caught, as is a refusal that changes the value.
    options.copies = 2;
    Words words{"setCopies"};
    // With empty args the line is the command word alone, which is the missing argument case.
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(options, words, context_), c.reply);
    EXPECT_EQ(options.copies, c.copies);
  }
}

TEST_F(JobOptionsTest, LimitsAreReadWhenTheCommandRuns) {
  JobOptions options;
  setMaxCopies(5);
  EXPECT_EQ(run(options, {"setCopies", "5"}, context_), "OK ");
  setMaxCopies(2);
  EXPECT_EQ(run(options, {"setCopies", "5"}, context_), "ERR missing or invalid argument");
  // A lower maximum refuses new values but does not reach back: the 5 stored under the old limit
  // stays.
  EXPECT_EQ(options.copies, 5);

  setMaxSpeed(16);
  EXPECT_EQ(run(options, {"setSpeed", "12"}, context_), "OK ");
  EXPECT_EQ(options.speed, 12);
  setMaxSpeed(4);
  // The same word as before, now cut to 4 instead of stored as 12. Unlike setCopies, setSpeed
  // lowers a number above the limit and answers "OK".
  EXPECT_EQ(run(options, {"setSpeed", "12"}, context_), "OK ");
  EXPECT_EQ(options.speed, 4);
}

TEST_F(JobOptionsTest, SpeedIsCutToTheFastestWriter) {
  // The limit also holds for numbers too big for a 32-bit int: 99999999999 must end as 8, not as a
  // wrapped value. setCopies refuses the same word.
  setMaxSpeed(8);
  struct Case {
    Words args;
    const char* reply;
    int speed;
  };
  // Each case starts from speed = 2.
  const Case cases[] = {
      {{"4"}, "OK ", 4},
      {{"8"}, "OK ", 8},
      {{"99"}, "OK ", 8},
      {{"99999999999"}, "OK ", 8},
      {{"12x"}, "OK ", 8},
      {{"0"}, "OK ", 0},  // no lower bound: stored as given
      {{"-3"}, "OK ", -3},
      {{"fast"}, "ERR missing or invalid argument", 2},
      {{}, "ERR missing or invalid argument", 2},
      {{"4", "8"}, "ERR missing or invalid argument", 2},
  };
  for (const Case& c : cases) {
    JobOptions options;
    options.speed = 2;
    Words words{"setSpeed"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(options, words, context_), c.reply);
    EXPECT_EQ(options.speed, c.speed);
  }
}

TEST_F(JobOptionsTest, ProtocolNumberAndTheToolLines) {
  struct Case {
    Words args;
    const char* reply;
    int version;
    bool toolLines;  // CDRECORD and MKISOFS lines switched on
  };
  // Each case starts from protocol 1.
  const Case cases[] = {
      {{"1"}, "OK ", 1, false},
      {{"2"}, "OK ", 2, true},
      {{"5"}, "OK ", 5, true},
      {{"0"}, "OK ", 0, false},
      {{"-2"}, "OK ", -2, false},
      {{"3.1"}, "OK ", 3, true},
      {{"two"}, "ERR invalid", 1, false},
      {{""}, "ERR invalid", 1, false},
      {{}, "ERR invalid", 1, false},
      {{"2", "3"}, "ERR invalid", 1, false},
  };
  for (const Case& c : cases) {
    JobOptions options;
    // A new context for each case, because the complete list of calls is compared below.
    RecordingContext context;
    Words words{"setProtocol"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(options, words, context), c.reply);
    // Built from a default record, so closeCD, joliet and rockRidge are expected to be still on
    // even after "setProtocol 5".
    JobOptions expected;
    expected.protocolVersion = c.version;
    EXPECT_EQ(options, expected);  // nothing else changes until a reset
    // The tool lines go on from version 2 upwards, cdrecord first. Versions 1, 0 and -2 request
    // nothing, and neither does a refused line, which also keeps version 1.
    EXPECT_EQ(context.calls, (c.toolLines ? Words{"showCdrecord", "showMkisofs"} : Words{}));
  }
}

TEST_F(JobOptionsTest, VerifyOnlyWhenTheServerOffersIt) {
  JobOptions options = laterProtocol();
  // The configuration from SetUp leaves verifying on offer; the reload below withdraws it for the
  // next command.
  EXPECT_EQ(run(options, {"setVerify"}, context_), "OK ");
  EXPECT_TRUE(options.verify);

  loadConfig("verify=off\n");
  options = laterProtocol();
  const JobOptions before = options;
  EXPECT_EQ(run(options, {"setVerify"}, context_), "ERR not supported");
  // The refusal comes without a change: verify is still off, as laterProtocol() left it.
  EXPECT_EQ(options, before);
}

TEST_F(JobOptionsTest, KeysAndVolumeIDAreDecodedAgainAndCut) {
  // 26 letters, 10 digits and 4 more letters make 40 characters. Cut to 32, the letters and the
  // digits 0 to 5 remain, which is the "...XYZ012345" in the cases.
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  struct Case {
    int protocol;
    Words words;
    const char* reply;
    const char* volumeID;
    const char* writeProtection;
    const char* acceptKey;
  };
  // Each case starts with all three set to "old".
  const Case cases[] = {
      {4, {"setVolumeID", "Holiday_2024"}, "OK ", "Holiday_2024", "old", "old"},
      {4, {"setVolumeID", forty}, "OK ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "old", "old"},
      // The session decoded "%2541" to "%41" once already; here it becomes "A".
      {4, {"setVolumeID", "My%41%20Disc"}, "OK ", "MyA Disc", "old", "old"},
      // Decoded before it is cut: 36 characters on the line, 32 on the disc, none lost.
      {4,
       {"setVolumeID", "%41%42" + forty.substr(0, 30)},
       "OK ",
       "AB"
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
       "old",
       "old"},
      {1, {"setVolumeID", "My\\_Disc"}, "OK ", "My Disc", "old", "old"},
      {1, {"setVolumeID", "100%41"}, "OK ", "100%41", "old", "old"},
      {4, {"setVolumeID"}, "ERR setVolumeID <ID>", "old", "old", "old"},
      {4, {"setVolumeID", "a", "b"}, "ERR setVolumeID <ID>", "old", "old", "old"},

      {4, {"setWriteProtection", "s3cret"}, "OK ", "old", "s3cret", "old"},
      {4, {"setWriteProtection", "s%33cret"}, "OK ", "old", "s3cret", "old"},
      {4, {"setWriteProtection", forty}, "OK ", "old", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "old"},
      {4, {"setWriteProtection"}, "ERR setWriteProtection <key>", "old", "old", "old"},
      {4, {"setWriteProtection", "a", "b"}, "ERR setWriteProtection <key>", "old", "old", "old"},

      // The accept key is also the key for the discs written from now on.
      {4, {"setAcceptKey", "k%31"}, "OK ", "old", "k1", "k1"},
      {4,
       {"setAcceptKey", forty},
       "OK ",
       "old",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {4, {"setAcceptKey"}, "ERR setAcceptKey <key>", "old", "old", "old"},
      {4, {"setAcceptKey", "a", "b"}, "ERR setAcceptKey <key>", "old", "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " protocol " + std::to_string(c.protocol));
    // The version picks the escapes for the second decoding: with 1, "My\_Disc" becomes "My Disc"
    // and "100%41" stays as it is; with 4, "%41" becomes "A".
    JobOptions options = laterProtocol(c.protocol);
    // All three are checked after each command, so a value written to the wrong field shows.
    // setAcceptKey has to change two of them, setWriteProtection only one.
    options.volumeID = options.writeProtection = options.acceptKey = "old";
    EXPECT_EQ(run(options, c.words, context_), c.reply);
    EXPECT_EQ(options.volumeID.str(), c.volumeID);
    EXPECT_EQ(options.writeProtection.str(), c.writeProtection);
    EXPECT_EQ(options.acceptKey.str(), c.acceptKey);
  }
}

TEST_F(JobOptionsTest, BootImageIsASessionFileWithoutLeadingSlashes) {
  struct Case {
    Words args;
    const char* reply;
    const char* bootImage;  // each case starts from "old"
  };
  const Case cases[] = {
      {{"boot/floppy.img"}, "OK ", "boot/floppy.img"},
      {{"/boot/floppy.img"}, "OK ", "boot/floppy.img"},
      {{"///boot.img"}, "OK ", "boot.img"},
      {{"a..b/boot.img"}, "OK ", "a..b/boot.img"},
      {{"%41.img"}, "OK ", "%41.img"},  // decoded once only, by the session
      {{"/../etc/boot.img"}, "ERR file name contains /../", "old"},
      {{"boot/.."}, "ERR file name contains /../", "old"},
      {{}, "ERR setBootImage <filename>", "old"},
      {{"a.img", "b.img"}, "ERR setBootImage <filename>", "old"},
  };
  // All cases share the fixture's context and each of the first ones makes one call, so
  // calls.at(1) after the loop belongs to the second case. Moving rows in the table changes that
  // index.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    JobOptions options = laterProtocol();
    // A refusal must leave the earlier image in place, whether it comes from the word count or
    // from the file name check.
    options.bootImage = "old";
    Words words{"setBootImage"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(options, words, context_), c.reply);
    EXPECT_EQ(options.bootImage.str(), c.bootImage);
  }
  // The check sees the name as the client gave it.
  EXPECT_EQ(context_.calls.at(1), "checkFileName /boot/floppy.img");
}

TEST_F(JobOptionsTest, MediumTypesOtherThanCDsPassTheDVDCheck) {
  const char* usage = "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]";
  struct Case {
    Words args;
    const char* dvdRefusal;  // "" when the handler has a writer for it
    const char* reply;
    const char* medium;  // each case starts from "old"
    bool checked;        // the DVD check was asked
  };
  // The text "never asked" is a trap: if a CD type did reach the check, the context would throw it
  // and the reply would be "ERR never asked" instead of "OK ".
  const Case cases[] = {
      {{"CD-R"}, "never asked", "OK ", "CD-R", false},
      {{"CD-RW"}, "never asked", "OK ", "CD-RW", false},
      {{"DVD+RW"}, "", "OK ", "DVD+RW", true},
      {{"DVD-R"}, "", "OK ", "DVD-R", true},
      {{"DVD+R"}, "DVD+R support disabled!", "ERR DVD+R support disabled!", "old", true},
      {{"DVD-RW"}, "No DVD-RW writer available!", "ERR No DVD-RW writer available!", "old", true},
      // Only the exact CD names skip the check.
      {{"cd-r"}, "cd-r support disabled!", "ERR cd-r support disabled!", "old", true},
      {{}, "", usage, "old", false},
      {{"CD-R", "CD-RW"}, "", usage, "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // New for each case, as both the refusal text and the list of calls belong to one case only.
    RecordingContext context;
    context.dvdRefusal = c.dvdRefusal;
    JobOptions options = laterProtocol();
    options.medium = "old";
    Words words{"setMedium"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(options, words, context), c.reply);
    EXPECT_EQ(options.medium.str(), c.medium);
    // args[0] is read only when checked is true, which keeps the case with empty args from
    // reaching past its end. A wrong word count is refused before the check is asked.
    EXPECT_EQ(context.calls, (c.checked ? Words{"checkDVDMedium " + c.args[0]} : Words{}));
  }
}

}  // namespace
