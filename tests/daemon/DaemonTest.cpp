// The daemon as its peers and its administrator see it: the real program, started on a free
// loopback port with a state directory of its own.

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

TEST(Usage, AnyOtherArgumentPrintsTheUsageAndExitsZero) {
  TempDir dir;
  const std::string name = binPath("Kivserver");
  const std::string expected = "Kivserver Pro 2.6.5c\nUsage: " + name +
                               " [options]\n"
                               "\t--config=FILE\tthe configuration file to use\n"
                               "\t--fg\t\tdo not go to the background\n"
                               "\t--stdout\twrite the log to stdout\n"
                               "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-x"}, {"--fg", "--config=/nonexistent", "fg"}}) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {}, dir.path());
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << args[0];
    EXPECT_EQ(WEXITSTATUS(status), 0) << args[0];
    EXPECT_EQ(child.out(), expected) << args[0];
  }
}

TEST(Personality, ChosenByTheEndOfTheProgramName) {
  TempDir dir;
  struct Case {
    const char* link;
    const char* output;
    int status;
  };
  const Case cases[] = {
      {"Kivpasswd", "Usage: %s <userid>\n", 1},
      {"Kivuseradd", "Usage: %s <userid>\n", 1},
      // Anything after the tool's name makes it the daemon, which prints its usage here.
      {"Kivpasswd.old", "Kivserver Pro 2.6.5c\nUsage: %s [options]\n", 0},
  };
  for (const Case& c : cases) {
    std::string link = dir.file(c.link);
    std::filesystem::create_symlink(binPath("Kivserver"), link);
    std::vector<std::string> argv = {link};
    if (std::string(c.link).find('.') != std::string::npos) argv.push_back("--bogus");
    Child child(argv, {}, dir.path());
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.link;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.link;
    std::string expected = std::regex_replace(c.output, std::regex("%s"), link);
    EXPECT_EQ(child.out().substr(0, expected.size()), expected) << c.link;
  }
}

TEST_F(DaemonTest, StartsLogsItsBannerServesAndEndsWithZeroOnSigterm) {
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out() << d.child->err();
  std::string log = d.child->out();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^[0-9]{6} T[0-9]{5,} L1 \*\*\* Kivserver Pro 2\.6\.5c, )"
                                        R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(L1 uid = [0-9]+, euid = [0-9]+, gid = [0-9]+, egid = [0-9]+\n)")))
      << log;
  EXPECT_TRUE(hasLine(log, 5, "waiting for request...")) << log;
  if (::geteuid() == 0) {
    EXPECT_TRUE(hasLine(log, 1, "warning: serving as root (the configured user is root)")) << log;
  }
  EXPECT_EQ(readFile(pidPath()), std::to_string(d.child->pid()) + "\n");

  std::string answer = httpGet(d.port);
  EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << answer;
  EXPECT_TRUE(d.child->waitForOutput("Connection 1 accepted"));

  d.child->signal(SIGTERM);
  int status = d.child->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(hasLine(d.child->out(), 1, "sigTermHandler: preparing for termination"))
      << d.child->out();
  // Nothing is cleaned up at the end: the pid file stays.
  EXPECT_TRUE(std::filesystem::exists(pidPath()));
}

TEST_F(DaemonTest, EmptyConfigOptionMeansTheDefaultFile) {
  // KivserverConfig names the default file; "--config=" must not replace it with nothing.
  Started d = start();
  d.child.reset();
  std::filesystem::create_directories(dir_.file("etc"));
  std::filesystem::copy_file(configPath(), dir_.file("etc/config"));
  auto env = this->env();
  env["KivserverConfig"] = dir_.file("etc/config");
  Child child({binPath("Kivserver"), "--fg", "--stdout", "--config="}, env, dir_.path());
  ASSERT_TRUE(child.waitForOutput("waiting for request...")) << child.out() << child.err();
  EXPECT_EQ(httpGet(d.port).rfind("HTTP/1.0 404", 0), 0u);
}

TEST_F(DaemonTest, BrokenConfigurationRecordsItsFirstErrorAndStartsAnyway) {
  // The bad lines come first, the port last: every good line still counts.
  Started d = start("  # a note\nimageFile = x\n");
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out();
  std::string log = d.child->out();
  EXPECT_TRUE(
      hasLine(log, 1, "Error in " + configPath() + ": line 7: \"#=a note\": unknown symbol"))
      << log;
  EXPECT_EQ(log.find("now internal, remove line"), std::string::npos) << log;
  EXPECT_EQ(httpGet(d.port).rfind("HTTP/1.0 404", 0), 0u);
}

