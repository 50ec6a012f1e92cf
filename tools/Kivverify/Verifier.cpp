/*
 * Compares a disc with its reference in one of two ways: sector by sector against an image or
 * master, or file by file against a directory tree that is walked first so the total is known.
 * Findings go to the shared Report, which both prints them and counts them, and each comparison
 * ends in finish(), which turns that count and the cancel state into the exit status. A read cut
 * short by a cancel looks much like a failed one, so cancellation is checked before such a result
 * is judged. Both comparisons stop early once the Report has too many errors.
 */
#include "Kivverify/Verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Kivverify/IsoVolume.h"
#include "core/UniqueDir.h"
#include "core/UniqueFd.h"

namespace {

// Sectors read and compared at a time: small enough that a stop is seen soon at any speed
// limit, large enough that a drive streams.
constexpr uint32_t kGroup = 32;
constexpr size_t kGroupBytes = kGroup * Disc::kBlock;

// A stretch of neighbouring sectors with the same fault, reported as one line.
class Run {
 public:
  enum Kind { kNone, kDiffers, kUnreadable };
  explicit Run(Report& report) : report_(report) {}
  // Extends the open run only when kind, error and adjacency all fit, otherwise prints it and
  // opens a new one. Differing sectors 100, 101, 102 and 104 give "sectors 100 to 102 differ" and
  // then a run starting at 104.
  void mark(Kind kind, uint32_t sector, int error = 0) {
    if (kind_ == kind && sector == last_ + 1 && error == error_) {
      last_ = sector;
      return;
    }
    flush();
    kind_ = kind;
    first_ = last_ = sector;
    error_ = error;
  }
  // A run is printed only when something ends it, so callers flush before reporting anything else,
  // to keep lines in sector order, and once after the last sector. Resetting the kind makes a
  // second flush print nothing. A whole run counts as one error towards the limit.
  void flush() {
    if (kind_ == kNone) return;
    std::string where = first_ == last_
                            ? "sector " + std::to_string(first_)
                            : "sectors " + std::to_string(first_) + " to " + std::to_string(last_);
    if (kind_ == kDiffers) {
      report_.error(where + (first_ == last_ ? " differs" : " differ"));
    } else {
      report_.error("cannot read " + where + ": " + std::strerror(error_));
    }
    kind_ = kNone;
  }

 private:
  Report& report_;
  Kind kind_ = kNone;
  uint32_t first_ = 0;
  uint32_t last_ = 0;
  int error_ = 0;
};

struct TreeFile {
  std::string path;  // relative to the tree's root
  // Size at the time of the walk; compareTree sums it for the progress total and uses it to notice
  // a reference that changes later.
  uint64_t size;
};

// Collects the regular files below a directory, following links as the image was made; a
// directory reached twice (a link loop) is walked once.
class TreeWalk {
 public:
  explicit TreeWalk(Report& report) : report_(report) {}
  std::vector<TreeFile> files;

  // dirFd stays the caller's and must remain open for the whole call, since entries are looked up
  // relative to it.
  void walk(int dirFd, const std::string& prefix) {
    struct stat self {};
    if (::fstat(dirFd, &self) != 0 || !seen_.insert({self.st_dev, self.st_ino}).second) return;
    // Closing a directory stream also closes its descriptor, so the stream gets a duplicate. If
    // fdopendir fails, own still holds the duplicate and closes it.
    UniqueFd own(::dup(dirFd));
    UniqueDir dir(own.valid() ? ::fdopendir(own.get()) : nullptr);
    if (!dir) {
      report_.error("cannot read the directory " + shown(prefix) + ": " + std::strerror(errno));
      return;
    }
    own.release();  // the directory stream owns it now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Closed before descending, so each level of recursion keeps only its directory descriptor
    // open.
    dir.reset();
    // Sorting makes the order of comparison and of error lines independent of the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      // Flags of 0 follow links, so a link to a file counts with its target's type and size.
      if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
        // A dangling link does not reach the image either.
        struct stat link {};
        if (::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
          continue;
        }
        report_.error("cannot read the reference " + path + ": " + std::strerror(errno));
      } else if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sub.valid()) {
          report_.error("cannot read the directory " + path + ": " + std::strerror(errno));
          continue;
        }
        walk(sub.get(), path);
      } else if (S_ISREG(st.st_mode)) {
        files.push_back({path, static_cast<uint64_t>(st.st_size)});
      }
    }
  }

 private:
  static std::string shown(const std::string& prefix) { return prefix.empty() ? "." : prefix; }
  Report& report_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// Reads up to count bytes, fewer only at the end; < 0 on an error.
ssize_t readFull(int fd, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, buffer + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Fills the buffer like the overload above, so that both sides deliver the same stretch of a file
// even when single reads come back short. A negative libisofs code is passed on unchanged for
// isoErrorText.
int readFull(IsoVolume::File& file, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    int n = file.read(buffer + got, count - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(got);
}

}  // namespace

void Report::line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Output to a pipe is buffered in blocks, so without the flush the server would see lines late.
  std::fflush(stdout);
}

