// The command session as a client sees it, entered with the "KivP" method word so that no
// test waits the ten seconds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// Each test gets a fixture of its own, so each talks to a freshly started daemon. Derived fixtures
// change the configuration through extraConfig(), or put files into dir_ first and then call
// SessionTest::SetUp().
class SessionTest : public DaemonTest {
 protected:
  void SetUp() override {
    d_ = start(extraConfig());
    // Clients connect only once the daemon says it is waiting. A failed ASSERT in SetUp() keeps
    // the test body from running.
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  // Called from SetUp(), not from a constructor, so the override of a derived fixture is the one
  // that counts.
  virtual std::string extraConfig() const { return ""; }
  Started d_;
};

// The greeting on the simulator's drives, up to its final line: a reader (so disc copies are
// offered) and two writers, whose DVD media are listed once per writer.
std::vector<std::string> bayGreeting(const TempDir& dir) {
  // Compared as a whole vector, so order and trailing spaces matter. The final line is left to the
  // caller, because it is either "OK connected" or the configuration error.
  return {"INFO Kivserver Pro 2.6.5c",
          "HINT anonymousUse",
          "HINT audioCDSupport",
          "HINT cdrdao",
          "HINT copySupport",
          "HINT defaultSpeed 8 4 4",
          "HINT maxCopies 10",
          "HINT maxSpeed 8",
          "HINT maxMBTransferPerProject 800",
          "HINT mp3",
          "HINT ogg",
          "HINT verify",
          "HINT DVD-R DVD-RW DVD+R DVD+RW DVD-R DVD-RW DVD+R DVD+RW",
          "HINT writeProtection",
          "INFO Welcome to Kivserver.",
          "INFO ",
          "INFO This is the contents of " + dir.file("greeting") + "."};
}

TEST_F(SessionTest, GreetingListsTheFeaturesAndTheGreetingFile) {
  Client client(d_.port);
  std::vector<std::string> expected = bayGreeting(dir_);
  expected.push_back("OK connected");
  EXPECT_EQ(client.untilFinal(), expected);
  EXPECT_EQ(client.command("quit"), "OK ");
  EXPECT_EQ(client.rest(), "");
}

TEST_F(SessionTest, CommandsAndTheirFinalReplies) {
  Client client(d_.port);
  client.untilFinal();
  struct Case {
    const char* line;
    const char* reply;
  };
  // All lines go over one connection in this order, so the table also shows that an ERR reply
  // leaves the session usable: setSpeed still gets its OK after five errors. A line of blanks
  // counts as empty, and the command word may be in capitals.
  const Case cases[] = {
      {"noop", "OK "},
      {"NOOP with words", "OK "},
      {"client Trellis 2.6", "OK "},
      {"vm Java", "OK "},
      {"system Linux 6.1", "OK "},
      {"user bob box", "OK "},
      {"bogus", "ERR unknown command"},
      {"", "ERR empty command"},
      {"   ", "ERR empty command"},
      {"login onlyone", "ERR error in command"},
      {"changePassword secret", "ERR Not logged in."},
      {"setSpeed 4", "OK "},
      {"resetOptions", "OK "},
  };
  for (const Case& c : cases) EXPECT_EQ(client.command(c.line), c.reply) << c.line;
}

TEST_F(SessionTest, SilentCommandsGetNoReply) {
  Client client(d_.port);
  client.untilFinal();
  // Sent with send(), since command() would take the next reply for its own.
  client.send("cancel\nsetAcceptMedium\nsetAcceptKey2 abc\n");
  // The next command's reply is the next line: nothing came for the silent ones.
  EXPECT_EQ(client.command("noop"), "OK ");
}

TEST_F(SessionTest, ControlCharactersEndTheSession) {
  struct Case {
    std::string line;
  };
  // The first line holds a raw tab. The other two carry the character percent-encoded, %09 for tab
  // and %7F for DEL, so they are refused only if the check looks at the decoded argument.
  const Case cases[] = {{"noop\targ\n"},
                        {"setProtocol 4\nsetVolumeID %09x\n"},
                        {"setProtocol 4\nsetVolumeID a%7Fb\n"}};
  // The error ends the session, so each case needs a new connection.
  for (const Case& c : cases) {
    Client client(d_.port);
    client.untilFinal();
    client.send(c.line);
    std::string rest = client.rest();
    // Only the end is compared: in the last two cases the reply to setProtocol comes first.
    EXPECT_TRUE(rest.ends_with("ERR command contains control-characters\n")) << c.line << rest;
  }
}

TEST_F(SessionTest, OverlongLineIsRefusedAndItsTailNeverRuns) {
  Client client(d_.port);
  client.untilFinal();
  // 1023 bytes without a newline; what follows on the same line would be "quit".
  client.send("noop " + std::string(1018, 'x') + "quit\n");
  // "noop " and 1018 x make 5 + 1018 = 1023 bytes. The match is exact: if the tail had run as a
  // command, its own reply would follow the error.
  EXPECT_EQ(client.rest(), "ERR error in command\n");
}

TEST_F(SessionTest, LoggedLineHidesThePassword) {
  Client client(d_.port);
  client.untilFinal();
  client.command("setProtocol 4");
  client.command("login alice s3cr3t-pw");
  client.command("changePassword n3w-pw");
  // The log is read while the daemon runs, so wait for the later of the two lines; the login line
  // is then already there to be searched for.
  EXPECT_TRUE(d_.child->waitForOutput("command: <changePassword *>")) << d_.child->out();
  EXPECT_NE(d_.child->out().find("command: <login alice *>"), std::string::npos);
  EXPECT_EQ(d_.child->out().find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ(d_.child->out().find("n3w-pw"), std::string::npos);
}

TEST_F(SessionTest, ConnectsLineRecordsTheOwnerAndTheBytes) {
  {
    // The inner block destroys the client, which closes its side before the log is examined.
    Client client(d_.port);
    client.untilFinal();
    client.command("system Linux");
    client.command("user bob home");
    client.command("quit");
    client.rest();
  }
  // The connects file is read only after the server object has reported its end; before that the
  // line might not be there yet.
  ASSERT_TRUE(d_.child->waitForOutput("Server::~Server terminated"));
  std::string connects = readFile(logDir() + "/connects");
  // regex_match covers the whole file, so exactly one line is allowed. "system Linux" and "user
  // bob home" give the owner Linux-bob-home; the duration may be up to nine seconds, and the byte
  // count is 0.
  EXPECT_TRUE(std::regex_match(
      connects,
      std::regex(
          R"([0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} Linux-bob-home       00:00:0[0-9]          0\n)")))
      << "[" << connects << "]";
}

class AccountSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    // A mail program that records what it is asked to send, instead of sending it.
    std::filesystem::create_directories(dir_.file("bin"));
    writeFile(dir_.file("bin/mail"),
              "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; cat; } >> " +
                  dir_.file("mail.log") + "\n");
    ::chmod(dir_.file("bin/mail").c_str(), 0755);
    // Last, because this starts the daemon and the mail program has to be in place by then.
    SessionTest::SetUp();
  }
};

