#pragma once
// A machine for the reload to check, built in a temporary directory: the service directories,
// small shell programs in the tools' places whose output and exit status the test chooses, and
// a configuration that names them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "support/TestSupport.h"

namespace kivtest {

class ToolBench : public ::testing::Test {
 protected:
  static constexpr const char* kTools[] = {
      "cdrdao", "cdrecord", "mkisofs", "growisofs",    "dvd+rw-format", "dvd+rw-mediainfo",
      "mpg123", "ogg123",   "sox",     "setScheduler", "Kivverify",     "KivrootGate"};

  void SetUp() override { build(); }

  // Starts again in a new directory, with every stand-in at its default.
  void renew() {
    dir_ = std::make_unique<TempDir>();
    build();
  }

  // The stand-ins' default outputs: a cdrecord that offers gracetime and finds one CD writer,
  // and versions every check accepts.
  void build() {
    for (const char* sub : {"bin", "out", "log", "spool", "projects", "proc"}) {
      std::filesystem::create_directories(dir_->file(sub));
    }
    for (const char* name : kTools) standIn(name);
    output("cdrecord", "-version", "Cdrecord-Clone 2.01 (stand-in)\n");
    output("cdrecord", "-help", "Options:\n\tgracetime=#\tset the grace time before writing.\n");
    output("cdrecord", "-scanbus",
           "scsibus0:\n"
           "\t0,1,0\t  1) 'ACME    ' 'CD-R   RW-4816AB' '1.00' Removable CD-ROM\n"
           "\t0,2,0\t  2) *\n");
    output("cdrecord", "dev=0,1,0 -inq",
           "Vendor_info    : 'ACME    '\nIdentifikation : 'CD-R   RW-4816AB'\n"
           "Revision       : '1.00'\n");
    output("mkisofs", "-version", "mkisofs 2.01 (stand-in)\n");
    output("growisofs", "-version", "* growisofs by <stand-in>, version 7.1,\n");
    output("mpg123", "--longhelp", "\tversion 1.31.2; written and copyright by Michael Hipp\n");
    output("ogg123", "--version", "ogg123 from vorbis-tools 1.4.2\n");
    output("sox", "-h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts]\n");
  }

  std::string bin(const std::string& name) const { return dir_->file("bin/" + name); }
  std::string configFile() const { return dir_->file("config"); }

  // What a stand-in prints when it is started with args (blank-separated), and its exit
  // status.
  void output(const std::string& tool, const std::string& args, const std::string& text,
              int status = 0) const {
    std::string file = outputFile(tool, args);
    writeFile(file, text);
    writeFile(file + ".status", std::to_string(status) + "\n");
  }
  // A stand-in of one's own in place of the generic one.
  void script(const std::string& tool, const std::string& body) const {
    writeFile(bin(tool), "#!/bin/sh\n" + body);
    ::chmod(bin(tool).c_str(), 0755);
  }
  // The argument lines a stand-in was started with, one line per run.
  std::string calls(const std::string& tool) const { return readFile(dir_->file("out/" + tool)); }

  // The main file: the service directories, every tool at its stand-in (in simulation mode
  // through the simulation items as well), and the lines of extra ("name = value"), which
  // replace a line of the same name.
  std::string configText(bool simulation, const std::string& extra) const {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"logDir", dir_->file("log")},           {"spoolDir", dir_->file("spool")},
        {"projectsDir", dir_->file("projects")}, {"simulation", simulation ? "on" : "off"},
        {"verifyPath", bin("Kivverify")},        {"verifySimulationPath", bin("Kivverify")},
        {"rootGatePath", bin("KivrootGate")},
    };
    for (const char* tool : {"cdrdao", "cdrecord", "mkisofs"}) {
      lines.emplace_back(std::string(tool) + "InternalPath", bin(tool));
    }
    for (const char* tool : {"growisofs", "dvd+rw-format", "dvd+rw-mediainfo", "mpg123", "ogg123",
                             "sox", "setScheduler"}) {
      lines.emplace_back(std::string(tool) + "Path", bin(tool));
    }
    for (const char* tool : {"cdrdao", "cdrecord", "growisofs", "dvd+rw-format"}) {
      lines.emplace_back(std::string(tool) + "SimulationPath", bin(tool));
    }
    std::istringstream more(extra);
    for (std::string line; std::getline(more, line);) {
      size_t equals = line.find(" = ");
      if (equals == std::string::npos) continue;
      std::string name = line.substr(0, equals);
      std::string value = line.substr(equals + 3);
      auto same = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& entry) { return entry.first == name; });
      if (same != lines.end()) {
        same->second = value;
      } else {
        lines.emplace_back(name, value);
      }
    }
    std::string text;
    for (const auto& [name, value] : lines) text += name + " = " + value + "\n";
    return text;
  }

  // Writes the main file and loads it with the test's directory as the configuration
  // directory. Running as root, the root file makes root the service user, whether or not
  // the default account exists here.
  std::unique_ptr<Config> load(const std::string& extra = "", bool simulation = false) const {
    writeFile(configFile(), configText(simulation, extra));
    if (::geteuid() == 0 && !std::filesystem::exists(configFile() + "-root")) {
      writeFile(configFile() + "-root", "user root\ngroup root\n");
      ::chmod((configFile() + "-root").c_str(), 0644);
    }
    EnvVar where("KivserverConfig", configFile().c_str());
    auto config = std::make_unique<Config>();
    config->load(configFile());
    return config;
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();

 private:
  std::string outputFile(const std::string& tool, const std::string& args) const {
    std::string key;
    for (char c : args) key += c == ' ' ? '_' : c == '/' ? '%' : c;
    return dir_->file("out/" + tool + "_" + key + "_");
  }

  // Prints the output chosen for its arguments and exits with its status; every run is noted.
  void standIn(const std::string& tool) const {
    std::string out = dir_->file("out/" + tool);
    script(tool, "echo \"$*\" >> '" + out + "'\nkey=$(printf '%s_' \"$@\" | tr '/' '%')\nf='" +
                     out +
                     "_'\"$key\"\n[ -f \"$f\" ] && cat \"$f\"\n"
                     "[ -f \"$f.status\" ] && exit \"$(cat \"$f.status\")\"\nexit 0\n");
  }
};

// The device file the server gives the n-th drive of a default-transport scan on this machine.
inline std::string scsiDevice(int n) {
  std::string scd = "/dev/scd" + std::to_string(n);
  std::string sr = "/dev/sr" + std::to_string(n);
  if (!std::filesystem::exists(scd) && std::filesystem::exists(sr)) return sr;
  return scd;
}

}  // namespace kivtest
