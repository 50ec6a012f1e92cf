#pragma once
// The fixture of the burning tests: a daemon on the simulator's virtual bay with a user
// alice, the bay's control panel, and the independent reading of a burnt disc.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/Secrets.h"
#include "daemon/CommandClient.h"
#include "daemon/DaemonFixture.h"
#include "support/TestSupport.h"

namespace kivtest {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-of-alice";
// The bay's drives as the server numbers its writers: the reader (drive 3) comes first, then
// drive 2, then drive 1; a job takes the first free writer.
constexpr const char* kFirst = "2";
constexpr const char* kSecond = "1";

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class BurnTest : public DaemonTest {
 protected:
  void SetUp() override {
    writeFile(dir_.file("accounts"),
              "alice:" + hashPassword(String(kPassword)) + ":alice@example.org\n");
    // The tests put the discs in before they burn: the tray stays shut at the reservation.
    d_ = start("ejectOnReservation = off\n" + extraConfig());
    ASSERT_TRUE(d_.child->waitForOutput("waiting for request...")) << d_.child->out();
  }
  virtual std::string extraConfig() const { return ""; }

  std::unique_ptr<Client> alice() {
    auto c = std::make_unique<Client>(d_.port);
    c->untilFinal();
    EXPECT_EQ(c->command("setProtocol 4"), "OK ");
    EXPECT_EQ(c->command(std::string("login alice ") + kPassword), "OK LOGIN completed");
    return c;
  }

  // Runs the simulator's control panel; its standard output.
  std::string sim(const std::vector<std::string>& args, int expectedStatus = 0) {
    std::vector<std::string> argv = {binPath("Kivsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(dir_.file("sim-out"));
    Child child(argv, {{"KIVSIM_DIR", bayDir()}}, dir_.file("sim-out"));
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expectedStatus)
        << "Kivsim " << args[0] << ": " << child.err();
    return child.out();
  }

  // The simulator's status line of drive.
  std::string driveStatus(const char* drive) {
    std::istringstream lines(sim({"status"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(drive) + " ", 0) == 0) return line;
    }
    return "";
  }

  // The files of the disc in drive (its last session, as a multi-session reader sees it),
  // extracted by xorriso into a directory.
  std::string discTree(const char* drive, const std::string& name) {
    std::string image = dir_.file(name + ".iso");
    sim({"extract", drive, image});
    std::string tree = dir_.file(name);
    fs::create_directories(dir_.file("xorriso-out"));
    Child x({"/usr/bin/xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", tree}, {},
            dir_.file("xorriso-out"));
    int status = x.wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << x.err();
    return tree;
  }

  // Burns the session's copies so that both writers burn: they start empty, and each gets
  // its disc once both workers wait for one, when each holds a copy. (With the discs in
  // from the start, the worker that queued first could burn every copy, simulated writes
  // taking no time, before the other's next look at its rank a second later.) With a
  // loader's medium, a writer done first gets a new disc for a further copy. Every line of
  // the answer.
  std::vector<std::string> burnOnBothWriters(Client& c, const char* loader = nullptr) {
    c.send("burnSession\n");
    std::vector<std::string> lines;
    for (int reserved = 0; reserved < 2; ++reserved) {
      std::vector<std::string> more = c.until("HINT writer reserved");
      lines.insert(lines.end(), more.begin(), more.end());
      if (lines.back() != "HINT writer reserved") return lines;
    }
    for (const char* drive : {kFirst, kSecond}) {
      sim({"insert", drive, "CD-R"});
      if (loader != nullptr) sim({"auto", drive, loader});
    }
    std::vector<std::string> rest = c.untilFinal();
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
  }

  void upload(Client& c, const std::string& name, const std::string& bytes) {
    c.send("putFile " + name + " " + std::to_string(bytes.size()) + " 0644 1000000000\n" + bytes);
    EXPECT_EQ(c.untilFinal().back(), "OK file stored") << name;
  }

  Started d_;
};

}  // namespace kivtest