TEST_F(AccountSessionTest, NewAccountMailsThePasswordAndLoginChecksIt) {
  Client client(d_.port);
  client.untilFinal();
  EXPECT_EQ(client.command("setProtocol 4"), "OK ");
  EXPECT_EQ(client.command("newAccount carol carol@example.org"), "OK added");
  std::string mail = readFile(dir_.file("mail.log"));
  std::smatch password;
  // The new password is known only from the mail, so it is taken from there, up to the next white
  // space.
  ASSERT_TRUE(std::regex_search(mail, password, std::regex("Password: ([^\\s]+)"))) << mail;
  EXPECT_NE(mail.find("[carol@example.org]"), std::string::npos) << mail;
  // The account file holds a salted hash, never the password.
  std::string accounts = readFile(dir_.file("accounts"));
  // $6$ is the crypt prefix for SHA-512.
  EXPECT_NE(accounts.find("carol:$6$"), std::string::npos) << accounts;
  EXPECT_EQ(accounts.find(password[1].str()), std::string::npos);

  EXPECT_EQ(client.command("login carol wrong"), "ERR Invalid password.");
  EXPECT_EQ(client.command("login nobodyhere x"), "ERR Unknown user.");
  EXPECT_EQ(client.command("login carol " + password[1].str()), "OK LOGIN completed");
  EXPECT_EQ(client.command("changePassword n3w"), "OK ");
  EXPECT_EQ(client.command("quit"), "OK ");
  client.rest();

  // A second connection shows that the new password was stored and not just kept in the first
  // session.
  Client again(d_.port);
  again.untilFinal();
  again.command("setProtocol 4");
  EXPECT_EQ(again.command("login carol n3w"), "OK LOGIN completed");
  // A refused recipient adds nothing and mails nothing.
  EXPECT_EQ(again.command("newAccount dave -oQ/tmp/x@example.org").rfind("ERR ", 0), 0u);
  EXPECT_EQ(readFile(dir_.file("accounts")).find("dave"), std::string::npos);
  ASSERT_TRUE(d_.child->waitForOutput("command: <login carol *>"));
  EXPECT_EQ(d_.child->out().find(password[1].str()), std::string::npos);
}

TEST_F(AccountSessionTest, OldProtocolsLogInWithoutACheck) {
  Client client(d_.port);
  client.untilFinal();
  // Without setProtocol the session stays at its initial protocol, and a name that has no account
  // gets in.
  EXPECT_EQ(client.command("login anyone anything"), "OK LOGIN completed");
}

