// setScheduler as the server runs it on a fresh mkisofs: PID "RR" "97". Whether real-time
// scheduling may be set at all depends on the machine (containers often forbid it), so the
// tests hold the program to the truth: exit status 0 exactly when the target runs RR 97.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/ToolsSupport.h"

using namespace kivtest;

namespace {

class SetSchedulerTest : public ::testing::Test {
 protected:
  // A process to act on, running as the given user (the test's own by default).
  std::unique_ptr<Child> target(Child::Limits limits = {}) {
    static int serial = 0;
    std::string out = dir_.file("target" + std::to_string(++serial));
    std::filesystem::create_directories(out);
    auto child = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "60"},
                                         std::map<std::string, std::string>{}, out, limits);
    // Until sleep runs, the pid still shows the test's forked copy.
    for (int i = 0;
         i < 500 && readFile("/proc/" + std::to_string(child->pid()) + "/comm") != "sleep\n"; ++i) {
      ::usleep(10000);
    }
    return child;
  }

  ToolRun setScheduler(const std::vector<std::string>& args, const std::string& program = "",
                       Child::Limits limits = {}) {
    std::vector<std::string> argv = {program.empty() ? binPath("setScheduler") : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, dir_, limits);
  }

  // Exit status 0 if and only if the process now runs RR at priority 97.
  static void expectTruthful(const ToolRun& run, pid_t pid) {
    int policy = ::sched_getscheduler(pid);
    sched_param param{};
    ::sched_getparam(pid, &param);
    if (run.status == 0) {
      EXPECT_EQ(policy, SCHED_RR);
      EXPECT_EQ(param.sched_priority, 97);
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(policy, SCHED_RR) << "set, but reported as failed";
      EXPECT_FALSE(run.err.empty());
    }
  }

  TempDir dir_;
};

TEST_F(SetSchedulerTest, BadArgumentsChangeNothing) {
  auto child = target();
  std::string pid = std::to_string(child->pid());
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {pid},
                                                                {pid, "RR"},
                                                                {pid, "RR", "97", "extra"},
                                                                {"abc", "RR", "97"},
                                                                {"0", "RR", "97"},
                                                                {"-1", "RR", "97"},
                                                                {pid + "x", "RR", "97"},
                                                                {pid, "FIFO", "97"},
                                                                {pid, "rr", "97"},
                                                                {pid, "RR", "high"},
                                                                {pid, "RR", "0"},
                                                                {pid, "RR", "100"},
                                                                {pid, "RR", "-97"}}) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    ToolRun run = setScheduler(args);
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(::sched_getscheduler(child->pid()), SCHED_OTHER);
  }
}

TEST_F(SetSchedulerTest, AProcessThatIsGoneIsAFailure) {
  pid_t gone = 0;
  {
    auto child = target();
    gone = child->pid();
  }  // killed and reaped
  ToolRun run = setScheduler({std::to_string(gone), "RR", "97"});
  EXPECT_NE(run.status, 0);
  EXPECT_FALSE(run.err.empty());
}

TEST_F(SetSchedulerTest, TheExitStatusTellsWhetherRoundRobinWasSet) {
  auto child = target();
  ToolRun run = setScheduler({std::to_string(child->pid()), "RR", "97"});
  expectTruthful(run, child->pid());
}

TEST_F(SetSchedulerTest, InstalledSetUserIdItActsOnlyOnTheCallersOwnProcesses) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  OtherUser user;
  std::string tool = setuidCopy("setScheduler", dir_);

  auto roots = target();
  ToolRun foreign = setScheduler({std::to_string(roots->pid()), "RR", "97"}, tool, user.limits());
  EXPECT_NE(foreign.status, 0);
  EXPECT_NE(foreign.err.find("does not belong"), std::string::npos) << foreign.err;
  EXPECT_EQ(::sched_getscheduler(roots->pid()), SCHED_OTHER);

  auto own = target(user.limits());
  ToolRun mine = setScheduler({std::to_string(own->pid()), "RR", "97"}, tool, user.limits());
  expectTruthful(mine, own->pid());
}

}  // namespace
