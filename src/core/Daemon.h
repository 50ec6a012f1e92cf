#pragma once
// Program entry: the personality chosen by the program's name, the daemon's start-up in its
// fixed order, and the accept loop that never returns.
//
// The core knows nothing of the configuration, the command session or the web pages: the
// layers above it come in through DaemonParts, which the program's main wires together.

#include <sys/types.h>

#include <string>

#include "base/String.h"
#include "core/Kivserver.h"
#include "core/Log.h"
#include "core/Version.h"

class DaemonParts {
 public:
  virtual ~DaemonParts() = default;

  // Reads the configuration (the file of --config, empty when none was given). Never throws:
  // what goes wrong becomes the configuration error the pages show.
  virtual void loadConfiguration(const std::string& file) = 0;
  virtual const LogSettings& logSettings() = 0;
  // These throw the configuration getter's exceptions.
  virtual int portNo() = 0;
  virtual String logDir() = 0;
  // The service account the daemon continues as.
  virtual uid_t serviceUid() = 0;
  virtual gid_t serviceGid() = 0;
  virtual String serviceUser() = 0;
  // Builds the shared server state once the log is open.
  virtual void initSharedState() {}
  virtual const ConnectionHandlers& handlers() = 0;
  // The account tools; returns the exit status.
  virtual int accountTool(bool changePassword, int argc, char** argv) = 0;
};

// Hands logDir's "connects" and "log" to the service account (only when running as root;
// failures are ignored). Start-up does it before it binds the port.
void giveLogFiles(const String& logDir, uid_t uid, gid_t gid);

// Chooses the personality from argv[0] and runs it; returns the exit status.
int programMain(int argc, char** argv, DaemonParts& parts);

// The version and usage text printed for an unknown argument.
std::string usageText(const char* programName);
