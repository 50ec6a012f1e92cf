#pragma once
// The comparison of a written disc with what it was written from, and the lines the server
// reads while it runs: progress as "N MB, M" (megabytes compared, megabytes to compare), one
// line beginning "error:" for every difference or read error, and plain lines otherwise. The
// last plain line of a failed run says why it failed, since the server shows that line.

#include <cstdint>
#include <string>

#include "Kivverify/Cancel.h"
#include "Kivverify/Disc.h"

// Exit statuses of the tool.
enum Status {
  kGood = 0,       // the disc matches its reference
  kBad = 1,        // differences or read errors, each on an "error:" line
  kUsage = 2,      // wrong arguments, or nothing could be compared (a plain line says why)
  kCancelled = 3,  // stopped by SIGTERM or the cancel file
};

class Report {
 public:
  void line(const std::string& text);
  void error(const std::string& text);
  // Reports progress when the count of whole megabytes has grown (and at the start and end).
  void progress(uint64_t bytesDone, uint64_t bytesTotal);
  int errors() const { return errors_; }
  // So many errors that going on only floods the client.
  bool tooMany() const { return errors_ >= kMaxErrors; }

 private:
  static constexpr int kMaxErrors = 100;
  int errors_ = 0;
  int64_t shownMB_ = -1;
};

class Verifier {
 public:
  // Compares the session of disc that starts at sector start.
  Verifier(Disc& disc, uint32_t start, Cancel& cancel, Report& report)
      : disc_(disc), start_(start), cancel_(cancel), report_(report) {}

  // Byte for byte: bytes of reference from its sector referenceStart against the disc.
  Status compareImage(Disc& reference, uint32_t referenceStart, uint64_t bytes);
  // Every regular file below root (links followed, as the image was made) against the file of
  // the same path on the disc; the disc may hold more.
  Status compareTree(const std::string& root);
  // Prints "preparer ID = " and the volume's data preparer text.
  Status readISOHeader();

 private:
  Status finish();

  Disc& disc_;
  uint32_t start_;
  Cancel& cancel_;
  Report& report_;
};
