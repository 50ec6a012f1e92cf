#pragma once
// What a burn step needs from the command connection it works for: the configuration, the
// client's lines, and the names of the per-child log files. The connection's handler
// implements it; the steps themselves know nothing of the protocol.

#include <string>

class Config;

class BurnContext {
 public:
  virtual ~BurnContext() = default;

  virtual const Config& config() const = 0;
  // An informational line to the client (HINT, INFO, CDRECORD, MKISOFS, ...): name + " " +
  // text; nothing while the client has let the job go on offline.
  virtual void tell(const char* name, const std::string& text) = 0;
  // A numbered status line (code + " " + text), logged below level 10.
  virtual void numbered(int code, const std::string& text, int logLevel) = 0;
  // The file name of the next child's own log.
  virtual std::string childLogPath() = 0;
};
