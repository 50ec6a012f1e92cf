#pragma once
// The programs Kivsim is, chosen by the name it is started under. Each takes its arguments
// (without the program name) and returns the exit status. Failures of the bay itself
// (KIVSIM_DIR unset, no bay, a busy drive) leave as Exception; the caller prints them as
// one line on standard error.

#include <string>
#include <vector>

namespace kivsim {

using Args = std::vector<std::string>;

int runControl(const Args& args);    // Kivsim
int runCdrecord(const Args& args);   // cdrecord-dummy
int runCdrdao(const Args& args);     // cdrdao-dummy
int runGrowisofs(const Args& args);  // growisofs-dummy
int runDvdFormat(const Args& args);  // dvd+rw-format-dummy
int runMkisofs(const Args& args);    // mkisofs-sim
int runVerify(const Args& args);     // Kivverify-dummy

}  // namespace kivsim