TEST_F(DaemonTest, StartsFromACreatedDefaultConfiguration) {
  // The created file names the default port.
  int probe = connectTo(12411);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "port 12411 is in use";
  }
  std::string config = dir_.file("etc/config");
  std::filesystem::create_directories(dir_.file("etc"));
  auto env = this->env();
  env["KivserverConfig"] = config;
  env["LOGDIR"] = logDir();
  env["SPOOLDIR"] = spoolDir();
  std::filesystem::create_directories(logDir());
  std::filesystem::create_directories(spoolDir());
  std::filesystem::permissions(spoolDir(), std::filesystem::perms(0777));
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711),
                               std::filesystem::perm_options::add);
  Child child({binPath("Kivserver"), "--fg", "--stdout"}, env, dir_.path());
  // The default level logs no routine lines: the note about the password comes last.
  ASSERT_TRUE(child.waitForOutput("The first configuration password is in"))
      << child.out() << child.err();
  EXPECT_EQ(
      readFile(config).rfind("# Configuration of Kivserver\n# See config.html for details\n", 0),
      0u);
  EXPECT_NE(readFile(dir_.file("etc/greeting")).find("Welcome to Kivserver."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("etc/waitForCD")));
  // The first password is handed over in a file of its own, never in the log.
  std::string initial = readFile(dir_.file("etc/password.initial"));
  ASSERT_EQ(initial.size(), 9u);
  EXPECT_EQ(child.out().find(initial.substr(0, 8)), std::string::npos);
  EXPECT_TRUE(readFile(dir_.file("etc/password")).starts_with("$6$"));
  EXPECT_TRUE(
      hasLine(child.out(), 1,
              "The first configuration password is in " + dir_.file("etc/password.initial")))
      << child.out();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) answer = httpGet(12411);
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u);
}

