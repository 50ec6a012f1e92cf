#include "burn/MkisofsArgs.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Version.h"

namespace {

// Floppy emulation: El Torito boots images of exactly these sizes as a 1.2, 1.44 or 2.88 MB
// diskette without being told.
constexpr int64_t kFloppySizes[] = {1228800, 1474560, 2949120};
// From here on the image is a hard disk.
constexpr int64_t kHardDiskSize = 10485760;

constexpr size_t kVolumeIDLength = 32;
constexpr size_t kPreparerLength = 128;
constexpr size_t kPublisherLength = 128;

bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct tm localParts(time_t when) {
  struct tm local = {};
  localtime_r(&when, &local);
  return local;
}

// "YYYY-MM-DD HH:MM"
std::string dayAndMinute(time_t when) {
  struct tm t = localParts(when);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min);
  return text;
}

// "YYYYMMDD HH:MM:SS"
std::string dayAndSecond(time_t when) {
  struct tm t = localParts(when);
  char text[64];
  snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Size in bytes, 0 when the file cannot be found.
int64_t fileSize(const std::string& path) {
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_size;
}

bool exists(const std::string& path) {
  struct stat info = {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

void addBootImage(const MkisofsRequest& request, std::vector<std::string>& args) {
  args.emplace_back("-eltorito-boot");
  // mkisofs takes the argument after -eltorito-boot as it stands, even one that begins with
  // "-", and looks it up in the image's own tree, where "./" + the path would name nothing.
  args.push_back(request.bootImage);
  int64_t size = fileSize(withoutTrailingSlashes(request.sourceDir + "/" + request.bootImage));
  for (int64_t floppy : kFloppySizes) {
    if (size == floppy) return;
  }
  args.emplace_back(size >= kHardDiskSize ? "-hard-disk-boot" : "-no-emul-boot");
}

std::string volumeIDOf(const MkisofsRequest& request) {
  std::string id = request.volumeID.empty() ? dayAndMinute(request.now) : request.volumeID;
  // HFS takes a colon for a path separator.
  if (request.hfs) {
    for (char& c : id) {
      if (c == ':') c = '_';
    }
  }
  // A client's name never begins like an option.
  if (beginsWith(id, "-")) id[0] = '_';
  return id.substr(0, kVolumeIDLength);
}

}  // namespace

std::vector<std::string> splitArgs(const std::string& text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

std::string basicPreparer() { return std::string(kProgramName) + kEdition + " " + kVersion; }

MkisofsCommand buildMkisofsArgs(const MkisofsRequest& request) {
  MkisofsCommand command;
  std::vector<std::string>& args = command.args;
  if (request.printSize) args.emplace_back("-print-size");
  for (std::string& piece : splitArgs(request.mkisofsArgs)) args.push_back(std::move(piece));
  if (!request.bootImage.empty()) addBootImage(request, args);
  if (request.hfs) args.emplace_back("-hfs");
  if (request.joliet) args.emplace_back("-joliet");
  args.emplace_back("-follow-links");
  args.emplace_back("-full-iso9660-filenames");
  if (request.rockRidge) args.emplace_back("-rational-rock");
  args.emplace_back("-verbose");
  args.emplace_back("-gui");
  // A DVD image file is not written by mkisofs itself.
  if (!request.imageOnTheFly && !beginsWith(request.mediumType, "DVD")) {
    args.emplace_back("-o");
    args.push_back(request.imageFile);
  }
  args.emplace_back("-volid");
  args.push_back(volumeIDOf(request));
  args.emplace_back("-p");
  args.push_back(request.preparer.substr(0, kPreparerLength));
  args.emplace_back("-P");
  args.push_back((dayAndSecond(request.burnStart) + ", User: " + request.userName +
                  ", Org: " + request.organization)
                     .substr(0, kPublisherLength));
  bool cdr = beginsWith(request.mediumType, "CD-R");
  if (request.nextWritableAddress > 0 && cdr) {
    args.emplace_back("-C");
    args.push_back(std::to_string(request.lastSessionStart) + "," +
                   std::to_string(request.nextWritableAddress));
    // Without -M the new session's directory leaves the earlier sessions' files out.
    if (!request.blankTOC && !request.hideContents) {
      args.emplace_back("-M");
      args.push_back(request.devArg);
    }
  }
  std::string defaults = withoutTrailingSlashes(request.defaultFilesDir);
  if (exists(defaults)) args.push_back(defaults);
  args.emplace_back(".");
  command.separateStderr = request.imageOnTheFly && cdr && !request.printSize;
  return command;
}

MkisofsLine parseMkisofsLine(const char* line) {
  MkisofsLine result;
  int64_t scheduled = 0;
  if (sscanf(line, "Total extents scheduled to be written = %" SCNd64, &scheduled) == 1) {
    result.scheduledExtents = scheduled;
  }
  const char* at = line;
  while (*at == ' ' || *at == '\t') ++at;
  if (*at < '0' || *at > '9') return result;
  // Extent counts stay far below the point where the number could overflow; more digits
  // than that are no count at all.
  constexpr int kMaxDigits = 15;
  int64_t number = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
    if (digits == kMaxDigits) return result;
    number = number * 10 + (*at - '0');
  }
  std::string_view rest(at);
  if (rest.starts_with(" extents written")) result.extentsWrittenKB = number * 2;
  if (rest.starts_with(" ")) result.kbyte = number * 2;
  double percent = 0;
  if (rest.starts_with(".") && sscanf(line, "%lf", &percent) == 1) result.percentDone = percent;
  if (rest.find_first_not_of(" \t") == std::string_view::npos) result.printedSize = number;
  return result;
}
