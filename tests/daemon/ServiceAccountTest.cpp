// A root start in the layout ./run.sh makes: the configuration directory belongs to root and
// the service group (mode 2770), the root configuration file to root alone, the accounts file
// and the data directories to the service account, which the daemon continues as after it
// has bound its port. Account changes rewrite the accounts file beside itself there, so they
// work only when that account may create files in the directory.
//
// nobody and nogroup stand for the service account; the tests skip without a root run.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class ServiceAccountTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "continuing as a service account needs a root start";
    passwd* user = ::getpwnam("nobody");
    group* serviceGroup = ::getgrnam("nogroup");
    if (user == nullptr || serviceGroup == nullptr) GTEST_SKIP() << "no nobody/nogroup account";
    uid_ = user->pw_uid;
    gid_ = serviceGroup->gr_gid;
  }

  std::string accountsFile() const { return dir_.file("accounts"); }

  // The test's directory is the configuration directory, with the given owner and mode; the
  // rest is laid out as ./run.sh does it for a root start.
  void layOut(gid_t dirGroup, mode_t dirMode, mode_t accountsMode) {
    std::string dir = dir_.path();
    ASSERT_EQ(::chown(dir.c_str(), 0, dirGroup), 0);
    ASSERT_EQ(::chmod(dir.c_str(), dirMode), 0);
    for (const std::string& d : {logDir(), spoolDir(), projectsDir(), exportDir()}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), uid_, gid_), 0);
    }
    makeBay();
    ASSERT_EQ(::chown(bayDir().c_str(), uid_, gid_), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bayDir())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid_, gid_), 0);
    }

    // setScheduler acts with root rights for the service account: a set-user-ID copy that
    // only the service group may run.
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file(binPath("setScheduler"), setScheduler());
    ASSERT_EQ(::chown(setScheduler().c_str(), 0, gid_), 0);
    ASSERT_EQ(::chmod(setScheduler().c_str(), 04750), 0);
    // A mail program that records what it is asked to send, instead of sending it.
    writeFile(dir_.file("bin/mail"),
              "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; cat; } >> " +
                  dir_.file("mail.log") + "\n");
    ASSERT_EQ(::chmod(dir_.file("bin/mail").c_str(), 0755), 0);

    std::string rootFile = configPath() + "-root";
    writeFile(rootFile, "user nobody\ngroup nogroup\n");
    ASSERT_EQ(::chown(rootFile.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(rootFile.c_str(), 0644), 0);
    writeFile(accountsFile(), "");
    ASSERT_EQ(::chown(accountsFile().c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(accountsFile().c_str(), accountsMode), 0);
  }

  Started startAsServiceAccount() {
    Started d = start("setSchedulerPath = " + setScheduler() + "\n");
    EXPECT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out();
    std::string ids = "uid = " + std::to_string(uid_) + ", euid = " + std::to_string(uid_) +
                      ", gid = " + std::to_string(gid_) + ", egid = " + std::to_string(gid_);
    EXPECT_TRUE(hasLine(d.child->out(), 1, ids)) << d.child->out();
    return d;
  }

  std::string setScheduler() const { return dir_.file("bin/setScheduler"); }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(ServiceAccountTest, AccountChangesWorkInTheInstalledLayoutAndKeepTheHashesPrivate) {
  layOut(gid_, 02770, 0644);
  Started d = startAsServiceAccount();
  // A file every local user may read is worth a warning, not a refusal.
  EXPECT_TRUE(hasLine(d.child->out(), 1,
                      "warning: the accounts file " + accountsFile() +
                          " is readable by others; it holds the password hashes [chmod 600 " +
                          accountsFile() + "]"))
      << d.child->out();
  EXPECT_EQ(d.child->out().find("reload():"), std::string::npos) << d.child->out();

  Client client(d.port);
  ASSERT_EQ(client.untilFinal().back(), "OK connected");
  EXPECT_EQ(client.command("setProtocol 4"), "OK ");
  EXPECT_EQ(client.command("newAccount carol carol@example.org"), "OK added");
  EXPECT_EQ(fileMode(accountsFile()), 0600u);
  std::string mail = readFile(dir_.file("mail.log"));
  std::smatch password;
  ASSERT_TRUE(std::regex_search(mail, password, std::regex("Password: ([^\\s]+)"))) << mail;
  EXPECT_EQ(client.command("login carol " + password[1].str()), "OK LOGIN completed");
  EXPECT_EQ(client.command("changePassword n3w"), "OK ");
  EXPECT_EQ(client.command("quit"), "OK ");
  client.rest();

  struct stat st {};
  ASSERT_EQ(::stat(accountsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  // Nothing is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("accounts.new"), std::string::npos)
        << entry.path();
  }

  Client again(d.port);
  again.untilFinal();
  again.command("setProtocol 4");
  EXPECT_EQ(again.command("login carol n3w"), "OK LOGIN completed");
  EXPECT_EQ(again.command("login carol " + password[1].str()), "ERR Invalid password.");
}

TEST_F(ServiceAccountTest, AConfigurationDirectoryOnlyRootCanWriteIsTheConfigurationError) {
  layOut(0, 0755, 0600);
  Started d = startAsServiceAccount();
  EXPECT_TRUE(hasLine(d.child->out(), 1,
                      "reload(): The user \"nobody\" cannot create files in the configuration "
                      "directory \"" +
                          dir_.path() + "\""))
      << d.child->out();
  // A private accounts file gives no warning.
  EXPECT_EQ(d.child->out().find("warning: the accounts file"), std::string::npos) << d.child->out();

  Client client(d.port);
  std::vector<std::string> lines = client.untilFinal();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), configurationErrorReply(d.port));
  EXPECT_EQ(client.rest(), "");
}

}  // namespace
