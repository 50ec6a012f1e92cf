// The daemon as ./run.sh starts it: simulation mode against a bay of virtual drives, the
// simulator's programs found through BINDIR. It must start without a configuration error,
// detect its writers and greet clients.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

TEST_F(DaemonTest, SimulationModeDetectsTheVirtualWritersAndGreetsClients) {
  const std::string bay = dir_.file("sim");
  const std::string bin = std::filesystem::path(binPath("Kivserver")).parent_path();
  extraEnv_ = {{"KIVSIM_DIR", bay}, {"BINDIR", bin}, {"TOOLSDIR", bin}};
  Child init({binPath("Kivsim"), "init", "--writers", "2", "--reader"}, {{"KIVSIM_DIR", bay}},
             dir_.path());
  ASSERT_EQ(init.wait(), 0) << init.err();

  Started d = start("simulation = on\nmkisofsInternalPath = " + binPath("mkisofs-sim") + "\n");
  ASSERT_TRUE(d.child->waitForOutput("waiting for request...")) << d.child->out();
  std::string log = d.child->out();
  EXPECT_TRUE(hasLine(log, 2, "writers = 3")) << log;
  // The reader comes first, then the writers.
  EXPECT_TRUE(hasLine(log, 2, "writer = 0,2,0, writerRawDevice = /dev/scd2")) << log;
  EXPECT_TRUE(hasLine(log, 2, "writer = 0,0,0, writerRawDevice = /dev/scd0")) << log;
  EXPECT_EQ(log.find("reload(): "), std::string::npos) << log;

  Client client(d.port);
  std::vector<std::string> greeting = client.untilFinal();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "OK connected");
  EXPECT_NE(std::find(greeting.begin(), greeting.end(), "HINT copySupport"), greeting.end());
}

}  // namespace