void Report::error(const std::string& text) {
  ++errors_;
  line("error: " + text);
}

void Report::progress(uint64_t bytesDone, uint64_t bytesTotal) {
  // Done is rounded down and the total up: 3,000,000 of 5,000,000 bytes prints "2 MB, 5". As
  // shownMB_ begins at -1, a first call with 0 bytes prints too.
  auto mb = static_cast<int64_t>(bytesDone >> 20);
  if (mb <= shownMB_) return;
  shownMB_ = mb;
  std::printf("%lld MB, %llu\n", static_cast<long long>(mb),
              static_cast<unsigned long long>((bytesTotal + (1 << 20) - 1) >> 20));
  std::fflush(stdout);
}

Status Verifier::finish() {
  // Cancellation outranks counted errors, because a partial comparison gives no verdict.
  if (cancel_.requested()) {
    report_.line("verification cancelled");
    return kCancelled;
  }
  if (report_.tooMany()) report_.line("too many errors, verification stopped");
  if (report_.errors() > 0) {
    report_.line("verification failed: " + std::to_string(report_.errors()) +
                 " differences or read errors");
    return kBad;
  }
  report_.line("verification passed");
  return kGood;
}

Status Verifier::compareImage(Disc& reference, uint32_t referenceStart, uint64_t bytes) {
  report_.line("comparing " + std::to_string(bytes) + " bytes of " + reference.name() + " with " +
               disc_.name() + " from sector " + std::to_string(start_));
  std::vector<uint8_t> wanted(kGroupBytes);
  std::vector<uint8_t> found(kGroupBytes);
  Run run(report_);
  uint64_t done = 0;
  report_.progress(0, bytes);
  while (done < bytes && !report_.tooMany()) {
    auto index = static_cast<uint32_t>(done / Disc::kBlock);
    size_t size = static_cast<size_t>(std::min<uint64_t>(kGroupBytes, bytes - done));
    // Rounds up to whole sectors: with 2048-byte sectors, a last piece of 3000 bytes reads 2
    // sectors, of which only 952 bytes of the second are compared.
    auto count = static_cast<uint32_t>((size + Disc::kBlock - 1) / Disc::kBlock);
    Disc::Read ref = reference.read(referenceStart + index, count, wanted.data());
    if (ref.stopped) break;
    // Without the full reference group there is nothing to compare against, so the run ends here.
    if (ref.bytes < size) {
      run.flush();
      report_.error("cannot read the reference " + reference.name() + " at sector " +
                    std::to_string(referenceStart + index + ref.blocks) + ": " +
                    (ref.error != 0 ? std::strerror(ref.error) : "it ends early"));
      break;
    }
    Disc::Read got = disc_.read(start_ + index, count, found.data());
    if (got.stopped) break;
    uint32_t readable = got.blocks;        // blocks of this group that reached the buffer
    std::vector<int> readError(count, 0);  // errno of a sector that could not be read
    // A short read without an error means the disc ended, and readable then stays below count.
    if (got.error != 0) {
      // Sector by sector past the failing spot, so that one bad sector costs only itself.
      for (readable = got.blocks; readable < count; ++readable) {
        // The failing sector itself is tried once more and recorded only if it fails again. If 5
        // of 32 sectors arrived, this loop starts at the sixth.
        Disc::Read one =
            disc_.read(start_ + index + readable, 1, found.data() + readable * Disc::kBlock);
        if (one.stopped || (one.blocks == 0 && one.error == 0)) break;
        if (one.blocks == 0) readError[readable] = one.error;
      }
      // The break above leaves only the inner loop; without this check a cancel would be reported
      // as the end of the disc.
      if (cancel_.requested()) break;
    }
    for (uint32_t i = 0; i < readable; ++i) {
      size_t offset = i * Disc::kBlock;
      size_t length = std::min(Disc::kBlock, size - offset);
      if (readError[i] != 0) {
        run.mark(Run::kUnreadable, start_ + index + i, readError[i]);
      } else if (std::memcmp(wanted.data() + offset, found.data() + offset, length) != 0) {
        run.mark(Run::kDiffers, start_ + index + i);
      }
    }
    if (readable < count) {
      run.flush();
      report_.error("the disc ends at sector " + std::to_string(start_ + index + readable) +
                    ", the reference goes on to sector " +
                    std::to_string(start_ + (bytes + Disc::kBlock - 1) / Disc::kBlock));
      break;
    }
    done += size;
    report_.progress(done, bytes);
  }
  run.flush();
  return finish();
}

