// Sessions, uploads, listings and projects as a client sees them, checked against what lands
// in the spool, export and projects folders of a real daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

  // The counters are on disk after every finished file, not only when the session closes, and
  // follow what is stored: the removed file is no longer counted.
  EXPECT_EQ(readFile(session("disc") + "/Kivserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  EXPECT_EQ(c->command("closeSession"), "OK ");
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
