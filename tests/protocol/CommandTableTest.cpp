// The dispatcher against its table: for every row, what a client sees when the row's rules
// refuse it (anonymous use, the word count, a missing login or session), that silent rows
// answer nothing, that a refused upload drops exactly its data bytes, and that the rows a
// project records are written into it instead of running.

#include "protocol/CommandTable.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "config/Config.h"
#include "protocol/Server.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class TestServer : public ServerPro {
 public:
  explicit TestServer(int fd) : ServerPro(fd, Services::current()) {}
  using Server::loggedIn_;
  using Server::owner_;
  using Server::readCommand;
};

class CommandTableTest : public ::testing::Test {
 protected:
  void start(bool anonymousUse) {
    writeFile(dir_.file("config"), "logDir=" + dir_.path() +
                                       "\nprojectsDir=" + dir_.file("projects") +
                                       "\nanonymousUse=" + (anonymousUse ? "on" : "off") + "\n");
    {
      EnvVar directory("KivserverConfig", dir_.file("config").c_str());
      Config::get().load("");
    }
    ASSERT_EQ(Config::get().getErrorText().str(), "");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_ = std::make_unique<TestServer>(pair[0]);
    client_ = pair[1];
  }
  void TearDown() override {
    server_.reset();
    if (client_ >= 0) ::close(client_);
  }

  // Sends bytes (a line and whatever follows it), runs one command and returns what the
  // client got for it.
  std::string run(const std::string& bytes) {
    sendAll(client_, bytes);
    server_->readCommand();
    return readAvailable(client_);
  }

  // The row's command with n arguments that pass its number checks.
  static std::string line(const Command& row, int n) {
    std::string text = row.name;
    for (int i = 0; i < n; ++i) {
      Command::Arg kind = i < 4 ? row.args[i] : Command::kText;
      text += kind == Command::kSize   ? " 4"
              : kind == Command::kMode ? " 644"
              : kind == Command::kTime ? " 0"
                                       : " a";
    }
    return text + "\n";
  }
  // The bytes that follow an upload's line.
  static std::string data(const Command& row) { return row.has(Command::kUpload) ? "DATA" : ""; }

  TempDir dir_;
  LogCapture capture_{dir_, 10};
  std::unique_ptr<TestServer> server_;
  int client_ = -1;
};

TEST_F(CommandTableTest, WordsAreUniqueAndFoundInAnyLetterCase) {
  std::set<std::string> seen;
  for (const Command& row : commandTable()) {
    std::string lower = row.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(lower).second) << row.name << " has two rows";
    std::string upper = row.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(findCommand(upper), &row) << row.name;
    // An upload names the argument that counts its data bytes.
    int sizes = 0;
    for (Command::Arg kind : row.args) sizes += kind == Command::kSize;
    EXPECT_EQ(sizes, row.has(Command::kUpload) ? 1 : 0) << row.name;
  }
  EXPECT_EQ(findCommand("putfilex"), nullptr);
  EXPECT_EQ(findCommand(""), nullptr);
}

TEST_F(CommandTableTest, WithoutLoginOnlyAnonymousRowsRunAndRefusedUploadsDropTheirData) {
  start(false);
  for (const Command& row : commandTable()) {
    if (row.has(Command::kAnonymous)) continue;
    EXPECT_EQ(run(line(row, row.minArgs) + data(row)), "ERR Anonymous use is not permitted.\n")
        << row.name;
    // The next line is the client's next command, never the refused upload's data.
    EXPECT_EQ(run("client\n"), "OK \n") << "after " << row.name;
  }
  EXPECT_EQ(run("setProtocol 1\n"), "OK \n");
  EXPECT_EQ(run("system linux 6\n"), "OK \n");
}

TEST_F(CommandTableTest, WrongWordCountsAreRefusedWithTheRowsText) {
  start(true);
  for (const Command& row : commandTable()) {
    std::string expected =
        row.countError == nullptr ? "error in command" : std::string("in command ") + row.name;
    if (row.minArgs > 0) {
      EXPECT_EQ(run(line(row, row.minArgs - 1)), "ERR " + expected + "\n") << row.name;
    }
    if (row.maxArgs != Command::kAnyArgs && row.maxArgs < 4) {
      // Too many words: nothing is dropped, as nothing tells how many bytes would follow.
      EXPECT_EQ(run(line(row, row.maxArgs + 1)), "ERR " + expected + "\n") << row.name;
    }
    EXPECT_EQ(run("noop\n"), "OK \n") << "after " << row.name;
  }
}

TEST_F(CommandTableTest, RowsNeedTheirLoginOrSessionAndSilentRowsAnswerNothing) {
  start(true);
  for (const Command& row : commandTable()) {
    std::string got = run(line(row, row.minArgs) + data(row));
    if (row.has(Command::kSilent)) {
      EXPECT_EQ(got, "") << row.name;
    } else if (row.handler == nullptr) {
      EXPECT_EQ(got, "ERR unknown command\n") << row.name << " runs only in a project";
    } else if (row.has(Command::kNeedsLogin)) {
      EXPECT_EQ(got, "ERR Not logged in.\n") << row.name;
    } else if (row.has(Command::kNeedsSession)) {
      EXPECT_EQ(got, "ERR no open session\n") << row.name;
    }
    EXPECT_EQ(run("noop\n"), "OK \n") << "after " << row.name;
  }
}

TEST_F(CommandTableTest, RecordedRowsGoIntoTheProjectAndOthersEndTheRecording) {
  start(true);
  server_->loggedIn_ = true;
  server_->owner_ = String("tester");
  std::string project = dir_.file("projects") + "/tester/p";
  for (const Command& row : commandTable()) {
    if (row.has(Command::kUpload)) continue;  // an upload is never recorded
    ASSERT_EQ(run("saveProject p\n"), "OK \n");
    std::string text = line(row, row.minArgs);
    std::string got = run(text);
    if (row.has(Command::kRecorded)) {
      EXPECT_EQ(got, "OK \n") << row.name;
      EXPECT_EQ(readFile(project), text) << row.name;
    } else {
      // Any other row runs, and the project is closed first unless the row keeps it open:
      // the next recorded line shows which.
      std::string mkdir = "mkdir d 755 0\n";
      run(mkdir);
      std::string expected = row.has(Command::kKeepsRecording) ? mkdir : "";
      EXPECT_EQ(readFile(project), expected) << row.name;
    }
  }
}

}  // namespace
