// Kivuseradd and Kivpasswd as an administrator runs them: the real program under the tool's
// name, the password on its standard input, the accounts file beside the configuration that
// KivserverConfig names.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/Exception.h"
#include "protocol/Accounts.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// Runs the two account programs as child processes and judges them by exit status, printed text
// and the accounts file they leave. tool() and check() meet in that file: a password set by a
// program is proved by asking the Accounts class, not by comparing hashes. The hash is salted and
// differs from run to run, so this pattern fixes its shape and nothing more. gtest builds a new
// fixture for each test, so no account is carried from one test to the next.
const char* const kNewHash = R"(\$6\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{86})";

struct ToolRun {
  int status = -1;  // exit status, -1 when the tool did not exit normally
  std::string out;
};

class AccountToolsTest : public ::testing::Test {
 protected:
  // Makes the directory but not the accounts file, so a test can tell whether a program created
  // it.
  AccountToolsTest() { std::filesystem::create_directories(dir_.file("etc")); }

  std::string accountsFile() const { return dir_.file("etc/accounts"); }

  ToolRun tool(const std::string& name, const std::vector<std::string>& args,
               const std::string& input = "") {
    // The input goes through a file, so the program meets end of file after these bytes and cannot
    // block waiting for more; the default empty input gives end of file at once.
    writeFile(dir_.file("input"), input);
    std::vector<std::string> argv = {binPath(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Limits limits;
    limits.stdinPath = dir_.file("input");
    Child child(argv, {{"KivserverConfig", dir_.file("etc/config")}}, dir_.path(), limits);
    int status = child.wait();
    // WEXITSTATUS has a meaning only after a normal exit. A program ended by a signal gives -1,
    // which none of the tests expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.out()};
  }

  // The exception's text, or "" when the password is right.
  std::string check(const std::string& id, const std::string& password) {
    try {
      Accounts(String(accountsFile())).check(id, password);
    } catch (const Exception& e) {
      return e.getMessage().str();
    }
    return "";
  }

  TempDir dir_;
};

TEST_F(AccountToolsTest, WithoutAUserIdBothPrintTheirUsageAndTouchNothing) {
  for (const char* name : {"Kivuseradd", "Kivpasswd"}) {
    // A password is on offer although none is asked for, so a program that went on past the usage
    // text could have made an account.
    ToolRun r = tool(name, {}, "secret\n");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "Usage: " + binPath(name) + " <userid>\n") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(accountsFile()));
}

TEST_F(AccountToolsTest, UseraddAddsTheAccountOnceAndRefusesTheSameIdAgain) {
  ToolRun r = tool("Kivuseradd", {"bob"}, "secret\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Enter password for bob: ");
  std::string content = readFile(accountsFile());
  // regex_match has to cover the whole content, so the file holds this one line, with an empty
  // last field, and nothing else.
  EXPECT_TRUE(std::regex_match(content, std::regex(std::string("bob:") + kNewHash + ":\n")))
      << content;
  EXPECT_EQ(check("bob", "secret"), "");

  r = tool("Kivuseradd", {"bob"}, "other\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Enter password for bob: ID already in use.\n");
  // Compares byte for byte, so even the same account written anew under another salt would show.
  EXPECT_EQ(readFile(accountsFile()), content);
  EXPECT_EQ(check("bob", "secret"), "");
}

TEST_F(AccountToolsTest, APasswordIsTheLineInTwentyBytesWithoutItsLastCharacter) {
  struct Case {
    std::string input;
    std::string password;
    std::string notPassword;
  };
  // At most 19 characters are taken and the last of them is dropped. 25 letters are cut to 19 and
  // leave 18; 19 letters fill the room before the newline and also leave 18; 18 letters and a
  // newline lose just the newline.
  const std::string typed = "abcdefghijklmnopqrstuvwxy";  // 25 characters
  const Case cases[] = {
      {typed + "\n", typed.substr(0, 18), typed.substr(0, 19)},
      {typed.substr(0, 19) + "\n", typed.substr(0, 18), typed.substr(0, 19)},
      {typed.substr(0, 18) + "\n", typed.substr(0, 18), typed.substr(0, 17)},
      {"\n", "", "\n"},
      {"second line\nignored\n", "second line", "ignored"},
      // Without a newline the last typed character goes.
      {"abc", "ab", "abc"},
      {"", "", "x"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    // A new ID per case, since Kivuseradd refuses one that is in use.
    std::string id = "user" + std::to_string(++serial);
    ToolRun r = tool("Kivuseradd", {id}, c.input);
    ASSERT_EQ(r.status, 0) << c.input << r.out;
    EXPECT_EQ(check(id, c.password), "") << c.input;
    // The near miss shows that the password was cut where expected and that the check does not
    // accept a longer or shorter one.
    EXPECT_EQ(check(id, c.notPassword), "Invalid password.") << c.input;
  }
}

TEST_F(AccountToolsTest, PasswdChangesOnlyThatAccountAndLetsAnUnknownIdPass) {
  const std::string others = "first:KsrWCYxmRPY:first@example.org\n";
  // The account to change stands between two others, so damage to the line before or after it
  // would show.
  writeFile(accountsFile(), others + "alice:A114lN1WI26:alice@example.org\nlast:x:\n");
  ToolRun r = tool("Kivpasswd", {"alice"}, "brand new\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Enter new password for alice: ");
  std::string content = readFile(accountsFile());
  EXPECT_TRUE(std::regex_match(
      content, std::regex(others + "alice:" + kNewHash + ":alice@example\\.org\nlast:x:\n")))
      << content;
  EXPECT_EQ(check("alice", "brand new"), "");
  EXPECT_EQ(check("alice", "oldpass1"), "Invalid password.");

  r = tool("Kivpasswd", {"nobody"}, "whatever\n");
  EXPECT_EQ(r.status, 0);
  // An unknown ID gets the same prompt and status as a known one; the unchanged file is the sole
  // sign that nothing was set.
  EXPECT_EQ(r.out, "Enter new password for nobody: ");
  EXPECT_EQ(readFile(accountsFile()), content);
}

TEST_F(AccountToolsTest, PasswdWithoutAnAccountsFileSaysWhichFileItCouldNotOpen) {
  ToolRun r = tool("Kivpasswd", {"alice"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  // The prompt comes first, so the error follows it on the same line.
  EXPECT_EQ(r.out, "Enter new password for alice: Cannot open " + accountsFile() + ".\n");
  EXPECT_FALSE(std::filesystem::exists(accountsFile()));
}

}  // namespace
