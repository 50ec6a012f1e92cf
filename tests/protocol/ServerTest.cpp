// The command handler from the inside: a handler on one end of a socket pair, the test as its
// client on the other. Which reply lines reach the client and which are held back, what is
// logged, and what a long-running command learns from the lines the client (or a thread of
// the same connection) sends meanwhile.

#include "protocol/Server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "queue/WriterSlots.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// The handler with the state a test sets up or looks at.
class TestServer : public ServerPro {
 public:
  using Server::jobLogCounter_;
  using Server::line_;
  using Server::options_;
  using Server::owner_;
  using Server::pendingLine_;
  using Server::quit_;
  using Server::readCommand;
  using Server::serial_;
  using Server::startTime_;
  explicit TestServer(int fd) : ServerPro(fd, Services::current()) {}
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folds a line equal to the one before it; a line of this test's own comes first,
    // so that the first line a test looks for is never folded into the last test's.
    Log::get().write(1, String::tmpRoot.append("capture ").append(dir_.path()));
    writeFile(dir_.file("config"), "logDir=" + dir_.path() + "\nanonymousUse=on\nwaitForCD=7\n");
    {
      EnvVar directory("KivserverConfig", dir_.file("config").c_str());
      Config::get().load("");
    }
    ASSERT_EQ(Config::get().getErrorText().str(), "");

    reconnect();
  }
  // A new connection in place of the one before.
  void reconnect() {
    server_.reset();
    if (client_ >= 0) ::close(client_);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_ = std::make_unique<TestServer>(pair[0]);
    client_ = pair[1];
  }
  void TearDown() override {
    server_.reset();  // its "connects" line goes into the test's directory
    ::close(client_);
    for (int slot = 0; slot < WriterSlots::kSlots; ++slot) WriterSlots::get().release(slot);
  }

  // Everything the handler has written so far. Its writes are complete when they return, so
  // nothing is on its way.
  std::string received() { return readAvailable(client_); }
  void send(const std::string& bytes) { sendAll(client_, bytes); }
  std::string log() const { return readFile(dir_.file("log")); }
  bool logged(const std::string& pattern) const { return occurrences(pattern) > 0; }
  int occurrences(const std::string& pattern) const {
    std::string text = log();
    std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  }

  // A thread id that is not the test's: a worker of this connection that is not running.
  static pid_t otherThread() { return threadId() + 1; }

  TempDir dir_;
  LogCapture capture_{dir_, 10};  // every level the handler uses
  std::unique_ptr<TestServer> server_;
  int client_ = -1;
};

TEST_F(ServerTest, OneFinalReplyPerCommandCutAtItsFirstNewline) {
  Response& response = server_->response();
  response.beginCommand();
  response.beginCommand();
  response.finish(Reply::okf("stored %d files", 3));
  response.err("no such file: %s\nsecond line");
  EXPECT_EQ(response.openCommands(), 0);
  EXPECT_EQ(received(), "OK stored 3 files\nERR no such file: %s\n");

  // A command that answers twice: the second answer is not sent.
  response.ok("again");
  response.finish(Reply::err("and again"));
  EXPECT_EQ(received(), "");
  EXPECT_EQ(response.openCommands(), 0);
  EXPECT_TRUE(logged(" L3 error: openCommands = 0\n")) << log();
}

TEST_F(ServerTest, NothingReachesADetachedClientWhileCommandsStillRun) {
  server_->options_.protocolVersion = 5;
  WriterSlots::get().take(0, threadId(), server_->serial_);
  server_->response().detach();
  server_->setShowCdrecord();
  server_->response().beginCommand();

  server_->response().ok("done");
  server_->response().err("failed");
  server_->reply("INFO", "%s", "info");
  server_->reply("CDRECORD", String("cdrecord"));
  server_->replyNumbered(301, String("numbered"), 3);
  server_->waitForCDText();
  send("setVolumeID OFFLINE\n");
  server_->readCommand();

  EXPECT_EQ(received(), "");
  EXPECT_EQ(server_->options_.volumeID.str(), "OFFLINE");
  EXPECT_TRUE(logged(" L3 301 W0 numbered\n")) << "the log still sees it\n" << log();
}

