#pragma once
// Kivclient's commands: the connection is made and entered, the user logged in, and the one
// command of the invocation carried out, with the job followed to its end.

#include "Arguments.h"

// Exit status: 0 done, 1 refused or failed, 2 bad usage or no connection.
int runClient(const Invocation& invocation);

// main: the command line to the exit status.
int clientMain(int argc, char** argv);
