// Kivverify as the server runs it: discs made by the real genisoimage, kept as files that hold
// every 2048-byte sector at its address (a single-session image, or a sparse two-session disc
// as the drive simulator keeps it), compared with the tree or the image they were made from.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/ToolsSupport.h"

using namespace kivtest;
namespace fs = std::filesystem;

namespace {

constexpr off_t kSector = 2048;

// Some hundred kilobytes that compress to nothing recognisable and fill many sectors.
std::string noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761U + 1;
  for (char& c : out) {
    x = x * 1103515245U + 12345U;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

bool isProgress(const std::string& line) {
  int mb = 0;
  int second = 0;
  return std::sscanf(line.c_str(), "%d MB, %d", &mb, &second) == 2;
}

class KivverifyTest : public ::testing::Test {
 protected:
  // A tree with files at the top and in a subdirectory, names in mixed case and with
  // characters that plain ISO 9660 names cannot hold, and a link to a file.
  std::string makeTree(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string root = dir_.file(name);
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      writeFile(root + "/" + path, content);
    }
    return root;
  }

  std::string standardTree(const std::string& name) {
    std::string root = makeTree(name, {{"readme.txt", "MARKER-OF-README and some text\n"},
                                       {"Mixed-Case File.dat", noise(300000, 1)},
                                       {"sub dir/inner.bin", noise(70000, 2)},
                                       {"sub dir/empty", ""}});
    fs::create_symlink("readme.txt", root + "/link.txt");
    return root;
  }

  // genisoimage with the given options; the image's path.
  std::string makeImage(const std::string& tree, const std::string& name,
                        std::vector<std::string> options) {
    std::string image = dir_.file(name);
    std::vector<std::string> argv = {"/usr/bin/genisoimage", "-quiet", "-follow-links"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", image, tree});
    ToolRun run = runTool(argv, dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    return image;
  }

  ToolRun verify(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binPath("Kivverify")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, dir_);
  }

  static void overwrite(const std::string& path, off_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  static std::string copyOf(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // Expects a good verdict: status 0, progress lines, no error line.
  static void expectGood(const ToolRun& run) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.errorLines().empty()) << run.out;
    bool progress = false;
    for (const std::string& line : run.lines()) progress = progress || isProgress(line);
    EXPECT_TRUE(progress) << run.out;
  }

  // Expects a bad verdict: a non-zero status, an error line mentioning what, and a last line
  // that says why in plain words (the server shows the last line that is not progress).
  static void expectBad(const ToolRun& run, const std::string& what) {
    EXPECT_NE(run.status, 0) << run.out;
    std::vector<std::string> errors = run.errorLines();
    ASSERT_FALSE(errors.empty()) << run.out;
    bool named = false;
    for (const std::string& line : errors) named = named || line.find(what) != std::string::npos;
    EXPECT_TRUE(named) << "no error line names " << what << ":\n" << run.out;
    ASSERT_FALSE(run.lines().empty());
    EXPECT_FALSE(run.lines().back().starts_with("error:")) << run.out;
  }

  TempDir dir_;
};

TEST_F(KivverifyTest, AGoodDiscMatchesItsTreeAndItsImageWhateverNamesTheImageUses) {
  struct Case {
    const char* names;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"Rock Ridge", {"-rational-rock"}},
      {"Joliet", {"-joliet"}},
      {"ISO 9660 only", {"-full-iso9660-filenames", "-disable-deep-relocation"}},
  };
  std::string tree = standardTree("tree");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    std::string image = makeImage(tree, "disc.iso", c.options);
    expectGood(verify({tree, image}));
    expectGood(verify({image, image}));
  }
}

TEST_F(KivverifyTest, ADiscWithAChangedSectorFailsAgainstTreeAndImage) {
  std::string tree = standardTree("tree");
  std::string image = makeImage(tree, "disc.iso", {"-rational-rock"});
  std::string disc = copyOf(image, dir_.file("changed.iso"));
  std::string content = readFile(image);
  off_t at = static_cast<off_t>(content.find("MARKER-OF-README"));
  ASSERT_GT(at, 0);
  overwrite(disc, at + 3, "x");

  expectBad(verify({tree, disc}), "readme.txt");
  expectBad(verify({image, disc}), "sector " + std::to_string(at / kSector));
}