TEST_F(ServerTest, InformationalLinesAreCutAtTheirFirstNewline) {
  server_->reply("INFO", "%s", "first\nsecond");
  server_->reply("INFO", String("50%s done\nrest"));
  server_->reply("HINT", String("\nall after the newline"));
  server_->replyNumbered(302, String("numbered\ntail"), 10);
  EXPECT_EQ(received(), "INFO first\nINFO 50%s done\nHINT \n302 numbered\n");
}

TEST_F(ServerTest, CdrecordAndMkisofsLinesOnlyWhenAskedFor) {
  struct Case {
    bool showCdrecord;
    bool showMkisofs;
    const char* expected;
  };
  const Case cases[] = {
      {false, false, "INFO i\n"},
      {true, false, "CDRECORD c\nINFO i\n"},
      {false, true, "MKISOFS m\nINFO i\n"},
      {true, true, "CDRECORD c\nMKISOFS m\nINFO i\n"},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
      TestServer server(pair[0]);
      if (c.showCdrecord) server.setShowCdrecord();
      if (c.showMkisofs) server.setShowMkisofs();
      server.reply("CDRECORD", "%s", "c");
      server.reply("MKISOFS", String("m"));
      server.reply("INFO", "%s", "i");
    }
    std::string got = readAll(pair[1], 5s);
    ::close(pair[1]);
    EXPECT_EQ(got, c.expected) << "showCdrecord " << c.showCdrecord << " showMkisofs "
                               << c.showMkisofs;
  }
}

TEST_F(ServerTest, LinesFromOtherThreadsAreDroppedButNumberedOnesStillLogged) {
  server_->options_.protocolVersion = 5;
  server_->response().beginCommand();
  std::thread worker([this] {
    WriterSlots::get().take(4, threadId(), server_->serial_);
    server_->reply("INFO", "%s", "from the worker");
    server_->reply("HINT", String("from the worker"));
    server_->replyNumbered(303, String("worker line"), 3);
  });
  worker.join();
  server_->reply("INFO", "%s", "from the connection");
  EXPECT_EQ(received(), "INFO from the connection\n");
  EXPECT_TRUE(logged(" L3 303 W4 worker line\n")) << log();
}

TEST_F(ServerTest, NumberedLinesNameTheWriterSlotOfTheCallingThreadOnNewerProtocols) {
  struct Case {
    int protocol;
    int slot;       // taken before the call; -1: none
    bool byCaller;  // the slot is the calling thread's (else another worker's)
    int logLevel;
    const char* sent;
    const char* loggedLine;  // "" when nothing is logged
  };
  const Case cases[] = {
      {5, 2, true, 3, "310 W2 one\n", " L3 310 W2 one\n"},
      {4, 2, true, 3, "311 two\n", " L3 311 two\n"},
      {5, -1, true, 9, "312 three\n", " L9 312 three\n"},
      {5, 2, false, 3, "313 four\n", " L3 313 four\n"},
      {6, 19, true, 10, "314 W19 five\n", ""},
  };
  const char* texts[] = {"one", "two", "three", "four", "five"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    WriterSlots::get().release(2);
    WriterSlots::get().release(19);
    if (c.slot >= 0) {
      WriterSlots::get().take(c.slot, c.byCaller ? threadId() : otherThread(), server_->serial_);
    }
    server_->options_.protocolVersion = c.protocol;
    int code = 310 + static_cast<int>(i);
    server_->replyNumbered(code, String(texts[i]), c.logLevel);
    EXPECT_EQ(received(), c.sent) << "case " << i;
    if (*c.loggedLine != '\0') {
      EXPECT_TRUE(logged(c.loggedLine)) << "case " << i << "\n" << log();
    } else {
      EXPECT_FALSE(logged(" " + std::to_string(code) + " ")) << "case " << i << "\n" << log();
    }
  }
}

