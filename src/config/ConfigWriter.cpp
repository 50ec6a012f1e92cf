// Writing the configuration: the complete file made when there is none, its HTML view, the
// line-by-line save of the web editor, and the default greeting and reservation notice.
//
// Nothing here keeps state: every text is built in a local buffer, so views built by several
// HTTP threads at once never share one. Values are read once per entry from the published
// values and one members snapshot, so a reload meanwhile gives a view of old or new values,
// never a torn one.
//
// The files made here live in the configuration directory, which the service user may be
// able to write; they are therefore made without following a link at their path, and the
// save replaces the main file as a whole, so a crash or a full disk never leaves it cut off.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

namespace {

String valueText(const Object& value) {
  if (value.instanceOf("Boolean")) {
    return String(static_cast<const Boolean&>(value).booleanValue() ? "on" : "off");
  }
  return value.toString();
}

// The text and the HTML form of the complete file differ only in these two shapes.
class ConfigText {
 public:
  explicit ConfigText(bool html) : html_(html) {}

  void heading(const char* h) {
    if (html_) {
      out_.append("<h2>").append(h).append("</h2>\n");
    } else {
      out_.append("\n").append(h).append("\n\n");
    }
  }
  void entry(const char* name, const String& value) {
    if (!html_) {
      out_.append(name).append("=").append(value).append("\n");
      return;
    }
    // The view is a page: a value from the file (an organisation name, a path) is shown as
    // text, never taken for markup.
    out_.append(name).append(" = ");
    for (char c : value.view()) {
      switch (c) {
        case '<':
          out_.append("&lt;");
          break;
        case '>':
          out_.append("&gt;");
          break;
        case '&':
          out_.append("&amp;");
          break;
        case '"':
          out_.append("&quot;");
          break;
        default:
          out_.append(c);
      }
    }
    out_.append("<br>\n");
  }
  void entry(const char* name, bool value) { entry(name, String(value ? "on" : "off")); }
  void entry(const char* name, int value) { entry(name, String::valueOf(value)); }

  String take() { return std::move(out_); }

