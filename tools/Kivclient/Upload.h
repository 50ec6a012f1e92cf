#pragma once
// Uploads: what goes into the session (the plan, made from the command line before anything
// is connected) and the sending of it. Commands and their bytes are sent without waiting for
// each reply (the protocol answers them in order); the replies are taken between commands, so
// that the server never waits to write one. Only a file that the server may link from its own
// disk waits for the answer to its first mebibyte.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Connection;

struct UploadItem {
  enum class Kind { kDirectory, kFile, kTrack };
  Kind kind = Kind::kFile;
  std::string name;       // the place on the disc ("docs/a.txt"); tracks have none
  std::string path;       // the local file
  std::string trackType;  // "wav", "mp3", "ogg"
  uint64_t size = 0;
  mode_t mode = 0644;
  time_t mtime = 0;
  bool othersMayRead = false;  // a server on this machine may link the file itself
};

struct UploadPlan {
  std::vector<UploadItem> items;
  uint64_t bytes = 0;
  std::vector<std::string> warnings;  // files left out, names changed
  bool audio() const;
  bool data() const;
};

// The audio track type of a file name by its extension (".wav", ".mp3", ".ogg", any case), or
// empty.
std::string audioType(const std::string& path);

// Walks the operands (PATH or NAME=PATH): directories with everything below them (links
// followed, loops and special files left out with a warning), audio files given directly as
// tracks (all files with asAudio, none with asData). Throws UsageError.
UploadPlan planUpload(const std::vector<std::string>& operands, bool asAudio, bool asData);

// The largest piece one command carries; larger files and tracks go in several.
constexpr uint64_t kUploadPiece = 256ull << 20;
// What a server on this machine compares before it links a file instead of storing it.
constexpr uint64_t kCompareWindow = 1 << 20;

// Sends the plan into the open session, files and tracks larger than piece in several
// commands; progress(sent, total) after each piece of data. Throws Exception with the
// server's text when it refuses a command.
void upload(Connection& c, const UploadPlan& plan, bool mayLink,
            const std::function<void(uint64_t, uint64_t)>& progress, uint64_t piece = kUploadPiece);
