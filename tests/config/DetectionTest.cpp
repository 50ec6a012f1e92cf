// Drive detection as an administrator sees its result: which drives become writer records, in
// which order, with which speed items, device files, media texts and names, and the error and
// hint when no usable writer is found. The scans come from a cdrecord stand-in that prints
// what each case sets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Reload.h"
#include "config/ToolBench.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// "devArg key 'name' device media [CD CD-R CD-RW DVD DVD-R DVD-RW DVD+R DVD+RW]"
std::string summary(const WriterRecord& w) {
  // The speeds stay in the column order given above, so position tells the medium: "[16 8 4 0 0 0
  // 0 0]" means CD 16, CD-R 8, CD-RW 4 and no DVD speeds. The quotes make trailing blanks in a
  // name visible.
  std::string speeds;
  for (int s : w.speeds) speeds += (speeds.empty() ? "" : " ") + std::to_string(s);
  return w.devArg.str() + " " + w.key.str() + " '" + w.name.str() + "' " + w.writerRawDevice.str() +
         " " + w.media.str() + " [" + speeds + "]";
}

std::vector<std::string> summaries(const std::vector<WriterRecord>& writers) {
  std::vector<std::string> lines;
  for (const WriterRecord& w : writers) lines.push_back(summary(w));
  return lines;
}

// @0@, @1@, ... stand for the device file of that drive of a default-transport scan.
std::string devices(std::string text) {
  // Replaces @0@ to @3@. Text without such a marker, like a record that names /dev/hdc directly,
  // passes through unchanged.
  for (int n = 0; n < 4; ++n) {
    text = std::regex_replace(text, std::regex("@" + std::to_string(n) + "@"), scsiDevice(n));
  }
  return text;
}

// The padding inside the quotes matters. The record's name keeps it, giving 'ACME     CD-R
// RW-4816AB' with five blanks after ACME, while the key drops every blank:
// device.ACMECD-RRW-4816AB-1.
const char* const kAcme = "\t0,1,0\t  1) 'ACME    ' 'CD-R   RW-4816AB' '1.00' Removable CD-ROM\n";
const char* const kReader = "\t0,3,0\t  3) 'ACME    ' 'CD-ROM XR-5200  ' '2.10' Removable CD-ROM\n";
// Its name says DVDRAM, but contains neither DVD-R nor DVD+R. In the case that uses it, only the
// CD and CD-R speeds are above 0.
const char* const kDvd = "\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GSA-4163B' 'A105' Removable CD-ROM\n";
const char* const kPlus = "\t1,1,0\t101) 'SONY    ' 'DVD+RW DRU-700A ' 'BY52' Removable CD-ROM\n";

// Runs a detection against prepared tool output and keeps its result in members. A test sets up
// further outputs first, calls detect(), then looks at error_ and hint_ and at the detection
// returned.
class DetectionTest : public ToolBench {
 protected:
  // Detects with scan as the default scan's output (and status) and the configuration extra.
  std::unique_ptr<WriterDetection> detect(const std::string& scan, int status = 0,
                                          const std::string& extra = "") {
    // The bus heading is added here, so the cases list only drive lines. The output must be in
    // place before detectWriters() runs the scan.
    output("cdrecord", "-scanbus", "scsibus0:\n" + scan, status);
    config_ = load(extra);
    auto detection = std::make_unique<WriterDetection>(*config_);
    // Points the lookup of IDE drives at the test's directory, so drives of the machine running
    // the tests cannot get into the result.
    detection->setProcIde(dir_->file("proc"));
    // The same text that thrown() gives when nothing was thrown. Resetting both members on every
    // call keeps an earlier case's error from showing up in the next one.
    error_ = "<nothing thrown>";
    hint_.clear();
    try {
      detection->detectWriters();
    } catch (const Exception& e) {
      error_ = e.getMessage().str();
      hint_ = e.getHint().str();
    }
    return detection;
  }
  int item(const std::string& name) const { return config_->getActiveInt(name.c_str()); }

