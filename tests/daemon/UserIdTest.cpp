// Write protection by the disc's user ID: a disc written with a key carries it in its preparer
// ID, and a later session is added only for a client that presents the same key, or one that
// changes its mind while its burn waits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/BurnFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class UserIdTest : public BurnTest {
 protected:
  std::string extraConfig() const override { return "writeProtection = on\n"; }

  // Burns one file onto the disc in the first writer, leaving the disc open for more; the
  // disc is back in the closed drive afterwards.
  void burnFirstSession(const std::string& option) {
    auto c = alice();
    ASSERT_EQ(c->command("newSession first"), "OK ");
    ASSERT_EQ(c->command("setRockRidge"), "OK ");
    if (!option.empty()) {
      ASSERT_EQ(c->command(option), "OK ");
    }
    upload(*c, "first.txt", "first\n");
    std::vector<std::string> lines = c->lines("burnSession multi");
    ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
    sim({"load", kFirst});
  }

  // Opens a session with one file and the given options, and starts its burn.
  std::unique_ptr<Client> secondSession(const std::vector<std::string>& options) {
    auto c = alice();
    EXPECT_EQ(c->command("newSession second"), "OK ");
    EXPECT_EQ(c->command("setRockRidge"), "OK ");
    for (const std::string& option : options) EXPECT_EQ(c->command(option), "OK ") << option;
    upload(*c, "second.txt", "second\n");
    c->send("burnSession multi\n");
    return c;
  }

  void expectBothSessionsOnTheDisc(const std::string& name) {
    std::string tree = discTree(kFirst, name);
    EXPECT_EQ(readFile(tree + "/first.txt"), "first\n");
    EXPECT_EQ(readFile(tree + "/second.txt"), "second\n");
  }
};

TEST_F(UserIdTest, TheKeyOnTheDiscDecidesWhoAddsToIt) {
  sim({"insert", kFirst, "CD-R"});
  burnFirstSession("setWriteProtection Secret1");
  EXPECT_NE(driveStatus(kFirst).find("key=\"Secret1\""), std::string::npos) << driveStatus(kFirst);

  // Another key: the disc's user ID is shown and the disc ejected; the client then presents
  // the right key while its burn waits, and the same disc is taken.
  auto c = secondSession({"setAcceptKey Other"});
  std::vector<std::string> seen = c->until("905 invalid user ID \"Secret1\" -> eject");
  std::string text = joined(seen);
  ASSERT_EQ(seen.back(), "905 invalid user ID \"Secret1\" -> eject") << text;
  EXPECT_TRUE(contains(seen, "903 Secret1")) << text;
  EXPECT_TRUE(contains(seen, "HINT Medium not empty. Reading user ID...")) << text;
  c->send("setAcceptKey Secret1\n");
  std::vector<std::string> rest = c->untilFinal();
  ASSERT_EQ(rest.back(), "OK cdrecord success") << joined(rest);
  expectBothSessionsOnTheDisc("accepted");
  // The new session carries the key this connection writes with.
  EXPECT_NE(driveStatus(kFirst).find("key=\"Other\""), std::string::npos) << driveStatus(kFirst);
}

TEST_F(UserIdTest, TheRightKeyIsAcceptedAtOnce) {
  sim({"insert", kFirst, "CD-R"});
  burnFirstSession("setWriteProtection Secret1");
  auto c = secondSession({"setAcceptKey Secret1"});
  std::vector<std::string> lines = c->untilFinal();
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines);
  for (const std::string& line : lines) EXPECT_NE(line.rfind("90", 0), 0u) << line;
  expectBothSessionsOnTheDisc("right-key");
}

TEST_F(UserIdTest, ADiscWithoutUserIdIsRefusedOnlyWhenTheClientAsks) {
  sim({"insert", kFirst, "CD-R"});
  burnFirstSession("");
  EXPECT_NE(driveStatus(kFirst).find("key=none"), std::string::npos) << driveStatus(kFirst);

  auto c = secondSession({"setRejectWithoutUserID"});
  std::vector<std::string> seen = c->until("904 no user ID -> eject");
  ASSERT_EQ(seen.back(), "904 no user ID -> eject") << joined(seen);
  c->send("setAcceptWithoutUserID\n");
  std::vector<std::string> rest = c->untilFinal();
  ASSERT_EQ(rest.back(), "OK cdrecord success") << joined(rest);
  expectBothSessionsOnTheDisc("no-user-id");
}

}  // namespace
