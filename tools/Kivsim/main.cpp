// Kivsim: the virtual drive bay. One program, several personalities, chosen by the name it
// is started under (the build links the personalities' names to it).

#include <cstdio>
#include <string>

#include "Personalities.h"
#include "Sim.h"
#include "base/Exception.h"

namespace {

struct Personality {
  const char* name;
  int (*run)(const kivsim::Args&);
  int failure;  // exit status when the bay itself fails
};

constexpr Personality kPersonalities[] = {
    {"cdrecord-dummy", kivsim::runCdrecord, 255}, {"cdrdao-dummy", kivsim::runCdrdao, 1},
    {"growisofs-dummy", kivsim::runGrowisofs, 1}, {"dvd+rw-format-dummy", kivsim::runDvdFormat, 1},
    {"Kivverify-dummy", kivsim::runVerify, 1},    {"mkisofs-sim", kivsim::runMkisofs, 1},
};

}  // namespace

int main(int argc, char** argv) {
  // Output is watched line by line, often through one pipe for both streams, and progress
  // is redrawn in place: nothing may wait in a buffer.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  std::string name = kivsim::baseName(argc > 0 ? argv[0] : "Kivsim");
  kivsim::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Personality chosen{"Kivsim", kivsim::runControl, 1};
  for (const auto& personality : kPersonalities) {
    if (name == personality.name) chosen = personality;
  }
  try {
    return chosen.run(args);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.getMessage().cstr());
    return chosen.failure;
  }
}
