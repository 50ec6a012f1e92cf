// The command table: one command line split, decoded, logged and run.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/Exception.h"
#include "burn/AudioToWAV.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Codec.h"
#include "protocol/JobOptions.h"
#include "protocol/LineStr.h"
#include "protocol/Server.h"
#include "store/Store.h"

namespace {

bool same(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The line split as scanf's "%s %s %s %s %s" would: at most five words, the rest ignored.
std::vector<std::string> splitWords(const std::string& line) {
  // The line is what a C string holds: a NUL byte ends it, as it ends scanf's input.
  std::string_view text(line.c_str());
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> words;
  size_t p = 0;
  while (words.size() < 5) {
    while (p < text.size() && space(text[p])) ++p;
    if (p >= text.size()) break;
    size_t start = p;
    while (p < text.size() && !space(text[p])) ++p;
    words.emplace_back(text.substr(start, p - start));
  }
  return words;
}

// Commands a client that is not logged in may send when anonymous use is off.
bool allowedAnonymously(std::string_view word) {
  for (const char* w : {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"}) {
    if (same(word, w)) return true;
  }
  return false;
}

// They matter only while a burn waits for the user (the wait reads them itself); otherwise
// they are consumed without a reply.
bool silentCommand(std::string_view word) {
  for (const char* w : {"cancel", "setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium",
                        "setAcceptWithoutUserID"}) {
    if (same(word, w)) return true;
  }
  return false;
}

// Commands a project records instead of running them.
bool recordedCommand(std::string_view word) {
  for (const char* w : {"add", "boot", "medium", "mkdir", "mv", "rm", "type"}) {
    if (same(word, w)) return true;
  }
  return false;
}

// A whole word as a number of the base within [min, max].
std::optional<int64_t> number(const std::string& word, int base, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value, base);
  if (word.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

constexpr int64_t kMaxSize = 2147483647;

int64_t sizeArgument(const std::string& word) {
  std::optional<int64_t> size = number(word, 10, 0, kMaxSize);
  if (!size) throw Exception("error in command");
  return *size;
}

int modeArgument(const std::string& word) {
  std::optional<int64_t> mode = number(word, 8, 0, 07777777);
  if (!mode) throw Exception("error in command");
  return static_cast<int>(*mode);
}

time_t timeArgument(const std::string& word) {
  std::optional<int64_t> t = number(word, 10, INT64_MIN, INT64_MAX);
  if (!t) throw Exception("error in command");
  return static_cast<time_t>(*t);
}

// directory item + "/" + name, trailing slashes removed.
std::string itemPath(const char* item, const std::string& name) {
  return normalisePath(Config::get().getActiveValue(item).str() + "/" + name);
}

std::string defaultPath(const char* item, const std::string& name) {
  return normalisePath(Config::get().getDefaultValue(item).str() + "/" + name);
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The switches that allow audio tracks of a kind.
void checkAudioSupport(const std::string& type) {
  Config& config = Config::get();
  bool audio = same(type, "wav") || same(type, "mp3") || same(type, "ogg");
  if (audio && !config.getActiveBoolean("audioCDSupport")) throw Exception("no audio CD support");
  if (same(type, "mp3") && !config.getActiveBoolean("MP3decoding")) {
    throw Exception("no MP3 decoding");
  }
  if (same(type, "ogg") && !config.getActiveBoolean("oggDecoding")) {
    throw Exception("no ogg decoding");
  }
}

// Counts what an upload command has read, so that a refusal can drop exactly the rest.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource& in) : in_(in) {}
  size_t readSome(char* bytes, size_t max) override {
    size_t n = in_.readSome(bytes, max);
    count_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t count() const { return count_; }

 private:
  ByteSource& in_;
  int64_t count_ = 0;
};

// The playing time that a listing shows after an audio file's name: " MP3 ", " OGG " or
// " WAV " and the seconds (0 when the header gives no rate or cannot be read).
std::string audioInfo(const std::string& path) {
  auto endsWith = [&path](const char* lower, const char* upper) {
    return path.ends_with(lower) || path.ends_with(upper);
  };
  int64_t seconds = 0;
  const char* kind = nullptr;
  try {
    if (endsWith(".mp3", ".MP3")) {
      kind = " MP3 ";
      MP3Info info;
      readMP3Header(String(path), info);
      if (info.byteRate > 0) seconds = info.fileSize / info.byteRate;
    } else if (endsWith(".ogg", ".OGG")) {
      kind = " OGG ";
      OggInfo info;
      readOggHeader(String(path), info);
      if (info.sampleRate > 0) seconds = info.granulePosition / info.sampleRate;
    } else if (endsWith(".wav", ".WAV")) {
      kind = " WAV ";
      WAVInfo info;
      readWAVHeader(String(path), info);
      if (info.byteRate > 0) seconds = info.dataLength / info.byteRate;
    }
  } catch (const Exception&) {
    // One file that is not what its name says must not break the listing.
    seconds = 0;
  }
  return kind == nullptr ? std::string() : kind + std::to_string(seconds);
}

// A listing line: "d" or "f", the size, and for list the encoded name.
std::string entryLine(const std::string& path, const std::string* name) {
  struct stat status {};
  bool ok = ::stat(path.c_str(), &status) == 0;
  std::string line = ok && S_ISDIR(status.st_mode) ? "d" : "f";
  line += ' ';
  line += std::to_string(ok ? static_cast<long long>(status.st_size) : 0LL);
  if (name != nullptr) {
    line += ' ';
    line += encodeName(*name).str();
  }
  if (ok && !S_ISDIR(status.st_mode)) line += audioInfo(path);
  return line;
}

}  // namespace

void Server::dispatch() {
  ++openCommands_;
  std::vector<std::string> words = splitWords(line_);
  bool utf8 = Config::get().members()->mkisofsWithUTF8;
  for (size_t i = 1; i < words.size(); ++i) {
    decodeArgument(words[i], options_.protocolVersion, utf8);
    if (hasControlBytes(words[i])) {
      err("command contains control-characters");
      quit_ = true;
      return;
    }
  }
  std::string_view command = words.empty() ? std::string_view() : std::string_view(words[0]);

  // The logged line never carries a password: "*" stands in its place.
  std::string logged;
  for (size_t i = 0; i < words.size(); ++i) {
    bool secret = (i == 1 && same(command, "changePassword")) || (i == 2 && same(command, "login"));
    if (i > 0) logged += ' ';
    logged += secret ? "*" : words[i];
  }
  if (logged.size() > kLineSize - 1) logged.resize(kLineSize - 1);
  bool upload = (command.size() >= 7 && strncasecmp(command.data(), "putFile", 7) == 0) ||
                same(command, "mkdir");
  Log::get().write(upload ? 4 : 3, String::tmpRoot.append("command: <").append(logged).append(">"));

  if (same(command, "putFile") || same(command, "putFileContinue") || same(command, "putTrack")) {
    uploadCommand(words);
    return;
  }
  Config& config = Config::get();
  if (!loggedIn_ && !config.getActiveBoolean("anonymousUse") && !allowedAnonymously(command)) {
    throw Exception("Anonymous use is not permitted.");
  }
  if (recordingProject_) {
    if (recordedCommand(command)) {
      std::fprintf(projectFile_.get(), "%s\n", line_.c_str());
      std::fflush(projectFile_.get());
      ok("%s", "");
      return;
    }
    if (!same(command, "list")) closeProjectFile();
  }
  if (words.empty()) throw Exception("empty command");
  runCommand(words);
}

// putFile, putFileContinue and putTrack: once the announced length is known, any refusal
// first drops the data bytes that follow, so that they are never read as commands.
void Server::uploadCommand(std::vector<std::string>& words) {
  std::string_view command = words[0];
  size_t nargs = words.size() - 1;
  Config& config = Config::get();
  bool refused = !loggedIn_ && !config.getActiveBoolean("anonymousUse");
  int64_t size = 0;
  int mode = 0;
  time_t time = 0;
  try {
    if (same(command, "putFile")) {
      if (nargs != 4) throw Exception("error in command");
      size = sizeArgument(words[2]);
      mode = modeArgument(words[3]);
      time = timeArgument(words[4]);
    } else if (same(command, "putFileContinue")) {
      if (nargs != 1) throw Exception("error in command");
      size = sizeArgument(words[1]);
    } else {
      if (nargs != 2) throw Exception("error in command");
      size = sizeArgument(words[2]);
    }
  } catch (const Exception&) {
    // Without a length nothing can be dropped; the data bytes arrive as lines.
    if (refused) throw Exception("Anonymous use is not permitted.");
    throw;
  }
  bytesReceived_ += size;
  CountingSource in(*in_);
  try {
    if (refused) throw Exception("Anonymous use is not permitted.");
    if (recordingProject_) closeProjectFile();
    Session& session = requireSession();
    if (same(command, "putFile")) {
      String name(words[1]);
      checkFileName(name);
      session.putFile(in, name, size, mode, time);
      ok("file stored");
    } else if (same(command, "putFileContinue")) {
      putFileContinue(in, size);
    } else {
      const std::string& type = words[1];
      checkAudioSupport(type);
      if (type != "continue") session.newTrack(String(type), true);
      session.putTrack(in, size);
      ok("file stored");
    }
  } catch (const Exception&) {
    in_->discard(size - in.count());
    throw;
  }
}

Session& Server::requireSession() {
  if (!session_) throw Exception("no open session");
  return *session_;
}

void Server::requireLogin() const {
  if (!loggedIn_) throw Exception("Not logged in.");
}

String Server::storeOwner() const {
  return loggedIn_ ? owner_ : String::tmpRoot.append(":").append(owner_);
}

void Server::closeSession() { session_.reset(); }

void Server::giveBackReservedSession() {
  if (!reservedSessionName_) return;
  String id = *std::exchange(reservedSessionName_, std::nullopt);
  if (std::shared_ptr<Store> store = Store::get()) store->remove(id);
}

void Server::closeProjectFile() {
  projectFile_.reset();
  recordingProject_ = false;
}

void Server::openSession(const std::vector<std::string>& words, bool fresh) {
  size_t nargs = words.size() - 1;
  if (nargs > 1) throw Exception("error in command");
  bool named = nargs == 1;
  String name;
  if (named && loggedIn_) {
    name = String(words[1]);
  } else {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%04d", serial_);
    name = String(serial);
  }
  closeSession();
  std::shared_ptr<Store> store = Store::get();
  if (!store) throw Exception("spoolDir does not exist");
  String owner = storeOwner();
  session_ = store->createSession(*this, owner, name, fresh);
  String id = Store::sessionID(owner, name);
  if (reservedSessionName_ && *reservedSessionName_ != id) {
    try {
      giveBackReservedSession();
    } catch (const Exception& e) {
      Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
    }
  }
  if (!loggedIn_ || !named) reservedSessionName_ = id;
  if (!fresh) {
    SessionInfo info = session_->counters();
    reply("HINT", "files %d", info.files);
    reply("HINT", "tracks %d", info.tracks);
  }
  options_.reset();
  if (named) {
    std::string volume = words[1];
    if (volume.size() > 32) volume.resize(32);
    options_.volumeID = String(volume);
  }
  ok("%s", "");
  sessionOpenTime_ = std::time(nullptr);
}

void Server::putFileStart(const String& name, const String& /*localPath*/) {
  requireSession().putFileStart(name);
}

void Server::putFileContinue(ByteSource& in, int64_t length) {
  requireSession().putFileData(in, length);
  ok("file continued");
}

void Server::putFileEnd(int mode, time_t time) { requireSession().putFileEnd(mode, time); }

void Server::runCommand(std::vector<std::string>& words) {
  std::string_view command = words[0];
  size_t nargs = words.size() - 1;
  auto arg = [&words](size_t i) { return String(words[i]); };

  if (same(command, "blank") || same(command, "burnCopy")) {
    // Burning comes with the writer queues and tool steps.
    throw Exception("not supported");
  } else if (same(command, "burnSession")) {
    requireSession();
    throw Exception("not supported");
  } else if (silentCommand(command)) {
    if (openCommands_ > 0) --openCommands_;
  } else if (same(command, "changePassword")) {
    if (nargs != 1) throw Exception("error in command");
    requireLogin();
    Accounts::get().changePassword(owner_, arg(1));
    ok("%s", "");
  } else if (same(command, "client") || same(command, "noop") || same(command, "vm")) {
    ok("%s", "");
  } else if (same(command, "closeSession")) {
    closeSession();
    ok("%s", "");
  } else if (same(command, "getSessionInfo")) {
    if (words.size() != 2) throw Exception("in command %s", words[0].c_str());
    std::shared_ptr<Store> store = Store::get();
    if (!store) throw Exception("spoolDir does not exist");
    SessionInfo info = store->sessionInfo(storeOwner(), arg(1));
    reply("HINT", "files %d", info.files);
    reply("HINT", "tracks %d", info.tracks);
    ok("%s", "");
  } else if (same(command, "linkFile")) {
    if (nargs != 2) throw Exception("error in command");
    Session& session = requireSession();
    checkFileName(arg(1));
    checkFileName(arg(2));
    std::string source = itemPath("exportDir", words[1]);
    std::string shown = words[1];
    std::string_view given = words[1];
    while (given.size() > 1 && given.ends_with('/')) given.remove_suffix(1);
    bool jar = given.substr(given.rfind('/') + 1) == "MD5Verify.jar";
    if (!exists(source) && jar) {
      source = defaultPath("exportDir", words[1]);
      if (!exists(source)) source = defaultPath("binDir", "MD5Verify.jar");
      shown = source;
    }
    if (!exists(source)) {
      throw Exception(String::tmpRoot.append("The file ")
                          .append(shown)
                          .append(" does not exist on the server"));
    }
    session.linkFile(String(source), arg(2));
    ok("file linked");
  } else if (same(command, "linkTrack")) {
    if (nargs != 2) throw Exception("error in command");
    Session& session = requireSession();
    checkFileName(arg(1));
    std::string source = itemPath("exportDir", words[1]);
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
      throw Exception(String::tmpRoot.append("Track ").append(words[1]).append(
          " does not exist on the server"));
    }
    const std::string& type = words[2];
    if (!same(type, "wav") && !same(type, "mp3") && !same(type, "ogg") && !same(type, "image") &&
        !same(type, "iso")) {
      throw Exception(String::tmpRoot.append("unknown track type ").append(type));
    }
    // A track is a file: a directory or a device in its place would burn something else.
    if (!S_ISREG(status.st_mode)) {
      throw Exception(
          String::tmpRoot.append("Track ").append(words[1]).append(" is not a file on the server"));
    }
    checkAudioSupport(type);
    session.linkTrack(String(source), arg(2));
    ok("track linked");
  } else if (same(command, "list")) {
    if (nargs != 1) throw Exception("error in command");
    checkFileName(arg(1));
    std::string dir = itemPath("exportDir", words[1]);
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) throw Exception("not a directory");
    for (const std::string& name : names) reply("HINT", String(entryLine(dir + "/" + name, &name)));
    ok("list done");
  } else if (same(command, "listProjects")) {
    if (nargs != 0) throw Exception("error in command");
    std::string dir = itemPath("projectsDir", ownerPathForm(owner_));
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) {
      throw Exception(String::tmpRoot.append("Cannot open the directory ").append(dir));
    }
    std::shared_ptr<Store> store = Store::get();
    for (const std::string& name : names) {
      SessionInfo info = store ? store->sessionInfo(storeOwner(), String(name)) : SessionInfo{};
      struct stat status {};
      long long modified = ::stat((dir + "/" + name).c_str(), &status) == 0
                               ? static_cast<long long>(status.st_mtime)
                               : 0;
      reply("HINT", "%s %d %d %lld %lld", encodeName(name).cstr(), info.files, info.tracks,
            static_cast<long long>(info.sizeInKBytes), modified);
    }
    ok("%s", "");
  } else if (same(command, "listSessions")) {
    std::shared_ptr<Store> store = Store::get();
    if (!store) throw Exception("spoolDir does not exist");
    for (const String& name : store->listSessions(storeOwner(), 100)) reply("HINT", name);
    ok("%s", "");
  } else if (same(command, "loadProject") || same(command, "saveProject")) {
    if (nargs != 1) throw Exception("error in command");
    requireLogin();
    closeProjectFile();
    String name = arg(1);
    checkFileName(name);
    if (name.length() == 0) throw Exception("error in command");
    std::string path = itemPath("projectsDir", ownerPathForm(owner_)) + "/" + words[1];
    auto cannotOpen = [&path] {
      return Exception(String::tmpRoot.append("Cannot open ").append(path));
    };
    if (same(command, "loadProject")) {
      // A link in the owner's project folder must not hand out some other file.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "r") : nullptr;
      if (file == nullptr) throw cannotOpen();
      fd.release();
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
      char* text = nullptr;
      size_t capacity = 0;
      ssize_t n;
      while ((n = ::getline(&text, &capacity, file)) > 0) {
        std::string_view line(text, static_cast<size_t>(n));
        if (line.ends_with('\n')) line.remove_suffix(1);
        reply("HINT", String(line));
      }
      std::free(text);
      ok("%s", "");
    } else {
      makeDirectories(parentPath(path));
      UniqueFd fd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "w") : nullptr;
      if (file == nullptr) throw cannotOpen();
      fd.release();
      projectFile_.reset(file);
      recordingProject_ = true;
      Log::get().write(3, String::tmpRoot.append("project ").append(path).append(" started"));
      ok("%s", "");
    }
  } else if (same(command, "login")) {
    if (nargs != 2) throw Exception("error in command");
    if (options_.protocolVersion >= 3) {
      Accounts::get().check(arg(1), arg(2));
      owner_ = arg(1);
      loggedIn_ = true;
    }
    ok("LOGIN completed");
  } else if (same(command, "mkdir")) {
    if (nargs != 3) throw Exception("error in command");
    int mode = modeArgument(words[2]);
    time_t time = timeArgument(words[3]);
    Session& session = requireSession();
    checkFileName(arg(1));
    session.mkdir(arg(1), mode, time);
    ok("directory created");
  } else if (same(command, "newAccount")) {
    if (nargs != 2) throw Exception("error in command");
    Accounts::get().newAccount(arg(1), arg(2));
    ok("added");
  } else if (same(command, "newSession") || same(command, "openSession")) {
    openSession(words, same(command, "newSession"));
  } else if (same(command, "putFileEnd")) {
    if (nargs != 2) throw Exception("error in command");
    int mode = modeArgument(words[1]);
    time_t time = timeArgument(words[2]);
    requireSession();
    putFileEnd(mode, time);
    ok("file closed");
  } else if (same(command, "putFileStart")) {
    if (nargs != 1 && nargs != 2) throw Exception("error in command");
    requireSession();
    checkFileName(arg(1));
    putFileStart(arg(1), nargs == 2 ? arg(2) : String());
    ok("file created");
  } else if (same(command, "quit")) {
    Log::get().write(3, "connection terminated by client");
    quit_ = true;
    ok("%s", "");
  } else if (same(command, "remove")) {
    if (nargs != 1) throw Exception("error in command");
    Session& session = requireSession();
    checkFileName(arg(1));
    session.remove(arg(1));
    ok("file removed");
  } else if (same(command, "resetOptions")) {
    options_.reset();
    ok("%s", "");
  } else if (same(command, "stat")) {
    if (nargs != 1) throw Exception("error in command");
    checkFileName(arg(1));
    std::string path = itemPath("exportDir", words[1]);
    if (!exists(path)) throw Exception("does not exist");
    reply("HINT", String(entryLine(path, nullptr)));
    ok("%s", "");
  } else if (same(command, "system")) {
    if (nargs >= 1) systemName_ = arg(1);
    if (nargs >= 2) systemVersion_ = arg(2);
    ok("%s", "");
  } else if (same(command, "user")) {
    if (nargs >= 1 && !same(words[1], "noID")) userName_ = arg(1);
    if (nargs >= 2) userExtra_ = arg(2);
    if (owner_ == "unknown") {
      owner_ = userName_ == "unknown"
                   ? String::tmpRoot.append(systemName_).append("-").append(userExtra_)
                   : String::tmpRoot.append(systemName_)
                         .append("-")
                         .append(userName_)
                         .append("-")
                         .append(userExtra_);
    }
    ok("%s", "");
  } else if (isOptionCommand(command)) {
    std::vector<String> args;
    for (const std::string& w : words) args.emplace_back(w);
    okText(applyOptionCommand(options_, args, *this));
  } else {
    // The whole line buffer, for diagnosis; it holds this line only, never an earlier one.
    char lineStr[kLineSize] = {};
    std::memcpy(lineStr, line_.data(), std::min(line_.size(), sizeof lineStr - 1));
    saveLineStr(Config::get().getActiveValue("logDir"), lineStr, sizeof lineStr);
    throw Exception("unknown command");
  }
}