Status Verifier::compareTree(const std::string& root) {
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) {
    report_.line("cannot read the reference " + root + ": " + std::strerror(errno));
    return kUsage;
  }
  // Directories the walk cannot read are counted in the same Report, so the run fails even if
  // every collected file matches.
  TreeWalk tree(report_);
  tree.walk(top.get(), "");
  std::unique_ptr<IsoVolume> volume;
  try {
    volume = std::make_unique<IsoVolume>(disc_, start_);
  } catch (const std::runtime_error& e) {
    // A cancelled read can also make the constructor throw, so this comes before blaming the disc.
    if (cancel_.requested()) return finish();
    report_.line("no ISO 9660 file system found on " + disc_.name() + " at sector " +
                 std::to_string(start_) + ": " + e.what());
    return kBad;
  }
  uint64_t total = 0;
  for (const TreeFile& f : tree.files) total += f.size;
  report_.line("comparing " + std::to_string(tree.files.size()) + " files of " + root + " with " +
               disc_.name() + " from sector " + std::to_string(start_));
  report_.progress(0, total);
  std::vector<uint8_t> wanted(kGroupBytes);
  std::vector<uint8_t> found(kGroupBytes);
  uint64_t done = 0;
  for (const TreeFile& f : tree.files) {
    if (cancel_.requested() || report_.tooMany()) break;
    uint64_t fileDone = 0;
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe since the walk.
    UniqueFd in(
        ::open((root + "/" + f.path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Saved at once, since the lookup on the disc may change errno.
    int openError = errno;
    std::unique_ptr<IsoVolume::File> file = in.valid() ? volume->find(f.path) : nullptr;
    if (cancel_.requested()) break;
    // Empty means no fault so far; the first reason found ends the work on this file, which gets
    // at most one error line.
    std::string problem;
    if (!in.valid()) {
      problem = "cannot read the reference: " + std::string(std::strerror(openError));
    } else if (file == nullptr) {
      problem = "missing on the disc";
    } else if (!S_ISREG(file->status().st_mode)) {
      problem = "not a file on the disc";
    } else if (static_cast<uint64_t>(file->status().st_size) != f.size) {
      problem = std::to_string(file->status().st_size) + " bytes on the disc, " +
                std::to_string(f.size) + " in the reference";
    } else {
      problem = file->open();
      if (!problem.empty()) problem = "cannot read it on the disc: " + problem;
    }
    // Discards a failure left from lookup or open, so that one taken after a failed read belongs
    // to that read.
    disc_.takeIsoFailure();
    // An empty file skips the loop and matches once it opens on the disc.
    while (problem.empty() && fileDone < f.size) {
      ssize_t want = readFull(in.get(), wanted.data(), kGroupBytes);
      int readError = errno;
      int got = readFull(*file, found.data(), kGroupBytes);
      if (cancel_.requested()) break;
      if (want < 0) {
        problem = "cannot read the reference: " + std::string(std::strerror(readError));
      } else if (got < 0) {
        Disc::Failure where = disc_.takeIsoFailure();
        if (!where.seen) {
          problem = "cannot read it on the disc: " + isoErrorText(got);
        } else {
          problem = "cannot read sector " + std::to_string(where.lba) + " of the disc: " +
                    (where.error != 0 ? std::strerror(where.error) : "the disc ends before it");
        }
      } else if (want == 0) {
        problem = "the reference is shorter than it was";
      } else {
        auto length = static_cast<size_t>(std::min<ssize_t>(want, got));
        // memcmp runs at memory speed; the byte loop only finds where a difference begins.
        size_t at = length;
        if (std::memcmp(wanted.data(), found.data(), length) != 0) {
          auto diff = std::mismatch(wanted.begin(), wanted.begin() + static_cast<ptrdiff_t>(length),
                                    found.begin());
          at = static_cast<size_t>(diff.first - wanted.begin());
        }
        // Unequal lengths count as a difference where the shorter side ends: a reference grown
        // from 100 to 150 bytes since the walk gives "differs from byte 100". Offsets count from 0
        // within the file.
        if (at < length || want != got) {
          problem = "differs from byte " + std::to_string(fileDone + at);
        }
        fileDone += length;
        report_.progress(done + fileDone, total);
      }
    }
    if (cancel_.requested()) break;
    if (!problem.empty()) report_.error(f.path + ": " + problem);
    // Adds the full size even after a fault, so progress still reaches the total.
    done += f.size;
    report_.progress(done, total);
  }
  return finish();
}

Status Verifier::readISOHeader() {
  try {
    IsoVolume volume(disc_, start_);
    report_.line("preparer ID = " + volume.preparer());
    // Nothing was compared, so success bypasses finish() and its verdict line.
    return kGood;
  } catch (const std::runtime_error& e) {
    if (cancel_.requested()) return finish();
    report_.line("no ISO 9660 volume on " + disc_.name() + " at sector " + std::to_string(start_) +
                 ": " + e.what());
    return kBad;
  }
}
