// Finding the drives: the root gate lists the IDE drives, cdrecord scans its default transport
// (and the ATAPI one when the kernel serves IDE drives with ide-cd), every drive gets its speed
// items and its device file, and the records are ordered so that the writer numbers stay the
// same from one reload to the next.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/ProcessSettings.h"
#include "config/Reload.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

namespace {

// A slot here is also the slot of that medium's speed in WriterRecord::speeds, and the name ends
// the drive's speed item. Reordering the list therefore means adapting kWritable as well.
constexpr std::array<const char*, 8> kMedia = {"CD",    "CD-R",   "CD-RW", "DVD",
                                               "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
// The media a drive writes, by their slot in kMedia.
constexpr std::array<size_t, 6> kWritable = {1, 2, 4, 5, 6, 7};

constexpr const char* kInstallHint =
    "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
    "mode</h3></a>!";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Goes by the speeds copied into the record: a drive whose writable media all stand at 0 counts as
// a mere reader, whatever its name says.
bool canWrite(const WriterRecord& record) {
  return std::any_of(kWritable.begin(), kWritable.end(),
                     [&](size_t medium) { return record.speeds[medium] > 0; });
}

// Fields separated by blanks and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into line's own buffer, so a caller that keeps a field beyond the next line
  // read must copy it.
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

// scanf's %d at the start of text: white space skipped, an optional sign, digits.
bool readNumber(std::string_view& text, int& value) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  size_t digits = at;
  long long n = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (n < 1000000000) n = n * 10 + (text[at] - '0');
    ++at;
  }
  // A lone sign or no digit at all fails with text and value untouched; only a success moves text
  // past the number.
  if (at == digits) return false;
  value = static_cast<int>(negative ? -n : n);
  text.remove_prefix(at);
  return true;
}

}  // namespace

// ---- the parsers ----

std::optional<ScanEntry> parseScanLine(std::string_view line) {
  if (!contains(line, "CD-ROM") && !contains(line, "WORM")) return std::nullopt;
  ScanEntry entry;
  std::string_view rest = line;
  // A drive line starts with bus, target and lun: "0,1,0 ..." gives 0, 1 and 0. Each comma must
  // follow its number directly, while white space before a number is skipped by readNumber.
  if (!readNumber(rest, entry.bus) || !rest.starts_with(',')) return std::nullopt;
  rest.remove_prefix(1);
  if (!readNumber(rest, entry.target) || !rest.starts_with(',')) return std::nullopt;
  rest.remove_prefix(1);
  if (!readNumber(rest, entry.lun)) return std::nullopt;

  size_t quote = line.find('\'');
  if (quote == std::string_view::npos) return std::nullopt;
  // Vendor and model: everything up to the quote that opens the revision field.
  int quotes = 0;
  // The opening quote of the vendor is already behind, so the third quote met here is the one
  // closing the model. 'ACME' 'CD-RW 52X' '1.00' gives the display text ACME CD-RW 52X and the key
  // ACMECD-RW52X.
  for (char c : line.substr(quote + 1)) {
    if (c == '\'') {
      if (++quotes == 3) break;
      continue;
    }
    entry.display += c;
    // The key becomes part of configuration item names, so blanks, control characters and '=' are
    // left out. The cast keeps bytes above 127, which would be negative where char is signed.
    if (static_cast<unsigned char>(c) > 32 && c != '=') entry.key += c;
  }
  return entry;
}

bool marksCDWriter(std::string_view display) {
  static constexpr std::array<std::string_view, 10> kMarkers = {
      "CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"};
  // This refusal has to come before the markers, since "CDROM" contains "CDR" and "CD-ROM"
  // contains "CD-R". For the same reason the caller passes the display text and not the whole scan
  // line, which may name the device type CD-ROM.
  if (contains(display, "CDROM") || contains(display, "CD-ROM")) return false;
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return contains(display, marker); });
}

