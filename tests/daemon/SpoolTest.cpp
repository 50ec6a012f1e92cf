// Sessions, uploads, listings and projects as a client sees them, checked against what lands
// in the spool, export and projects folders of a real daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Secrets.h"
#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "pw-of-alice";

class SpoolTest : public DaemonTest {
 protected:
  void SetUp() override {
    writeFile(dir_.file("accounts"),
              "alice:" + hashPassword(String(kPassword)) + ":alice@example.org\n");
    d_ = start(extraConfig());
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  virtual std::string extraConfig() const { return ""; }

  // A client logged in as alice.
  std::unique_ptr<Client> alice(const char* from = "127.0.0.1") {
    auto c = std::make_unique<Client>(d_.port, from);
    c->untilFinal();
    EXPECT_EQ(c->command("setProtocol 4"), "OK ");
    EXPECT_EQ(c->command(std::string("login alice ") + kPassword), "OK LOGIN completed");
    return c;
  }
  std::string session(const std::string& name) const { return spoolDir() + "/alice-" + name; }

  Started d_;
};

struct stat statOf(const std::string& path) {
  struct stat s {};
  ::lstat(path.c_str(), &s);
  return s;
}

TEST_F(SpoolTest, UploadsLandInTheirSessionWithModesTimesAndCounters) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession disc"), "OK ");
  const std::string track = session("disc") + "/track001";
  EXPECT_EQ(readFile(session("disc") + "/Kivserver.info"), "");
  EXPECT_EQ(statOf(session("disc")).st_mode & 0777, 0700u);

  c->send("putFile docs/a.txt 11 0644 1000000000\nhello world");
  EXPECT_EQ(c->untilFinal().back(), "OK file stored");
  EXPECT_EQ(readFile(track + "/docs/a.txt"), "hello world");
  EXPECT_EQ(statOf(track + "/docs/a.txt").st_mtime, 1000000000);
  EXPECT_EQ(statOf(track + "/docs").st_mode & 0777, 0700u);

  // A file in pieces; the mode the client asks for never takes the server's own rights away
  // and never sets special bits.
  EXPECT_EQ(c->command("putFileStart big.bin"), "OK file created");
  c->send("putFileContinue 3\nabc");
  EXPECT_EQ(c->untilFinal().back(), "OK file continued");
  c->send("putFileContinue 2\nde");
  EXPECT_EQ(c->untilFinal().back(), "OK file continued");
  EXPECT_EQ(c->command("putFileEnd 4000 77"), "OK file closed");
  EXPECT_EQ(readFile(track + "/big.bin"), "abcde");
  EXPECT_EQ(statOf(track + "/big.bin").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(track + "/big.bin").st_mtime, 77);

  EXPECT_EQ(c->command("mkdir empty/inner 0755 1234"), "OK directory created");
  EXPECT_EQ(statOf(track + "/empty/inner").st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(track + "/empty/inner").st_mtime, 1234);
  EXPECT_EQ(c->command("remove docs"), "OK file removed");
  EXPECT_FALSE(fs::exists(track + "/docs"));
  EXPECT_EQ(c->command("remove not/there"), "OK file removed");

