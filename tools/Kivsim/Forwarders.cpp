// The personalities that hand the work to a real program in their own process (so that the
// caller's pid, standard streams and signals reach it), after turning the names of virtual
// drives into the files that hold their discs:
//   mkisofs-sim      runs genisoimage; "-M DRIVE" reads the previous session from the disc
//   Kivverify-dummy  runs the real Kivverify beside this program on the disc's image file

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bay.h"
#include "Personalities.h"
#include "Scsi.h"
#include "Sim.h"
#include "base/Exception.h"

namespace kivsim {

namespace {

[[noreturn]] void execute(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  throw Exception(String("cannot run ").append(path).append(": ").append(std::strerror(errno)));
}

// Why the disc in a drive cannot be read now, or an empty text.
std::string unreadable(const DriveState& state) {
  const Sense* sense = readinessSense(state.readiness(nowMs()));
  if (sense != nullptr) return sense->text;
  if (state.disc->blank()) return "the disc is blank";
  return "";
}

std::string directoryOfThisProgram() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw Exception("cannot find the directory of this program");
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int runMkisofs(const Args& args) {
  Bay bay = Bay::open();
  std::vector<std::string> argv{"genisoimage"};
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    bool previous = args[i] == "-M" || args[i] == "-prev-session" || args[i] == "--prev-session";
    if (!previous || i + 1 == args.size()) continue;
    const std::string& name = args[++i];
    int number = bay.findDrive(name);
    if (number == 0) {
      argv.push_back(name);  // a file or a device of its own: genisoimage reads it
      continue;
    }
    std::string why = unreadable(bay.read(number));
    if (!why.empty()) {
      throw Exception(String("cannot read the previous session from drive ")
                          .append(number)
                          .append(" (")
                          .append(name)
                          .append("): ")
                          .append(why));
    }
    argv.push_back(bay.imagePath(number));
  }
  execute(kGenisoimage, argv);
}

// The verify tool's command lines, with the device (last) and a reference that names a
// drive (the master of a disc copy) turned into image files:
//   [maxSpeed=S] REFERENCE DEVICE   ->  [maxSpeed=S] start=N REFERENCE IMAGEFILE
//   -readISOHeader START DEVICE     ->  -readISOHeader START IMAGEFILE
// N is where the disc's last session starts: the real tool reads the image as a device of
// 2048-byte sectors, and a multi-session disc keeps its earlier sessions in front.
int runVerify(const Args& args) {
  Bay bay = Bay::open();
  if (args.size() < 2) {
    throw Exception(
        "usage: Kivverify-dummy [maxSpeed=S] REFERENCE DEVICE | -readISOHeader START DEVICE");
  }
  const std::string& device = args.back();
  int number = bay.findDrive(device);
  if (number == 0) {
    std::printf("error: cannot open %s: no drive of the virtual bay\n", device.c_str());
    return 1;
  }
  DriveState state = bay.read(number);
  std::string why = unreadable(state);
  if (!why.empty()) {
    std::printf("error: cannot read %s: %s\n", device.c_str(), why.c_str());
    return 1;
  }
  std::string program = directoryOfThisProgram() + "/Kivverify";
  std::vector<std::string> argv{program};
  if (args[0] == "-readISOHeader") {
    argv.insert(argv.end(), args.begin(), args.end() - 1);
  } else {
    argv.insert(argv.end(), args.begin(), args.end() - 2);
    argv.push_back("start=" + std::to_string(state.disc->lastSessionStart()));
    const std::string& reference = args[args.size() - 2];
    int master = bay.findDrive(reference);
    if (master == 0) {
      argv.push_back(reference);
    } else {
      std::string masterWhy = unreadable(bay.read(master));
      if (!masterWhy.empty()) {
        std::printf("error: cannot read %s: %s\n", reference.c_str(), masterWhy.c_str());
        return 1;
      }
      argv.push_back(bay.imagePath(master));
    }
  }
  argv.push_back(bay.imagePath(number));
  execute(program, argv);
}

}  // namespace kivsim
