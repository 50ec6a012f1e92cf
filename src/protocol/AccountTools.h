#pragma once
// The account tools: the program started as Kivpasswd (changePassword true) or Kivuseradd.
// Asks for a password on standard input, then changes the account's password or adds the
// account to the accounts file of the configuration directory. Returns the exit status: 0
// after the change, 1 without a user ID or when the change failed (its text is printed).

int accountTool(bool changePassword, int argc, char** argv);
