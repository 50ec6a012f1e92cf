#include "protocol/AccountTools.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/Accounts.h"

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndRaise(int sig) {
  if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Keeps a typed password off the screen while it lives. The newline is still echoed, so the
// next output starts on a line of its own. A Ctrl-C meanwhile must not leave the terminal
// without echo, hence the handlers.
class NoEcho {
 public:
  NoEcho() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;  // not a terminal
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndRaise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &old_[i]);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0 ? 1 : 0;
    installed_ = true;
  }
  ~NoEcho() {
    if (!installed_) return;
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoIsOff = 0;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  std::array<struct sigaction, 4> old_{};
  bool installed_ = false;
};

// One line of at most 19 characters (a buffer of 20 bytes), its last character removed:
// normally the newline, so a password keeps at most 18 characters.
String readPassword() {
  char buffer[20] = {};
  {
    NoEcho quiet;
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) buffer[0] = '\0';
  }
  size_t length = std::strlen(buffer);
  if (length > 0) buffer[length - 1] = '\0';
  String password(buffer);
  std::memset(buffer, 0, sizeof buffer);
  return password;
}

}  // namespace

int accountTool(bool changePassword, int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: %s <userid>\n", argv[0]);
    return 1;
  }
  String id(argv[1]);
  std::printf(changePassword ? "Enter new password for %s: " : "Enter password for %s: ",
              id.cstr());
  std::fflush(stdout);
  String password = readPassword();
  try {
    // Only where the configuration directory is; no configuration file is read.
    ConfigLocation where = locateConfig(std::getenv("KivserverConfig"), "");
    Accounts accounts(String(normalisePath(where.configDir + "/accounts")));
    if (changePassword) {
      accounts.changePassword(id, password);
    } else {
      accounts.add(id, password, String());
    }
  } catch (const Exception& e) {
    std::printf("%s\n", e.getMessage().cstr());
    return 1;
  }
  return 0;
}
