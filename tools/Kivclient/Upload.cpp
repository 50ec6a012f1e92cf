/*
 * Plans what goes on the disc and sends it to the server as commands followed by file bytes.
 * planUpload sorts the operands into audio tracks and data, walking folders, and upload flattens
 * that plan into steps before sending the first. Steps go out without waiting for each reply; the
 * replies are matched to them purely by order. The exception is a file the server may link: its
 * first part must be answered before anything more is sent, and the answer decides whether the
 * rest is skipped. The step list must stay unchanged while it is being sent, because owed replies
 * refer to it by index.
 */
#include "Upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "Arguments.h"
#include "Connection.h"
#include "Terminal.h"
#include "Wire.h"
#include "core/UniqueDir.h"
#include "core/UniqueFd.h"

namespace {

// A command line must stay below the server's 1023 bytes with its numbers.
constexpr size_t kLongestName = 900;

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // After the trailing slashes are gone, "photos/" gives "photos", while "/" alone gives an empty
  // name, which stands for the disc's root.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether every local user may read the file: the server links only such files.
bool othersMayRead(const std::string& path, const struct stat& s) {
  // Reading the file also takes search permission on each folder above it: for "/srv/a/b" the
  // folders "/srv/a", "/srv" and "/" are checked in turn. A relative path runs out of slashes
  // before the root and counts as not readable.
  if ((s.st_mode & S_IROTH) == 0) return false;
  std::string dir = path;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return false;
    // Cutting at a slash in first place would leave an empty string, so one character is kept to
    // reach "/" itself.
    dir.resize(slash == 0 ? 1 : slash);
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0 || (d.st_mode & S_IXOTH) == 0) return false;
    if (dir == "/") return true;
  }
}

// The server is another process with its own working directory, so a path it is to open must be
// complete. If the current folder cannot be found out, the path stays as it was.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// Fills the plan depth first, in sorted order. It holds a reference to the plan, which must
// outlive it, and one instance serves all operands.
class Walker {
 public:
  explicit Walker(UploadPlan& plan) : plan_(plan) {}

  void add(const std::string& name, const std::string& path) {
    struct stat s {};
    // stat follows links, so the target's content goes on the disc. Where lstat alone succeeds,
    // the entry exists but leads nowhere, which costs a warning and not the whole upload.
    if (::stat(path.c_str(), &s) != 0) {
      if (::lstat(path.c_str(), &s) == 0) {
        plan_.warnings.push_back(path + ": a link to nothing, left out");
        return;
      }
      throw UsageError(path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(s.st_mode)) {
      // Folders are known by device and inode, since a loop through a link reaches the same folder
      // under an ever longer path. Without this check the recursion would not end.
      if (!onPath_.insert({s.st_dev, s.st_ino}).second) {
        plan_.warnings.push_back(path + ": a link back to a folder above it, left out");
        return;
      }
      std::vector<std::string> entries;
      UniqueDir d(::opendir(path.c_str()));
      if (!d) throw UsageError(path + ": " + std::strerror(errno));
      while (dirent* e = ::readdir(d.get())) {
        std::string entry = e->d_name;
        if (entry != "." && entry != "..") entries.push_back(entry);
      }
      // Closed before the recursion, so that a deep tree does not hold one descriptor open per
      // level.
      d.reset();
      // readdir promises no order; sorting makes the plan the same for the same tree.
      std::sort(entries.begin(), entries.end());
      for (const std::string& entry : entries) {
        add(name.empty() ? entry : name + "/" + entry, path + "/" + entry);
      }
      // Only the folders between the operand and the current entry stay in the set, so a folder
      // reached by two separate links is taken both times.
      onPath_.erase({s.st_dev, s.st_ino});
      // After its contents, so that the folder keeps its own time.
      if (!name.empty()) push(UploadItem::Kind::kDirectory, name, path, s);
      return;
    }
    if (!S_ISREG(s.st_mode)) {
      plan_.warnings.push_back(path + ": not a file or folder, left out");
      return;
    }
    if (name.empty()) throw UsageError(path + ": a file cannot be the disc's root");
    push(UploadItem::Kind::kFile, name, path, s);
  }

  // A track takes its place from the order of the operands and has no name on the disc. Its path
  // stays as given because tracks are sent, not linked.
  void track(const std::string& path, const std::string& type) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) throw UsageError(path + ": " + std::strerror(errno));
    if (!S_ISREG(s.st_mode)) throw UsageError(path + ": an audio track must be a file");
    UploadItem item;
    item.kind = UploadItem::Kind::kTrack;
    item.path = path;
    item.trackType = type;
    item.size = static_cast<uint64_t>(s.st_size);
    plan_.bytes += item.size;
    plan_.items.push_back(item);
  }

 private:
  void push(UploadItem::Kind kind, const std::string& name, const std::string& path,
            const struct stat& s) {
    if (needsReplacement(name)) {
      plan_.warnings.push_back(path + ": characters the server cannot take became _ in its name");
    }
    // The encoded form is measured, since that is what takes up room on the command line.
    if (encodeArgument(name).size() > kLongestName) {
      throw UsageError(path + ": its name on the disc is too long for the server");
    }
    UploadItem item;
    item.kind = kind;
    item.name = name;
    item.path = absolute(path);
    // A folder sends no bytes. Counting its st_size would raise the total above what the steps can
    // ever report as sent.
    item.size = kind == UploadItem::Kind::kFile ? static_cast<uint64_t>(s.st_size) : 0;
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    item.mode = s.st_mode & 07777;
    item.mtime = s.st_mtime;
    // Checked on the absolute path, because the test climbs to the root.
    item.othersMayRead = kind == UploadItem::Kind::kFile && othersMayRead(item.path, s);
    plan_.bytes += item.size;
    plan_.items.push_back(item);
  }

  UploadPlan& plan_;
  std::set<std::pair<dev_t, ino_t>> onPath_;
};