  // Kept beyond detect() because the returned detection goes on working with it: a speed edited
  // here is seen by the next detectWriters().
  std::unique_ptr<Config> config_;
  std::string error_;
  std::string hint_;
};

TEST_F(DetectionTest, DrivesBecomeRecordsInWriterOrder) {
  struct Case {
    const char* title;
    std::string scan;
    const char* extra;
    std::vector<std::string> records;
    // This is the highest CD-R speed, the second column. The 16 in the first column is a reading
    // speed and does not count.
    int maxSpeed;
    // True as soon as one record has a CD speed above 0. In the configured case the ACME drive has
    // 0, but the other drive's 16 is enough.
    bool reader;
  };
  // Device numbers follow the scan while records are sorted. With a configured CD-R speed of 12
  // the second drive scanned goes ahead of the one with 8, yet keeps @1@. The suffix in a key
  // counts drives of the same model, so two different models both end in -1.
  const Case cases[] = {
      {"a CD writer",
       kAcme,
       "",
       {"0,1,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' @0@ CD-R, CD-RW "
        "[16 8 4 0 0 0 0 0]"},
       8,
       true},
      {"a reader comes before the writers; device numbers count the recorded drives",
       std::string(kAcme) + kReader,
       "",
       {"0,3,0 device.ACMECD-ROMXR-5200-1 'ACME     CD-ROM XR-5200  ' @1@ - [16 0 0 0 0 0 0 0]",
        "0,1,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' @0@ CD-R, CD-RW "
        "[16 8 4 0 0 0 0 0]"},
       8,
       true},
      {"two drives of one model are told apart by their order",
       std::string(kAcme) + "\t0,4,0\t  4) 'ACME    ' 'CD-R   RW-4816AB' '1.02' Removable CD-ROM\n",
       "",
       {"0,1,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' @0@ CD-R, CD-RW "
        "[16 8 4 0 0 0 0 0]",
        "0,4,0 device.ACMECD-RRW-4816AB-2 'ACME     CD-R   RW-4816AB' @1@ CD-R, CD-RW "
        "[16 8 4 0 0 0 0 0]"},
       8,
       true},
      {"a configured speed wins over the default and orders the writers",
       std::string(kAcme) + kDvd,
       "device.HL-DT-STDVDRAMGSA-4163B-1.CD-R = 12\ndevice.ACMECD-RRW-4816AB-1.CD = 0\n",
       {"1,0,0 device.HL-DT-STDVDRAMGSA-4163B-1 'HL-DT-ST DVDRAM GSA-4163B' @1@ CD-R "
        "[16 12 0 0 0 0 0 0]",
        "0,1,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' @0@ CD-R, CD-RW "
        "[0 8 4 0 0 0 0 0]"},
       12,
       true},
      {"DVD writers get their DVD items",
       std::string(kPlus) + "\t1,2,0\t102) 'PIONEER ' 'DVD-RW  DVR-110D' '1.37' Removable CD-ROM\n",
       "",
       {"1,1,0 device.SONYDVD+RWDRU-700A-1 'SONY     DVD+RW DRU-700A ' @0@ CD-R, CD-RW, DVD+R, "
        "DVD+RW [16 8 4 0 0 0 2 2]",
        "1,2,0 device.PIONEERDVD-RWDVR-110D-1 'PIONEER  DVD-RW  DVR-110D' @1@ CD-R, CD-RW, "
        "DVD-R, DVD-RW [16 8 4 0 2 2 0 0]"},
       8,
       true},
      {"without DVD support no DVD item is made",
       kPlus,
       "DVDSupport = off\n",
       {"1,1,0 device.SONYDVD+RWDRU-700A-1 'SONY     DVD+RW DRU-700A ' @0@ CD-R, CD-RW "
        "[16 8 4 0 0 0 0 0]"},
       8,
       true},
      {"a drive that reads no CD makes no reader",
       kAcme,
       "device.ACMECD-RRW-4816AB-1.CD = 0\n",
       {"0,1,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' @0@ CD-R, CD-RW "
        "[0 8 4 0 0 0 0 0]"},
       8,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto detection = detect(c.scan, 0, c.extra);
    EXPECT_EQ(error_, "<nothing thrown>");
    std::vector<std::string> expected;
    for (const std::string& record : c.records) expected.push_back(devices(record));
    EXPECT_EQ(summaries(detection->writers()), expected);
    EXPECT_EQ(detection->maxSpeed(), c.maxSpeed);
    EXPECT_EQ(detection->readerAvailable(), c.reader);
    // Image files are numbered by place in the sorted list, not by scan order: the first record
    // has cdimage0.iso whichever drive it is.
    for (size_t i = 0; i < detection->writers().size(); ++i) {
      EXPECT_EQ(detection->writers()[i].imageFile.str(),
                dir_->file("spool/cdimage" + std::to_string(i) + ".iso"));
    }
  }
}

TEST_F(DetectionTest, SpeedItemsAreMadeOnceAndKeepTheirValues) {
  auto detection = detect(kAcme);
  ASSERT_EQ(error_, "<nothing thrown>");
  const std::string key = "device.ACMECD-RRW-4816AB-1";
  EXPECT_EQ(item(key + ".CD"), 16);
  EXPECT_EQ(item(key + ".CD-R"), 8);
  EXPECT_EQ(item(key + ".CD-RW"), 4);
  for (const char* medium : {"DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
    EXPECT_EQ(item(key + "." + medium), 0) << medium;
  }
  // An edited speed survives the next detection; the defaults only apply at creation.
  config_->setFileValue((key + ".CD-R").c_str(), "24");
  config_->applyFileValues();
  detection->detectWriters();
  // Index 1 is the CD-R column. The maximum has to be worked out again as well, rising from 8 to
  // 24.
  EXPECT_EQ(detection->writers().at(0).speeds[1], 24);
  EXPECT_EQ(detection->maxSpeed(), 24);
}

TEST_F(DetectionTest, NoUsableWriter) {
  struct Case {
    const char* title;
    std::string scan;
    int status;
    const char* text;
  };
  const std::string install =
      "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
      "mode</h3></a>!";
  // The exit status outweighs the output: the last case prints a usable writer, but status 1 still
  // makes it an error. In the second case the scan succeeds, and the device is passed over because
  // its type is Disk, not CD-ROM.
  const Case cases[] = {
      {"nothing found", "\t0,0,0\t  0) *\n", 0, "Cannot autodetect a writer."},
      {"only other devices", "\t0,0,0\t  0) 'SEAGATE ' 'ST39236LW       ' '0004' Disk\n", 0,
       "Cannot autodetect a writer."},
      // Debian's wodim without any SCSI device node.
      {"the scan fails", "wodim: No such file or directory. \nCannot open SCSI driver!\n", 255,
       "Error running \"cdrecord -scanbus\""},
      {"the scan fails after printing drives", kAcme, 1, "Error running \"cdrecord -scanbus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto detection = detect(c.scan, c.status);
    EXPECT_EQ(error_, c.text);
    EXPECT_EQ(hint_, install);
  }
}

TEST_F(DetectionTest, IdeDrivesAreFoundOnTheAtapiTransport) {
  // The root gate lists an IDE writer served by ide-cd (and a disk, which does not count);
  // the kernel lists it as the first cdrom under /proc/ide.
  output("KivrootGate", "-listIDEDevices",
         "/dev/hda\tdisk\tide-disk\n/dev/hdc\tcdrom\tide-cdrom\nbroken line\n");
  // The media files tell the kinds apart: hda is a disk and is skipped, which makes hdc the first
  // cdrom. The gate's "broken line" has no fields to read and must not disturb the result.
  std::filesystem::create_directories(dir_->file("proc/hda"));
  std::filesystem::create_directories(dir_->file("proc/hdc"));
  writeFile(dir_->file("proc/hda/media"), "disk\n");
  writeFile(dir_->file("proc/hdc/media"), "cdrom\n");
  // The second drive printed is the same model as kReader, so it counts as already found when the
  // default scan reports that one. The writer is new and is recorded with the ATAPI: prefix in its
  // address.
  output("cdrecord", "dev=ATAPI -scanbus",
         "scsibus0:\n\t0,0,0\t  0) 'ACME    ' 'CD-R   RW-4816AB' '1.00' Removable CD-ROM\n"
         "\t0,1,0\t  1) 'ACME    ' 'CD-ROM XR-5200  ' '2.10' Removable CD-ROM\n");

  // The default scan failing is no error when IDE drives are there; the drive it found
  // already is not recorded twice.
  auto detection = detect(kReader, 255);
  EXPECT_EQ(error_, "<nothing thrown>");
  EXPECT_EQ(summaries(detection->writers()),
            (std::vector<std::string>{
                devices("0,3,0 device.ACMECD-ROMXR-5200-1 'ACME     CD-ROM XR-5200  ' @0@ - "
                        "[16 0 0 0 0 0 0 0]"),
                "ATAPI:0,0,0 device.ACMECD-RRW-4816AB-1 'ACME     CD-R   RW-4816AB' /dev/hdc "
                "CD-R, CD-RW [16 8 4 0 0 0 0 0]"}));

  // With raw ATAPI devices the drive is named by its device file.
  detection = detect("", 0, "ATAPIRawDeviceSupport = on\n");
  EXPECT_EQ(error_, "<nothing thrown>");
  ASSERT_EQ(detection->writers().size(), 2u);
  EXPECT_EQ(detection->writers()[1].devArg.str(), "/dev/hdc");
  EXPECT_EQ(detection->writers()[1].writerRawDevice.str(), "/dev/hdc");
  // The reader's record gets no listed device: there is only one IDE drive.
  EXPECT_EQ(detection->writers()[0].devArg.str(), "ATAPI:0,1,0");

  // An ATAPI scan that finds nothing either: the kernel should hand the drive to ide-scsi.
  output("KivrootGate", "-listIDEDevices",
         "/dev/hdc\tcdrom\tide-cdrom\n/dev/hdd/\tcdrom\tide-cd\n");
  output("cdrecord", "dev=ATAPI -scanbus", "");
  detection = detect("");
  EXPECT_EQ(error_, "Cannot autodetect a writer.");
  // The parameters are built from the last part of each device path. A trailing slash does not
  // matter: /dev/hdd/ still gives hdd.
  EXPECT_EQ(hint_, "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");
}

TEST_F(DetectionTest, AtMostTwentyDrivesAreRecorded) {
  std::string scan;
  // Targets 0 to 24 give 25 drives of one model. Numbers 0 to 19 fill the 20 places, so 0,20,0 is
  // the first one turned away.
  for (int target = 0; target < 25; ++target) {
    scan += "\t0," + std::to_string(target) + ",0\t  1) 'ACME    ' 'CD-R   RW-4816AB' '1.00' " +
            "Removable CD-ROM\n";
  }
  // Has to exist before the detection runs, because the message about unused drives is logged
  // during it.
  LogCapture log(dir_->file("log"));
  auto detection = detect(scan);
  EXPECT_EQ(error_, "<nothing thrown>");
  ASSERT_EQ(detection->writers().size(), Config::kMaxWriters);
  EXPECT_EQ(detection->writers().back().key.str(), "device.ACMECD-RRW-4816AB-20");
  // The limit applies before speed items are made, so a drive that is not served leaves nothing in
  // the configuration.
  EXPECT_FALSE(config_->hasItem("device.ACMECD-RRW-4816AB-21.CD"));
  EXPECT_NE(log.text().find("drive 0,20,0 not used: at most 20 drives are served"),
            std::string::npos);
}

TEST_F(DetectionTest, InquiryNamesTheDrive) {
  struct Case {
    const char* title;
    const char* inquiry;
    int status;
    const char* name;  // or the error
  };
  // A name read from the inquiry is joined from vendor, identification and revision by single
  // blanks, with padding at the ends removed and blanks inside kept: 'DVDRAM GH24NSD1 ' loses its
  // last blank. Both spellings, Identifikation and Identification, must be understood.
  const Case cases[] = {
      {"the original cdrecord's spelling",
       "Vendor_info    : 'ACME    '\nIdentifikation : 'CD-R   RW-4816AB'\nRevision       : "
       "'1.00'\n",
       0, "ACME CD-R   RW-4816AB 1.00"},
      {"Debian's wodim",
       "Device type    : Removable CD-ROM\nVersion        : 0\nCapabilities   : \n"
       "Vendor_info    : 'HL-DT-ST'\nIdentification : 'DVDRAM GH24NSD1 '\n"
       "Revision       : 'LG00'\nDevice seems to be: Generic mmc2 DVD-R/DVD-RW.\n",
       0, "HL-DT-ST DVDRAM GH24NSD1 LG00"},
      {"nothing to read keeps the scan's text", "Device type    : Removable CD-ROM\n", 0,
       "ACME     CD-R   RW-4816AB"},
      {"a failing inquiry", "wodim: No such file or directory.\n", 255,
       "Error running cdrecord dev=0,1,0 -inq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    output("cdrecord", "dev=0,1,0 -inq", c.inquiry, c.status);
    auto detection = detect(kAcme);
    ASSERT_EQ(error_, "<nothing thrown>");
    // The error text and the name share one column of the table. If nothing was thrown, the name
    // in the record is compared instead, and that includes the case where the scan's padded text
    // stays.
    std::string result = thrown([&] { detection->inquireWriter(0); });
    if (result == "<nothing thrown>") result = detection->writers()[0].name.str();
    EXPECT_EQ(result, c.name);
  }
}

TEST_F(DetectionTest, DevicesArePreparedThroughTheRootGate) {
  // A device file the stand-in gate "prepares": listed as the IDE drive's raw device.
  std::string device = dir_->file("hdc");
  writeFile(device, "");
  // The fields are separated by blanks here and by tabs in the IDE test; both forms must be read.
  output("KivrootGate", "-listIDEDevices", device + " cdrom ide-cd\n");
  output("cdrecord", "dev=ATAPI -scanbus", kAcme);
  auto detection = detect("", 0, "ATAPIRawDeviceSupport = on\n");
  ASSERT_EQ(error_, "<nothing thrown>");
  detection->prepareDevices();
  // The newline closing the pattern makes the user id match in full, so that 100 would not be
  // found within 1000.
  EXPECT_NE(calls("KivrootGate")
                .find("-prepareDevice dev=" + device + " uid=" + std::to_string(config_->getUid()) +
                      "\n"),
            std::string::npos)
      << calls("KivrootGate");

  // The file disappears after detection, so the error shows that prepareDevices() checks for it
  // anew at the time of the call.
  std::filesystem::remove(device);
  EXPECT_EQ(thrown([&] { detection->prepareDevices(); }),
            "The raw device " + device + " does not exist!");

  // In simulation mode no device file is touched.
  output("cdrecord", "-scanbus", kAcme);
  // Replaces the Config that the earlier detection was built on, so from here on only the
  // simulated one may be used.
  config_ = load("", /*simulation=*/true);
  WriterDetection simulated(*config_);
  simulated.detectWriters();
  EXPECT_EQ(thrown([&] { simulated.prepareDevices(); }), "<nothing thrown>");
}

}  // namespace