TEST_F(DaemonTest, TenSecondsOfSilenceMakeACommandSession) {
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request..."));
  int silent = connectTo(d.port);
  int late = connectTo(d.port);
  int closing = connectTo(d.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(late, 0);
  ::close(closing);  // a peer that goes away at once is taken for HTTP; the thread just ends

  std::this_thread::sleep_for(5s);
  sendAll(late, "GET / HTTP/1.0\r\n\r\n");  // speaks within the ten seconds: HTTP
  std::string httpAnswer = readAll(late, 20s);
  EXPECT_EQ(httpAnswer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << httpAnswer;

  std::string greeting = readLine(silent, 20s);
  EXPECT_EQ(greeting, "INFO Kivserver Pro 2.6.5c\n");
  ::close(silent);
  ::close(late);
  // The daemon goes on accepting.
  EXPECT_EQ(httpGet(d.port).rfind("HTTP/1.0 404", 0), 0u);
}

TEST_F(DaemonTest, SighupReopensTheLogFile) {
  Started d = start("", /*toStdout=*/false);
  ASSERT_TRUE(waitForLog("waiting for request...")) << d.child->err();
  std::string old = logFile() + ".old";
  std::filesystem::rename(logFile(), old);
  d.child->signal(SIGHUP);
  // The line goes to the file that was open, everything after it to the new file.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(logFile()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hasLine(readFile(old), 1, "sigHupHandler: reopening the log file")) << readFile(old);
  httpGet(d.port);
  EXPECT_TRUE(waitForLog("Connection 1 accepted")) << readFile(logFile());
  EXPECT_EQ(readFile(old).find("Connection 1 accepted"), std::string::npos);
}

TEST_F(DaemonTest, CrashSignalWritesItsLineAndEndsTheProcessBySignal) {
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request..."));
  d.child->signal(SIGSEGV);
  int status = d.child->wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(hasLine(d.child->out(), 1, "sigSegvHandler: preparing for termination"))
      << d.child->out();
}

TEST_F(DaemonTest, StartupFailureIsReportedOnStandardErrorWithNonZeroStatus) {
  // A privileged port without the right to bind it: waiting would not help, so the start-up
  // ends at once, saying why.
  Child::Limits limits;
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no nobody/nogroup account";
    limits.uid = static_cast<int>(nobody->pw_uid);
    limits.gid = static_cast<int>(nogroup->gr_gid);
    // The account must be able to create its greeting and password files there.
    ::chmod(dir_.path().c_str(), 0777);
  }
  Started d = start("", true, limits, /*port=*/1);
  int status = d.child->wait(20s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(d.child->err(), "Kivserver: cannot bind socket to port 1\n");
}

TEST_F(DaemonTest, BusyPortIsRetriedUntilItIsFree) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  Started d = start();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(d.port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The daemon may have bound before the holder; then this test shows nothing.
  std::this_thread::sleep_for(1500ms);
  if (d.child->out().find("waiting for request...") != std::string::npos) {
    ::close(holder);
    GTEST_SKIP() << "the daemon took the port first";
  }
  EXPECT_EQ(d.child->wait(0ms), -1) << "the daemon gave up at once";
  ::close(holder);
  // Once bound, the rest of its start-up is the usual one, with the usual deadline.
  EXPECT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->err();
}

TEST_F(DaemonTest, DescriptorsAreCloseOnExec) {
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request..."));
  int client = connectTo(d.port);  // held open so that an accepted socket exists
  ASSERT_TRUE(d.child->waitForOutput("Connection 1 accepted"));
  std::string fdDir = "/proc/" + std::to_string(d.child->pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::string info = readFile(entry.path().string());
    std::smatch flags;
    ASSERT_TRUE(std::regex_search(info, flags, std::regex(R"(flags:\s+([0-7]+))")));
    long value = std::stol(flags[1].str(), nullptr, 8);
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(d.child->pid()) +
                                                       "/fd/" + std::to_string(fd));
    EXPECT_NE(value & 02000000, 0) << "fd " << fd << " (" << target << ") is inherited by children";
    ++checked;
  }
  EXPECT_GE(checked, 2);  // at least the listening and the accepted socket
  ::close(client);
}

TEST_F(DaemonTest, OnePeerCannotHoldMoreThan64Connections) {
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request..."));
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(d.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(d.child->waitForOutput("Connection 64 accepted"));
  int refused = connectTo(d.port);
  ASSERT_GE(refused, 0);
  // Closed at once, long before the ten seconds after which a held one would be greeted.
  EXPECT_EQ(readAll(refused, 5s), "");
  EXPECT_TRUE(d.child->waitForOutput("Connection 65 from 127.0.0.1 refused: too many connections"))
      << d.child->out();
  ::close(refused);
  // Another peer address is still served.
  int other = connectTo(d.port, "127.0.0.2");
  ASSERT_GE(other, 0);
  sendAll(other, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(readAll(other, 10s).rfind("HTTP/1.0 404", 0), 0u);
  ::close(other);
  for (int fd : held) ::close(fd);
}

TEST_F(DaemonTest, FailedAcceptIsLoggedAndTheLoopGoesOn) {
  // Few descriptors: connections beyond them make accept fail with EMFILE.
  Child::Limits limits;
  limits.maxFiles = 24;
  Started d = start("", true, limits);
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->err();
  std::vector<int> held;
  for (int i = 0; i < 30; ++i) {
    int fd = connectTo(d.port);
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_TRUE(d.child->waitForOutput(
      "accept() failed on port " + std::to_string(d.port) + " (Too many open files)", 20s))
      << d.child->out();
  for (int fd : held) ::close(fd);
  held.clear();
  // Once descriptors are free again, requests are served.
  std::string answer;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (answer.empty() && std::chrono::steady_clock::now() < until) answer = httpGet(d.port);
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_EQ(d.child->wait(0ms), -1) << "the daemon ended";
}

class RootDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping rights needs a root start";
    if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) {
      GTEST_SKIP() << "no nobody/nogroup account";
    }
  }
};

TEST_F(RootDaemonTest, RootStartContinuesAsTheConfiguredUserAndGroupOnly) {
  writeFile(configPath() + "-root", "user nobody\ngroup nogroup\n");
  ::chmod((configPath() + "-root").c_str(), 0644);
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out() << d.child->err();
  uid_t uid = ::getpwnam("nobody")->pw_uid;
  gid_t gid = ::getgrnam("nogroup")->gr_gid;
  std::string ids = "uid = " + std::to_string(uid) + ", euid = " + std::to_string(uid) +
                    ", gid = " + std::to_string(gid) + ", egid = " + std::to_string(gid);
  EXPECT_TRUE(hasLine(d.child->out(), 1, ids)) << d.child->out();
  // Saved ids and supplementary groups are gone too: no way back to root.
  std::string status = readFile("/proc/" + std::to_string(d.child->pid()) + "/status");
  std::string u = std::to_string(uid), g = std::to_string(gid);
  EXPECT_NE(status.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u), std::string::npos)
      << status;
  EXPECT_NE(status.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g), std::string::npos)
      << status;
  EXPECT_NE(status.find("Groups:\t" + g + " \n"), std::string::npos) << status;
}

TEST_F(RootDaemonTest, RootFileThatOthersCanWriteIsIgnored) {
  writeFile(configPath() + "-root", "user nobody\ngroup nogroup\n");
  ::chmod((configPath() + "-root").c_str(), 0666);
  Started d = start();
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out() << d.child->err();
  // Not the account the ignored file names: the default one (or root when it is missing).
  std::string nobody = std::to_string(::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(d.child->out().find("uid = " + nobody + ","), std::string::npos) << d.child->out();
  EXPECT_TRUE(std::regex_search(d.child->out(), std::regex(R"(L1 uid = [0-9]+, euid = )")));
}

}  // namespace
