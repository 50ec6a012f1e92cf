#pragma once
// One mail through the system's mail program: "mail", "-s", subject, recipient, with the body
// on its standard input.
//
// The program is looked up on the PATH before the fork and started as a Process, with an
// explicit argument vector, never through a shell, so no text of a client reaches a command
// interpreter. It runs in a process group of its own with /dev/null as output, and gets a
// time limit: a mail program that hangs (a dead relay, a full queue) is killed with
// everything it started, instead of holding up its caller for ever.

#include <chrono>
#include <string>
#include <string_view>

// Whether address may be given to the mail program as its recipient:
// [A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+, at most 254 bytes, not starting with "-" (which the
// program would take for an option).
bool validMailAddress(std::string_view address);

struct MailOutcome {
  bool sent = false;   // the program ended with status 0
  std::string detail;  // why not, for the log
};

// Runs the mail program and waits for it, at most limit in all (writing the body included).
// The body is sent as it is.
MailOutcome sendMail(const std::string& subject, const std::string& recipient,
                     std::string_view body,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
