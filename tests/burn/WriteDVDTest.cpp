// The DVD steps with the real DVD tools of the machine, on a drive that does not exist (no
// test machine has one): what reaches the client, the retries, and what is taken for a
// failure and what only logged. The disc facts a dvd+rw-mediainfo reports come from a
// stand-in that prints the real tool's output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "burn/BurnContext.h"
#include "burn/Drive.h"
#include "burn/DvdArgs.h"
#include "burn/WriteDVD.h"
#include "config/Config.h"
#include "queue/WriterSlots.h"
#include "support/TestSupport.h"

namespace {

using kivtest::TempDir;

// The client's side of a connection: every line the steps tell it.
class RecordingContext : public BurnContext {
 public:
  explicit RecordingContext(const Config& config, std::string logPath)
      : config_(config), logPath_(std::move(logPath)) {}
  const Config& config() const override { return config_; }
  void tell(const char* name, const std::string& text) override {
    lines.push_back(std::string(name) + " " + text);
  }
  void numbered(int code, const std::string& text, int) override {
    lines.push_back(std::to_string(code) + " " + text);
  }
  std::string childLogPath() override { return logPath_; }

  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  size_t countPrefix(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }

  std::vector<std::string> lines;

 private:
  const Config& config_;
  std::string logPath_;
};

class WriteDVDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/growisofs", "/usr/bin/dvd+rw-format",
                             "/usr/bin/dvd+rw-mediainfo", "/usr/bin/genisoimage"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    kivtest::writeFile(dir_.file("config"),
                       "simulation = off\n"
                       "growisofsPath = /usr/bin/growisofs\n"
                       "dvd+rw-formatPath = /usr/bin/dvd+rw-format\n"
                       "dvd+rw-mediainfoPath = /usr/bin/dvd+rw-mediainfo\n"
                       "mkisofsInternalPath = /usr/bin/genisoimage\n"
                       "logDir = " +
                           dir_.file("log") +
                           "\n"
                           "spoolDir = " +
                           dir_.file("spool") + "\n");
    {
      kivtest::EnvVar where("KivserverConfig", dir_.file("config").c_str());
      config_.load(dir_.file("config"));
    }
    record_.devArg = String("0,9,0");
    record_.writerRawDevice = String("/dev/scd9");  // no such drive
    record_.imageFile = String(dir_.file("cdimage0.iso"));
    context_ = std::make_unique<RecordingContext>(config_, dir_.file("child.log"));
    drive_ = std::make_unique<Drive>(*context_, slots_, 0, record_);
  }

  CdJob directoryJob() {
    CdJob job;
    job.sourcePath = dir_.file("session");
    std::filesystem::create_directories(job.sourcePath);
    kivtest::writeFile(job.sourcePath + "/a.txt", "a\n");
    job.volumeID = "dvd";
    job.preparer = "test";
    return job;
  }

  TempDir dir_;
  Config config_;
  WriterSlots slots_;
  WriterRecord record_;
  std::unique_ptr<RecordingContext> context_;
  std::unique_ptr<Drive> drive_;
};

TEST_F(WriteDVDTest, GrowisofsThatCannotOpenTheDriveIsTriedThreeTimesThenFails) {
  CdJob job = directoryJob();
  bool reloaded = false;
  std::string error;
  try {
    writeDVD(*drive_, job, reloaded);
  } catch (const Exception& e) {
    error = e.getMessage().str();
  }
  EXPECT_EQ(error, "unable to open /dev/scd9");
  EXPECT_EQ(context_->count("HINT growisofs started"), static_cast<size_t>(kGrowisofsAttempts));
  EXPECT_EQ(context_->countPrefix("MKISOFS :-( unable to open64(\"/dev/scd9\""),
            static_cast<size_t>(kGrowisofsAttempts));
  // A disc that is not known to be blank is not formatted first.
  EXPECT_EQ(context_->count("HINT dvd-format started"), 0u);
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(drive_->medium().blocksTotal, kDvdBlocks);
}

TEST_F(WriteDVDTest, DvdFormatAndMediainfoResultsAreOnlyLogged) {
  // dvd+rw-format ends with 0 even when it cannot open the drive; what it says reaches the
  // client, and the step ends without an error.
  run_DVDplusRW_format(*drive_, true);
  EXPECT_EQ(context_->count("HINT dvd-format started"), 1u);
  EXPECT_EQ(context_->count("MKISOFS :-( unable to open(\"/dev/scd9\"): No such file or directory"),
            1u)
      << kivtest::readFile(dir_.file("child.log"));
  EXPECT_EQ(drive_->status().state, WriterStatus::kWriting);

  // dvd+rw-mediainfo ends with 130 there: only logged, the disc facts stay as they were.
  run_DVDplusRW_mediainfo(*drive_);
  EXPECT_EQ(drive_->medium().mediumType.str(), "CD-R");
  EXPECT_EQ(drive_->medium().blankState, -1);
}

TEST_F(WriteDVDTest, MediainfoTellsTheDvdTypeAndWhetherItIsBlank) {
  // What the real dvd+rw-mediainfo prints for a DVD+R with one closed session, and for a
  // blank DVD-RW in sequential mode.
  struct Case {
    const char* media;
    const char* status;
    const char* type;
    int blank;
  };
  const Case cases[] = {
      {"1Bh, DVD+R", "appendable", "DVD+R", 0},
      {"14h, DVD-RW Sequential", "blank", "DVD-RW", 1},
      {"1Ah, DVD+RW", "complete", "DVD+RW", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    std::string tool = dir_.file("mediainfo");
    kivtest::writeFile(tool,
                       std::string("#!/bin/sh\n") +
                           "[ \"$1\" = /dev/scd9 ] || exit 150\n"
                           "echo 'INQUIRY:                [KIVSIM  ][DVD-RW DVD+RW   ][1.00]'\n"
                           "echo 'GET [CURRENT] CONFIGURATION:'\n"
                           "echo ' Mounted Media:         " +
                           c.media +
                           "'\n"
                           "echo 'READ DISC INFORMATION:'\n"
                           "echo ' Disc status:           " +
                           c.status + "'\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    config_.setFileValue("dvd+rw-mediainfoPath", String(tool));
    config_.applyFileValues();
    drive_->resetMedium();
    run_DVDplusRW_mediainfo(*drive_);
    EXPECT_EQ(drive_->medium().mediumType.str(), c.type);
    EXPECT_EQ(drive_->medium().blankState, c.blank);
    // Published for the status pages and the queues.
    EXPECT_EQ(drive_->status().medium.mediumType.str(), c.type);
  }
}

}  // namespace
