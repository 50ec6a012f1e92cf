// KivrootGate as the server and, for its refusals, any caller runs it. It must act only on the
// device node of an optical drive: the nodes made here stand for a drive by their numbers
// (the SCSI CD-ROM major) without touching one, since the gate never opens the device itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/ToolsSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kScsiCdromMajor = 11;

// The parts of a node that a refused call must leave alone. The defaulted comparison covers all
// three at once, and mode keeps the file type bits next to the permissions, so a node replaced by
// one of another type also counts as changed.
struct NodeState {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const NodeState&) const = default;
};

// Uses lstat, so a symbolic link is described itself and not what it leads to. A failed lstat
// marks the test as failed but still returns, with zeros from the initialised struct.
NodeState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode};
}

class KivrootGateTest : public ::testing::Test {
 protected:
  // An empty program means the built KivrootGate; the set-user-ID test passes the path of its own
  // copy, with limits that carry the other user.
  ToolRun gate(const std::vector<std::string>& args, const std::string& program = "",
               Child::Limits limits = {}) {
    std::vector<std::string> argv = {program.empty() ? binPath("KivrootGate") : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, dir_, limits);
  }

  // A node for a drive's numbers (or the empty string when nodes cannot be made here).
  std::string node(const std::string& name, mode_t type, unsigned maj, unsigned min) {
    std::string path = dir_.file(name);
    // The umask may take bits away from 0640, so a test that relies on the exact mode sets it
    // again with chmod. Callers must check for the empty string before using the path.
    if (::mknod(path.c_str(), type | 0640, makedev(maj, min)) != 0) return "";
    return path;
  }

  // Returns void because ASSERT_FALSE needs that; a failed assertion leaves only this helper, and
  // the calling test goes on.
  static void expectRefused(const ToolRun& run) {
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    // One clear line.
    ASSERT_FALSE(run.err.empty());
    // The first newline must also be the last character: "no\n" gives 2 == 2, while "a\nb\n" gives
    // 1 against 3. The check above keeps size() - 1 from wrapping on empty output.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }

  TempDir dir_;
};

TEST_F(KivrootGateTest, RefusesEverythingButAnOpticalDriveNode) {
  std::string file = dir_.file("image.iso");
  writeFile(file, "not a drive");
  std::string directory = dir_.file("dir");
  fs::create_directories(directory);
  fs::create_symlink("/dev/null", dir_.file("link-to-null"));
  std::vector<std::string> targets = {file, directory, dir_.file("link-to-null"), "/dev/null",
                                      dir_.file("missing")};
  // A link refused even when it leads to a drive; a disk's node refused as well.
  if (std::string drive = node("drive", S_IFBLK, kScsiCdromMajor, 0); !drive.empty()) {
    fs::create_symlink(drive, dir_.file("link-to-drive"));
    targets.push_back(dir_.file("link-to-drive"));
    targets.push_back(node("loop", S_IFBLK, 7, 0));
    targets.push_back(node("memory", S_IFCHR, 1, 1));
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // symlink_status does not follow links, so a link counts as existing whatever it leads to.
    // Only the missing path has no state to compare.
    bool exists = fs::exists(fs::symlink_status(target));
    NodeState before = exists ? stateOf(target) : NodeState{};
    expectRefused(gate({"-prepareDevice", "dev=" + target, "uid=12345"}));
    if (exists) {
      EXPECT_EQ(stateOf(target), before);
    }
  }
}

TEST_F(KivrootGateTest, MalformedCallsAreRefused) {
  // Besides missing, swapped and surplus arguments, the rows try the edges of a user ID:
  // 4294967295 is -1 as a 32-bit uid_t, which chown takes as "leave the owner", and the twenty
  // nines overflow even 64 bits.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"-help"},
           {"-prepareDevice"},
           {"-prepareDevice", "dev=/dev/null"},
           {"-prepareDevice", "uid=0", "dev=/dev/null"},
           {"-prepareDevice", "dev=", "uid=0"},
           {"-prepareDevice", "dev=/dev/null", "uid="},
           {"-prepareDevice", "dev=/dev/null", "uid=abc"},
           {"-prepareDevice", "dev=/dev/null", "uid=-1"},
           {"-prepareDevice", "dev=/dev/null", "uid=4294967295"},
           {"-prepareDevice", "dev=/dev/null", "uid=99999999999999999999"},
           {"-prepareDevice", "dev=/dev/null", "uid=0", "extra"},
           {"-listIDEDevices", "extra"}}) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    expectRefused(gate(args));
  }
}

TEST_F(KivrootGateTest, ListIDEDevicesPrintsOneLinePerDeviceAndNothingWithoutIDE) {
  ToolRun run = gate({"-listIDEDevices"});
  EXPECT_EQ(run.status, 0);
  // A machine without IDE support is no error: the status is still 0 and only the list is empty.
  if (!fs::exists("/proc/ide")) {
    EXPECT_EQ(run.out, "");
    return;
  }
  for (const std::string& line : run.lines()) {
    EXPECT_TRUE(line.starts_with("/dev/hd")) << line;
    // Two spaces mean three fields on a line, the device path being the first.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
  }
}

TEST_F(KivrootGateTest, ADriveNodeIsGivenToTheNamedUser) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  std::string drive = node("drive", S_IFBLK, kScsiCdromMajor, 3);
  if (drive.empty()) GTEST_SKIP() << "device nodes cannot be made here";
  ::chmod(drive.c_str(), 0640);
  // Taken after the chmod, so it holds the state the gate finds.
  NodeState before = stateOf(drive);

  ToolRun run = gate({"-prepareDevice", "dev=" + drive, "uid=4242"});
  EXPECT_EQ(run.status, 0) << run.err;
  NodeState after = stateOf(drive);
  EXPECT_EQ(after.uid, 4242U);
  EXPECT_EQ(after.gid, before.gid);
  // The mask drops the file type bits. Owner write is already part of 0640, so the expected mode
  // is 0640 again: the owner changes, the permissions stay.
  EXPECT_EQ(after.mode & 07777, 0640U | S_IWUSR);
  EXPECT_TRUE(S_ISBLK(after.mode));
}

TEST_F(KivrootGateTest, AnOrdinaryCallerGetsADriveOnlyForItself) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  std::string drive = node("drive", S_IFBLK, kScsiCdromMajor, 4);
  if (drive.empty()) GTEST_SKIP() << "device nodes cannot be made here";
  OtherUser user;
  std::string tool = setuidCopy("KivrootGate", dir_);
  std::string file = dir_.file("root-file");
  writeFile(file, "root's");
  NodeState driveBefore = stateOf(drive);
  NodeState fileBefore = stateOf(file);
  std::string own = "uid=" + std::to_string(user.uid);

  // The first two calls name a user other than the caller; the third names the caller but a
  // regular file. They run before the successful call, which changes the drive's owner and would
  // spoil the comparison with driveBefore.
  expectRefused(gate({"-prepareDevice", "dev=" + drive, "uid=0"}, tool, user.limits()));
  expectRefused(gate({"-prepareDevice", "dev=" + drive, "uid=12345"}, tool, user.limits()));
  expectRefused(gate({"-prepareDevice", "dev=" + file, own}, tool, user.limits()));
  EXPECT_EQ(stateOf(drive), driveBefore);
  EXPECT_EQ(stateOf(file), fileBefore);

  // Differs from the first refused calls only in the uid, which shows that they failed because of
  // the user named and not because of the node or the copied tool.
  ToolRun run = gate({"-prepareDevice", "dev=" + drive, own}, tool, user.limits());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(stateOf(drive).uid, user.uid);
}

}  // namespace
