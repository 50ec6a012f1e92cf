// The external tools a reload checks: that each needed program is there, that the privileged
// ones can run as root, that cdrecord is the expected one, that growisofs is new enough and
// that ogg123 is not a broken release; their versions go to the about page.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "config/ProcessSettings.h"
#include "config/Reload.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

namespace {

// Slots of ConfigMembers::toolVersions.
constexpr size_t kCdrecordVersion = 1;
constexpr size_t kDvdToolsVersion = 2;
constexpr size_t kMkisofsVersion = 3;
constexpr size_t kMpg123Version = 4;
constexpr size_t kOgg123Version = 5;
constexpr size_t kSoxVersion = 6;

constexpr const char* kDvdToolsPage = "/config/error/dvd+rw-tools.html";

// Builds the path of the help page that goes with a tool's error: "mpg123" gives
// /config/error/mpg123.html. The name is used as it stands, so it has to match the page's file
// name.
String errorPage(const char* tool) {
  return String::tmpRoot.append("/config/error/").append(tool).append(".html");
}

// Started the way every check runs a tool: no working directory, error output in the same
// stream as the rest.
std::unique_ptr<Process> startTool(const Config& config, const String& path,
                                   std::initializer_list<const char*> args) {
  // The process is returned already running and belongs to the caller. The caller reads its output
  // through toolLine, so that the silence limit applies, before taking its result.
  auto process = std::make_unique<Process>(path, processSettings(config));
  for (const char* arg : args) process->addArg(String(arg));
  process->start(nullptr, false);
  return process;
}

// Reads the rest of the output and throws it away, so that the tool can finish writing and end by
// itself. The limit of toolLine still holds: a tool that falls silent here makes this throw.
void drain(Process& process) {
  while (toolLine(process) != nullptr) {
  }
}

// The cast matters: std::isspace is undefined for a negative value, which a byte above 127 becomes
// where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

// scanf's %s: white space skipped, then the run up to the next white space.
std::string_view nextWord(std::string_view& text) {
  // text is the caller's own view and is moved past the word, so a second call gives the next
  // word. At the end of the line the result is empty, which callers take as "no such field".
  text = skipSpace(text);
  size_t end = 0;
  while (end < text.size() && !isSpace(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// scanf's %d: white space skipped, an optional sign, at least one digit.
bool readNumber(std::string_view& text, int& value) {
  // Works on a copy: when no number is found, text and value stay as they were. From "5.10" it
  // stores 5 and leaves ".10", where the caller looks for the dot.
  std::string_view rest = skipSpace(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || !isDigit(rest.front())) return false;
  long long n = 0;
  while (!rest.empty() && isDigit(rest.front())) {
    if (n < 1000000000) n = n * 10 + (rest.front() - '0');
    rest.remove_prefix(1);
  }
  value = static_cast<int>(negative ? -n : n);
  text = rest;
  return true;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Follows links, so a link whose target is gone counts as missing. It is also false when a
// directory on the way may not be searched.
bool exists(const String& path) {
  struct stat st {};
  return ::stat(path.cstr(), &st) == 0;
}

// Opens the file instead of looking at its mode bits, so the answer is the one the kernel gives
// this process.
bool canRead(const String& path) {
  // O_NONBLOCK: a FIFO in the program's place must not stall the reload.
  UniqueFd fd(::open(path.cstr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return fd.valid();
}

void setVersion(Config& config, size_t slot, const String& text) {
  config.updateMembers([&](ConfigMembers& m) { m.toolVersions[slot] = text; });
}

// A decoder's version: the last line of its output that parse recognises.
void checkDecoder(Config& config, const char* tool, const char* item, const char* arg, size_t slot,
                  std::optional<std::string> (*parse)(std::string_view)) {
  String path = config.getActiveValue(item);
  auto process = startTool(config, path, {arg});
  // Tells a program that could not be run, or said nothing, from one whose output has no version
  // line. Only the first is an error.
  bool printed = false;
  std::optional<std::string> version;
  while (const char* line = toolLine(*process)) {
    printed = true;
    // A later match replaces an earlier one, so the whole output is read even after a version was
    // found.
    if (auto found = parse(line)) version = std::move(found);
  }
  // The exit status is not looked at. Whether the tool ran is judged by its having printed
  // something.
  process->getResult();
  if (!printed) {
    throw Exception(
        String::tmpRoot.append("Cannot run ").append(tool).append(" (").append(path).append(")"),
        errorPage(tool));
  }
  // Without a recognised line the slot keeps the text it had before this check.
  if (version) setVersion(config, slot, String(*version));
}

}  // namespace

// ---- the checks ----

const char* toolLine(Process& process) {
  // Whatever readLine throws is reported as a missing answer. The end of the output is not an
  // exception but nullptr, so a tool that quits early does not end up here.
  try {
    return process.readLine(kToolTimeout);
  } catch (const Exception&) {
    // The process is killed when its owner lets it go.
    throw Exception(String::tmpRoot.append(process.getPath())
                        .append(" did not answer within ")
                        .append(kToolTimeout)
                        .append(" seconds"));
  }
}

void checkTool(const Config& config, const char* name, int flags) {
  std::string tool(name);
  if ((flags & kOwnCopy) != 0 && !config.getActiveBoolean("simulation")) {
    // The item name is put together from the tool's name: "cdrecord" is looked up as
    // cdrecordInternalPath. The server's own copy is tested before the path the tool is run from.
    String own = config.getActiveValue((tool + "InternalPath").c_str());
    if (!canRead(own)) {
      throw Exception(String::tmpRoot.append("Cannot read the required tool ").append(own),
                      errorPage(name));
    }
  }
  String path = config.toolPath(name);
  if (!exists(path)) {
    throw Exception(String::tmpRoot.append("The tool ")
                        .append(name)
                        .append(" (")
                        .append(path)
                        .append(") does not exist"),
                    String("/config/tools.html"));
  }
  // The simulator's programs act on files of their own, never on a device: they need no root
  // rights, and must not be given them (they would write their state as root).
  bool simulated = config.getActiveBoolean("simulation") &&
                   (tool == "mkisofs" || config.hasItem((tool + "SimulationPath").c_str()));
  // Either flag asks for root rights: a tool with an own copy is tested even without kRunAsRoot.
  // The existence test above comes first, so a missing program gets the clearer message.
  if ((flags & (kOwnCopy | kRunAsRoot)) != 0 && !simulated) checkRunAsRoot(config, path);
  Log::get().write(2, String::tmpRoot.append(name).append(" = ").append(path));
}

void checkRunAsRoot(const Config& config, const String& path) {
  struct stat st {};
  if (::stat(path.cstr(), &st) != 0)
    throw Exception(String::tmpRoot.append("Cannot find ").append(path));
  auto m = config.members();
  // Uid 0 in the configuration means that the tools are started with root rights anyway, so the
  // mode bits no longer matter. The file must exist even then.
  if (m->uid == 0) return;
  // The group's execute bit counts only when the file belongs to the server's group. With root as
  // owner, mode 4750 passes for that group and fails for another; 4755 passes for both.
  bool byGroup = (st.st_mode & S_IXGRP) != 0 && st.st_gid == m->gid;
  bool byOthers = (st.st_mode & S_IXOTH) != 0;
  // All of it is needed together: set-user-ID on a file of another owner would give that owner's
  // rights, and without a matching execute bit the server could not start the program.
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0 && (byGroup || byOthers)) return;
  throw Exception(String::tmpRoot.append("Cannot run ").append(path).append(" as root"),
                  String::tmpRoot.append("Try\n<ul>\n<li>run<br>[chown root.")
                      .append(m->group)
                      .append(" ")
                      .append(path)
                      .append("<br>\nchmod 4750 ")
                      .append(path)
                      .append("]</li></ul>"));
}

void checkCdrecord(Config& config) {
  auto process = startTool(config, config.toolPath("cdrecord"), {"-version"});
  const char* first = toolLine(*process);
  if (first == nullptr) throw Exception("Cannot run cdrecord");
  // The line is copied because it is logged after the parsing and the process is read on further
  // down.
  std::string line(first);
  auto words = cdrecordVersion(line);
  if (!words) throw Exception("Cannot get version of cdrecord");
  // Stored before the refusals below, so the slot already names the installed program when one of
  // them throws.
  setVersion(config, kCdrecordVersion, String(words->first + " " + words->second));
  Log::get().write(3, String(line));
  if (!config.getActiveBoolean("simulation")) config.checkForResMgrPatch("cdrecord");
  // The patched DVD releases behave differently on the same options.
  if (!config.getActiveBoolean("tryPatchedCdrecord") &&
      (contains(words->first, "DVD") || contains(words->first, "dvd") ||
       contains(words->second, "dvd"))) {
    throw Exception(String("no original cdrecord"),
                    String("/config/error/noOriginalCdrecord.html"));
  }
  // The remaining lines are read before the result is taken, as a writer whose pipe is closed
  // would be ended by SIGPIPE and seem to have failed.
  drain(*process);
  if (process->getResult() != 0) throw Exception("Error running \"cdrecord -version\"");
}

// Searches the program file itself for the mark, without running it. Returning normally means that
// the whole file was read and the mark was not in it; an unreadable file is an error, not a pass.
void Config::checkForResMgrPatch(const char* name) const {
  String path = toolPath(name);
  Log::get().write(3, String::tmpRoot.append("Config::checkForResMgrPatch ").append(path));
  UniqueFd fd(::open(path.cstr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // Only a regular file is read through: a device or a pipe in its place would never end.
  bool readable = fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  String unreadable =
      String::tmpRoot.append("Cannot read ").append(name).append(" (").append(path).append(")");
  if (!readable) throw Exception(unreadable, errorPage(name));
  static constexpr std::string_view kMark = "resmgr";
  // Read in pieces; the tail of each piece is kept so that a mark split between two pieces
  // is still found.
  std::string window;
  std::vector<char> buffer(size_t{256} * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal that interrupts the read is no failure; the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception(unreadable, errorPage(name));
    if (n == 0) return;
    window.append(buffer.data(), static_cast<size_t>(n));
    if (window.find(kMark) != std::string::npos) {
      throw Exception(String::tmpRoot.append(name).append(" with resmgr patch"),
                      String("/config/error/resmgrPatch.html"));
    }
    // Keeps the last five bytes, one less than the mark's six. If one piece ends in "res" and the
    // next starts with "mgr", the joined window holds "resmgr". A window shorter than five bytes
    // is kept whole, and the window never grows beyond one piece plus five bytes.
    window.erase(0, window.size() - std::min(window.size(), kMark.size() - 1));
  }
}

void checkGracetime(Config& config) {
  auto process = startTool(config, config.toolPath("cdrecord"), {"-help"});
  bool offered = false;
  while (const char* line = toolLine(*process)) {
    // The loop goes on after a match, so that the tool can write its help to the end.
    if (contains(line, "gracetime=#")) offered = true;
  }
  // The result is taken but not judged: the help text alone decides whether the option is there.
  process->getResult();
  if (offered) config.setFileValue("gracetime", String("2"));
}

void Config::testMkisofs() {
  auto process = startTool(*this, toolPath("mkisofs"), {"-version"});
  // Holds a copy of the first line that is not preamble. It stays empty when the output ends
  // before such a line.
  std::optional<std::string> line;
  while (const char* next = toolLine(*process)) {
    if (isMkisofsPreamble(next)) continue;
    line = next;
    break;
  }
  // An empty line in the version's place is treated like no output at all.
  if (!line || line->empty()) throw Exception("Cannot run mkisofs");
  // The rest is read before the result is taken: a tool still writing when its pipe closed
  // would end by SIGPIPE and look as if it had failed.
  drain(*process);
  if (process->getResult() != 0) throw Exception("Error running mkisofs -version");
  Log::get().write(3, String::tmpRoot.append("Config::testMkisofs(): ").append(*line));
  auto fields = mkisofsVersion(*line);
  if (!fields) throw Exception("Cannot get the version of mkisofs");
  // Only the second field is searched: a UTF-8 note further along the line does not set the flag.
  bool utf8 = contains(fields->second, "UTF-8");
  String version(fields->first + " " + fields->second);
  // The flag and the version text are set in one update, since both describe the same program.
  updateMembers([&](ConfigMembers& m) {
    m.mkisofsWithUTF8 = utf8;
    m.toolVersions[kMkisofsVersion] = version;
  });
}

void checkGrowisofs(Config& config) {
  auto process = startTool(config, config.toolPath("growisofs"), {"-version"});
  const char* first = toolLine(*process);
  if (first == nullptr) {
    throw Exception(String::tmpRoot.append("Cannot run growisofs (")
                        .append(config.getActiveValue("growisofsPath"))
                        .append(")"),
                    String(kDvdToolsPage));
  }
  std::string line(first);
  drain(*process);
  process->getResult();
  // The stored version goes in as the fallback for a first line that names none, and it must pass
  // the same test. When the parser throws, the slot is left alone.
  String text = growisofsVersionText(line, config.members()->toolVersions[kDvdToolsVersion]);
  setVersion(config, kDvdToolsVersion, text);
}

void checkMpg123(Config& config) {
  checkDecoder(config, "mpg123", "mpg123Path", "--longhelp", kMpg123Version, mpg123Version);
}

void checkOgg123(Config& config) {
  checkDecoder(config, "ogg123", "ogg123Path", "--version", kOgg123Version, ogg123Version);
  // Read back from the slot, so the test covers what the about page shows, even if this run had no
  // recognised line. "1.0rc3" is refused, "1.0" is not.
  String version = config.members()->toolVersions[kOgg123Version];
  if (version.indexOf("1.0rc") >= 0) {
    throw Exception(String::tmpRoot.append("ogg123 ").append(version).append(
                        " does not work with Plinth. Get 1.0!"),
                    errorPage("ogg123"));
  }
}

void checkSox(Config& config) {
  checkDecoder(config, "sox", "soxPath", "-h", kSoxVersion, soxVersion);
}

// ---- the parsers ----

std::optional<std::pair<std::string, std::string>> cdrecordVersion(std::string_view line) {
  // line is this function's own view, so moving it does not touch the caller's. A line with a
  // single word leaves the second one empty and gives nullopt.
  std::string_view first = nextWord(line);
  std::string_view second = nextWord(line);
  if (second.empty()) return std::nullopt;
  return std::make_pair(std::string(first), std::string(second));
}

bool isMkisofsPreamble(std::string_view line) {
  return contains(line, ".mkisofsrc") || contains(line, "is not what you see here") ||
         contains(line, "In fact, this program is:");
}

std::optional<std::pair<std::string, std::string>> mkisofsVersion(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  // Stops after two fields, so the rest of the line is never split: "mkisofs 2.01 (linux)" gives
  // "mkisofs" and "2.01".
  while (at < line.size() && fields.size() < 2) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Blanks at the end of the line lead here with end equal to at; the test keeps them from
    // counting as an empty field.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 2) return std::nullopt;
  return std::make_pair(std::string(fields[0]), std::string(fields[1]));
}

String growisofsVersionText(std::string_view line, const String& current) {
  // Starts from the stored text, which is replaced only if the line has one of the two known
  // forms.
  std::string text = current.str();
  size_t version = line.find("version ");
  if (line.starts_with("growisofs ")) {
    // Ten is the length of "growisofs " with its blank, as eight is that of "version " below.
    text = line.substr(10);
  } else if (contains(line, "growisofs by") && version != std::string_view::npos) {
    text = line.substr(version + 8);
  }
  // A view into text, so text must not change until both numbers are read; the cut at the comma
  // comes last.
  std::string_view numbers = text;
  int major = 0;
  int minor = 0;
  bool read = readNumber(numbers, major) && numbers.starts_with('.');
  if (read) {
    numbers.remove_prefix(1);
    read = readNumber(numbers, minor);
  }
  if (!read) {
    throw Exception(String("Unexpected output of \"growisofs -version\""), String(kDvdToolsPage));
  }
  // The parts are compared as numbers, not as text: 5.9 is refused because 9 is less than 10,
  // while 5.10 and 6.0 pass.
  if (major < 5 || (major == 5 && minor < 10)) {
    throw Exception(String::tmpRoot.append("growisofs ")
                        .append(major)
                        .append(".")
                        .append(minor)
                        .append(" is to old"),
                    String(kDvdToolsPage));
  }
  // Cuts off what follows the version: "7.1, front-end" becomes "7.1".
  size_t comma = text.find(',', 1);
  if (comma != std::string::npos) text.resize(comma);
  return String(text);
}

std::optional<std::string> mpg123Version(std::string_view line) {
  // Old releases print "Version 0.59r ..." at the start of a line; today's print
  // "\tversion 1.31.2; written and copyright by ...".
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with("Version") && !line.starts_with("version")) return std::nullopt;
  // Seven letters in either spelling. For "\tversion 1.31.2; written" the next word is "1.31.2;",
  // and the loop below takes off the semicolon.
  line.remove_prefix(7);
  std::string_view word = nextWord(line);
  while (!word.empty() && (word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> ogg123Version(std::string_view line) {
  // Drops the first word, the program's name, whatever it is.
  if (nextWord(line).empty()) return std::nullopt;
  line = skipSpace(line);
  // Takes everything up to a colon, blanks included, or the whole rest when there is none: "ogg123
  // 1.0rc3" gives "1.0rc3".
  std::string_view field = line.substr(0, line.find(':'));
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

std::optional<std::string> soxVersion(std::string_view line) {
  // The text before the colon is the program's name, which must not be empty but is not compared.
  // "sox: Version 12.17" gives "12.17", and a line with anything else after the colon is passed
  // over.
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = skipSpace(line.substr(colon + 1));
  if (rest.starts_with("Version")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("SoX v")) {
    // Today's sox: "sox:      SoX v14.4.2".
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  std::string_view word = nextWord(rest);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}
