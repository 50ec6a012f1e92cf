#include "protocol/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "base/NoDestructor.h"
#include "base/StringTokenizer.h"
#include "config/Config.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/Statistics.h"
#include "core/TimeLimits.h"
#include "core/UniqueFile.h"
#include "core/Version.h"
#include "protocol/SharedState.h"
#include "queue/Queue.h"
#include "queue/WriterSlots.h"
#include "store/Store.h"

namespace {

Mutex connectionLock;  // guards the four below
int liveConnections GUARDED_BY(connectionLock) = 0;
int serialCounter GUARDED_BY(connectionLock) = 1;
bool reloadPending GUARDED_BY(connectionLock) = false;
bool reloading GUARDED_BY(connectionLock) = false;  // a reload runs; new connections wait
// With connectionLock. Never destroyed: exit() must not free it under a connection thread
// that is still ending.
NoDestructor<std::condition_variable_any> reloadEnded;

}  // namespace

// The owner as one component of a path: it must not climb out of, or hide in, the directory
// it names.
std::string ownerPathForm(const String& owner) {
  std::string form = owner.str();
  if (form.empty()) return "unknown";
  for (char& c : form) {
    if (c == '/' || static_cast<unsigned char>(c) <= 32) c = '_';
  }
  if (form[0] == '.') form[0] = '_';
  return form;
}

std::string getSupportedMedia(const Config& config) {
  static const char* const kDvdMedia[] = {"DVD-R ", "DVD-RW ", "DVD+R ", "DVD+RW "};
  std::string media;
  for (const WriterRecord& w : config.members()->writers) {
    for (size_t type = 0; type < 4; ++type) {
      if (w.speeds[4 + type] != 0) media += kDvdMedia[type];
    }
  }
  Log::get().write(5, String::tmpRoot.append("getSupportedMedia(): <").append(media).append(">"));
  if (!media.empty()) media.pop_back();
  return media;
}

Server::Server(int fd, Services services, std::string pending)
    : services_(std::move(services)), fd_(fd), startTime_(std::time(nullptr)) {
  options_.protocolVersion = 1;
  options_.reset();
  Log& log = Log::get();
  log.write(2, String::tmpRoot.append("Server::Server started ").append(timeStamp(startTime_)));
  {
    // A reload changes what a session builds on (the drives, the store), so a connection
    // that arrives during one starts when it is done.
    MutexLock guard(connectionLock);
    while (reloading) reloadEnded.get().wait(guard);
    ++liveConnections;
    serial_ = serialCounter++;
  }
  if (fd_ >= 0) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int port = 0;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET) {
      char address[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) != nullptr) {
        peerName_ = String(address);
      }
      port = ntohs(peer.sin_port);
    }
    log.write(
        2, String::tmpRoot.append("peerName <").append(peerName_).append("> port = ").append(port));
    int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      log.write(1,
                String::tmpRoot.append("setsockopt SO_KEEPALIVE: ").append(std::strerror(errno)));
    }
    in_ = std::make_unique<LineReader>(fd_, std::move(pending), TimeLimits::get().uploadIdle);
    // Answers to pipelined commands go out together, before the next wait for the client.
    in_->holdsBack([this] { return response_.holding(); }, [this] { response_.flush(); });
    response_.setClientAhead([this] { return in_ && in_->ahead(); });
  }
}