// The name on the disc: no empty, "." or ".." parts (the server refuses them).
std::string discName(const std::string& name, const std::string& operand) {
  // "a//./b/" becomes "a/b", and "." becomes empty, so the contents of the current folder land in
  // the disc's root.
  std::string clean;
  size_t at = 0;
  // Equality is allowed for a trailing slash: it leaves one last empty part, which is dropped
  // before the loop ends.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") throw UsageError(operand + ": \"..\" cannot be part of a name on the disc");
    if (!part.empty() && part != ".") clean += (clean.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return clean;
}

// One command with the bytes that follow it.
struct Step {
  std::string line;
  std::string path;  // the bytes come from this file...
  uint64_t offset = 0;
  uint64_t length = 0;           // ...this many
  bool barrier = false;          // nothing more is sent until this one is answered
  // One flag is shared by the steps of a file: Replies sets it when the answer to the first part
  // comes, and sendStep reads it before each later part.
  std::shared_ptr<bool> linked;  // skipped once the file was linked
  // Unset on the first part, which must go out because its answer is what sets the flag.
  bool skipWhenLinked = false;
};

std::string number(uint64_t n) { return std::to_string(n); }

Step command(std::string line) {
  Step s;
  s.line = std::move(line);
  return s;
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

void addPieces(std::vector<Step>& steps, const UploadItem& item, uint64_t from,
               const std::string& command, const std::shared_ptr<bool>& linked, uint64_t piece) {
  // With 25 bytes and a piece of 10 this makes steps of 10, 10 and 5; when from already equals the
  // size it makes none. The piece must be above zero or the loop would not advance.
  for (uint64_t at = from; at < item.size; at += piece) {
    Step s;
    s.length = std::min(piece, item.size - at);
    s.line = command + " " + number(s.length) + "\n";
    s.path = item.path;
    s.offset = at;
    s.linked = linked;
    s.skipWhenLinked = linked != nullptr;
    steps.push_back(s);
  }
}

std::vector<Step> stepsOf(const UploadPlan& plan, bool mayLink, uint64_t piece) {
  std::vector<Step> steps;
  for (const UploadItem& item : plan.items) {
    std::string name = encodeArgument(item.name);
    std::string times = octal(item.mode) + " " + std::to_string(item.mtime);
    switch (item.kind) {
      case UploadItem::Kind::kDirectory:
        steps.push_back(command("mkdir " + name + " " + times + "\n"));
        break;
      case UploadItem::Kind::kTrack: {
        Step first;
        // The first piece names the type and the rest only continue it. An empty track still gets
        // this one command, with length 0.
        first.length = std::min(piece, item.size);
        first.line = "putTrack " + item.trackType + " " + number(first.length) + "\n";
        first.path = item.path;
        steps.push_back(first);
        addPieces(steps, item, first.length, "putTrack continue", nullptr, piece);
        break;
      }
      case UploadItem::Kind::kFile: {
        // Linking needs a path that arrives unchanged: one with replaced characters would name a
        // different file, so such files are sent in full.
        std::string local = encodeArgument(item.path);
        if (mayLink && item.othersMayRead && local.size() <= kLongestName &&
            !needsReplacement(item.path)) {
          // The server compares the first mebibyte with its own file: once it has linked
          // it, the rest need not be sent.
          auto linked = std::make_shared<bool>(false);
          steps.push_back(command("putFileStart " + name + " " + local + "\n"));
          Step first;
          first.length = std::min(kCompareWindow, item.size);
          first.line = "putFileContinue " + number(first.length) + "\n";
          first.path = item.path;
          // Holds back the following steps until the server has said whether it linked the file;
          // otherwise the bytes to be saved would already be on their way.
          first.barrier = true;
          first.linked = linked;
          // An empty file has nothing to compare and goes as a start and an end only.
          if (first.length > 0) steps.push_back(first);
          addPieces(steps, item, first.length, "putFileContinue", linked, piece);
          // Sent even for a linked file, as this command carries the mode and time.
          steps.push_back(command("putFileEnd " + times + "\n"));
        } else if (item.size <= piece) {
          Step s;
          // A file that fits in one piece needs a single command, and so a single reply, in place
          // of at least three.
          s.line = "putFile " + name + " " + number(item.size) + " " + times + "\n";
          s.path = item.path;
          s.length = item.size;
          steps.push_back(s);
        } else {
          steps.push_back(command("putFileStart " + name + "\n"));
          addPieces(steps, item, 0, "putFileContinue", nullptr, piece);
          steps.push_back(command("putFileEnd " + times + "\n"));
        }
        break;
      }
    }
  }
  return steps;
}

// A send that waits longer than this for the server to take bytes ends the upload.
constexpr int kSendTime = 120;

// The socket's send time limit while the upload runs, none afterwards.
class SendLimit {
 public:
  explicit SendLimit(int fd) : fd_(fd) { set(kSendTime); }
  // Zero means no limit for this socket option. As a destructor it also runs when the upload
  // fails.
  ~SendLimit() { set(0); }
  SendLimit(const SendLimit&) = delete;
  SendLimit& operator=(const SendLimit&) = delete;

 private:
  void set(int seconds) const {
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  int fd_;
};

// The replies still owed, answered in order: each is checked as it comes.
class Replies {
 public:
  // Keeps references, so the connection and the steps must outlive it.
  Replies(Connection& c, std::vector<Step>& steps) : c_(c), steps_(steps) {}

  // Must be called in the order of sending, since a reply does not say which command it belongs
  // to.
  void expect(size_t step) { owed_.push_back(step); }
  bool barrierOwed() const {
    return std::any_of(owed_.begin(), owed_.end(), [this](size_t i) { return steps_[i].barrier; });
  }
  bool empty() const { return owed_.empty(); }

  // Takes the replies already here; with wait, blocks until at least one more came.
  void take(bool wait) {
    if (wait) {
      pollfd p{c_.fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, kSendTime * 1000);
      if (ready < 0 && errno == EINTR) {
        if (interrupted()) throw Exception("interrupted");
        // Returns without a reply after a harmless signal; the callers that wait do so in a loop
        // and ask again.
        return;
      }
      if (ready == 0) throw Exception("the server stopped answering the upload");
    }
    bool open = c_.fill();
    // The lines received are worked through before a closed connection is reported, so that the
    // server's own error text wins over the plain notice below.
    while (std::optional<std::string> text = c_.takeLine()) {
      Reply r = parseReply(*text);
      // Interim lines settle nothing; only a final reply takes a step off the queue.
      if (!r.final()) continue;
      if (owed_.empty()) throw Exception(String("the server said " + *text));
      const Step& s = steps_[owed_.front()];
      owed_.pop_front();
      if (r.kind == Reply::Kind::kErr) throw Exception(String(r.text));
      // The text counts only for a first or later part of a linkable file; other steps have no
      // flag.
      if (s.linked && r.text == "file linked") *s.linked = true;
    }
    if (!open) throw Exception("the server closed the connection");
  }

 private:
  Connection& c_;
  std::vector<Step>& steps_;
  std::deque<size_t> owed_;
};

[[noreturn]] void sendFailed(const std::string& path) {
  if (errno == EINTR && interrupted()) throw Exception("interrupted");
  // This is how the socket's send time limit shows itself: the call fails as if it would block.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    throw Exception("the server stopped taking the upload");
  }
  // An empty path means a command line was being sent, so there is no file to blame. Otherwise the
  // remaining errors are reported with the file's name.
  if (errno == EPIPE || errno == ECONNRESET || path.empty()) {
    throw Exception("the server closed the connection");
  }
  throw Exception(String(path + ": " + std::strerror(errno)));
}

// Sends step i with its bytes; takes the replies that have come.
void sendStep(Connection& c, std::vector<Step>& steps, size_t i, Replies& replies, uint64_t& sent,
              uint64_t total, const std::function<void(uint64_t, uint64_t)>& progress) {
  const Step& s = steps[i];
  while (replies.barrierOwed()) replies.take(true);
  // The flag is reliable here because the wait above has taken the first part's answer.
  if (s.skipWhenLinked && *s.linked) {
    // Skipped bytes count as sent, so the progress still reaches the total.
    sent += s.length;
    if (progress) progress(sent, total);
    return;
  }
  UniqueFd file;
  if (s.length > 0) {
    // Opened before the command goes out: once a length is announced the server expects that many
    // bytes, so a file that cannot be opened must fail earlier.
    file.reset(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) throw Exception(String(s.path + ": " + std::strerror(errno)));
  }
  for (size_t done = 0; done < s.line.size();) {
    // MSG_MORE lets the line travel together with the first file bytes and is left off when none
    // follow, which would only delay it. MSG_NOSIGNAL turns a closed connection into an error
    // instead of a fatal signal.
    ssize_t n = ::send(c.fd(), s.line.data() + done, s.line.size() - done,
                       MSG_NOSIGNAL | (s.length > 0 ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n <= 0) sendFailed("");
    done += static_cast<size_t>(n);
  }
  // Registered before the bytes go, so that a refusal arriving while they are being sent is
  // matched to this step.
  replies.expect(i);
  // sendfile advances this offset itself, so a partial send continues where it stopped.
  auto offset = static_cast<off_t>(s.offset);
  for (uint64_t left = s.length; left > 0;) {
    // In steps of 8 MiB, so that the progress moves.
    ssize_t n = ::sendfile(c.fd(), file.get(), &offset,
                           static_cast<size_t>(std::min<uint64_t>(left, 8 << 20)));
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n < 0) sendFailed(s.path);
    // The file ended before the announced length, and the command cannot be taken back. A file
    // that grew does no such harm, as only the planned bytes are sent.
    if (n == 0) throw Exception(String(s.path + ": the file became shorter"));
    left -= static_cast<uint64_t>(n);
    sent += static_cast<uint64_t>(n);
    if (progress) progress(sent, total);
  }
  replies.take(false);
}

}  // namespace

bool UploadPlan::audio() const {
  return std::any_of(items.begin(), items.end(),
                     [](const UploadItem& i) { return i.kind == UploadItem::Kind::kTrack; });
}

bool UploadPlan::data() const {
  return std::any_of(items.begin(), items.end(),
                     [](const UploadItem& i) { return i.kind != UploadItem::Kind::kTrack; });
}

std::string audioType(const std::string& path) {
  std::string name = lower(baseName(path));
  for (const char* type : {"wav", "mp3", "ogg"}) {
    // The length test keeps a file called just ".wav" from being a track; "Song.MP3" gives "mp3".
    if (name.size() > 4 && name.ends_with(std::string(".") + type)) return type;
  }
  return "";
}

UploadPlan planUpload(const std::vector<std::string>& operands, bool asAudio, bool asData) {
  UploadPlan plan;
  Walker walker(plan);
  for (const std::string& operand : operands) {
    std::string path = operand;
    std::string name;
    bool named = false;
    struct stat s {};
    // NAME=PATH, unless the whole word is a file of its own.
    if (size_t eq = operand.find('=');
        eq != std::string::npos && ::stat(operand.c_str(), &s) != 0) {
      // The split is at the first equals sign: "x=y=z" puts the file "y=z" on the disc as "x".
      name = operand.substr(0, eq);
      path = operand.substr(eq + 1);
      named = true;
    }
    if (path.empty()) throw UsageError("\"" + operand + "\" names no file");
    struct stat target {};
    bool isFile = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    // Only operands are judged by their ending; audio files inside a folder go on the disc as
    // data. With asData nothing becomes a track.
    std::string type = asAudio ? audioType(path) : asData ? "" : audioType(path);
    if (asAudio && isFile && type.empty()) {
      throw UsageError(path + ": not a .wav, .mp3 or .ogg file, so no audio track");
    }
    if (isFile && !type.empty()) {
      walker.track(path, type);
      continue;
    }
    if (asAudio) throw UsageError(path + ": --audio takes audio files only");
    // A path that does not exist gets here too, and the walker reports why it cannot be read.
    walker.add(discName(named ? name : baseName(path), operand), path);
  }
  // Tested after the loop, since a mix shows only when all operands are sorted.
  if (plan.audio() && plan.data()) {
    throw UsageError(
        "audio tracks and data files cannot share a disc (--data burns audio files as data)");
  }
  return plan;
}

void upload(Connection& c, const UploadPlan& plan, bool mayLink,
            const std::function<void(uint64_t, uint64_t)>& progress, uint64_t piece) {
  // Sends wait for room in the socket (in the kernel, which costs least); the replies, a line
  // per command, are taken between commands, so that the server never waits to write one.
  std::vector<Step> steps = stepsOf(plan, mayLink, piece);
  // Lives until the function ends and so covers every step.
  SendLimit limit(c.fd());
  Replies replies(c, steps);
  uint64_t sent = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    try {
      sendStep(c, steps, i, replies, sent, plan.bytes, progress);
    } catch (const Exception&) {
      // A server that refused and hung up said why before: its reply is the failure.
      replies.take(false);
      // Reached only when the last look at the replies threw nothing itself; the first failure
      // then stands.
      throw;
    }
  }
  while (!replies.empty()) replies.take(true);
}
