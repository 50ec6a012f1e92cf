// The spool store and its sessions on real directories: admission rules, space accounting,
// the quota and free-space rules with least-recently-used removal (on a small tmpfs mounted
// by the test when it runs as root), the info file and the track walk.

#include "store/Store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "queue/WriterSlots.h"
#include "store/Session.h"
#include "support/TestSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

// Bytes from memory, as a client connection would deliver them.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t readSome(char* bytes, size_t max) override {
    size_t n = std::min(max, bytes_.size() - pos_);
    std::memcpy(bytes, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The connection side: admitted at once when its rank allows.
class Connection : public StoreClient {
 public:
  explicit Connection(int number) : number_(number) {}
  int connectionNumber() const override { return number_; }
  int waitForService(Queue& queue, int threshold, int id) override {
    return queue.getRank(id) <= threshold ? 0 : 1;
  }

 private:
  int number_;
};

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    configDir_ = new TempDir;
    writeFile(configDir_->file("config"), "logLevel = 5\n");
    config_ = std::make_unique<Config>();
    config_->load(ConfigLocation{configDir_->path(), configDir_->file("config")});
  }
  static void TearDownTestSuite() {
    config_.reset();
    delete configDir_;
    configDir_ = nullptr;
  }

  void SetUp() override { configure({}); }
  void TearDown() override {
    store_.reset();
    if (mounted_) ::umount2(spool().c_str(), MNT_DETACH);
  }

  std::string spool() const { return dir_.file("spool"); }

  struct Settings {
    int maxOpenSessions = 3;
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int reservedMBytes = 0;
    bool removeSessions = false;
  };
  void configure(const Settings& s) {
    fs::create_directories(spool());
    Config& config = *config_;
    config.setFileValue("spoolDir", String(spool()));
    config.setFileValue("maxOpenSessions", String(std::to_string(s.maxOpenSessions)));
    config.setFileValue("maxMBytesInSpoolDir", String(std::to_string(s.maxMBytesInSpoolDir)));
    config.setFileValue("maxMBytesPerSession", String(std::to_string(s.maxMBytesPerSession)));
    config.setFileValue("reservedMBytes", String(std::to_string(s.reservedMBytes)));
    config.applyFileValues();
    config.updateMembers([&s](ConfigMembers& m) { m.removeSessions = s.removeSessions; });
  }
  // A small file system of its own for the spool; false when the test cannot mount one.
  bool mountSpool(int megabytes) {
    if (::geteuid() != 0) return false;
    fs::create_directories(spool());
    std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", spool().c_str(), "tmpfs", 0, options.c_str()) == 0;
    return mounted_;
  }
  Store& store() {
    if (!store_) store_ = std::make_shared<Store>(*config_, WriterSlots::get());
    return *store_;
  }
  std::unique_ptr<Session> open(const char* name, bool fresh = true, int connection = 1) {
    Connection c(connection);
    return store().createSession(c, String("alice"), String(name), fresh);
  }
  static void upload(Session& session, const std::string& name, size_t bytes) {
    StringSource in(std::string(bytes, 'k'));
    session.putFile(in, String(name), static_cast<int64_t>(bytes), 0644, 0);
  }
  // Makes a closed session look as if it was last used at t.
  void age(const char* name, time_t t) const {
    timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (spool() + "/alice-" + name).c_str(), times, 0);
  }

  static TempDir* configDir_;
  static std::unique_ptr<Config> config_;  // the store's own, apart from the daemon's
  TempDir dir_;
  LogCapture log_{dir_};
  std::shared_ptr<Store> store_;
  bool mounted_ = false;
};

TempDir* StoreTest::configDir_ = nullptr;
std::unique_ptr<Config> StoreTest::config_;

TEST_F(StoreTest, SessionIdsHoldOneDashAndAtMost64Characters) {
  struct Case {
    std::string owner, name, id;
  };
  const std::string longOwner(70, 'o');
  const Case cases[] = {
      {"a/b-c", "x-y", "a_b_c-x_y"},
      {":guest", "0001", ":guest-0001"},
      {longOwner, "name", std::string(63, 'o') + "-"},
      {"bob", std::string(80, 'n'), "bob-" + std::string(60, 'n')},
      {"", "", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store::sessionID(String(c.owner), String(c.name)).str(), c.id) << c.owner;
  }
}

