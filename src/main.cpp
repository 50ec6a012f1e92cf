// Kivserver, Kivpasswd and Kivuseradd: one program, three personalities.

#include <cstdio>

#include "config/Config.h"
#include "core/Daemon.h"

namespace {

class ServerParts : public DaemonParts {
 public:
  void loadConfiguration(const std::string& file) override { config().load(file); }
  const LogSettings& logSettings() override { return config(); }
  int portNo() override { return config().getActiveInt("portNo"); }
  String logDir() override { return config().getActiveValue("logDir"); }
  uid_t serviceUid() override { return config().getUid(); }
  gid_t serviceGid() override { return config().getGid(); }
  String serviceUser() override { return config().getUser(); }
  const ConnectionHandlers& handlers() override { return handlers_; }
  void initSharedState() override {
    // The configuration was read before the log was open; what it found is told now.
    Log& log = Log::get();
    if (config().getErrorLevel() >= Config::kError) log.error(config().getErrorText());
    for (const String& note : config().takeStartupNotes()) log.write(1, note);
  }

  int accountTool(bool changePassword, int argc, char** argv) override {
    if (argc < 2) {
      std::printf("Usage: %s <userid>\n", argv[0]);
      return 1;
    }
    (void)changePassword;
    std::printf("The account tools are not available in this build yet.\n");
    return 1;
  }

 private:
  static Config& config() { return Config::get(); }
  ConnectionHandlers handlers_;  // the placeholders answer until the real sides exist
};

}  // namespace

int main(int argc, char** argv) {
  ServerParts parts;
  return programMain(argc, argv, parts);
}