TEST_F(KivverifyTest, ADiscCutShortFailsAgainstTreeAndImage) {
  std::string tree = standardTree("tree");
  std::string image = makeImage(tree, "disc.iso", {"-rational-rock"});
  std::string disc = copyOf(image, dir_.file("short.iso"));
  fs::resize_file(disc, fs::file_size(image) / 2 / kSector * kSector);

  expectBad(verify({tree, disc}), "the disc ends");
  expectBad(verify({image, disc}), "the disc ends");
}

TEST_F(KivverifyTest, ATreeThatDiffersFromTheDiscFailsNamingTheFile) {
  struct Case {
    const char* fault;
    const char* file;
    std::string content;
  };
  const Case cases[] = {
      {"same length, other bytes", "sub dir/inner.bin", noise(70000, 3)},
      {"longer", "readme.txt", "MARKER-OF-README and some text\nand more\n"},
      {"not on the disc", "sub dir/new.txt", "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string tree = standardTree("tree");
    std::string image = makeImage(tree, "disc.iso", {"-rational-rock"});
    writeFile(tree + "/" + c.file, c.content);
    expectBad(verify({tree, image}), c.file);
    fs::remove_all(tree);
  }
}

TEST_F(KivverifyTest, TheLastSessionOfASparseTwoSessionDiscIsReadFromItsStart) {
  std::string first = standardTree("first");
  std::string firstImage = makeImage(first, "first.iso", {"-rational-rock", "-p", "first one"});
  // The second session starts after the gap a real disc leaves, and merges the first.
  off_t second = static_cast<off_t>(fs::file_size(firstImage)) / kSector + 11400;
  std::string next = makeTree("second", {{"later.txt", "a file of the second session\n"},
                                         {"more/data.bin", noise(50000, 4)}});
  std::string secondImage = makeImage(next, "second.iso",
                                      {"-rational-rock", "-p", "second one", "-C",
                                       "0," + std::to_string(second), "-M", firstImage});
  std::string disc = copyOf(firstImage, dir_.file("disc"));
  overwrite(disc, second * kSector, readFile(secondImage));
  std::string start = "start=" + std::to_string(second);

  expectGood(verify({start, next, disc}));
  expectGood(verify({start, secondImage, disc}));
  // The first session's files, seen through the second, are read at their own addresses.
  expectGood(verify({start, first, disc}));
  // Without start= a file is read from sector 0, where the second session is not.
  expectBad(verify({next, disc}), "later.txt");

  ToolRun header = verify({"-readISOHeader", std::to_string(second), disc});
  EXPECT_EQ(header.status, 0);
  EXPECT_EQ(header.out, "preparer ID = second one\n");
  EXPECT_EQ(verify({"-readISOHeader", "0", disc}).out, "preparer ID = first one\n");
  // A start the server does not know yet is left to the disc: a file starts at sector 0.
  EXPECT_EQ(verify({"-readISOHeader", "-1", disc}).out, "preparer ID = first one\n");
}

TEST_F(KivverifyTest, ReadISOHeaderWithoutAVolumeThereSaysSo) {
  std::string image = makeImage(standardTree("tree"), "disc.iso", {"-rational-rock"});
  for (const char* start : {"1", "100000"}) {
    SCOPED_TRACE(start);
    ToolRun run = verify({"-readISOHeader", start, image});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out.find("preparer ID"), std::string::npos) << run.out;
    EXPECT_FALSE(run.out.empty());
  }
}

