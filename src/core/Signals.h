#pragma once
// The daemon's signal handling.
//
// Handlers only record: SIGHUP, SIGPIPE and SIGTERM write their number into a self-pipe, and
// one ordinary thread (started by install) logs the line and acts on it — reopening the log,
// or ending the process with status 0 wherever the SIGTERM landed. A crash signal (SIGSEGV,
// SIGBUS, SIGABRT) cannot wait for a thread: its handler writes its line straight to the
// log's descriptor with write(2), restores the default action and raises the signal again,
// so the process ends as the kernel reports it.

class Signals {
 public:
  // Installs the six handlers (SIGABRT, SIGBUS, SIGHUP, SIGPIPE, SIGSEGV, SIGTERM, in this
  // order) and starts the thread that acts on them. Called once, after the log is open.
  static void install();
};