Server::~Server() {
  try {
    closeSession();
    giveBackReservedSession();
  } catch (const Exception& e) {
    Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
  }
  closeProjectFile();
  in_.reset();
  response_.flush();
  if (fd_ >= 0) {
    // Bytes the client sent that were never read (the rest of a refused line, commands after
    // quit) would make the kernel answer the close with a reset, which can cost the client
    // the replies it has not read yet: the end of our data goes first, then what has arrived
    // is read away.
    ::shutdown(fd_, SHUT_WR);
    char discard[16384];
    for (int i = 0; i < 64 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
    recordConnection();
  }
  bool reload = false;
  {
    MutexLock guard(connectionLock);
    --liveConnections;
    reload = reloadPending;
  }
  if (reload) reloadWhenIdle();
  Log::get().write(
      2,
      String::tmpRoot.append("Server::~Server terminated ").append(timeStamp(std::time(nullptr))));
}

ServerPro::~ServerPro() = default;

int Server::waitForService(Queue& queue, int threshold, int id) {
  Log& log = Log::get();
  log.write(2, String::tmpRoot.append("Server::waitForService ").append(threshold));
  int rank = queue.getRank(id);
  int previous = rank + 1;
  int cancelled = 0;
  while (rank > threshold) {
    if (rank < previous) {
      log.write(3, String::tmpRoot.append("Server::waitForService until ")
                       .append(threshold + 1)
                       .append(" now ")
                       .append(rank + 1));
      reply("HINT", "rank %d", rank - threshold);
    }
    if (response_.isDetached()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (!response_.onOwnThread()) {
      // A worker of a burn hears the client only through its writer's mailbox.
      statusReport();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (filterCancel(false)) cancelled = 1;
    } else {
      statusReport();
      if (in_ && in_->ready(1000) && filterCancel(true)) cancelled = 1;
    }
    previous = rank;
    rank = queue.getRank(id);
    if (rank <= threshold) break;
    if (cancelled != 0) {
      log.write(2, "Server::waitForService cancelled");
      return cancelled;
    }
  }
  if (cancelled != 0) {
    log.write(2, "Server::waitForService cancelled");
    return cancelled;
  }
  log.write(2, String::tmpRoot.append("Server::waitForService ")
                   .append(rank)
                   .append(" <= ")
                   .append(threshold));
  return 0;
}

void ServerPro::statusReport() {
  static const char* const kStates[] = {"free",    "reserved", "blanking",  "creating image",
                                        "writing", "fixating", "verifying", "reading"};
  Config& config = services_.config;
  auto m = config.members();
  bool showUsers = config.getActiveBoolean("showUsers");
  WriterSlots& slots = services_.writerSlots;
  for (size_t i = 0; i < m->writers.size() && i < WriterSlots::kSlots; ++i) {
    WriterStatus s = slots.status(static_cast<int>(i));
    std::string line = std::to_string(i + 1) + " " + m->writers[i].name.str() + " ";
    int state = s.state >= 0 && s.state <= WriterStatus::kReading ? s.state : 0;
    line += kStates[state];
    if (state == WriterStatus::kReserved) {
      if (showUsers) line += " by " + s.holder.str();
      line += " " + durationText(s.deadline - std::time(nullptr));
    } else if (state != WriterStatus::kFree) {
      line += " " + std::to_string(s.percent) + "%";
    }
    replyNumbered(199, String(line), 10);
  }
}

void ServerPro::dropComparison() {
  localFile_.reset();
  compareBuffer_.clear();
  compareBuffer_.shrink_to_fit();
}

// Whether every local user could read the file anyway: only then may a link to it stand in
// for the upload, since the burn later reads it with the server's rights.
static std::optional<std::string> publicFile(const String& path) {
  char* resolved = ::realpath(path.cstr(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real(resolved);
  std::free(resolved);
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & S_IROTH) == 0) {
    return std::nullopt;
  }
  for (std::string dir = parentPath(real);; dir = parentPath(dir)) {
    if (::stat(dir.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return std::nullopt;
    if (dir == "/") break;
  }
  return real;
}

void ServerPro::putFileStart(const String& name, const String& localPath) {
  dropComparison();
  linked_ = false;
  if (localPath.length() > 0 && peerName_ == "127.0.0.1") {
    if (std::optional<std::string> real = publicFile(localPath)) {
      UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.valid()) {
        localPath_ = String(*real);
        localFile_ = std::move(fd);
        uploadName_ = name;
        compareBuffer_.assign(static_cast<size_t>(compareWindow_), 0);
        compared_ = 0;
        return;
      }
    }
  }
  Server::putFileStart(name, localPath);
}

void ServerPro::linkLocalFile() {
  dropComparison();
  requireSession().linkFile(localPath_, uploadName_);
  linked_ = true;
}

std::string ServerPro::putFileContinue(ByteSource& in, int64_t length) {
  if (linked_) {
    in.discard(length);
    return "file linked";
  }
  if (!localFile_.valid()) return Server::putFileContinue(in, length);
  while (length > 0 && compared_ < compareWindow_) {
    auto want = static_cast<size_t>(std::min<int64_t>(length, compareWindow_ - compared_));
    char* piece = compareBuffer_.data() + compared_;
    size_t r = in.readSome(piece, want);
    if (r == 0) throw Exception("unexpected end of inStream");
    length -= static_cast<int64_t>(r);
    char local[ByteSource::kPiece * 4];
    size_t checked = 0;
    bool same = true;
    while (same && checked < r) {
      size_t n = std::min(r - checked, sizeof local);
      ssize_t got = ::read(localFile_.get(), local, n);
      same = got == static_cast<ssize_t>(n) && std::memcmp(local, piece + checked, n) == 0;
      checked += n;
    }
    if (!same) {
      Log::get().write(3, String::tmpRoot.append(localPath_).append(" does not match"));
      Session& session = requireSession();
      session.putFileStart(uploadName_);
      std::vector<char> received = std::move(compareBuffer_);
      size_t count = static_cast<size_t>(compared_) + r;
      dropComparison();
      session.putFileContinue(received.data(), count);
      session.putFileData(in, length);
      return "file continued";
    }
    compared_ += static_cast<int>(r);
  }
  if (compared_ == compareWindow_) {
    in.discard(length);
    linkLocalFile();
    return "file linked";
  }
  return "file continued";
}

void ServerPro::putFileEnd(int mode, time_t time) {
  if (linked_) return;
  if (localFile_.valid()) {
    linkLocalFile();
    return;
  }
  Server::putFileEnd(mode, time);
}

int Server::openConnections() {
  MutexLock guard(connectionLock);
  return liveConnections;
}

Mutex& Server::configFormLock() {
  static NoDestructor<Mutex> lock;
  return lock.get();
}

void Server::reloadWhenIdle() {
  MutexLock form(configFormLock());
  reloadWhenIdleDuringPost();
}

void Server::reloadWhenIdleDuringPost() {
  {
    MutexLock guard(connectionLock);
    if (liveConnections != 0 || reloading) {
      // The last connection to end, or the reload that runs now, takes it up.
      reloadPending = true;
      return;
    }
    reloading = true;
    reloadPending = false;
  }
  // However the reload ends, the connections waiting for it go on.
  struct Ended {
    ~Ended() {
      {
        MutexLock guard(connectionLock);
        reloading = false;
      }
      reloadEnded.get().notify_all();
    }
  } ended;
  Config& config = Config::get();  // a reload is the daemon's, never one connection's
  for (;;) {
    try {
      config.reload();
    } catch (const Exception& e) {
      // Only a system information run that could not start ends up here; the configuration
      // is then unchecked.
      Log::get().write(1, String::tmpRoot.append("reload(): ").append(e.getMessage()));
      config.setError(Config::kError, e.getMessage(), e.getHint());
    }
    rebuildSharedState(Rebuild::kReload);
    MutexLock guard(connectionLock);
    // A request that came while this reload ran may have saved a newer file.
    if (!reloadPending) return;
    reloadPending = false;
  }
}

void Server::recordConnection() {
  try {
    std::string logDir = services_.config.getActiveValue("logDir").str();
    Statistics::get().recordConnection(
        logDir, connectsLine(startTime_, owner_.str(), std::time(nullptr), bytesReceived_));
  } catch (const Exception& e) {
    Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
  }
}

void Server::reply(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  response_.info(name, text);
}

void Server::reply(const char* name, const String& text) { response_.info(name, text.view()); }

void Server::replyNumbered(int code, const String& text, int logLevel) {
  response_.numbered(code, text.view(), services_.writerSlots.slotOfThread(threadId()), logLevel);
}

void Server::run() {
  greet();
  while (!quit_) readCommand();
  response_.flush();
}

void Server::greet() {
  reply("INFO", "%s%s %s", kProgramName, kEdition, kVersion);
  listFeatures();
  Config& config = services_.config;
  if (UniqueFile file(std::fopen(config.getGreetingFile().cstr(), "re")); file) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
      std::string_view text(buffer);
      if (!text.ends_with('\n')) break;  // an unfinished last line is not sent
      text.remove_suffix(1);
      reply("INFO", String(text));
    }
  }
  response_.beginCommand();
  if (config.getErrorLevel() >= Config::kError) {
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    response_.err(String::tmpRoot.append("Server Configuration Error - see http://")
                      .append(host)
                      .append(":")
                      .append(config.getActiveInt("portNo"))
                      .append("/ for details")
                      .view());
    quit_ = true;
    return;
  }
  int limit = std::min(config.getActiveInt("maxOpenConnections"), kMaxConnections);
  if (openConnections() > limit) {
    response_.err(
        String::tmpRoot.append(limit).append(" users (the maximum) are already connected").view());
    quit_ = true;
    return;
  }
  response_.ok("connected");
}

void Server::listFeatures() {
  Config& config = services_.config;
  auto m = config.members();
  auto hint = [this](const String& text) { reply("HINT", text); };
  if (config.getActiveBoolean("anonymousUse")) hint("anonymousUse");
  if (config.getActiveBoolean("audioCDSupport")) hint("audioCDSupport");
  if (config.getActiveBoolean("cdrdao")) hint("cdrdao");
  if (config.getActiveBoolean("copySupport") && m->readerAvailable) hint("copySupport");
  reply("HINT", "defaultSpeed %d %d %d", config.getActiveInt("defaultSpeed"),
        config.getActiveInt("defaultSpeedAudio"), config.getActiveInt("defaultSpeedCD-RW"));
  if (m->maxCopies > 1) hint(String::tmpRoot.append("maxCopies ").append(m->maxCopies));
  hint(String::tmpRoot.append("maxSpeed ").append(m->maxSpeed));
  hint(String::tmpRoot.append("maxMBTransferPerProject ").append(m->maxMBytesPerSession));
  if (config.getActiveBoolean("MP3decoding")) hint("mp3");
  if (config.getActiveBoolean("oggDecoding")) hint("ogg");
  if (config.getActiveBoolean("overburnSupport")) hint("overburnSupport");
  if (config.getActiveBoolean("verify")) hint("verify");
}

void ServerPro::listFeatures() {
  Server::listFeatures();
  Config& config = services_.config;
  if (config.getActiveBoolean("DVDSupport")) {
    std::string media = getSupportedMedia(config);
    if (!media.empty()) reply("HINT", String(media));
  }
  if (config.getActiveBoolean("managedAccounts")) reply("HINT", String("managedAccounts"));
  if (config.getActiveBoolean("writeProtection")) reply("HINT", String("writeProtection"));
}

void Server::readCommand() {
  bool tooLong = false;
  if (pendingLine_) {
    pendingLine_ = false;
    // A line read ahead that filled the buffer was over-long.
    tooLong = line_.size() >= kLineSize - 1;
  } else {
    // A client has a while to send its first command; after that it may take its time.
    std::chrono::milliseconds limit =
        commandSeen_ ? std::chrono::milliseconds(-1) : TimeLimits::get().firstCommand;
    LineReader::Result result =
        in_ ? in_->readLine(line_, kLineSize, limit) : LineReader::Result::kEnd;
    if (result == LineReader::Result::kEnd) {
      Log::get().write(3, "fgets(..., inStream) == NULL");
      quit_ = true;
      return;
    }
    if (result == LineReader::Result::kTimeout) {
      Log::get().write(2, String::tmpRoot.append("no command within ")
                              .append(TimeLimits::secondsText(limit))
                              .append(" seconds of the greeting: connection closed"));
      quit_ = true;
      return;
    }
    // An over-long line is refused as soon as it fills the buffer, and the session ends
    // there: its tail must never run as a command, nor keep the server reading.
    tooLong = result == LineReader::Result::kTooLong;
  }
  commandSeen_ = true;
  if (tooLong) {
    response_.beginCommand();
    response_.err("error in command");
    quit_ = true;
    return;
  }
  size_t cut = line_.find_first_of("\r\n");
  if (cut != std::string::npos) line_.resize(cut);
  for (char c : line_) {
    if (c >= 1 && c <= 31) {
      response_.beginCommand();
      response_.err("command contains control-characters");
      quit_ = true;
      return;
    }
  }
  try {
    response_.finish(dispatch());
  } catch (const Exception& e) {
    Log::get().write(1, String::tmpRoot.append("exception: ").append(e.getMessage()));
    response_.err(e.getMessage().view());
  }
  if (in_ && in_->stalled()) {
    // The client stopped sending the data it announced; nothing it sends later could be
    // told apart from that data.
    Log::get().write(2, String::tmpRoot.append("no upload data for ")
                            .append(TimeLimits::secondsText(TimeLimits::get().uploadIdle))
                            .append(" seconds: connection closed"));
    quit_ = true;
  }
}

void Server::checkFileName(const String& name) {
  std::string_view rest = name.view();
  for (;;) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") throw Exception("file name contains /../");
    if (slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
  }
}

void Server::checkDVDMedium(const String& type) {
  if (!services_.config.getActiveBoolean("DVDSupport")) {
    throw Exception(String::tmpRoot.append(type).append(" support disabled!"));
  }
  if ((getSupportedMedia(services_.config) + " ").find(type.str() + " ") == std::string::npos) {
    throw Exception(String::tmpRoot.append("No ").append(type).append(" writer available!"));
  }
}

LineReader::Result Server::readAhead() {
  LineReader::Result result = in_->readLine(line_, kLineSize);
  if (result == LineReader::Result::kTooLong) {
    pendingLine_ = true;
  } else if (result == LineReader::Result::kLine) {
    size_t cut = line_.find_first_of("\r\n");
    if (cut != std::string::npos) line_.resize(cut);
  }
  return result;
}

bool Server::isCommandCancelled(bool goneCancels) {
  if (goneCancels && clientGone_.load()) return true;
  // A line read ahead already waits for the command loop; reading on would overwrite it.
  if (pendingLine_) return false;
  if (!response_.onOwnThread() || !in_ || !in_->ready(0)) return false;
  LineReader::Result result = readAhead();
  if (result == LineReader::Result::kEnd) {
    if (!goneCancels) return false;
    clientGone_.store(true);
    return true;
  }
  // An over-long line is refused by the command loop once the running command has ended.
  if (result == LineReader::Result::kTooLong) return false;
  if (line_.size() >= 6 && strncasecmp(line_.c_str(), "cancel", 6) == 0) return true;
  if (line_.size() <= 6) {
    Log::get().write(5,
                     String::tmpRoot.append("* isCommandCancelled: <").append(line_).append(">"));
  }
  pendingLine_ = true;
  return false;
}

bool Server::filterCancel(bool readFromClient) {
  // A client that has gone away cancels every wait of its job, its workers' included.
  if (clientGone_.load()) return true;
  WriterSlots& slots = services_.writerSlots;
  int own = slots.slotOfThread(threadId());
  int slot = std::max(own, 0);
  std::string text;
  // Only the caller's own slot is read: slot 0 may belong to another connection's job.
  if (std::optional<String> mail = own >= 0 ? slots.collect(own) : std::nullopt) {
    text = mail->str();
  } else {
    if (!readFromClient || !response_.onOwnThread() || !in_) return false;
    // A line read ahead before is still to be answered: the wait ends as it did for it,
    // and nothing more is read over it.
    if (pendingLine_) return true;
    LineReader::Result result = readAhead();
    if (result == LineReader::Result::kEnd) {
      clientGone_.store(true);
      return true;
    }
    // Not a line to act on: the wait ends and the command loop refuses it.
    if (result == LineReader::Result::kTooLong) return true;
    pendingLine_ = true;
    text = line_;
  }
  StringTokenizer words(text.c_str(), " \t\n");
  const char* word = nullptr;
  try {
    word = words.nextToken();
    if (std::string_view(word) == "W") {
      const char* number = words.nextToken();
      char* end = nullptr;
      long target = std::strtol(number, &end, 10);
      if (*end == '\0' && target >= 0 && target < WriterSlots::kSlots && target != slot) {
        // Only a slot held by this same connection's jobs takes the line.
        if (!slots.deliver(static_cast<int>(target), serial_, String(text))) {
          Log::get().write(3, String::tmpRoot.append("line for writer slot ")
                                  .append(static_cast<int>(target))
                                  .append(" dropped: not a job of this connection"));
        }
        pendingLine_ = false;
        return false;
      }
      word = words.nextToken();
    }
  } catch (const NoSuchElementException&) {
    return word == nullptr;
  }
  std::string_view command(word);
  auto is = [&command](const char* w) {
    return command.size() == std::strlen(w) && strncasecmp(command.data(), w, command.size()) == 0;
  };
  Log& log = Log::get();
  if (is("setBurnOffline")) {
    response_.detach();
    options_.burnOffline = true;
    log.write(3, "Server::filterCancel: setBurnOffline");
    return false;
  }
  if (is("setAcceptEmptyCD")) {
    options_.rejectEmptyCD = false;
    pendingLine_ = false;
    log.write(3, "Server::filterCancel: setAcceptEmptyCD");
    closeTray(own);
    return false;
  }
  if (is("setAcceptKey") || is("setAcceptKey2")) {
    std::string key;
    try {
      key = words.nextToken();
    } catch (const NoSuchElementException&) {
      // Without a key the discs written with the default key are accepted.
      key = "default";
    }
    if (key.size() > 32) key.resize(32);
    options_.acceptKey = String(key);
    pendingLine_ = false;
    log.write(
        3, String::tmpRoot.append("Server::filterCancel: setAcceptKey2 <").append(key).append(">"));
    closeTray(own);
    return false;
  }
  if (is("setAcceptMedium")) {
    options_.medium = slots.medium(slot);
    pendingLine_ = false;
    log.write(3, "Server::filterCancel: setAcceptMedium");
    closeTray(own);
    return false;
  }
  if (is("setAcceptWithoutUserID")) {
    options_.rejectWithoutUserID = false;
    pendingLine_ = false;
    log.write(3, "Server::filterCancel: setAcceptWithoutUserID");
    closeTray(own);
    return false;
  }
  return true;
}

void Server::waitForCDText() {
  Config& config = services_.config;
  UniqueFile file(std::fopen(config.getWaitForCDFile().cstr(), "re"));
  if (!file) {
    reply("INFO", String::tmpRoot.append("Please insert a ").append(options_.medium).append("!"));
    return;
  }
  int slot = std::max(services_.writerSlots.slotOfThread(threadId()), 0);
  auto m = config.members();
  String type = static_cast<size_t>(slot) < m->writers.size() ? m->writers[slot].name : String();
  auto replaceFirst = [](std::string& text, std::string_view what, const std::string& with) {
    size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
  };
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string minutes = std::to_string(m->waitForCD);
    replaceFirst(text, "%d", minutes);
    replaceFirst(text, "$reservedMinutes", minutes);
    replaceFirst(text, "$writerNo", std::to_string(slot + 1));
    replaceFirst(text, "$writerType", type.str());
    if (options_.medium.startsWith("DVD")) replaceFirst(text, "CD-R(W)", options_.medium.str());
    reply("INFO", String(text));
  }
}

String Server::jobLogPath() {
  struct tm local {};
  localtime_r(&startTime_, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char counter[16];
  std::snprintf(counter, sizeof counter, "%03d", jobLogCounter_.fetch_add(1) + 1);
  return String::tmpRoot.append(services_.config.getActiveValue("logDir"))
      .append("/")
      .append(ownerPathForm(owner_))
      .append("/")
      .append(stamp)
      .append(".")
      .append(counter);
}

void runCommandSession(Socket& socket, std::string pending) {
  socket.noDelay();
  int fd = socket.getFD();
  // The handler reads the descriptor with its own reader and closes it when it is done.
  socket.descriptorClosedByUser();
  {
    ServerPro handler(fd, Services::current(), std::move(pending));
    handler.run();
    Log::get().write(5, "~ServerPro()");
  }
}