std::optional<std::string> inquiryText(std::string_view line) {
  // "Identifikation" is the original cdrecord's spelling; Debian's wodim prints
  // "Identification".
  static constexpr std::array<std::string_view, 4> kFields = {"Vendor_info", "Identifikation",
                                                              "Identification", "Revision"};
  if (std::none_of(kFields.begin(), kFields.end(),
                   [&](std::string_view field) { return line.starts_with(field); })) {
    return std::nullopt;
  }
  size_t open = line.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // Inquiry fields may be padded with blanks: 'ACME    ' yields ACME. A field of blanks only
  // counts as absent, so inquireWriter adds no empty part to the name.
  std::string_view text = line.substr(open + 1, close - open - 1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// ---- detection ----

void WriterDetection::clear() {
  // The top speed starts at 1 and parseScanbus only raises it, so it stays at least 1 even when no
  // drive writes CD-R.
  writers_.clear();
  maxSpeed_ = 1;
  readerAvailable_ = false;
}

// Hands over all three values in a single update, so that the drive list goes together with the
// speed and reader flag derived from it.
void WriterDetection::publish() {
  config_.updateMembers([this](ConfigMembers& m) {
    m.writers = writers_;
    m.maxSpeed = maxSpeed_;
    m.readerAvailable = readerAvailable_;
  });
}

int WriterDetection::activeSpeed(const String& key, const char* medium) const {
  return config_.getActiveInt(String::tmpRoot.append(key).append('.').append(medium).cstr());
}

// An item that exists keeps its value, so a configured speed wins over the defaults, and of
// several calls for one medium the first decides. parseScanbus relies on this by offering its
// specific defaults before the zeros.
void WriterDetection::createSpeedItem(const String& key, const char* medium, int value) {
  String name = String::tmpRoot.append(key).append('.').append(medium);
  if (!config_.hasItem(name.cstr())) config_.addItem(name.cstr(), std::make_shared<Integer>(value));
}

// Takes the first field of lines such as "/dev/hdc cdrom ide-cd", where the second field must be
// cdrom and the third begin with ide-cd. The result keeps the order in which the gate prints the
// drives.
std::vector<std::string> WriterDetection::listIdeCdDrives() {
  Process gate(config_.getActiveValue("rootGatePath"), processSettings(config_));
  gate.addArg(String("-listIDEDevices"));
  gate.start(nullptr, false);
  std::vector<std::string> drives;
  while (const char* text = toolLine(gate)) {
    Log::get().write(5, String(text));
    std::vector<std::string_view> parts = fields(text);
    if (parts.size() < 3) continue;
    if (parts[1] == "cdrom" && parts[2].starts_with("ide-cd")) drives.emplace_back(parts[0]);
  }
  gate.getResult();  // a gate that is not there prints nothing: no IDE drive
  return drives;
}

// Rebuilds writers_ from nothing. When it throws, the records found so far stay in place, and
// detectDrives publishes them beside the error. inquireWriter and prepareDevices work on the
// records made here, so they run afterwards.
void WriterDetection::detectWriters() {
  Log& log = Log::get();
  clear();
  ideCdCount_ = 0;
  ideScsiHints_.clear();
  scanFailed_ = false;

  for (const std::string& device : listIdeCdDrives()) {
    ++ideCdCount_;
    std::string name = normalisePath(device);
    // Keeps what follows the last slash; without a slash, npos + 1 wraps to 0 and the whole name
    // stays. Drives hdc and hdd give "hdc=ide-scsi hdd=ide-scsi", the text offered below as boot
    // parameters.
    name = name.substr(name.rfind('/') + 1);
    if (!ideScsiHints_.empty()) ideScsiHints_ += ' ';
    ideScsiHints_ += name + "=ide-scsi";
    log.write(3, String::tmpRoot.append("cdrom: ").append(device));
  }

  String cdrecord = config_.toolPath("cdrecord");
  {
    Process scan(cdrecord, processSettings(config_));
    scan.addArg(String("-scanbus"));
    scan.start(nullptr, false);
    parseScanbus(scan, "");
    scanFailed_ = scan.getResult() != 0;
  }
  if (ideCdCount_ > 0) {
    // IDE drives served by ide-cd are reached on the ATAPI transport only; a default scan
    // that found nothing is no failure then.
    scanFailed_ = false;
    // Records from here on come from the ATAPI scan. With two drives found on the default
    // transport, first is 2, and the raw device names below leave records 0 and 1 alone.
    size_t first = writers_.size();
    Process scan(cdrecord, processSettings(config_));
    scan.addArg(String("dev=ATAPI"));
    scan.addArg(String("-scanbus"));
    scan.start(nullptr, false);
    parseScanbus(scan, "ATAPI");
    scan.getResult();
    if (config_.getActiveBoolean("ATAPIRawDeviceSupport")) {
      size_t k = 0;
      for (const std::string& device : listIdeCdDrives()) {
        // The gate may list more drives than the scan recorded, for instance when some were
        // skipped as already known; the bound keeps the surplus from reaching past the list.
        if (first + k < writers_.size()) {
          writers_[first + k].devArg = String(device);
          writers_[first + k].writerRawDevice = String(device);
        }
        log.write(3, String::tmpRoot.append("ATAPI: ").append(device));
        ++k;
      }
    }
  }

  // Drives that cannot write first, then the writers by falling CD-R speed; the order fixes
  // the writer numbers.
  for (size_t i = 0; i + 1 < writers_.size(); ++i) {
    // Each pass brings the drive that belongs at place i there by exchanges. CD-R speeds 8, 0 (a
    // reader) and 16 become 0, 8, 16 in the first pass and 0, 16, 8 in the second.
    for (size_t j = i + 1; j < writers_.size(); ++j) {
      bool writesI = canWrite(writers_[i]);
      bool writesJ = canWrite(writers_[j]);
      if ((writesI && !writesJ) ||
          (writesI == writesJ &&
           activeSpeed(writers_[i].key, "CD-R") < activeSpeed(writers_[j].key, "CD-R"))) {
        std::swap(writers_[i], writers_[j]);
      }
    }
  }
  log.write(2, String::tmpRoot.append("writers = ").append(writers_.size()));

  // Tested only after both scans, as scanFailed_ is cleared once ide-cd drives exist. The boot
  // parameter hint therefore goes only with the message that no writer was detected.
  if (scanFailed_ || writers_.empty()) {
    String hint = ideScsiHints_.empty() ? String(kInstallHint)
                                        : String::tmpRoot.append("Add \"")
                                              .append(ideScsiHints_)
                                              .append("\" to your kernel boot parameters!");
    throw Exception(
        String(scanFailed_ ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer."),
        hint);
  }
  String spoolDir = config_.getActiveValue("spoolDir");
  for (size_t i = 0; i < writers_.size(); ++i) {
    WriterRecord& record = writers_[i];
    if (record.writerRawDevice.isEmpty()) {
      throw Exception(String::tmpRoot.append("Cannot find writer ").append(record.devArg));
    }
    // The file is numbered by the drive's final place, so this must follow the sorting: the first
    // drive gets cdimage0.iso in the spool directory.
    record.imageFile = String(normalisePath(
        String::tmpRoot.append(spoolDir).append("/cdimage").append(i).append(".iso").str()));
    log.write(2, String::tmpRoot.append("writer = ")
                     .append(record.devArg)
                     .append(", writerRawDevice = ")
                     .append(record.writerRawDevice));
  }
}

// Turns the drive lines of one scan into records appended to writers_. It can run once per
// transport, since the records of earlier calls serve to tell known drives and taken keys.
void WriterDetection::parseScanbus(Process& process, const char* transport) {
  Log& log = Log::get();
  std::string_view via(transport);
  int index = 0;  // drives recorded from this scan: their device numbers
  while (const char* text = toolLine(process)) {
    std::string_view line(text);
    if (!contains(line, "CD-ROM") && !contains(line, "WORM")) continue;
    log.write(3, String(line));
    std::optional<ScanEntry> entry = parseScanLine(line);
    if (!entry) continue;
    String dev = String::tmpRoot.append(via.empty() ? "" : std::string(via) + ":")
                     .append(entry->bus)
                     .append(',')
                     .append(entry->target)
                     .append(',')
                     .append(entry->lun);
    String base = String::tmpRoot.append("device.").append(entry->key);
    log.write(5, base);

    // The key names the drive's items, which match without regard to case: so do the keys.
    int n = 1;
    // Drives of the same model are told apart by a number: the first gets "-1", the next finds
    // that key taken and tries "-2". The search then restarts at record 0, because the new key may
    // belong to a record already passed.
    String key = String::tmpRoot.append(base).append("-1");
    bool recorded = false;
    for (size_t r = 0; r < writers_.size();) {
      if (!writers_[r].key.equalsIgnoreCase(key.view())) {
        ++r;
        continue;
      }
      // A matching key from the default transport means this ATAPI line is taken for the same
      // drive and dropped. Between two ATAPI records, or two default ones, a match means a second
      // drive of that model.
      if (dev.startsWith("ATAPI") && !writers_[r].devArg.startsWith("ATAPI")) {
        recorded = true;  // found on the default transport already
        break;
      }
      key = String::tmpRoot.append(base).append('-').append(++n);
      r = 0;
    }
    if (recorded) continue;
    if (writers_.size() >= Config::kMaxWriters) {
      log.write(1, String::tmpRoot.append("drive ")
                       .append(dev)
                       .append(" not used: at most ")
                       .append(Config::kMaxWriters)
                       .append(" drives are served"));
      // Goes on reading instead of leaving the loop, so that each further drive is logged too and
      // the tool's output is read to its end.
      continue;
    }

    createSpeedItem(key, "CD", 16);
    if (activeSpeed(key, "CD") > 0) readerAvailable_ = true;
    // The display text only chooses defaults for items not yet there; the speeds that count are
    // read back from the configuration further down.
    if (marksCDWriter(entry->display)) {
      createSpeedItem(key, "CD-R", 8);
      createSpeedItem(key, "CD-RW", 4);
    }
    if (config_.getActiveBoolean("DVDSupport")) {
      if (contains(entry->display, "DVD-RW")) {
        createSpeedItem(key, "DVD-R", 2);
        createSpeedItem(key, "DVD-RW", 2);
      }
      // "DVD+" also matches names with DVD+R or DVD+RW. This test is independent of the one above,
      // so a name with both DVD-RW and DVD+ gets defaults for all four writable DVD media.
      if (contains(entry->display, "DVD+")) {
        createSpeedItem(key, "DVD+R", 2);
        createSpeedItem(key, "DVD+RW", 2);
      }
    }

    WriterRecord record;
    record.devArg = dev;
    record.key = key;
    record.name = String(entry->display);
    record.writerRawDevice = rawDevicePath(index, transport);
    // Fills the gaps with 0, so every recorded drive ends up with an item for each medium, then
    // copies the speeds in force. A CD-RW default of 4 set above survives, as createSpeedItem does
    // not overwrite.
    for (size_t m = 0; m < kMedia.size(); ++m) {
      createSpeedItem(key, kMedia[m], 0);
      record.speeds[m] = activeSpeed(key, kMedia[m]);
    }
    std::string media;
    for (size_t m : kWritable) {
      if (record.speeds[m] <= 0) continue;
      if (!media.empty()) media += ", ";
      media += kMedia[m];
    }
    record.media = String(media.empty() ? "-" : media);
    writers_.push_back(std::move(record));
    maxSpeed_ = std::max(maxSpeed_, activeSpeed(key, "CD-R"));
    ++index;
  }
}

// Maps the place of a drive within its scan to a device file. For ATAPI it counts the drives whose
// media file says cdrom: with such drives at hdb and hdd, index 1 gives /dev/hdd. If there are too
// few, it falls through to the names used for SCSI.
String WriterDetection::rawDevicePath(int index, const char* transport) const {
  if (std::string_view(transport) == "ATAPI") {
    // The IDE drives the kernel reports as cdrom, in letter order.
    int count = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::string media = procIde_ + "/hd" + letter + "/media";
      UniqueFd fd(::open(media.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) continue;
      char text[1024];
      ssize_t n = ::read(fd.get(), text, sizeof text - 1);
      if (n <= 0 || !std::string_view(text, static_cast<size_t>(n)).starts_with("cdrom")) continue;
      if (++count == index + 1) return String::tmpRoot.append("/dev/hd").append(letter);
    }
  }
  std::string scd = "/dev/scd" + std::to_string(index);
  if (exists(scd)) return String(scd);
  std::string sr = "/dev/sr" + std::to_string(index);
  if (exists(sr)) return String(sr);
  // Neither file exists, but a name is returned all the same, so that prepareDevices can say which
  // device is missing.
  return String(scd);
}

// Replaces the name from the scan with the inquiry's own fields joined by blanks, such as ACME
// CD-RW 52X 1.00. A failed inquiry throws before the name is touched, and one without usable
// fields leaves it as it was.
void WriterDetection::inquireWriter(size_t index) {
  WriterRecord& record = writers_.at(index);
  Process inquiry(config_.toolPath("cdrecord"), processSettings(config_));
  inquiry.addArg(String::tmpRoot.append("dev=").append(record.devArg));
  inquiry.addArg(String("-inq"));
  inquiry.start(nullptr, false);
  std::string collected;
  while (const char* line = toolLine(inquiry)) {
    std::optional<std::string> text = inquiryText(line);
    if (!text) continue;
    if (!collected.empty()) collected += ' ';
    collected += *text;
  }
  if (inquiry.getResult() != 0) {
    throw Exception(String::tmpRoot.append("Error running cdrecord dev=")
                        .append(record.devArg)
                        .append(" -inq"));
  }
  if (!collected.empty()) record.name = String(collected);
}

// Checks each drive in turn and stops at the first that cannot be used. In simulation mode no
// device file is needed, so nothing is tested and the root gate is not started.
void WriterDetection::prepareDevices() {
  if (config_.getActiveBoolean("simulation")) return;
  auto m = config_.members();
  String gatePath = config_.getActiveValue("rootGatePath");
  for (const WriterRecord& record : writers_) {
    const String& device = record.writerRawDevice;
    struct stat st {};
    if (::stat(normalisePath(device.str()).c_str(), &st) != 0) {
      throw Exception(
          String::tmpRoot.append("The raw device ").append(device).append(" does not exist!"));
    }
    Process gate(gatePath, processSettings(config_));
    gate.addArg(String("-prepareDevice"));
    gate.addArg(String::tmpRoot.append("dev=").append(device));
    gate.addArg(String::tmpRoot.append("uid=").append(static_cast<int64_t>(m->uid)));
    gate.start(nullptr, false);
    // The gate's output is not needed, but it is read to its end before the result is fetched.
    while (toolLine(gate) != nullptr) {
    }
    gate.getResult();  // the access test below tells whether it worked
    // AT_EACCESS tests with the effective user and group, which also decide when the device is
    // opened; a plain access() would go by the real ones.
    if (::faccessat(AT_FDCWD, device.cstr(), R_OK | W_OK, AT_EACCESS) != 0) {
      throw Exception(
          String::tmpRoot.append("Cannot read and/or write the raw device ")
              .append(device)
              .append("!"),
          String::tmpRoot
              .append(
                  "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>")
              .append("$ chown ")
              .append(m->user)
              .append(" ")
              .append(device)
              .append("\n$ chmod u+rw ")
              .append(device)
              .append("</pre></td></tr></table>"));
    }
  }
}