TEST_F(ServerTest, IsCommandCancelledReadsOneLineWithoutWaiting) {
  struct Case {
    const char* line;
    bool cancelled;
    bool logged;  // as "* isCommandCancelled: <line>"
  };
  // "status" has six characters, as many as a logged line may have.
  const Case cases[] = {
      {"cancel", true, false}, {"CANCEL now", true, false}, {"Cancelled", true, false},
      {"noop", false, true},   {"status", false, true},     {"noop please", false, false},
      {"", false, true},
  };
  for (const Case& c : cases) {
    server_->pendingLine_ = false;
    send(std::string(c.line) + "\r\n");
    EXPECT_EQ(server_->isCommandCancelled(), c.cancelled) << c.line;
    EXPECT_EQ(server_->pendingLine_, !c.cancelled) << c.line;
    if (!c.cancelled) {
      EXPECT_EQ(server_->line_, c.line) << "kept for the next command";
    }
    std::string entry = std::string(" L5 \\* isCommandCancelled: <") + c.line + ">\n";
    EXPECT_EQ(logged(entry), c.logged) << c.line << "\n" << log();
  }

  // Nothing sent: the answer comes at once.
  server_->pendingLine_ = false;
  EXPECT_FALSE(server_->isCommandCancelled());
  EXPECT_FALSE(server_->pendingLine_);
}

TEST_F(ServerTest, ALineReadAheadRunsAsTheNextCommand) {
  send("noop\nbogus\n");
  EXPECT_FALSE(server_->isCommandCancelled());
  server_->readCommand();
  server_->readCommand();
  EXPECT_EQ(received(), "OK \nERR unknown command\n");
}

TEST_F(ServerTest, OnlyTheConnectionThreadLooksForACancel) {
  send("cancel\n");
  bool workerSaw = true;
  std::thread worker([this, &workerSaw] { workerSaw = server_->isCommandCancelled(); });
  worker.join();
  EXPECT_FALSE(workerSaw);
  EXPECT_TRUE(server_->isCommandCancelled()) << "the line is still there for the connection";
}

TEST_F(ServerTest, AnOverLongLineReadAheadNeverRunsAndEndsTheSession) {
  // The tail of the line would be a command of its own if it were not skipped.
  const std::string overLong = std::string(1100, 'x') + " setVolumeID TAIL\n";
  for (bool viaFilter : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
      TestServer server(pair[0]);
      sendAll(pair[1], overLong + "setVolumeID NEXT\n");
      if (viaFilter) {
        EXPECT_TRUE(server.filterCancel(true)) << "the wait ends";
      } else {
        EXPECT_FALSE(server.isCommandCancelled());
      }
      server.readCommand();
      EXPECT_TRUE(server.quit_);
      EXPECT_EQ(server.options_.volumeID.str(), "");
    }
    EXPECT_EQ(readAll(pair[1], 5s), "ERR error in command\n") << "viaFilter " << viaFilter;
    ::close(pair[1]);
  }
}

// The accept fields and connection state that filterCancel may change, in one line.
std::string waitState(const TestServer& s) {
  const JobOptions& o = s.options_;
  return "key=" + o.acceptKey.str() + " emptyCD=" + (o.rejectEmptyCD ? "reject" : "accept") +
         " withoutID=" + (o.rejectWithoutUserID ? "reject" : "accept") +
         " medium=" + o.medium.str() + " offline=" + (o.burnOffline ? "1" : "0") +
         " detached=" + (s.response().isDetached() ? "1" : "0") +
         " pending=" + (s.pendingLine_ ? "1" : "0");
}

