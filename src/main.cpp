// Kivserver, Kivpasswd and Kivuseradd: one program, three personalities.

#include <cstdio>

#include "config/Config.h"
#include "core/Daemon.h"
#include "core/Statistics.h"
#include "protocol/AccountTools.h"
#include "protocol/Server.h"
#include "protocol/SharedState.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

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
    // The checks of the tools and the detection of the drives; then what depends on them.
    // With a fatal configuration error clients are refused anyway and the spool is left
    // alone; a spool store that cannot be built stops the start.
    config().reload();
    rebuildSharedState(Rebuild::kStartup);
    // The job history: what the statistics file holds, then every job that ends; and the
    // status port.
    Status& status = Status::get();
    status.init();
    connectJobRecords(Statistics::get(), status);
  }

  int accountTool(bool changePassword, int argc, char** argv) override {
    return ::accountTool(changePassword, argc, argv);
  }

 private:
  static Config& config() { return Config::get(); }
  ConnectionHandlers handlers_{[](Socket& socket) { HTTPServer(socket).run(); },
                               [](Socket& socket) { runCommandSession(socket); }};
};

}  // namespace

int main(int argc, char** argv) {
  ServerParts parts;
  return programMain(argc, argv, parts);
}
