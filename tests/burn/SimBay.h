#pragma once
// A bay of the drive simulator of its own for a test of the tool readers: the simulator's
// programs run through the server's Process class, as the burn steps run them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/Process.h"
#include "support/TestSupport.h"

class SimBayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kivsim({"init"}), 0); }

  // What every simulator program needs to find the bay, and not to wait.
  void environment(Process& process) const {
    process.setEnv("KIVSIM_DIR", String(dir_.file("bay")));
    process.setEnv("KIVSIM_SPEED", String("0"));
  }

  // The control panel with args; its result.
  int kivsim(const std::vector<std::string>& args) {
    Process process(String(kivtest::binPath("Kivsim")), ProcessSettings{});
    for (const auto& arg : args) process.addArg(String(arg));
    environment(process);
    return process.runToEnd();
  }

  // The control panel with args; what it printed.
  std::string kivsimOutput(const std::vector<std::string>& args) {
    Process process(String(kivtest::binPath("Kivsim")), ProcessSettings{});
    for (const auto& arg : args) process.addArg(String(arg));
    environment(process);
    process.start(nullptr, false);
    std::string text;
    while (const char* line = process.readLine(30)) text += std::string(line) + "\n";
    process.getResult();
    return text;
  }

  kivtest::TempDir dir_;
};