 private:
  bool html_;
  String out_;
};

// Whether the line at p belongs to key: the key, in any letter case, followed by a blank, a
// tab, "=" or the end of the line. A mere prefix is not enough, or saving verify would
// overwrite the verifyPath line.
bool lineIsFor(std::string_view text, size_t p, std::string_view key) {
  if (text.size() - p < key.size()) return false;
  if (::strncasecmp(text.data() + p, key.data(), key.size()) != 0) return false;
  size_t after = p + key.size();
  if (after == text.size()) return true;
  char c = text[after];
  return c == ' ' || c == '\t' || c == '=' || c == '\n';
}

// The start of the first line that belongs to key, or npos.
size_t findLine(const std::string& text, std::string_view key) {
  size_t p = 0;
  while (p < text.size()) {
    if (lineIsFor(text, p, key)) return p;
    size_t newline = text.find('\n', p);
    if (newline == std::string::npos) break;
    p = newline + 1;
  }
  return std::string::npos;
}

size_t lineEnd(const std::string& text, size_t p) {
  size_t e = text.find('\n', p);
  return e == std::string::npos ? text.size() : e;
}

// The documented text goes to the caller; the reason the system gave goes to the log beside it.
// err is the errno the caller saved before building text, which may change errno.
[[noreturn]] void fail(int err, const String& text) {
  char buffer[256];
  const char* reason = ::strerror_r(err, buffer, sizeof buffer);
  Log::get().write(1, String::tmpRoot.append(text).append(": ").append(reason));
  throw Exception(text);
}

// Creates path (missing or empty) for the service account; failure throws failure + path.
void createFile(const String& path, const String& text, const ConfigMembers& m,
                const char* failure) {
  if (!writeNewFile(path.str(), text.view(), 0644, m.uid, m.gid)) {
    int err = errno;
    fail(err, String::tmpRoot.append(failure).append(path));
  }
}

bool readWhole(const std::string& path, std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

String Config::writeConfigText(bool htmlMode) const {
  std::shared_ptr<const ConfigMembers> m = members();
  ConfigText t(htmlMode);
  auto item = [&](const char* name) { t.entry(name, valueText(*getActive(name))); };

  t.heading("# 1. Features");
  item("audioCDSupport");
  item("cdrdao");
  item("copySupport");
  t.entry("imageOnTheFly", m->imageOnTheFly);
  t.entry("laser", m->laser);
  item("MP3decoding");
  item("simulation");
  // The item useUTF8 is only read; what decides is whether mkisofs was found to take UTF-8.
  t.entry("useUTF8", m->mkisofsWithUTF8);
  item("verify");

  t.heading("# 2. Server");
  item("portNo");
  t.entry("statusPortNo", static_cast<int>(m->statusPortNo));
  item("maxOpenConnections");

  t.heading("# 3. Directories");
  item("exportDir");
  item("logDir");
  item("projectsDir");
  item("spoolDir");

  t.heading("# 4. Cache");
  t.entry("maxMBytesInSpoolDir", m->maxMBytesInSpoolDir);
  t.entry("maxMBytesPerSession", m->maxMBytesPerSession);
  item("maxOpenSessions");
  t.entry("reservedMBytes", m->reservedMBytes);

  t.heading("# 5. CD-ROM(s) and CD-writer(s)");
  item("defaultSpeed");
  t.entry("maxSpeed", m->maxSpeed);
  item("useBurnFree");

  // The programs the server would run now, so the simulation programs in simulation mode.
  t.heading("# 6. Programs");
  t.entry("cdrdaoPath", toolPath("cdrdao"));
  t.entry("cdrecordPath", toolPath("cdrecord"));
  if (getActiveBoolean("DVDSupport")) {
    t.entry("dvd+rw-formatPath", toolPath("dvd+rw-format"));
    t.entry("dvd+rw-mediainfoPath", toolPath("dvd+rw-mediainfo"));
    t.entry("growisofsPath", toolPath("growisofs"));
  }
  t.entry("mkisofsPath", toolPath("mkisofs"));
  item("mpg123Path");
  item("ogg123Path");
  item("soxPath");

  t.heading("# 7. Options");
  item("anonymousUse");
  item("cdrecordArgs");
  item("debug");
  item("defaultFilesDir");
  item("ejectOnDone");
  item("ejectOnReservation");
  if (m->eMailOnError && !m->eMailOnError->isEmpty()) {
    t.entry("eMailOnError", *m->eMailOnError);
  } else {
    // A commented-out example shows the administrator the key without sending mail anywhere.
    t.entry("#eMailOnError", String("admin@example.invalid"));
  }
  t.entry("logLevel", m->logLevel);
  item("logoURL");
  t.entry("maxCopies", m->maxCopies);
  item("mkisofsArgs");
  t.entry("organization", m->organization);
  t.entry("removeSessions", m->removeSessions);
  item("showUsers");
  t.entry("waitForCD", m->waitForCD);
  return t.take();
}

void Config::createConfigFile() const {
  String text = String::tmpRoot.append("# Configuration of Kivserver\n")
                    .append("# See config.html for details\n\n")
                    .append(writeConfigText(false));
  createFile(configFile_, text, *members(), "Cannot create configFile ");
}

String Config::configHtml() const {
  return String::tmpRoot.append("<html>\n")
      .append("<head><title>Configuration of Kivserver</title></head>")
      .append("<body>\n\n")
      .append("<h1># Configuration of Kivserver</h1>\n\n")
      .append(writeConfigText(true))
      .append("</body>\n")
      .append("</html>\n");
}

String Config::itemLine(const char* name) const {
  std::shared_ptr<const Object> value = getFile(name);
  return String::tmpRoot.append(item(name).name).append("=").append(valueText(*value));
}

void Config::saveConfigFile() const {
  std::string text;
  if (!readWhole(configFile_.str(), text)) {
    int err = errno;
    fail(err, String::tmpRoot.append("Cannot open ").append(configFile_));
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');

  for (const String& name : itemNames()) {
    // The save carries no secret into the file, and gracetime is found out from cdrecord
    // at every reload rather than set by the administrator.
    if (name.equalsIgnoreCase("gracetime") || name.equalsIgnoreCase("password")) continue;
    String line = itemLine(name.cstr());
    size_t p = findLine(text, name.view());
    if (p != std::string::npos) {
      text.erase(p, lineEnd(text, p) - p);
      if (name.startsWith("device.")) {
        // Speed lines gather at the end of the file, and a medium the drive cannot write
        // (speed 0) has none; a CD reading speed of 0 is kept, as it says the drive cannot
        // read at all.
        if (p < text.size()) text.erase(p, 1);
        if (!line.endsWith("=0") || line.endsWith(".CD=0")) text.append(line.str()).append("\n");
      } else {
        text.insert(p, line.str());
      }
      continue;
    }
    if (sameValue(*getFile(name.cstr()), *getDefault(name.cstr()))) continue;
    std::string commented = "#" + name.str();
    size_t c = findLine(text, commented);
    if (c != std::string::npos) {
      text.replace(c, lineEnd(text, c) - c, line.str());
    } else {
      text.append(line.str()).append("\n");
    }
  }

  std::shared_ptr<const ConfigMembers> m = members();
  if (!replaceFile(configFile_.str(), text, 0644, m->uid, m->gid)) {
    int err = errno;
    fail(err, String::tmpRoot.append("Cannot write ").append(configFile_));
  }
}

void Config::createGreetingFile() const {
  String text = String::tmpRoot.append("Welcome to Kivserver.\n")
                    .append("\n")
                    .append("This is the contents of ")
                    .append(greetingFile_)
                    .append(".\n");
  createFile(greetingFile_, text, *members(), "Cannot create ");
}

void Config::createWaitForCDFile() const {
  String text =
      String::tmpRoot
          .append(
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\n")
          .append("Please insert a CD-R(W) and wait until it is ejected!\n")
          .append("\n")
          .append("This is the contents of ")
          .append(waitForCDFile_)
          .append(".\n");
  createFile(waitForCDFile_, text, *members(), "Cannot create ");
}
