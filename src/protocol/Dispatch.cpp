// The command table and the dispatcher: one command line split, decoded, logged, checked by
// its row and run by the row's handler.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "burn/AudioToWAV.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/TimeLimits.h"
#include "protocol/Accounts.h"
#include "protocol/Codec.h"
#include "protocol/CommandTable.h"
#include "protocol/JobOptions.h"
#include "protocol/LineStr.h"
#include "protocol/Server.h"
#include "store/Store.h"

namespace {

// Compares without regard to letter case. The length test comes first because strncasecmp looks at
// a.size() characters only: without it "put" would match "putFile". It also keeps the read inside
// the view, which need not end in a NUL.
bool same(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A whole word as a number of the base within [min, max].
std::optional<int64_t> number(const std::string& word, int base, int64_t min, int64_t max) {
  // from_chars skips no blanks and takes no "+", but it does take a leading "-", so the range test
  // is what refuses negative sizes and modes. The test ptr != end refuses a number with a tail,
  // such as "12x" in base 10 or "648" in base 8, where parsing stops at the 8. A value too large
  // for 64 bits sets ec.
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
  // Read as octal with or without a leading zero: "644" and "0644" both give 420. The upper bound
  // of seven octal digits fits an int, so the cast below loses nothing.
  std::optional<int64_t> mode = number(word, 8, 0, 07777777);
  if (!mode) throw Exception("error in command");
  return static_cast<int>(*mode);
}

time_t timeArgument(const std::string& word) {
  // The range is the whole of int64_t, so times before 1970 come through as negative numbers. Only
  // text that is no number, or one that overflows, is refused.
  std::optional<int64_t> t = number(word, 10, INT64_MIN, INT64_MAX);
  if (!t) throw Exception("error in command");
  return static_cast<time_t>(*t);
}

// directory item + "/" + name, trailing slashes removed.
std::string itemPath(const Config& config, const char* item, const std::string& name) {
  return normalisePath(config.getActiveValue(item).str() + "/" + name);
}

std::string defaultPath(const Config& config, const char* item, const std::string& name) {
  // Unlike itemPath, this takes the item's default value, not its active one. handleLinkFile falls
  // back on it when the active directory lacks the file.
  return normalisePath(config.getDefaultValue(item).str() + "/" + name);
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The switches that allow audio tracks of a kind.
void checkAudioSupport(const Config& config, const std::string& type) {
  // Any type other than these three passes without a look at the switches; that covers "image" and
  // "iso" as well as the "continue" of handlePutTrack. An mp3 or ogg track needs two switches, and
  // audioCDSupport is tested first, so its message wins when both are off.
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
    // The count grows only after the inner read has returned, so it holds what was really
    // delivered. Both read methods must count: bytes missed here would make UploadGuard discard
    // too much and swallow the commands after the upload.
    size_t n = in_.readSome(bytes, max);
    count_ += static_cast<int64_t>(n);
    return n;
  }
  size_t readReady(char* bytes, size_t max) override {
    size_t n = in_.readReady(bytes, max);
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
  // Only endings wholly in lower or wholly in upper case count. "song.Mp3" gets no kind, and its
  // listing line then ends without a playing time.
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
      // Whole seconds: 4000000 bytes at 16000 bytes per second give 250. The test before each of
      // these divisions keeps a header without a rate from dividing by zero.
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
  // kind is set before the header is read, so a file that fails to parse still shows its kind with
  // 0 seconds, for example " WAV 0". Only a name with none of the three endings gives an empty
  // string.
  return kind == nullptr ? std::string() : kind + std::to_string(seconds);
}

// A listing line: "d" or "f", the size, and for list the encoded name.
std::string entryLine(const std::string& path, const std::string* name) {
  struct stat status {};
  // A path that cannot be examined, such as a dangling link, is listed as "f 0" instead of failing
  // the whole listing. A good entry reads like "f 4000000 song.mp3 MP3 250"; handleStat passes no
  // name and gets "f 4000000 MP3 250".
  bool ok = ::stat(path.c_str(), &status) == 0;
  std::string line = ok && S_ISDIR(status.st_mode) ? "d" : "f";
  line += ' ';
  line += std::to_string(ok ? static_cast<long long>(status.st_size) : 0LL);
  if (name != nullptr) {
    line += ' ';
    line += encodeName(*name).str();
  }
  // A directory is left out even if its name ends in ".mp3", since there is no header to read in
  // it.
  if (ok && !S_ISDIR(status.st_mode)) line += audioInfo(path);
  return line;
}

// Drops the rest of an upload's data bytes when its command is refused, so that they are
// never read as commands.
class UploadGuard {
 public:
  UploadGuard(CountingSource* in, ByteSource& source, int64_t size)
      : in_(in), source_(source), size_(size) {}
  void dropRest() {
    // With 1000 bytes announced and 300 read before the failure, 700 are discarded. For a command
    // that is no upload in_ is null and nothing is dropped. The call is explicit, not in a
    // destructor, so a handler that returns normally must have read its whole length itself.
    if (in_ != nullptr) source_.discard(size_ - in_->count());
  }

 private:
  CountingSource* in_;
  ByteSource& source_;
  int64_t size_;
};

}  // namespace

std::vector<Command> Server::commandRows() {
  using C = Command;
  using S = Server;
  constexpr int kAny = C::kAnyArgs;
  // This local name hides Command::kUpload in the rows below and adds the need for an open
  // session, so each upload row carries both flags.
  constexpr unsigned kUpload = C::kUpload | C::kNeedsSession;
  // A row with {} for its kinds has all four set to zero, which is kText, so none of its arguments
  // is parsed as a number.
  constexpr C::Arg T = C::kText, Size = C::kSize, Mode = C::kMode, Time = C::kTime;
  // clang-format off
  std::vector<Command> rows = {
  // name              arguments  flags                           kinds of the arguments
  //                                 wrong count      handler                 masked from
  {"blank",            0, kAny, 0,                                {},
                                     nullptr,         &S::handleBlank,             0},
  {"burnCopy",         0, kAny, 0,                                {},
                                     nullptr,         &S::handleBurnCopy,          0},
  {"burnSession",      0, kAny, C::kNeedsSession,                 {},
                                     nullptr,         &S::handleBurnSession,       0},
  {"changePassword",   1, 1,    C::kNeedsLogin,                   {},
                                     nullptr,         &S::handleChangePassword,    1},
  {"client",           0, kAny, C::kAnonymous,                    {},
                                     nullptr,         &S::handleNothing,           0},
  {"closeSession",     0, kAny, 0,                                {},
                                     nullptr,         &S::handleCloseSession,      0},
  {"getSessionInfo",   1, 1,    0,                                {},
                                     "in command %s", &S::handleGetSessionInfo,    0},
  {"linkFile",         2, 2,    C::kNeedsSession,                 {},
                                     nullptr,         &S::handleLinkFile,          0},
  {"linkTrack",        2, 2,    C::kNeedsSession,                 {},
                                     nullptr,         &S::handleLinkTrack,         0},
  {"list",             1, 1,    C::kKeepsRecording,               {},
                                     nullptr,         &S::handleList,              0},
  {"listProjects",     0, 0,    0,                                {},
                                     nullptr,         &S::handleListProjects,      0},
  {"listSessions",     0, kAny, 0,                                {},
                                     nullptr,         &S::handleListSessions,      0},
  {"loadProject",      1, 1,    C::kNeedsLogin,                   {},
                                     nullptr,         &S::handleLoadProject,       0},
  {"login",            2, 2,    C::kAnonymous,                    {},
                                     nullptr,         &S::handleLogin,             2},
  {"mkdir",            3, 3,    C::kNeedsSession | C::kRecorded,  {T, Mode, Time},
                                     nullptr,         &S::handleMkdir,             0},
  {"newAccount",       2, 2,    C::kAnonymous,                    {},
                                     nullptr,         &S::handleNewAccount,        0},
  {"newSession",       0, 1,    0,                                {},
                                     nullptr,         &S::handleNewSession,        0},
  {"noop",             0, kAny, 0,                                {},
                                     nullptr,         &S::handleNothing,           0},
  {"openSession",      0, 1,    0,                                {},
                                     nullptr,         &S::handleOpenSession,       0},
  {"putFile",          4, 4,    kUpload,                          {T, Size, Mode, Time},
                                     nullptr,         &S::handlePutFile,           0},
  {"putFileContinue",  1, 1,    kUpload,                          {Size},
                                     nullptr,         &S::handlePutFileContinue,   0},
  {"putFileEnd",       2, 2,    C::kNeedsSession,                 {Mode, Time},
                                     nullptr,         &S::handlePutFileEnd,        0},
  {"putFileStart",     1, 2,    C::kNeedsSession,                 {},
                                     nullptr,         &S::handlePutFileStart,      0},
  {"putTrack",         2, 2,    kUpload,                          {T, Size},
                                     nullptr,         &S::handlePutTrack,          0},
  {"quit",             0, kAny, 0,                                {},
                                     nullptr,         &S::handleQuit,              0},
  {"remove",           1, 1,    C::kNeedsSession,                 {},
                                     nullptr,         &S::handleRemove,            0},
  {"resetOptions",     0, kAny, 0,                                {},
                                     nullptr,         &S::handleResetOptions,      0},
  {"saveProject",      1, 1,    C::kNeedsLogin,                   {},
                                     nullptr,         &S::handleSaveProject,       0},
  {"stat",             1, 1,    0,                                {},
                                     nullptr,         &S::handleStat,              0},
  {"system",           0, kAny, C::kAnonymous,                    {},
                                     nullptr,         &S::handleSystem,            0},
  {"user",             0, kAny, C::kAnonymous,                    {},
                                     nullptr,         &S::handleUser,              0},
  {"vm",               0, kAny, C::kAnonymous,                    {},
                                     nullptr,         &S::handleNothing,           0},
  };
  // clang-format on
  // They matter only while a burn waits for the user, which reads them itself.
  for (const char* name : {"cancel", "setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium",
                           "setAcceptWithoutUserID"}) {
    // These rows have no handler. The dispatcher returns for kSilent before it looks at the
    // handler; without the flag they would end as "unknown command".
    rows.push_back({name, 0, kAny, C::kSilent, {}, nullptr, nullptr, 0});
  }
  // Lines only a project keeps (a client replays them when it loads the project).
  for (const char* name : {"add", "boot", "medium", "mv", "rm", "type"}) {
    // With no handler, these words are known only while a project is being recorded. At any other
    // time the dispatcher treats them like a word without a row.
    rows.push_back({name, 0, kAny, C::kRecorded, {}, nullptr, nullptr, 0});
  }
  // The job options check their own words.
  for (const char* name : optionCommandNames()) {
    // setProtocol has to work before a login, because the protocol version decides how the login's
    // arguments are decoded and whether handleLogin checks the password at all.
    unsigned flags = strcasecmp(name, "setProtocol") == 0 ? C::kAnonymous : 0;
    // The row keeps the pointer and not a copy of the text, so the names from optionCommandNames()
    // must live as long as the table. These rows come last, and findCommand returns the first
    // match, so a fixed row would win over an option of the same name.
    rows.push_back({name, 0, kAny, flags, {}, nullptr, &Server::handleOption, 0});
  }
  return rows;
}

std::span<const Command> commandTable() {
  // Built once, at the first call; C++ makes that initialisation safe between threads. The vector
  // is never changed afterwards, so the row pointers that findCommand hands out stay valid.
  static const std::vector<Command> rows = Server::commandRows();
  return rows;
}

const Command* findCommand(std::string_view word) {
  for (const Command& row : commandTable()) {
    if (same(word, row.name)) return &row;
  }
  return nullptr;
}

Reply Server::dispatch() {
  response_.beginCommand();
  Config& config = services_.config;
  std::vector<std::string> words = splitWords(line_);
  bool utf8 = config.members()->mkisofsWithUTF8;
  // Decoding follows splitting, so an escaped blank cannot split an argument: under protocol 4
  // "my%20disc" is one word and becomes "my disc". The loop starts at 1 because the command word
  // itself is taken as sent.
  for (size_t i = 1; i < words.size(); ++i) {
    decodeArgument(words[i], options_.protocolVersion, utf8);
    if (hasControlBytes(words[i])) {
      // This refusal comes before an upload's length has been parsed, so its data bytes could not
      // be dropped and would be taken for commands. Setting quit_ marks the connection for ending
      // instead.
      quit_ = true;
      return Reply::err("command contains control-characters");
    }
  }
  std::string_view word = words.empty() ? std::string_view() : std::string_view(words[0]);
  // An unknown word leaves row null, and that is not reported yet: the checks for anonymous use
  // and for project recording come first and must therefore cope with a null row.
  const Command* row = findCommand(word);

  // The logged line never carries a password: "*" stands for it and for whatever follows it.
  std::string logged;
  // When nothing is to be masked, words.size() is an index the loop below never reaches. For login
  // the index is 2: "login bob my secret" is logged as "login bob *", and the fourth word does not
  // appear.
  size_t maskFrom =
      row != nullptr && row->maskFrom != 0 ? static_cast<size_t>(row->maskFrom) : words.size();
  for (size_t i = 0; i < words.size() && i <= maskFrom; ++i) {
    if (i > 0) logged += ' ';
    logged += i == maskFrom ? "*" : words[i];
  }
  if (logged.size() > kLineSize - 1) logged.resize(kLineSize - 1);
  // Commands sent once per file or directory go to level 4, the others to level 3. The prefix test
  // takes in putFileStart, putFileContinue and putFileEnd along with putFile.
  bool quiet =
      (word.size() >= 7 && strncasecmp(word.data(), "putFile", 7) == 0) || same(word, "mkdir");
  Log::get().write(quiet ? 4 : 3, String::tmpRoot.append("command: <").append(logged).append(">"));

  // Only noted here, not thrown: an upload's length has to be known first, so that its data can be
  // dropped. A word without a row counts as refused too, so a client without permission sees the
  // same text for unknown commands as for known ones.
  bool refused = !loggedIn_ && !config.getActiveBoolean("anonymousUse") &&
                 !(row != nullptr && row->has(Command::kAnonymous));
  // Reads row without a test, so it may be called only when a row was found; the same holds for
  // parseNumbers. splitWords returns at most five words, so n is never above 4, and a fifth
  // argument to putFile goes unnoticed.
  auto checkCount = [&words, row] {
    auto n = static_cast<int>(words.size()) - 1;
    if (n >= row->minArgs && (row->maxArgs == Command::kAnyArgs || n <= row->maxArgs)) return;
    if (row->countError == nullptr) throw Exception("error in command");
    std::string text = row->countError;
    // The word is put in by plain replacement, never through a printf format, so a "%" sent by the
    // client does no harm. "getSessionInfo" without its argument yields "in command
    // getSessionInfo".
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, words[0]);
    throw Exception(String(text));
  };
  CommandArgs args{words};
  auto parseNumbers = [&args, row] {
    // The kinds are indexed one below the words, since words[0] is the command word. The second
    // bound keeps the index inside the four entries of row->args.
    for (size_t i = 1; i < args.words.size() && i <= std::size(row->args); ++i) {
      const std::string& w = args.words[i];
      switch (row->args[i - 1]) {
        case Command::kSize:
          args.size = sizeArgument(w);
          break;
        case Command::kMode:
          args.mode = modeArgument(w);
          break;
        case Command::kTime:
          args.time = timeArgument(w);
          break;
        case Command::kText:
          break;
      }
    }
  };

  // An upload's words come first: once its length is known, every refusal drops its data.
  std::optional<CountingSource> data;
  if (row != nullptr && row->has(Command::kUpload)) {
    try {
      checkCount();
      parseNumbers();
    } catch (const Exception&) {
      // Without a length nothing can be dropped; the data bytes arrive as lines.
      if (refused) throw Exception("Anonymous use is not permitted.");
      // Both throws leave before the guard exists. The refusal of anonymous use takes precedence
      // over the syntax error, as it does for the rows that are no uploads.
      throw;
    }
    // Counts the announced length, before a byte is read, and so also counts data that is later
    // dropped.
    bytesReceived_ += args.size;
    data.emplace(*in_);
    // The counting source lives on this stack frame. A handler may read from args.data while it
    // runs but must not keep the pointer.
    args.data = &*data;
  }
  UploadGuard guard(data ? &*data : nullptr, *in_, args.size);
  try {
    if (refused) throw Exception("Anonymous use is not permitted.");
    if (recordingProject_) {
      if (row != nullptr && row->has(Command::kRecorded)) {
        // The line is written as it was sent, with its escapes, so a client that loads the project
        // gets back the text it once sent. This happens before the count and number checks, so
        // those are left to the replay. The flush puts each line into the file at once.
        std::fprintf(projectFile_.get(), "%s\n", line_.c_str());
        std::fflush(projectFile_.get());
        return Reply::ok();
      }
      // Any other command ends the recording and is then carried out as usual. That includes an
      // empty line and an unknown word, which is why the row may be null here and why the test for
      // an empty line comes later.
      if (row == nullptr || !row->has(Command::kKeepsRecording)) closeProjectFile();
    }
    if (words.empty()) throw Exception("empty command");
    if (row != nullptr && row->has(Command::kSilent)) return Reply::none();
    if (row == nullptr || row->handler == nullptr) {
      // The whole line buffer, for diagnosis; it holds this line only, never an earlier one.
      char lineStr[kLineSize] = {};
      // At most one byte less than the buffer is copied, so the zeroed array always ends in a NUL,
      // even for a line that fills it.
      std::memcpy(lineStr, line_.data(), std::min(line_.size(), sizeof lineStr - 1));
      saveLineStr(config.getActiveValue("logDir"), lineStr, sizeof lineStr);
      throw Exception("unknown command");
    }
    // An upload has passed these two checks already, before its source was set up.
    if (!row->has(Command::kUpload)) {
      checkCount();
      parseNumbers();
    }
    if (row->has(Command::kNeedsLogin)) requireLogin();
    if (row->has(Command::kNeedsSession)) requireSession();
    // Login and session were checked just above for the rows that ask for them. Handlers still
    // call requireSession() to get the reference, and the upload methods call it because they are
    // methods of their own.
    return (this->*(row->handler))(args);
  } catch (const Exception&) {
    guard.dropRest();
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
  // The ":" in front gives a connection without a login a different owner in the store than an
  // account of the same name, so its sessions are kept apart from that account's.
  return loggedIn_ ? owner_ : String::tmpRoot.append(":").append(owner_);
}

std::shared_ptr<Store> Server::requireStore() const {
  // The shared pointer is held by the caller, which keeps the store alive for as long as the
  // command uses it.
  std::shared_ptr<Store> store = services_.store();
  if (!store) throw Exception("spoolDir does not exist");
  return store;
}

void Server::closeSession() { session_.reset(); }

void Server::giveBackReservedSession() {
  if (!reservedSessionName_) return;
  // The name is cleared before the store is asked to remove the session. If remove throws, the
  // name is already gone and a later call does nothing.
  String id = *std::exchange(reservedSessionName_, std::nullopt);
  if (std::shared_ptr<Store> store = services_.store()) store->remove(id);
}

void Server::closeProjectFile() {
  projectFile_.reset();
  recordingProject_ = false;
}

Reply Server::openSession(const std::vector<std::string>& words, bool fresh) {
  bool named = words.size() == 2;
  String name;
  // Only a logged-in client chooses the session's name. Otherwise the name comes from the
  // connection's serial number, 7 giving "0007", and the word sent serves only as the volume ID
  // below. The buffer holds any int, even with its sign.
  if (named && loggedIn_) {
    name = String(words[1]);
  } else {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%04d", serial_);
    name = String(serial);
  }
  // The old session is closed before the new one is made, so if a later step throws, the
  // connection is left with no open session and not with the earlier one.
  closeSession();
  std::shared_ptr<Store> store = requireStore();
  String owner = storeOwner();
  session_ = store->createSession(*this, owner, name, fresh);
  String id = Store::sessionID(owner, name);
  // A connection holds at most one reserved session. Opening the same one again must keep it,
  // hence the comparison; any other is removed now. By this point the new session is already open,
  // so a failure to remove the old one is logged and does not fail the command.
  if (reservedSessionName_ && *reservedSessionName_ != id) {
    try {
      giveBackReservedSession();
    } catch (const Exception& e) {
      Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
    }
  }
  // A session under a name chosen by a logged-in user is meant to last and is not noted here. All
  // others are remembered so that giveBackReservedSession can remove them.
  if (!loggedIn_ || !named) reservedSessionName_ = id;
  if (!fresh) {
    SessionInfo info = session_->counters();
    reply("HINT", "files %d", info.files);
    reply("HINT", "tracks %d", info.tracks);
  }
  // The reset has to come before the volume ID is set, or it would wipe the ID out. A session name
  // longer than 32 bytes is shortened for the ID only.
  options_.reset();
  if (named) {
    std::string volume = words[1];
    if (volume.size() > 32) volume.resize(32);
    options_.volumeID = String(volume);
  }
  sessionOpenTime_ = std::time(nullptr);
  return Reply::ok();
}

void Server::putFileStart(const String& name, const String& /*localPath*/) {
  // The local path that the client may send as a second argument is accepted and not used.
  requireSession().putFileStart(name);
}

std::string Server::putFileContinue(ByteSource& in, int64_t length) {
  requireSession().putFileData(in, length);
  return "file continued";
}

void Server::putFileEnd(int mode, time_t time) { requireSession().putFileEnd(mode, time); }

// ---- the handlers ----

// Disc copies need the copy tools' steps, which this server does not have yet.
Reply Server::handleNotSupported(CommandArgs&) { throw Exception("not supported"); }

Reply Server::handleChangePassword(CommandArgs& args) {
  // The row requires a login, so owner_ is the name of the checked account here and not one put
  // together by handleUser.
  services_.accounts.changePassword(owner_, String(args.words[1]));
  return Reply::ok();
}

Reply Server::handleNothing(CommandArgs&) { return Reply::ok(); }

Reply Server::handleCloseSession(CommandArgs&) {
  closeSession();
  return Reply::ok();
}

Reply Server::handleGetSessionInfo(CommandArgs& args) {
  SessionInfo info = requireStore()->sessionInfo(storeOwner(), String(args.words[1]));
  reply("HINT", "files %d", info.files);
  reply("HINT", "tracks %d", info.tracks);
  return Reply::ok();
}

Reply Server::handleLinkFile(CommandArgs& args) {
  const std::vector<std::string>& words = args.words;
  Session& session = requireSession();
  checkFileName(String(words[1]));
  checkFileName(String(words[2]));
  const Config& config = services_.config;
  std::string source = itemPath(config, "exportDir", words[1]);
  std::string shown = words[1];
  std::string_view given = words[1];
  while (given.size() > 1 && given.ends_with('/')) given.remove_suffix(1);
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is compared.
  // "tools/MD5Verify.jar/" also counts, its trailing slash having been removed.
  bool jar = given.substr(given.rfind('/') + 1) == "MD5Verify.jar";
  // The jar is looked for in three places: the active exportDir, then the default exportDir under
  // the same path, then the default binDir under its bare name. From here on an error message
  // names the last path tried instead of the client's word.
  if (!exists(source) && jar) {
    source = defaultPath(config, "exportDir", words[1]);
    if (!exists(source)) source = defaultPath(config, "binDir", "MD5Verify.jar");
    shown = source;
  }
  if (!exists(source)) {
    throw Exception(
        String::tmpRoot.append("The file ").append(shown).append(" does not exist on the server"));
  }
  session.linkFile(String(source), String(words[2]));
  return Reply::ok("file linked");
}

Reply Server::handleLinkTrack(CommandArgs& args) {
  const std::vector<std::string>& words = args.words;
  Session& session = requireSession();
  checkFileName(String(words[1]));
  std::string source = itemPath(services_.config, "exportDir", words[1]);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) {
    throw Exception(
        String::tmpRoot.append("Track ").append(words[1]).append(" does not exist on the server"));
  }
  const std::string& type = words[2];
  // The type is checked before the switches, because checkAudioSupport lets a type it does not
  // know pass.
  if (!same(type, "wav") && !same(type, "mp3") && !same(type, "ogg") && !same(type, "image") &&
      !same(type, "iso")) {
    throw Exception(String::tmpRoot.append("unknown track type ").append(type));
  }
  // A track is a file: a directory or a device in its place would burn something else.
  if (!S_ISREG(status.st_mode)) {
    throw Exception(
        String::tmpRoot.append("Track ").append(words[1]).append(" is not a file on the server"));
  }
  checkAudioSupport(services_.config, type);
  session.linkTrack(String(source), String(words[2]));
  return Reply::ok("track linked");
}

Reply Server::handleList(CommandArgs& args) {
  checkFileName(String(args.words[1]));
  std::string dir = itemPath(services_.config, "exportDir", args.words[1]);
  std::vector<std::string> names;
  if (!listDirectory(dir, names)) throw Exception("not a directory");
  for (const std::string& name : names) reply("HINT", String(entryLine(dir + "/" + name, &name)));
  return Reply::ok("list done");
}

Reply Server::handleListProjects(CommandArgs&) {
  std::string dir = itemPath(services_.config, "projectsDir", ownerPathForm(owner_));
  std::vector<std::string> names;
  if (!listDirectory(dir, names)) {
    throw Exception(String::tmpRoot.append("Cannot open the directory ").append(dir));
  }
  std::shared_ptr<Store> store = services_.store();
  for (const std::string& name : names) {
    // The counts come from the session in the store that has the project's name. Without a store
    // they are those of an empty SessionInfo, and a file that cannot be examined shows 0 as its
    // time, so the project is still listed.
    SessionInfo info = store ? store->sessionInfo(storeOwner(), String(name)) : SessionInfo{};
    struct stat status {};
    long long modified = ::stat((dir + "/" + name).c_str(), &status) == 0
                             ? static_cast<long long>(status.st_mtime)
                             : 0;
    reply("HINT", "%s %d %d %lld %lld", encodeName(name).cstr(), info.files, info.tracks,
          static_cast<long long>(info.sizeInKBytes), modified);
  }
  return Reply::ok();
}

Reply Server::handleListSessions(CommandArgs&) {
  for (const String& name : requireStore()->listSessions(storeOwner(), 100)) reply("HINT", name);
  return Reply::ok();
}

namespace {

// projectsDir / owner / name of a project command; throws what its checks find.
std::string projectPath(const Config& config, Server& server, const String& owner,
                        const std::string& name) {
  server.checkFileName(String(name));
  // An empty name would make the path the owner's folder itself.
  if (name.empty()) throw Exception("error in command");
  return itemPath(config, "projectsDir", ownerPathForm(owner)) + "/" + name;
}

Exception cannotOpen(const std::string& path) {
  return Exception(String::tmpRoot.append("Cannot open ").append(path));
}

}  // namespace

Reply Server::handleLoadProject(CommandArgs& args) {
  closeProjectFile();
  std::string path = projectPath(services_.config, *this, owner_, args.words[1]);
  // A link in the owner's project folder must not hand out some other file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "r") : nullptr;
  if (file == nullptr) throw cannotOpen(path);
  // From here the FILE owns the descriptor. Releasing it before fdopen had succeeded would leak it
  // on failure; not releasing it at all would close it twice.
  fd.release();
  UniqueFile owned(file);
  char* buffer = nullptr;
  size_t capacity = 0;
  // getline grows the buffer as it likes; whatever it ends with is freed, however we leave.
  struct Freed {
    // A reference, not a copy: getline may move the buffer, and a copied pointer would still hold
    // the null it started with.
    char*& buffer;
    ~Freed() { std::free(buffer); }
  } freed{buffer};
  ssize_t n;
  // getline returns -1 at the end of the file as well as on an error, and both end the loop. A
  // last line without a line end is still sent.
  while ((n = ::getline(&buffer, &capacity, file)) > 0) {
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    reply("HINT", String(line));
  }
  return Reply::ok();
}

Reply Server::handleSaveProject(CommandArgs& args) {
  closeProjectFile();
  std::string path = projectPath(services_.config, *this, owner_, args.words[1]);
  // O_CREAT makes the file but not its folders, so an owner's first project needs them made
  // beforehand.
  makeDirectories(parentPath(path));
  // A project of the same name is emptied and written anew. O_NOFOLLOW makes the open fail if the
  // last part of the path is a link, so the recording cannot overwrite a file elsewhere. A new
  // file can be read and written by the server's own user only.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "w") : nullptr;
  if (file == nullptr) throw cannotOpen(path);
  fd.release();
  projectFile_.reset(file);
  // Set only once projectFile_ holds an open file, because dispatch writes to it on the strength
  // of this flag alone.
  recordingProject_ = true;
  Log::get().write(3, String::tmpRoot.append("project ").append(path).append(" started"));
  return Reply::ok();
}

Reply Server::handleLogin(CommandArgs& args) {
  // Below protocol 3 the reply is the same, but nothing is checked and loggedIn_ stays as it was,
  // so commands that need a login remain refused.
  if (options_.protocolVersion >= 3) {
    try {
      services_.accounts.check(String(args.words[1]), String(args.words[2]));
    } catch (const Exception& e) {
      // Only a wrong password costs time and counts towards the limit; other failures of the check
      // are passed on at once. owner_ and loggedIn_ change only after the check has passed.
      if (e.getMessage().equals("Invalid password.")) slowDownGuessing();
      throw;
    }
    owner_ = String(args.words[1]);
    loggedIn_ = true;
  }
  return Reply::ok("LOGIN completed");
}

void Server::slowDownGuessing() {
  // Each wrong guess costs its guesser a second, and a connection gets ten guesses.
  std::this_thread::sleep_for(TimeLimits::get().wrongPassword);
  if (++wrongPasswords_ >= kMaxWrongPasswords) {
    Log::get().write(1, String::tmpRoot.append(kMaxWrongPasswords)
                            .append(" wrong passwords from ")
                            .append(peerName_)
                            .append(": connection closed"));
    // Only the flag is set; handleLogin still rethrows, so this last guess is answered with its
    // error like the ones before it.
    quit_ = true;
  }
}

Reply Server::handleMkdir(CommandArgs& args) {
  Session& session = requireSession();
  String name(args.words[1]);
  checkFileName(name);
  session.mkdir(name, args.mode, args.time);
  return Reply::ok("directory created");
}

Reply Server::handleNewAccount(CommandArgs& args) {
  services_.accounts.newAccount(String(args.words[1]), String(args.words[2]),
                                services_.config.getActiveBoolean("managedAccounts"),
                                Accounts::kMailLimit);
  return Reply::ok("added");
}

Reply Server::handleNewSession(CommandArgs& args) { return openSession(args.words, true); }

Reply Server::handleOpenSession(CommandArgs& args) { return openSession(args.words, false); }

Reply Server::handlePutFile(CommandArgs& args) {
  Session& session = requireSession();
  String name(args.words[1]);
  checkFileName(name);
  session.putFile(*args.data, name, args.size, args.mode, args.time);
  return Reply::ok("file stored");
}

Reply Server::handlePutFileContinue(CommandArgs& args) {
  return Reply::ok(putFileContinue(*args.data, args.size));
}

Reply Server::handlePutFileEnd(CommandArgs& args) {
  putFileEnd(args.mode, args.time);
  return Reply::ok("file closed");
}

Reply Server::handlePutFileStart(CommandArgs& args) {
  String name(args.words[1]);
  checkFileName(name);
  // The second argument is optional; without it an empty String is passed on.
  putFileStart(name, args.count() == 2 ? String(args.words[2]) : String());
  return Reply::ok("file created");
}

Reply Server::handlePutTrack(CommandArgs& args) {
  Session& session = requireSession();
  const std::string& type = args.words[1];
  checkAudioSupport(services_.config, type);
  // "continue" opens no new track and sends its bytes straight to putTrack, so a track can arrive
  // in several commands, each within the limit of kMaxSize. The word is compared exactly, unlike
  // the track types, so "Continue" would be passed to newTrack as a type.
  if (type != "continue") session.newTrack(String(type), true);
  session.putTrack(*args.data, args.size);
  return Reply::ok("file stored");
}

Reply Server::handleQuit(CommandArgs&) {
  Log::get().write(3, "connection terminated by client");
  quit_ = true;
  return Reply::ok();
}

Reply Server::handleRemove(CommandArgs& args) {
  Session& session = requireSession();
  String name(args.words[1]);
  checkFileName(name);
  session.remove(name);
  return Reply::ok("file removed");
}

Reply Server::handleResetOptions(CommandArgs&) {
  options_.reset();
  return Reply::ok();
}

Reply Server::handleStat(CommandArgs& args) {
  checkFileName(String(args.words[1]));
  std::string path = itemPath(services_.config, "exportDir", args.words[1]);
  if (!exists(path)) throw Exception("does not exist");
  reply("HINT", String(entryLine(path, nullptr)));
  return Reply::ok();
}

Reply Server::handleSystem(CommandArgs& args) {
  if (args.count() >= 1) systemName_ = String(args.words[1]);
  if (args.count() >= 2) systemVersion_ = String(args.words[2]);
  return Reply::ok();
}

Reply Server::handleUser(CommandArgs& args) {
  const std::vector<std::string>& words = args.words;
  // "noID" leaves userName_ at its present value, which the test below takes for a missing name if
  // it is "unknown".
  if (args.count() >= 1 && !same(words[1], "noID")) userName_ = String(words[1]);
  if (args.count() >= 2) userExtra_ = String(words[2]);
  // The owner is put together only while it is still "unknown", so a later user command does not
  // replace it, nor the name set by a login. With system "Linux", user "bob" and extra "host1" it
  // becomes "Linux-bob-host1", without a user name "Linux-host1". systemName_ is read here, so the
  // system command has to come before this one to have an effect.
  if (owner_ == "unknown") {
    owner_ = userName_ == "unknown"
                 ? String::tmpRoot.append(systemName_).append("-").append(userExtra_)
                 : String::tmpRoot.append(systemName_)
                       .append("-")
                       .append(userName_)
                       .append("-")
                       .append(userExtra_);
  }
  return Reply::ok();
}

Reply Server::handleOption(CommandArgs& args) {
  // words[0] goes along with the arguments, which lets this one handler serve every option row:
  // applyOptionCommand tells the options apart by that word and does the count and number checks
  // that these rows leave out.
  std::vector<String> words(args.words.begin(), args.words.end());
  return Reply::ok(applyOptionCommand(options_, words, *this).str());
}