TEST_F(ServerTest, FilterCancelActsOnTheClientsAcceptLines) {
  WriterSlots::get().setMedium(0, String("DVD+RW"));
  const std::string key40(40, 'k');
  struct Case {
    std::string line;
    bool ends;
    const char* state;
    const char* loggedLine;  // "" when there is none to look for
  };
  const Case cases[] = {
      {"setAcceptKey abcdef", false,
       "key=abcdef emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=0",
       " L3 Server::filterCancel: setAcceptKey2 <abcdef>\n"},
      {"setAcceptKey2\t" + key40, false,
       "key=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk emptyCD=reject withoutID=reject medium=CD-R "
       "offline=0 detached=0 pending=0",
       ""},
      {"setAcceptKey", false,
       "key=default emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=0",
       " L3 Server::filterCancel: setAcceptKey2 <default>\n"},
      {"SETACCEPTEMPTYCD", false,
       "key= emptyCD=accept withoutID=reject medium=CD-R offline=0 detached=0 pending=0",
       " L3 Server::filterCancel: setAcceptEmptyCD\n"},
      {"setAcceptWithoutUserID", false,
       "key= emptyCD=reject withoutID=accept medium=CD-R offline=0 detached=0 pending=0",
       " L3 Server::filterCancel: setAcceptWithoutUserID\n"},
      {"setAcceptMedium", false,
       "key= emptyCD=reject withoutID=reject medium=DVD+RW offline=0 detached=0 pending=0",
       " L3 Server::filterCancel: setAcceptMedium\n"},
      // The line stays pending: the command loop then runs it as the option command.
      {"setBurnOffline", false,
       "key= emptyCD=reject withoutID=reject medium=CD-R offline=1 detached=1 pending=1",
       " L3 Server::filterCancel: setBurnOffline\n"},
      // "W" with the caller's own slot (0 for a caller without one) is skipped.
      {"W 0 setAcceptKey own", false,
       "key=own emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=0", ""},
      {"cancel", true,
       "key= emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=1", ""},
      {"noop", true,
       "key= emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=1", ""},
      {"", true, "key= emptyCD=reject withoutID=reject medium=CD-R offline=0 detached=0 pending=1",
       ""},
  };
  for (const Case& c : cases) {
    // Detaching cannot be undone: every case gets a connection of its own.
    reconnect();
    JobOptions& o = server_->options_;
    o.acceptKey = String();
    o.rejectEmptyCD = true;
    o.rejectWithoutUserID = true;
    o.medium = String("CD-R");
    o.burnOffline = false;
    send(c.line + "\n");
    EXPECT_EQ(server_->filterCancel(true), c.ends) << c.line;
    EXPECT_EQ(waitState(*server_), c.state) << c.line;
    if (c.ends) {
      EXPECT_EQ(server_->line_, c.line) << "kept for the command loop";
    }
    if (*c.loggedLine != '\0') {
      EXPECT_TRUE(logged(c.loggedLine)) << c.line << "\n" << log();
    }
  }
}

TEST_F(ServerTest, FilterCancelReadsTheClientOnlyWhenAskedAndEndsWithTheInput) {
  send("cancel\n");
  ::shutdown(client_, SHUT_WR);
  EXPECT_FALSE(server_->filterCancel(false));
  EXPECT_FALSE(server_->pendingLine_);

  EXPECT_TRUE(server_->filterCancel(true)) << "the line was left for a read";
  EXPECT_TRUE(server_->pendingLine_);
  EXPECT_EQ(server_->line_, "cancel");

  // The client has gone: the burn is abandoned, and nothing is left to run.
  server_->pendingLine_ = false;
  EXPECT_TRUE(server_->filterCancel(true));
  EXPECT_FALSE(server_->pendingLine_);
}