TEST_F(KivverifyTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  std::string tree = standardTree("tree");
  std::string image = makeImage(tree, "disc.iso", {"-rational-rock"});
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"maxSpeed=64", tree, image},
                                             {"maxSpeed=64", "start=0", tree, image},
                                             {"start=0", "maxSpeed=4096", image, image}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    expectGood(verify(args));
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {image},
                                             {"maxSpeed=fast", tree, image},
                                             {"maxSpeed=-1", tree, image},
                                             {"maxSpeed=", tree, image},
                                             {"start=x", tree, image},
                                             {"start=-5", tree, image},
                                             {"-bogus", tree, image},
                                             {tree, image, image},
                                             {"-readISOHeader", "0"},
                                             {"-readISOHeader", "zero", image},
                                             {tree, dir_.file("no-such-device")},
                                             {dir_.file("no-such-tree"), image}}) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    ToolRun run = verify(args);
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.out.empty() && run.err.empty());
    EXPECT_EQ(run.out.find("verification passed"), std::string::npos);
  }
}

class KivverifyStopTest : public KivverifyTest {
 protected:
  // An image that takes some seconds at speed 1, so the run is still going when stopped.
  void SetUp() override {
    tree_ = makeTree("big", {{"big.bin", noise(3 << 20, 5)}});
    image_ = makeImage(tree_, "big.iso", {"-rational-rock"});
  }
  static void expectStopped(Child& child) {
    int status = child.wait(20s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(child.out().find("cancelled"), std::string::npos) << child.out();
  }
  std::string tree_;
  std::string image_;
};

TEST_F(KivverifyStopTest, SigtermEndsARun) {
  for (const std::string& reference : {image_, tree_}) {
    SCOPED_TRACE(reference);
    fs::create_directories(dir_.file("term"));
    Child child({binPath("Kivverify"), "maxSpeed=1", reference, image_}, {}, dir_.file("term"));
    ASSERT_TRUE(child.waitForOutput(" MB, ")) << child.out();
    child.signal(SIGTERM);
    expectStopped(child);
  }
}

TEST_F(KivverifyStopTest, TheCancelFileEndsARun) {
  // The cancel file's place is fixed below /tmp; the run gets a /tmp of its own (a mount
  // namespace with the test's directory over /tmp), so the test writes nothing outside it.
  std::string ownTmp = dir_.file("tmp");
  fs::create_directories(ownTmp);
  if (runTool({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount --bind \"$1\" /tmp", "sh",
               ownTmp},
              dir_)
          .status != 0) {
    GTEST_SKIP() << "no mount namespace for a private /tmp here";
  }
  fs::create_directories(dir_.file("cancel"));
  Child child({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
               // The program is opened before the mount: the build itself may live below /tmp.
               "cd \"$1\" && exec 3<\"$3\" && mount --bind \"$2\" /tmp && "
               "exec /proc/self/fd/3 maxSpeed=1 big big.iso",
               "sh", dir_.path(), ownTmp, binPath("Kivverify")},
              {}, dir_.file("cancel"));
  ASSERT_TRUE(child.waitForOutput(" MB, ")) << child.out() << child.err();
  writeFile(ownTmp + "/Kivcancel-" + std::to_string(child.pid()), "");
  expectStopped(child);
}

TEST_F(KivverifyTest, InstalledSetUserIdItReadsOnlyWhatTheCallerMayRead) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a set-user-ID copy";
  OtherUser user;
  std::string tool = setuidCopy("Kivverify", dir_);
  std::string tree = standardTree("tree");
  std::string image = makeImage(tree, "disc.iso", {"-rational-rock"});
  std::string secret = copyOf(image, dir_.file("secret.iso"));
  ::chmod(secret.c_str(), 0600);
  ::chmod(image.c_str(), 0644);
  for (const char* dirName : {"tree", "tree/sub dir"}) ::chmod(dir_.file(dirName).c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, dir_, user.limits());
  };

  expectGood(run({tree, image}));
  // Neither as reference nor as disc does a file of root's reach the caller; nor a device
  // that is not an optical drive (a node with the numbers of /dev/null, readable by root only).
  std::vector<std::vector<std::string>> refused = {
      {secret, image}, {image, secret}, {"-readISOHeader", "0", secret}};
  std::string node = dir_.file("null-node");
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) refused.push_back({image, node});
  for (const auto& args : refused) {
    ToolRun r = run(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("preparer ID"), std::string::npos) << r.out;
  }
  ::chmod((tree + "/sub dir/inner.bin").c_str(), 0600);
  expectBad(run({tree, image}), "inner.bin");
}

}  // namespace