  // The counters on disk follow what is stored when the session closes: the removed file is
  // no longer counted.
  EXPECT_EQ(c->command("closeSession"), "OK ");
  EXPECT_EQ(readFile(session("disc") + "/Kivserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  EXPECT_EQ(c->command("closeSession"), "OK ");
}

TEST_F(SpoolTest, RefusedUploadsDropTheirDataAndTheStreamStaysInStep) {
  auto c = alice();
  // Data that would end the session if it were read as commands.
  const std::string asLines = "quit\n" + std::string(995, 'y');
  struct Case {
    const char* setup;
    std::string command;
    const char* reply;
  };
  const Case cases[] = {
      {nullptr, "putFile a.txt 1000 0644 0", "ERR no open session"},
      {nullptr, "putFileContinue 1000", "ERR no open session"},
      {nullptr, "putTrack image 1000", "ERR no open session"},
      {"newSession refusals", "putTrack continue 1000", "ERR cannot store track"},
      {nullptr, "putFile ../escape 1000 0644 0", "ERR file name contains /../"},
      {nullptr, "putFile x/../../y 1000 0644 0", "ERR file name contains /../"},
      {nullptr, "putFile . 1000 0644 0", "ERR error in command"},
      {nullptr, "putFile // 1000 0644 0", "ERR error in command"},
      {nullptr, "putFileContinue 1000", "ERR no open file"},
  };
  for (const Case& k : cases) {
    if (k.setup != nullptr) {
      ASSERT_EQ(c->command(k.setup), "OK ");
    }
    c->send(k.command + "\n" + asLines);
    EXPECT_EQ(c->untilFinal().back(), k.reply) << k.command;
    EXPECT_EQ(c->command("noop"), "OK ") << k.command;
  }
  // Without a length nothing can be dropped: the data arrive as the next lines.
  for (const char* bad :
       {"putFile a 1000x 0644 0", "putFile a -1 0644 0", "putFile a 2147483648 0644 0",
        "putFile a 10 0648 0", "putFileContinue ten", "putTrack wav"}) {
    c->send(std::string(bad) + "\nnoop\n");
    EXPECT_EQ(c->untilFinal().back(), "ERR error in command") << bad;
    EXPECT_EQ(c->untilFinal().back(), "OK ") << bad;
  }
  EXPECT_FALSE(fs::exists(spoolDir() + "/escape"));
  EXPECT_FALSE(fs::exists(spoolDir() + "/alice-y"));
}

class NoAnonymousTest : public SpoolTest {
  std::string extraConfig() const override { return "anonymousUse = off\nMP3decoding = off\n"; }
};

TEST_F(NoAnonymousTest, RefusedForAnonymousOrUnsupportedAudioTheDataIsDropped) {
  Client anonymous(d_.port);
  anonymous.untilFinal();
  anonymous.send("putFile a.txt 20 0644 0\nquit\nquit\nquit\nquit\n");
  EXPECT_EQ(anonymous.untilFinal().back(), "ERR Anonymous use is not permitted.");
  EXPECT_EQ(anonymous.command("vm"), "OK ");

  auto c = alice();
  ASSERT_EQ(c->command("newSession music"), "OK ");
  for (const char* type : {"mp3", "MP3"}) {
    c->send(std::string("putTrack ") + type + " 10\nquit\nquit\n");
    EXPECT_EQ(c->untilFinal().back(), "ERR no MP3 decoding") << type;
    EXPECT_EQ(c->command("noop"), "OK ");
  }
}

TEST_F(SpoolTest, SessionsAreReopenedListedAndHeldByOneConnectionAtATime) {
  auto c = alice();
  ASSERT_EQ(c->command("newSession first"), "OK ");
  c->send("putFile a 1 0644 0\na");
  ASSERT_EQ(c->untilFinal().back(), "OK file stored");
  ASSERT_EQ(c->command("newSession second"), "OK ");

  auto other = alice();
  EXPECT_EQ(other->command("openSession second"), "ERR The session ID is already active.");
  EXPECT_EQ(other->lines("openSession first"),
            (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
  // New tracks continue the numbering of the earlier connection.
  other->send("putFile b 1 0644 0\nb");
  ASSERT_EQ(other->untilFinal().back(), "OK file stored");
  EXPECT_EQ(readFile(session("first") + "/track002/b"), "b");
  EXPECT_EQ(readFile(session("first") + "/track001/a"), "a");

  std::vector<std::string> listed = c->lines("listSessions");
  std::sort(listed.begin(), listed.end() - 1);
  EXPECT_EQ(listed, (std::vector<std::string>{"HINT first", "HINT second", "OK "}));
  EXPECT_EQ(c->lines("getSessionInfo first"),
            (std::vector<std::string>{"HINT files 2", "HINT tracks 2", "OK "}));
  EXPECT_EQ(c->lines("getSessionInfo nothing"),
            (std::vector<std::string>{"HINT files 0", "HINT tracks 0", "OK "}));
  EXPECT_EQ(c->command("getSessionInfo"), "ERR in command getSessionInfo");

  // A fresh session of the same name starts empty.
  other->command("closeSession");
  ASSERT_EQ(other->command("newSession first"), "OK ");
  EXPECT_FALSE(fs::exists(session("first") + "/track001"));
}

TEST_F(SpoolTest, AnonymousSessionUsesTheSerialAndIsGoneWithItsConnection) {
  std::string dir;
  {
    Client c(d_.port);
    c.untilFinal();
    ASSERT_EQ(c.command("user bob"), "OK ");
    ASSERT_EQ(c.command("newSession whatever"), "OK ");
    for (const auto& entry : fs::directory_iterator(spoolDir())) dir = entry.path();
    // The owner is the client's own word: the store keeps it apart from logged-in owners.
    EXPECT_NE(dir.find("/:unknown_bob_unknown-"), std::string::npos) << dir;
    EXPECT_TRUE(fs::exists(dir + "/Kivserver.info"));
    EXPECT_EQ(c.command("quit"), "OK ");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(dir) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SpoolTest, ProjectsRecordTheirLinesAndLoadThemBack) {
  auto c = alice();
  ASSERT_EQ(c->command("saveProject backup/monday"), "OK ");
  EXPECT_EQ(c->command("mkdir a 0755 0"), "OK ");
  EXPECT_EQ(c->command("add x%20y"), "OK ");
  EXPECT_EQ(c->command("list ."), "OK list done");  // runs, and recording goes on
  EXPECT_EQ(c->command("type data"), "OK ");
  EXPECT_EQ(c->command("noop"), "OK ");  // ends the recording
  EXPECT_EQ(c->command("mkdir b 0755 0"), "ERR no open session");
  const std::string file = projectsDir() + "/alice/backup/monday";
  EXPECT_EQ(readFile(file), "mkdir a 0755 0\nadd x%20y\ntype data\n");
  EXPECT_EQ(statOf(projectsDir() + "/alice/backup").st_mode & 0777, 0700u);

  EXPECT_EQ(
      c->lines("loadProject backup/monday"),
      (std::vector<std::string>{"HINT mkdir a 0755 0", "HINT add x%20y", "HINT type data", "OK "}));
  std::vector<std::string> projects = c->lines("listProjects");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].rfind("HINT backup 0 0 0 ", 0), 0u) << projects[0];

  // Project names stay inside the owner's folder and never follow a planted link.
  EXPECT_EQ(c->command("saveProject ../../etc/x"), "ERR file name contains /../");
  fs::create_symlink(dir_.file("accounts"), projectsDir() + "/alice/stolen");
  EXPECT_EQ(c->command("loadProject stolen"), "ERR Cannot open " + projectsDir() + "/alice/stolen");
  EXPECT_EQ(c->command("saveProject stolen"), "ERR Cannot open " + projectsDir() + "/alice/stolen");
  EXPECT_NE(readFile(dir_.file("accounts")).find("alice:"), std::string::npos);

  Client anonymous(d_.port);
  anonymous.untilFinal();
  EXPECT_EQ(anonymous.command("saveProject p"), "ERR Not logged in.");
  EXPECT_EQ(anonymous.command("listProjects"),
            "ERR Cannot open the directory " + projectsDir() + "/unknown");
  // An owner made of the client's own words is one harmless folder name.
  anonymous.command("system .hidden");
  anonymous.command("user a/b");
  EXPECT_EQ(anonymous.command("listProjects"),
            "ERR Cannot open the directory " + projectsDir() + "/_hidden-a_b-unknown");
}

TEST_F(SpoolTest, ServerFilesAreListedAndLinkedButUploadsNeverPassThroughALink) {
  writeFile(exportDir() + "/data.txt", "12345");
  fs::create_directories(exportDir() + "/sub");
  writeFile(exportDir() + "/disc.iso", "not really an image");
  auto c = alice();
  std::vector<std::string> listed = c->lines("list .");
  std::sort(listed.begin(), listed.end() - 1);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].rfind("HINT d ", 0), 0u);
  EXPECT_EQ(listed[0].substr(listed[0].size() - 4), " sub");
  EXPECT_EQ(listed[1], "HINT f 19 disc.iso");
  EXPECT_EQ(listed[2], "HINT f 5 data.txt");
  EXPECT_EQ(listed[3], "OK list done");
  EXPECT_EQ(c->lines("stat data.txt"), (std::vector<std::string>{"HINT f 5", "OK "}));
  EXPECT_EQ(c->command("stat nothing"), "ERR does not exist");
  EXPECT_EQ(c->command("list data.txt"), "ERR not a directory");
  EXPECT_EQ(c->command("list ../"), "ERR file name contains /../");

  ASSERT_EQ(c->command("newSession links"), "OK ");
  EXPECT_EQ(c->command("linkFile nothing n"), "ERR The file nothing does not exist on the server");
  EXPECT_EQ(c->command("linkFile data.txt in/data"), "OK file linked");
  const std::string track = session("links") + "/track001";
  EXPECT_EQ(fs::read_symlink(track + "/in/data"), exportDir() + "/data.txt");
  c->send("putFile in/data/evil 4 0644 0\nquit");
  EXPECT_EQ(c->untilFinal().back(), "ERR file name contains link");
  EXPECT_EQ(c->command("mkdir in/data/sub 0755 0"), "ERR file name contains link");
  EXPECT_EQ(c->command("remove in/data"), "ERR file name contains link");
  EXPECT_EQ(readFile(exportDir() + "/data.txt"), "12345");

  EXPECT_EQ(c->command("linkTrack disc.iso image"), "OK track linked");
  EXPECT_EQ(fs::read_symlink(session("links") + "/track002.iso"), exportDir() + "/disc.iso");
  EXPECT_EQ(c->command("linkTrack sub image"), "ERR Track sub is not a file on the server");
  EXPECT_EQ(c->command("linkTrack gone.iso image"),
            "ERR Track gone.iso does not exist on the server");
  EXPECT_EQ(c->command("linkTrack data.txt dir"), "ERR unknown track type dir");
}

// Commands sent ahead in one stream, their data with them, are answered one by one in order;
// the uploads into a folder skip its checks only while nothing changed the folders, so a link
// put in a folder's place or on the way of an unfinished upload still stops the data.
TEST_F(SpoolTest, PipelinedUploadsAreAnsweredInOrderAndLinksMadeBetweenThemStillStopThem) {
  writeFile(exportDir() + "/data.txt", "12345");
  auto c = alice();
  ASSERT_EQ(c->command("newSession ahead"), "OK ");
  const std::string track = session("ahead") + "/track001";
  auto put = [](const std::string& name, const std::string& bytes) {
    return "putFile " + name + " " + std::to_string(bytes.size()) + " 0644 0\n" + bytes;
  };
  std::string stream;
  std::vector<std::string> expected;
  auto step = [&](const std::string& bytes, const std::string& answer) {
    stream += bytes;
    expected.push_back(answer);
  };
  for (int i = 0; i < 50; ++i) {
    step(put("in/data/f" + std::to_string(i), std::string(100 + i, 'a' + i % 26)),
         "OK file stored");
  }
  step(put("in/data/f0", "again"), "OK file stored");
  // The folder the uploads went into gives way to a link.
  step("remove in/data\n", "OK file removed");
  step("linkFile data.txt in/data\n", "OK file linked");
  step(put("in/data/evil", "evil"), "ERR file name contains link");
  // A folder replaced by a file takes no more uploads.
  step(put("in/other/f", "f"), "OK file stored");
  step(put("in/other", "a file now"), "OK file stored");
  step(put("in/other/g", "g"), "ERR cannot open file");
  // An unfinished upload whose folder becomes a link is not stored when it ends.
  step("putFileStart late/x\n", "OK file created");
  step("putFileContinue 3\nabc", "OK file continued");
  step("remove late\n", "OK file removed");
  step("linkFile data.txt late\n", "OK file linked");
  step("putFileEnd 0644 0\n", "ERR file name contains link");
  step("noop\n", "OK ");
  c->send(stream);
  std::vector<std::string> answers;
  for (size_t i = 0; i < expected.size(); ++i) answers.push_back(c->untilFinal().back());
  // The first ones one by one, so that a difference shows where it is.
  ASSERT_EQ(answers.size(), expected.size());
  EXPECT_EQ(std::count(answers.begin(), answers.begin() + 51, "OK file stored"), 51);
  EXPECT_EQ(std::vector<std::string>(answers.begin() + 51, answers.end()),
            std::vector<std::string>(expected.begin() + 51, expected.end()));

  EXPECT_EQ(readFile(exportDir() + "/data.txt"), "12345");
  EXPECT_EQ(fs::read_symlink(track + "/in/data"), exportDir() + "/data.txt");
  EXPECT_EQ(fs::read_symlink(track + "/late"), exportDir() + "/data.txt");
  EXPECT_EQ(readFile(track + "/in/other"), "a file now");
  EXPECT_FALSE(fs::exists(track + "/in/data/evil"));
  EXPECT_EQ(c->command("closeSession"), "OK ");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(session("ahead"))) {
    if (!e.is_symlink()) left.push_back(fs::relative(e.path(), session("ahead")).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Kivserver.info", "track001", "track001/in",
                                            "track001/in/other"}));
}