TEST_F(ServerTest, WriterLinesReachOnlySlotsOfTheSameConnection) {
  struct Case {
    const char* holder;  // of slot 3
    bool delivered;
  };
  const Case cases[] = {
      {"this connection", true}, {"another connection", false}, {"nobody", false}};
  for (const Case& c : cases) {
    WriterSlots& slots = WriterSlots::get();
    slots.release(3);
    std::string holder = c.holder;
    if (holder == "this connection") slots.take(3, otherThread(), server_->serial_);
    if (holder == "another connection") slots.take(3, otherThread(), server_->serial_ + 1000);
    slots.take(0, threadId(), server_->serial_);
    server_->options_.rejectEmptyCD = true;
    int drops = occurrences(" L3 [^\n]*slot 3");
    // Keeps an equal drop line of the case before from folding this one into a repeat count.
    Log::get().write(1, String::tmpRoot.append("case ").append(holder));

    send("W 3 setAcceptEmptyCD\n");
    EXPECT_FALSE(server_->filterCancel(true)) << holder;
    EXPECT_TRUE(server_->options_.rejectEmptyCD) << "not this thread's line; " << holder;
    EXPECT_FALSE(server_->pendingLine_) << "no command left to run; " << holder;
    std::optional<String> mail = slots.collect(3);
    if (c.delivered) {
      EXPECT_EQ(mail.value_or(String("<none>")).str(), "W 3 setAcceptEmptyCD");
    } else {
      EXPECT_FALSE(mail.has_value()) << holder;
      EXPECT_EQ(occurrences(" L3 [^\n]*slot 3"), drops + 1) << holder << "\n" << log();
    }
  }
}

TEST_F(ServerTest, AWorkerTakesTheLineForwardedToItsSlot) {
  std::promise<void> holding;
  std::promise<void> forwarded;
  std::optional<bool> ends;
  std::optional<bool> endsWithEmptyMailbox;
  std::string key;
  std::thread worker([&] {
    WriterSlots::get().take(3, threadId(), server_->serial_);
    holding.set_value();
    forwarded.get_future().wait();
    ends = server_->filterCancel(true);
    key = server_->options_.acceptKey.str();
    // Nothing in the mailbox, and a worker never reads the client.
    endsWithEmptyMailbox = server_->filterCancel(true);
  });
  holding.get_future().wait();
  send("W 3 setAcceptKey fromClient\ncancel\n");
  EXPECT_FALSE(server_->filterCancel(true));
  forwarded.set_value();
  worker.join();

  EXPECT_EQ(ends, std::optional<bool>(false));
  EXPECT_EQ(key, "fromClient") << "\"W 3\" is the worker's own number there";
  EXPECT_EQ(endsWithEmptyMailbox, std::optional<bool>(false));
  EXPECT_TRUE(server_->filterCancel(true)) << "the cancel is still there for the connection";
}

TEST_F(ServerTest, TheCallersOwnMailboxComesBeforeTheClient) {
  WriterSlots& slots = WriterSlots::get();
  slots.take(0, threadId(), server_->serial_);
  ASSERT_TRUE(slots.deliver(0, server_->serial_, String("setAcceptKey fromMailbox")));
  send("setAcceptKey fromClient\n");

  EXPECT_FALSE(server_->filterCancel(false));
  EXPECT_EQ(server_->options_.acceptKey.str(), "fromMailbox");
  EXPECT_FALSE(server_->filterCancel(true));
  EXPECT_EQ(server_->options_.acceptKey.str(), "fromClient");
}

TEST_F(ServerTest, ACallerWithoutASlotLeavesSlotZerosMailboxAlone) {
  WriterSlots& slots = WriterSlots::get();
  int other = server_->serial_ + 1000;
  slots.take(0, otherThread(), other);
  ASSERT_TRUE(slots.deliver(0, other, String("setAcceptKey forTheOtherJob")));
  send("setAcceptKey fromClient\n");  // not to be read either

  EXPECT_FALSE(server_->filterCancel(false));
  EXPECT_EQ(server_->options_.acceptKey.str(), "");
  EXPECT_EQ(slots.collect(0).value_or(String("<none>")).str(), "setAcceptKey forTheOtherJob");
}