TEST_F(StoreTest, SessionsAreCreatedReopenedReplacedAndRemovedOnlyWhenClosed) {
  auto session = open("a");
  const std::string dir = spool() + "/alice-a";
  EXPECT_EQ(readFile(dir + "/Kivserver.info"), "");
  EXPECT_EQ(store().getOpenSessions(), 1);
  EXPECT_EQ(store().getSessionsTotal(), 1);
  EXPECT_EQ(thrown([&] { open("a"); }), "The session ID is already active.");
  EXPECT_EQ(thrown([&] { store().remove(String("alice-a")); }), "Cannot remove an active session.");
  EXPECT_TRUE(fs::exists(dir));
  upload(*session, "f", 10);
  session.reset();
  EXPECT_EQ(readFile(dir + "/Kivserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  EXPECT_EQ(store().getOpenSessions(), 0);

  // Re-opened: contents kept, marked as just used.
  age("a", 1000);
  session = open("a", false);
  EXPECT_EQ(session->counters().files, 1);
  struct stat status {};
  ASSERT_EQ(::stat(dir.c_str(), &status), 0);
  EXPECT_GT(status.st_mtime, 1000);
  EXPECT_TRUE(fs::exists(dir + "/track001/f"));
  session.reset();
  // Fresh over the same name: the old contents go, the count stays.
  session = open("a", true);
  EXPECT_FALSE(fs::exists(dir + "/track001"));
  EXPECT_EQ(store().getSessionsTotal(), 1);
  session.reset();

  writeFile(spool() + "/alice-plain", "not a session");
  EXPECT_EQ(thrown([&] { open("plain"); }), "Cannot get session directory.");

  // Removing what is not there only says so.
  store().remove(String("alice-nothing"));
  EXPECT_NE(log_.text().find("remove(" + spool() + "/alice-nothing)"), std::string::npos);
}

TEST_F(StoreTest, SpaceIsAccountedPerWriteInWholeKilobytesAndNeverGoesNegative) {
  auto session = open("k");
  UniqueFd fd(::open((spool() + "/alice-k/raw").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string bytes(1025, 'b');
  for (auto [length, kb] : {std::pair{1, 1}, {1024, 1}, {1025, 2}, {0, 0}}) {
    int64_t before = store().getSizeInKBytes();
    store().write(bytes.data(), static_cast<size_t>(length), fd.get());
    EXPECT_EQ(store().getSizeInKBytes() - before, kb) << length;
  }
  session->copy("x", 1, fd.get());
  EXPECT_EQ(session->counters().sizeInKBytes, 1);
  session.reset();

  // A session the store never counted claims more than the store holds.
  fs::create_directories(spool() + "/alice-foreign");
  writeFile(spool() + "/alice-foreign/Kivserver.info", "sizeInKBytes=500000\n");
  store().remove(String("alice-foreign"));
  EXPECT_EQ(store().getSizeInKBytes(), 0);

  // A new store counts what the spool holds: the raw file's 2051 bytes and the upload.
  session = open("counted");
  upload(*session, "f", 3000);
  session.reset();
  store_.reset();
  EXPECT_EQ(store().getSizeInKBytes(), 3 + 3);
  EXPECT_EQ(store().getSessionsTotal(), 2);
}

TEST_F(StoreTest, SessionLimitIsCheckedBeforeAnyByteIsWritten) {
  configure({.maxMBytesPerSession = 1});
  auto session = open("small");
  StringSource in(std::string(1025 * 1024, 'z') + "next");
  EXPECT_EQ(thrown([&] { session->putFile(in, String("big"), 1025 * 1024, 0644, 0); }),
            "session to big");
  // The refused bytes are consumed; what follows is the next thing to read. The refused file
  // is not there at all.
  EXPECT_EQ(in.left(), 4u);
  EXPECT_FALSE(fs::exists(spool() + "/alice-small/track001/big"));
  EXPECT_EQ(session->counters().files, 0);
  upload(*session, "fits", 1024 * 1024);
}

// Counts follow what is stored: a client that uploads and removes, again and again, never
// reaches its session's limit or the spool's quota, and never costs another user a session.
TEST_F(StoreTest, RemovedAndReplacedFilesAreNoLongerCounted) {
  configure({.maxMBytesInSpoolDir = 3, .maxMBytesPerSession = 2});
  {
    auto keep = open("keep");
    upload(*keep, "small", 100);
  }
  age("keep", 1000);
  auto churn = open("churn", true, 2);
  for (int round = 0; round < 7; ++round) {
    upload(*churn, "big", 1536 * 1024);
    EXPECT_EQ(churn->counters().sizeInKBytes, 1536) << round;
    churn->remove(String("big"));
    EXPECT_EQ(churn->counters().sizeInKBytes, 0) << round;
    EXPECT_EQ(churn->counters().files, 0) << round;
    EXPECT_EQ(store().getSizeInKBytes(), 1) << round;
  }
  EXPECT_TRUE(fs::exists(spool() + "/alice-keep/track001/small"));
  upload(*churn, "tiny", 4);

  // Uploading over a file, or over a tree, counts only what replaces it.
  upload(*churn, "f", 5000);
  churn->mkdir(String("tree/inner"), 0755, 0);
  upload(*churn, "tree/inner/a", 3000);
  upload(*churn, "tree/b", 3000);
  EXPECT_EQ(churn->counters().files, 4);
  upload(*churn, "f", 10);
  upload(*churn, "tree", 2048);
  EXPECT_EQ(churn->counters().files, 3);
  EXPECT_EQ(churn->counters().sizeInKBytes, 1 + 1 + 2);
  EXPECT_EQ(store().getSizeInKBytes(), 1 + 1 + 1 + 2);
  // In pieces, each counted in whole kilobytes while it arrives; the file counts as its size.
  churn->putFileStart(String("pieces"));
  for (int i = 0; i < 10; ++i) churn->putFileContinue("0123456789", 10);
  churn->putFileEnd(0644, 0);
  EXPECT_EQ(churn->counters().sizeInKBytes, 1 + 1 + 2 + 1);
  churn.reset();
  EXPECT_EQ(readFile(spool() + "/alice-churn/Kivserver.info"),
            "sizeInKBytes=5\nfiles=4\ntracks=1\n");
}

// An upload is whole or absent: whatever ends it early leaves the name as it was and counts
// nothing, on a file system that really runs full.
TEST_F(StoreTest, AnUploadThatFailsLeavesTheNameAsItWasAndCountsNothing) {
  if (!mountSpool(4)) GTEST_SKIP() << "needs root to mount a small tmpfs for the spool";
  auto s = open("full");
  const std::string track = spool() + "/alice-full/track001/";
  upload(*s, "kept", 1000);
  struct statvfs before {};
  ASSERT_EQ(::statvfs(spool().c_str(), &before), 0);
  auto counted = [&] { return std::pair{s->counters().sizeInKBytes, store().getSizeInKBytes()}; };
  const auto start = counted();
  EXPECT_EQ(start, (std::pair<int64_t, int64_t>{1, 1}));

  struct Case {
    const char* what;
    std::function<void()> upload;
    const char* error;
  };
  const Case cases[] = {
      {"a new file the disk cannot hold", [&] { upload(*s, "huge", 6 << 20); },
       "out of disk space"},
      {"over an existing file", [&] { upload(*s, "kept", 6 << 20); }, "out of disk space"},
      {"data that stop early",
       [&] {
         StringSource in(std::string(5000, 'x'));
         s->putFile(in, String("short"), 10000, 0644, 0);
       },
       "unexpected end of inStream"},
      {"a piece of a file in pieces",
       [&] {
         s->putFileStart(String("pieces"));
         StringSource in(std::string(3 << 20, 'p'));
         s->putFileData(in, 3 << 20);
         StringSource more(std::string(3 << 20, 'q'));
         s->putFileData(more, 3 << 20);
       },
       "out of disk space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown(c.upload), c.error) << c.what;
    EXPECT_EQ(counted(), start) << c.what;
    EXPECT_EQ(readFile(track + "kept"), std::string(1000, 'k')) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(track)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept"}) << c.what;
    // The bytes of the dropped file are given back to the file system.
    struct statvfs after {};
    ASSERT_EQ(::statvfs(spool().c_str(), &after), 0);
    EXPECT_GE(after.f_bavail + 2, before.f_bavail) << c.what;
  }
  // After the piece that failed, the file is gone: its continuation and end find nothing.
  StringSource in("abc");
  EXPECT_EQ(thrown([&] { s->putFileData(in, 3); }), "no open file");
  s->putFileEnd(0644, 0);
  EXPECT_FALSE(fs::exists(track + "pieces"));

  // A continued image track is cut back to what it was before the failing piece.
  EXPECT_EQ(s->newTrack(String("image"), false), 2);
  StringSource first("first");
  s->putTrack(first, 5);
  const auto withTrack = counted();
  StringSource rest(std::string(6 << 20, 'i'));
  EXPECT_EQ(thrown([&] { s->putTrack(rest, 6 << 20); }), "out of disk space");
  EXPECT_EQ(readFile(spool() + "/alice-full/track002.iso"), "first");
  EXPECT_EQ(counted(), withTrack);
  // A new track whose first piece fails is not there, and its number is taken again.
  EXPECT_EQ(s->newTrack(String("image"), false), 3);
  StringSource big(std::string(6 << 20, 'j'));
  EXPECT_EQ(thrown([&] { s->putTrack(big, 6 << 20); }), "out of disk space");
  EXPECT_FALSE(fs::exists(spool() + "/alice-full/track003.iso"));
  EXPECT_EQ(s->newTrack(String("image"), false), 3);
  s.reset();
  EXPECT_EQ(readFile(spool() + "/alice-full/Kivserver.info"),
            "sizeInKBytes=2\nfiles=1\ntracks=3\n");
}

// A file opened with putFileStart that the client never ends is not stored.
TEST_F(StoreTest, AFileLeftOpenWhenTheSessionEndsIsDropped) {
  auto s = open("open");
  s->putFileStart(String("whole"));
  s->putFileContinue("abc", 3);
  s->putFileStart(String("unended"));  // the next file ends the one before
  s->putFileContinue("def", 3);
  s.reset();
  const std::string track = spool() + "/alice-open/track001/";
  EXPECT_EQ(readFile(track + "whole"), "abc");
  EXPECT_FALSE(fs::exists(track + "unended"));
  EXPECT_EQ(readFile(spool() + "/alice-open/Kivserver.info"),
            "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  EXPECT_EQ(store().getSizeInKBytes(), 1);
}

// At start-up the store counts what is there: anonymous sessions (their connections are gone)
// and what interrupted uploads and rewrites left are removed, stale counters are recounted.
TEST_F(StoreTest, StartUpRemovesLeftoversAndRecountsTheSessions) {
  {
    auto s = open("stale");
    upload(*s, "a", 3000);
    upload(*s, "dir/b", 100);
    EXPECT_EQ(s->newTrack(String("image"), false), 2);
    StringSource image(std::string(2048, 'i'));
    s->putTrack(image, 2048);
  }
  const std::string dir = spool() + "/alice-stale";
  writeFile(dir + "/Kivserver.info", "sizeInKBytes=999\nfiles=9\ntracks=7\n");
  writeFile(dir + "/.upload-Ab12Cd", std::string(5000, 'u'));
  writeFile(dir + "/Kivserver.info.new-123-4", "sizeInKBytes=1\n");
  age("stale", 1000);
  for (const char* anonymous : {":unknown_bob_unknown-0001", ":guest-0007"}) {
    fs::create_directories(spool() + "/" + anonymous + "/track001");
    writeFile(spool() + "/" + anonymous + "/Kivserver.info", "sizeInKBytes=4\n");
    writeFile(spool() + "/" + anonymous + "/track001/f", std::string(4000, 'f'));
  }
  fs::create_directories(spool() + "/alice-fine/track001");
  writeFile(spool() + "/alice-fine/track001/f", "1");
  writeFile(spool() + "/alice-fine/Kivserver.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n");

  store_.reset();
  EXPECT_EQ(store().getSessionsTotal(), 2);
  EXPECT_EQ(store().getSizeInKBytes(), 3 + 1 + 2 + 1);
  // The track counter never goes down: numbers a crash may have used stay used.
  EXPECT_EQ(readFile(dir + "/Kivserver.info"), "sizeInKBytes=6\nfiles=2\ntracks=7\n");
  EXPECT_FALSE(fs::exists(dir + "/.upload-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir + "/Kivserver.info.new-123-4"));
  EXPECT_FALSE(fs::exists(spool() + "/:unknown_bob_unknown-0001"));
  EXPECT_FALSE(fs::exists(spool() + "/:guest-0007"));
  // The recount is not a use: the session keeps its place among the oldest.
  struct stat status {};
  ASSERT_EQ(::stat(dir.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1000);
  EXPECT_NE(log_.text().find("recounted " + dir), std::string::npos);
}

// A session directory is a real directory: a link in its place is refused, as a link on the
// way of an upload is, and the info file is never written through a link.
TEST_F(StoreTest, LinksInPlaceOfASessionOrItsInfoFileAreNeverFollowed) {
  const std::string elsewhere = dir_.file("elsewhere");
  fs::create_directories(elsewhere);
  writeFile(elsewhere + "/Kivserver.info", "sizeInKBytes=1\n");
  fs::create_symlink(elsewhere, spool() + "/alice-lnk");
  store_.reset();
  EXPECT_EQ(store().getSessionsTotal(), 0);
  EXPECT_EQ(thrown([&] { open("lnk", false); }), "file name contains link");
  EXPECT_EQ(thrown([&] { open("lnk", true); }), "file name contains link");
  EXPECT_EQ(readFile(elsewhere + "/Kivserver.info"), "sizeInKBytes=1\n");
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "Kivserver.info");
  EXPECT_TRUE(fs::is_symlink(spool() + "/alice-lnk"));

  // An info file that is a link is replaced, its target left alone.
  auto s = open("info");
  const std::string outside = dir_.file("outside");
  writeFile(outside, "mine");
  fs::remove(spool() + "/alice-info/Kivserver.info");
  fs::create_symlink(outside, spool() + "/alice-info/Kivserver.info");
  upload(*s, "f", 1);
  s.reset();
  EXPECT_EQ(readFile(outside), "mine");
  EXPECT_FALSE(fs::is_symlink(spool() + "/alice-info/Kivserver.info"));
  EXPECT_EQ(readFile(spool() + "/alice-info/Kivserver.info"),
            "sizeInKBytes=1\nfiles=1\ntracks=1\n");
}

TEST_F(StoreTest, QuotaRemovesTheLeastRecentlyUsedClosedSessions) {
  configure({.maxMBytesInSpoolDir = 2});
  for (const char* name : {"old", "older", "recent"}) {
    auto s = open(name);
    upload(*s, "f", 600 * 1024);
  }
  age("older", 1000);
  age("old", 2000);
  age("recent", 3000);
  auto current = open("current");
  upload(*current, "f", 300 * 1024);  // 2100 KB: over the quota by one session
  EXPECT_FALSE(fs::exists(spool() + "/alice-older"));
  EXPECT_TRUE(fs::exists(spool() + "/alice-old"));
  EXPECT_TRUE(fs::exists(spool() + "/alice-recent"));
  EXPECT_LE(store().getSizeInKBytes(), 2048);
  EXPECT_NE(log_.text().find(", maxSizeInKBytes = 2048"), std::string::npos) << log_.text();

  // Open sessions are never removed: when nothing else is left, the write fails.
  auto other = open("other", true, 2);
  upload(*other, "g", 100 * 1024);
  EXPECT_EQ(thrown([&] { upload(*current, "h", 2 << 20); }), "out of disk space");
  EXPECT_FALSE(fs::exists(spool() + "/alice-old"));
  EXPECT_FALSE(fs::exists(spool() + "/alice-recent"));
  EXPECT_TRUE(fs::exists(spool() + "/alice-other/track001/g"));
}

TEST_F(StoreTest, FreeSpaceRuleKeepsTheReserveOnASmallFileSystem) {
  if (!mountSpool(8)) GTEST_SKIP() << "needs root to mount a small tmpfs for the spool";
  configure({.reservedMBytes = 3});
  {
    auto s = open("first");
    upload(*s, "f", 3 << 20);
  }
  age("first", 1000);
  auto s = open("second");
  // 3 MB free of 8 would leave less than the reserve: the closed session makes room.
  upload(*s, "f", 3 << 20);
  EXPECT_FALSE(fs::exists(spool() + "/alice-first"));
  EXPECT_EQ(fs::file_size(spool() + "/alice-second/track001/f"), 3u << 20);
  EXPECT_NE(log_.text().find("freeSpace: free = "), std::string::npos);

  // Nothing left to remove: a full file system ends the upload cleanly.
  configure({.reservedMBytes = 0});
  s.reset();
  store_.reset();
  s = open("second", false);
  EXPECT_EQ(thrown([&] { upload(*s, "g", 6 << 20); }), "out of disk space");
}

// Uploads of several sessions at once write side by side: together they make room by removing
// the closed sessions, every file arrives whole, and the store's size is the sum of what the
// sessions count, which is what their files hold.
TEST_F(StoreTest, ParallelUploadsMakeRoomTogetherAndKeepTheCountersExact) {
  if (!mountSpool(13)) GTEST_SKIP() << "needs root to mount a small tmpfs for the spool";
  configure({.maxOpenSessions = 4, .reservedMBytes = 2});
  for (const char* name : {"old", "older"}) {
    auto s = open(name);
    upload(*s, "f", 2 << 20);
  }
  age("older", 1000);
  age("old", 2000);
  constexpr int kSessions = 4;
  constexpr int kFiles = 10;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(open(("new" + std::to_string(i)).c_str(), true, i + 1));
  }
  std::vector<std::string> errors(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      try {
        for (int f = 0; f < kFiles; ++f) {
          const size_t bytes = 250 * 1024 + static_cast<size_t>(i * 1000 + f * 7);
          StringSource in(std::string(bytes, static_cast<char>('a' + i)));
          sessions[i]->putFile(in, String("f" + std::to_string(f)), static_cast<int64_t>(bytes),
                               0644, 0);
        }
      } catch (const Exception& e) {
        errors[i] = e.getMessage().str();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(kSessions));
  EXPECT_FALSE(fs::exists(spool() + "/alice-older"));
  EXPECT_FALSE(fs::exists(spool() + "/alice-old"));
  int64_t sum = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string track = spool() + "/alice-new" + std::to_string(i) + "/track001/";
    int64_t kilobytes = 0;
    for (int f = 0; f < kFiles; ++f) {
      const size_t bytes = 250 * 1024 + static_cast<size_t>(i * 1000 + f * 7);
      const std::string path = track + "f" + std::to_string(f);
      EXPECT_EQ(readFile(path), std::string(bytes, static_cast<char>('a' + i))) << path;
      kilobytes += static_cast<int64_t>((bytes + 1023) / 1024);
    }
    EXPECT_EQ(sessions[i]->counters().sizeInKBytes, kilobytes) << i;
    EXPECT_EQ(sessions[i]->counters().files, kFiles) << i;
    sum += kilobytes;
  }
  EXPECT_EQ(store().getSizeInKBytes(), sum);
  sessions.clear();
  EXPECT_EQ(store().getSizeInKBytes(), sum);
}

// While a writer writes with its buffer not full, an upload waits before it writes anything,
// and goes on when the writer's buffer is full again; the store admits sessions meanwhile.
TEST_F(StoreTest, UploadsWaitWhileAWriterWritesWithALowFifoWithoutHoldingTheStore) {
  config_->updateMembers([](ConfigMembers& m) { m.writers.resize(1); });
  WriterSlots::get().update(0, [](WriterStatus& w) {
    w.state = WriterStatus::kWriting;
    w.fifo = 60;
  });
  auto s = open("waits");
  std::atomic<bool> done{false};
  std::thread uploader([&] {
    upload(*s, "f", 5000);
    done = true;
  });
  // Long enough for the upload to reach the wait; the order below does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto admission = std::async(std::launch::async, [&] { return open("admitted", true, 2); });
  bool admitted = admission.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  bool waited = !done;
  WriterSlots::get().update(0, [](WriterStatus& w) { w.fifo = 100; });
  uploader.join();
  WriterSlots::get().update(0, [](WriterStatus& w) { w.state = WriterStatus::kFree; });
  config_->updateMembers([](ConfigMembers& m) { m.writers.clear(); });
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(waited);
  EXPECT_NE(admission.get(), nullptr);
  EXPECT_EQ(readFile(spool() + "/alice-waits/track001/f"), std::string(5000, 'k'));
}

TEST_F(StoreTest, LargeSettingsAreComputedIn64Bits) {
  // 4096 MB are 2^32 bytes: in 32 bits the reserve would be nothing at all.
  if (mountSpool(8)) {
    configure({.reservedMBytes = 4096});
    auto s = open("reserve");
    EXPECT_EQ(thrown([&] { upload(*s, "f", 10); }), "out of disk space");
  }
  // 3,000,000 MB are more KB than 32 bits hold: the quota must not turn negative.
  configure({.maxMBytesInSpoolDir = 3000000});
  store_.reset();
  auto s = open("quota");
  upload(*s, "f", 10);
  EXPECT_EQ(store().getMaxSizeInKBytes(), int64_t{3000000} * 1024);
}

TEST_F(StoreTest, TracksAreNumberedWalkedAndNeverReused) {
  auto session = open("tracks");
  upload(*session, "a", 1);
  EXPECT_EQ(session->newTrack(String("image"), false), 2);
  StringSource image("iso-bytes");
  session->putTrack(image, 9);
  upload(*session, "b", 1);
  const std::string dir = spool() + "/alice-tracks/";
  EXPECT_EQ(readFile(dir + "track002.iso"), "iso-bytes");
  EXPECT_TRUE(fs::is_directory(dir + "track003"));

  std::vector<std::string> walked;
  for (auto t = session->firstTrack(); t; t = session->nextTrack()) walked.push_back(*t);
  EXPECT_EQ(walked,
            (std::vector<std::string>{dir + "track001", dir + "track002.iso", dir + "track003"}));

  // putFileStart over a tree replaces the tree by the file.
  session->mkdir(String("x/y"), 0755, 5);
  upload(*session, "x", 2);
  EXPECT_TRUE(fs::is_regular_file(dir + "track003/x"));
  session.reset();

  // Counters that lag behind the tracks present (a crash before the last rewrite) never make
  // a new track take an old number.
  writeFile(dir + "Kivserver.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  session = open("tracks", false);
  EXPECT_EQ(session->newTrack(String("dir"), false), 4);
  // A missing number ends the walk.
  fs::remove(dir + "track002.iso");
  walked.clear();
  for (auto t = session->firstTrack(); t; t = session->nextTrack()) walked.push_back(*t);
  EXPECT_EQ(walked, (std::vector<std::string>{dir + "track001"}));
}

TEST_F(StoreTest, RemoveSessionsDeletesASessionWhenItCloses) {
  configure({.removeSessions = true});
  auto session = open("gone");
  upload(*session, "f", 10);
  session.reset();
  EXPECT_FALSE(fs::exists(spool() + "/alice-gone"));
  EXPECT_EQ(store().getSessionsTotal(), 0);
  EXPECT_EQ(store().getSizeInKBytes(), 0);
}

}  // namespace