// The bytes of an uploaded file named after its length, so that a whole file can be told from
// a cut one.
std::string bytesOf(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// What the spool holds in a session, counted as the server counts it: kilobytes and files.
std::pair<int64_t, int> counted(const std::string& dir) {
  int64_t kilobytes = 0;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink() || e.path().filename() == "Kivserver.info") continue;
    kilobytes += static_cast<int64_t>((e.file_size() + 1023) / 1024);
    if (e.path().parent_path() != dir) ++files;
  }
  return {kilobytes, files};
}

// The same as the session's info file records it (an empty one records nothing).
std::pair<int64_t, int> recorded(const std::string& dir) {
  std::pair<int64_t, int> found{0, 0};
  std::istringstream lines(readFile(dir + "/Kivserver.info"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("sizeInKBytes=", 0) == 0) found.first = std::stoll(line.substr(13));
    if (line.rfind("files=", 0) == 0) found.second = std::stoi(line.substr(6));
  }
  return found;
}

// Uploads the daemon is writing at the moment: its unnamed files, each holding bytes.
int uploadsInProgress(pid_t pid) {
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    std::string target = fs::read_symlink(e.path(), error).string();
    if (target.find("(deleted)") == std::string::npos &&
        target.find("/.upload-") == std::string::npos)
      continue;
    struct stat s {};
    if (::stat(e.path().c_str(), &s) == 0 && S_ISREG(s.st_mode) && s.st_size > 0) ++found;
  }
  return found;
}