TEST_F(ServerTest, WaitForCDTextFillsTheTemplate) {
  Config::get().updateMembers([](ConfigMembers& m) {
    m.writers.resize(2);
    m.writers[0].name = String("ACME Burner 1.0");
    m.writers[1].name = String("ACME Writer 2.1");
  });
  WriterSlots::get().take(1, threadId(), server_->serial_);
  const std::string file = Config::get().getWaitForCDFile().str();
  const std::string head =
      "INFO The CD-writer No. 2 (ACME Writer 2.1) was reserved for 7 minutes.\n";
  const std::string tail = "INFO \nINFO This is the contents of " + file + ".\n";
  struct Case {
    const char* medium;
    const char* insert;
  };
  const Case cases[] = {
      {"DVD+RW", "INFO Please insert a DVD+RW and wait until it is ejected!\n"},
      {"DVD-R", "INFO Please insert a DVD-R and wait until it is ejected!\n"},
      {"CD-RW", "INFO Please insert a CD-R(W) and wait until it is ejected!\n"},
  };
  for (const Case& c : cases) {
    server_->options_.medium = String(c.medium);
    server_->waitForCDText();
    EXPECT_EQ(received(), head + c.insert + tail) << c.medium;
  }

  // An older template: "%d" stands for the minutes; each placeholder is filled once.
  writeFile(file, "%d minutes, not %d; No. $writerNo, not $writerNo\nlast line");
  server_->waitForCDText();
  EXPECT_EQ(received(), "INFO 7 minutes, not %d; No. 2, not $writerNo\nINFO last line\n");

  ASSERT_EQ(::unlink(file.c_str()), 0);
  server_->waitForCDText();
  EXPECT_EQ(received(), "INFO Please insert a CD-RW!\n");
}

TEST_F(ServerTest, JobLogPathsAreNumberedUnderTheOwnersDirectory) {
  struct tm local {};
  localtime_r(&server_->startTime_, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string logDir = dir_.path();

  EXPECT_EQ(server_->jobLogPath().str(), logDir + "/unknown/" + stamp + ".001");
  EXPECT_EQ(server_->jobLogPath().str(), logDir + "/unknown/" + stamp + ".002");
  server_->jobLogCounter_ = 999;
  EXPECT_EQ(server_->jobLogPath().str(), logDir + "/unknown/" + stamp + ".1000");

  // The owner names one directory, whatever the client called itself.
  struct Case {
    const char* owner;
    const char* component;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"../../etc", "_._.._etc"},
      {"PC-my user-x/y", "PC-my_user-x_y"},
      {".hidden", "_hidden"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    server_->owner_ = String(c.owner);
    server_->jobLogCounter_ = 0;
    EXPECT_EQ(server_->jobLogPath().str(), logDir + "/" + c.component + "/" + stamp + ".001")
        << c.owner;
  }
}

// The writer threads of one job name their tools' log files at the same time; no two tools
// may share a file.
TEST_F(ServerTest, JobLogPathsOfWritersAtWorkTogetherAreAllDifferent) {
  constexpr int kWriters = 4;
  constexpr int kRuns = 500;
  std::vector<std::vector<std::string>> named(kWriters);
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ready.fetch_add(1);
      while (ready.load() < kWriters) std::this_thread::yield();
      for (int i = 0; i < kRuns; ++i) named[w].push_back(server_->jobLogPath().str());
    });
  }
  for (std::thread& t : writers) t.join();
  std::set<std::string> all;
  for (const auto& paths : named) all.insert(paths.begin(), paths.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kRuns));
  // Between them they used every number once.
  EXPECT_EQ(server_->jobLogCounter_.load(), kWriters * kRuns);
}

}  // namespace