class AnonymousOffTest : public SessionTest {
 protected:
  std::string extraConfig() const override { return "anonymousUse = off\n"; }
};

TEST_F(AnonymousOffTest, OnlyIdentificationAndLoginAreAllowed) {
  Client client(d_.port);
  client.untilFinal();
  EXPECT_EQ(client.command("system Linux"), "OK ");
  EXPECT_EQ(client.command("setProtocol 4"), "OK ");
  EXPECT_EQ(client.command("noop"), "ERR Anonymous use is not permitted.");
  // The empty line gets this reply and not "ERR empty command", so the login rule is applied
  // first.
  EXPECT_EQ(client.command(""), "ERR Anonymous use is not permitted.");
  EXPECT_EQ(client.command("setSpeed 4"), "ERR Anonymous use is not permitted.");
}

class OneConnectionTest : public SessionTest {
 protected:
  std::string extraConfig() const override { return "maxOpenConnections = 1\n"; }
};

TEST_F(OneConnectionTest, ConnectionBeyondTheLimitIsGreetedAndRefused) {
  Client first(d_.port);
  // Reading the first greeting to its end before the second client connects makes sure that the
  // first one holds the only place.
  EXPECT_EQ(first.untilFinal().back(), "OK connected");
  Client second(d_.port);
  std::vector<std::string> lines = second.untilFinal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO Kivserver Pro 2.6.5c");
  EXPECT_EQ(lines.back(), "ERR 1 users (the maximum) are already connected");
  EXPECT_EQ(second.rest(), "");
  EXPECT_EQ(first.command("noop"), "OK ");
}

class BrokenConfigTest : public SessionTest {
 protected:
  // An unknown key fails the configuration check, yet the daemon still comes up and listens, which
  // SetUp() waits for.
  std::string extraConfig() const override { return "bogusKey = 1\n"; }
};

TEST_F(BrokenConfigTest, ConfigurationErrorRefusesCommandClients) {
  Client client(d_.port);
  std::vector<std::string> lines = client.untilFinal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), configurationErrorReply(d_.port));
  EXPECT_EQ(client.rest(), "");
}

// The bus scan lists the simulator's drives and then fails.
class FailedScanTest : public SessionTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("bin"));
    // The script passes its arguments to the simulator and keeps the exit status, but turns it
    // into 1 when the first argument is -scanbus. The drive list is thus printed in full before
    // the failure, and other calls behave as usual.
    writeFile(scanner(),
              "#!/bin/sh\n\"" + binPath("cdrecord-dummy") +
                  "\" \"$@\"\nstatus=$?\n[ \"$1\" = -scanbus ] && exit 1\nexit $status\n");
    ::chmod(scanner().c_str(), 0755);
    SessionTest::SetUp();
  }
  std::string extraConfig() const override {
    return "cdrecordSimulationPath = " + scanner() + "\n";
  }
  std::string scanner() const { return dir_.file("bin/cdrecord-failing-scan"); }
};

TEST_F(FailedScanTest, TheGreetingShowsWhatTheDrivesFoundOfferBesideTheError) {
  ASSERT_TRUE(hasLine(d_.child->out(), 1, "reload(): Error running \"cdrecord -scanbus\""))
      << d_.child->out();
  Client client(d_.port);
  std::vector<std::string> expected = bayGreeting(dir_);
  expected.push_back(configurationErrorReply(d_.port));
  EXPECT_EQ(client.untilFinal(), expected);
  EXPECT_EQ(client.rest(), "");
}

}  // namespace

TEST_F(SessionTest, UnknownCommandLineIsSavedForDiagnosisWithoutEarlierLines) {
  Client client(d_.port);
  client.untilFinal();
  client.command("setProtocol 4");
  // This line is longer than the unknown one that follows. If the buffer kept old bytes, "r3t-pw"
  // would remain at offsets 15 to 20 of the dump.
  client.command("login alice s3cr3t-pw");
  EXPECT_EQ(client.command("frobnicate now"), "ERR unknown command");
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(logDir() + "/lineStr")) {
    dumps.push_back(entry.path());
  }
  // Just the unknown command leaves a dump; the login before it does not.
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = readFile(dumps[0]);
  ASSERT_EQ(dump.size(), 1024u);
  // The command has 14 characters, so the 15 bytes compared include the terminating zero, which is
  // appended separately because a literal would end there.
  EXPECT_EQ(dump.substr(0, 15), std::string("frobnicate now") + '\0');
  // From offset 14 to the end of the 1024 bytes there are only zeros.
  EXPECT_EQ(dump.find_first_not_of('\0', 14), std::string::npos);
}