// An upload that ends early leaves nothing: the client goes away in the middle of each kind.
TEST_F(SpoolTest, AClientThatGoesAwayInTheMiddleOfAnUploadLeavesNothing) {
  {
    auto c = alice();
    ASSERT_EQ(c->command("newSession gone"), "OK ");
    c->send("putFile kept 5 0644 0\nkept!");
    ASSERT_EQ(c->untilFinal().back(), "OK file stored");
  }
  const std::string track = session("gone") + "/track001";
  struct Case {
    const char* what;
    std::vector<std::string> complete;  // commands answered before the cut
    std::string cut;                    // sent, then the connection ends
  };
  const Case cases[] = {
      {"putFile", {}, "putFile new 100000 0644 0\n" + bytesOf(40000)},
      {"putFile over a file", {}, "putFile kept 100000 0644 0\n" + bytesOf(40000)},
      {"putFileStart ... putFileContinue",
       {"putFileStart pieces", "putFileContinue 3\nabc"},
       "putFileContinue 100000\n" + bytesOf(40000)},
      {"putFileStart without its end", {"putFileStart unended", "putFileContinue 3\nabc"}, ""},
      {"putTrack", {}, "putTrack image 100000\n" + bytesOf(40000)},
  };
  for (const Case& k : cases) {
    auto c = alice();
    std::vector<std::string> opened;
    // The session is free once the previous connection's end has given it back.
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((opened = c->lines("openSession gone")).back() != "OK " &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(opened.back(), "OK ") << k.what;
    EXPECT_EQ(opened.front(), "HINT files 1") << k.what;
    for (const std::string& line : k.complete) {
      c->send(line + "\n");
      EXPECT_EQ(c->untilFinal().back().substr(0, 3), "OK ") << k.what << ": " << line;
    }
    c->send(k.cut);
    c->close();
  }
  auto c = alice();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (c->command("openSession gone") != "OK " && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // Each connection began a data track of its own; only the first holds a file.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(session("gone"))) {
    if (!e.is_directory()) files.push_back(e.path().string().substr(session("gone").size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/Kivserver.info", "/track001/kept"}));
  EXPECT_EQ(readFile(track + "/kept"), "kept!");
  EXPECT_EQ(readFile(session("gone") + "/Kivserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=5\n");
}

class FourSessionsTest : public SpoolTest {
 protected:
  std::string extraConfig() const override { return "maxOpenSessions = 4\n"; }
};

// A daemon killed in the middle of uploads: after the restart every finished file is whole,
// nothing of an unfinished one is there or counted, and the counters match the files.
TEST_F(FourSessionsTest, AfterAKillInTheMiddleOfUploadsTheSpoolHoldsOnlyWholeCountedFiles) {
  const size_t sizes[] = {1, 1024, 5000, 300000, 1 << 20};
  auto a = alice();
  ASSERT_EQ(a->command("newSession crash"), "OK ");
  for (size_t size : sizes) {
    a->send("putFile f" + std::to_string(size) + " " + std::to_string(size) + " 0644 0\n" +
            bytesOf(size));
    ASSERT_EQ(a->untilFinal().back(), "OK file stored");
  }
  a->send("putFile partial 3000000 0644 0\n" + bytesOf(700000));
  auto b = alice();
  ASSERT_EQ(b->command("newSession pieces"), "OK ");
  ASSERT_EQ(b->command("putFileStart seq"), "OK file created");
  b->send("putFileContinue 1000\n" + bytesOf(1000));
  ASSERT_EQ(b->untilFinal().back(), "OK file continued");
  b->send("putFileContinue 500000\n" + bytesOf(100000));
  auto d = alice();
  ASSERT_EQ(d->command("newSession image"), "OK ");
  d->send("putTrack image 400000\n" + bytesOf(200000));
  Client anonymous(d_.port);
  anonymous.untilFinal();
  ASSERT_EQ(anonymous.command("newSession"), "OK ");
  anonymous.send("putFile a 3 0644 0\nabc");
  ASSERT_EQ(anonymous.untilFinal().back(), "OK file stored");

  auto until = std::chrono::steady_clock::now() + 20s;
  while (uploadsInProgress(d_.child->pid()) < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(uploadsInProgress(d_.child->pid()), 3);
  d_.child->signal(SIGKILL);
  d_.child->wait();
  d_ = start(extraConfig());
  ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();

  const std::string track = session("crash") + "/track001";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(track)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f1", "f1024", "f1048576", "f300000", "f5000"}));
  for (size_t size : sizes) {
    EXPECT_EQ(readFile(track + "/f" + std::to_string(size)), bytesOf(size)) << size;
  }
  EXPECT_FALSE(fs::exists(session("pieces") + "/track001/seq"));
  EXPECT_FALSE(fs::exists(session("image") + "/track001.iso"));
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(spoolDir())) {
    std::string name = e.path().filename();
    // The anonymous connection's session went with it.
    EXPECT_EQ(name.rfind("alice-", 0), 0u) << name;
    for (const auto& f : fs::recursive_directory_iterator(e.path())) {
      std::string file = f.path().filename();
      EXPECT_TRUE(file[0] != '.' && file.find(".new-") == std::string::npos) << f.path();
    }
    EXPECT_EQ(recorded(e.path()), counted(e.path())) << name;
    total += counted(e.path()).first;
  }
  EXPECT_TRUE(
      d_.child->waitForOutput("sessionsTotal=3, sizeInKBytes = " + std::to_string(total) + ","))
      << d_.child->out();
  auto c = alice();
  EXPECT_EQ(c->lines("openSession crash"),
            (std::vector<std::string>{"HINT files 5", "HINT tracks 1", "OK "}));
}

// Small files come faster than the info file is rewritten: a daemon killed between two
// rewrites restarts with counters recounted from the files present, and the next track takes
// a number no track had.
TEST_F(SpoolTest, CountersAreRightAfterAKillBetweenTwoInfoFileRewrites) {
  auto a = alice();
  ASSERT_EQ(a->command("newSession quick"), "OK ");
  constexpr int kFiles = 40;
  std::string uploads;
  for (int i = 0; i < kFiles; ++i) {
    uploads += "putFile f" + std::to_string(i) + " 700 0644 0\n" + bytesOf(700);
  }
  a->send(uploads);
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(a->untilFinal().back(), "OK file stored") << i;
  a->send("putTrack image 5000\n" + bytesOf(5000));
  ASSERT_EQ(a->untilFinal().back(), "OK file stored");
  d_.child->signal(SIGKILL);
  d_.child->wait();
  d_ = start(extraConfig());
  ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();

  EXPECT_EQ(recorded(session("quick")), counted(session("quick")));
  EXPECT_EQ(counted(session("quick")), (std::pair<int64_t, int>{kFiles + 5, kFiles}));
  auto b = alice();
  EXPECT_EQ(
      b->lines("openSession quick"),
      (std::vector<std::string>{"HINT files " + std::to_string(kFiles), "HINT tracks 2", "OK "}));
  b->send("putTrack image 3\nabc");
  ASSERT_EQ(b->untilFinal().back(), "OK file stored");
  EXPECT_EQ(readFile(session("quick") + "/track003.iso"), "abc");
  EXPECT_EQ(readFile(session("quick") + "/track002.iso"), bytesOf(5000));
}

// Local linking: what a client on the server machine uploads may become a link to the file it
// names, but only when the bytes agree and every local user could read that file anyway.
TEST_F(SpoolTest, LocalClientsLinkMatchingPublicFilesInsteadOfStoringThem) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string shared = exportDir() + "/big.bin";
  writeFile(shared, big);
  ::chmod(shared.c_str(), 0644);
  const std::string secret = exportDir() + "/secret.bin";
  writeFile(secret, big.substr(0, 1000));
  ::chmod(secret.c_str(), 0600);

  auto c = alice();
  ASSERT_EQ(c->command("newSession local"), "OK ");
  struct Case {
    const char* name;
    std::string path;
    std::string upload;
    const char* from;
    std::vector<std::string> replies;
    bool linked;
  };
  const Case cases[] = {
      // Linked once the first mebibyte agrees; the rest is dropped.
      {"whole", shared, big, "127.0.0.1", {"OK file linked", "OK file linked"}, true},
      // Shorter than a mebibyte and equal to the beginning: linked at the end.
      {"short",
       shared,
       big.substr(0, 100 << 10),
       "127.0.0.1",
       {"OK file continued", "OK file continued"},
       true},
      {"differs",
       shared,
       big.substr(0, 5000) + "!" + big.substr(5001, 200000),
       "127.0.0.1",
       {"OK file continued", "OK file continued"},
       false},
      {"private",
       secret,
       big.substr(0, 1000),
       "127.0.0.1",
       {"OK file continued", "OK file continued"},
       false},
      {"remote",
       shared,
       big.substr(0, 1000),
       "127.0.0.2",
       {"OK file continued", "OK file continued"},
       false},
  };
  for (const Case& k : cases) {
    Client* client = c.get();
    std::unique_ptr<Client> remote;
    if (std::string(k.from) != "127.0.0.1") {
      remote = alice(k.from);
      ASSERT_EQ(remote->command("newSession remote"), "OK ");
      client = remote.get();
    }
    ASSERT_EQ(client->command(std::string("putFileStart ") + k.name + " " + k.path),
              "OK file created");
    size_t half = k.upload.size() / 2;
    client->send("putFileContinue " + std::to_string(half) + "\n" + k.upload.substr(0, half));
    EXPECT_EQ(client->untilFinal().back(), k.replies[0]) << k.name;
    client->send("putFileContinue " + std::to_string(k.upload.size() - half) + "\n" +
                 k.upload.substr(half));
    EXPECT_EQ(client->untilFinal().back(), k.replies[1]) << k.name;
    EXPECT_EQ(client->command("putFileEnd 0644 0"), "OK file closed") << k.name;
    std::string stored = (remote ? session("remote") : session("local")) + "/track001/" + k.name;
    EXPECT_EQ(fs::is_symlink(stored), k.linked) << k.name;
    if (k.linked) {
      EXPECT_EQ(fs::read_symlink(stored), k.path) << k.name;
    } else {
      EXPECT_EQ(readFile(stored), k.upload) << k.name;
    }
  }
  EXPECT_TRUE(d_.child->waitForOutput(shared + " does not match"));
}

class OneSessionTest : public SpoolTest {
  std::string extraConfig() const override { return "maxOpenSessions = 1\n"; }
};

TEST_F(OneSessionTest, FurtherConnectionsWaitForASlotOrCancel) {
  auto first = alice();
  ASSERT_EQ(first->command("newSession one"), "OK ");
  auto second = alice();
  second->send("newSession two\n");
  auto third = alice();
  third->send("newSession three\n");
  // Ranks are told while they wait; a cancel ends the third's wait.
  third->send("cancel\n");
  std::vector<std::string> answer = third->untilFinal();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.front(), "HINT rank 2");
  EXPECT_EQ(answer.back(), "ERR Waiting for session cancelled.");

  EXPECT_EQ(first->command("closeSession"), "OK ");
  std::vector<std::string> admitted = second->untilFinal();
  ASSERT_FALSE(admitted.empty());
  EXPECT_EQ(admitted.back(), "OK ");
  EXPECT_TRUE(fs::exists(session("two") + "/Kivserver.info"));
  EXPECT_EQ(third->command("noop"), "OK ");
}

}  // namespace
