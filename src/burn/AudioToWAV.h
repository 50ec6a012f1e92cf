#pragma once
// Audio tracks in CD format (44100 Hz, 16-bit, stereo, behind a 44-byte WAV header), made
// while the upload arrives by streaming it through a decoder child, and the header readers
// of WAV, MP3 and Ogg Vorbis files.
//
// A converter owns its decoder child (and, for Ogg Vorbis, the sox child that the decoder's
// output runs through) and two fixed buffers of kBufferSize bytes; it never owns the input. It
// belongs to one session and is used by that connection's thread only.
//
// running (input may still be announced) -> input complete (endOfInput)
//   -> decoder input closed (input buffer drained) -> decoder finished (end of its output)
// The decoder may also finish early, from the first two states; input still due then makes
// nextChunk fail with "unexpected end of converter" once that input has been read and dropped.
// A decoder that hangs fails the same way: one that takes no input and gives no output for the
// idle limit, or that has not ended when the idle limit has passed since its input was closed,
// is killed with its process group (and the sox behind it with its own).
//
// The first 44 bytes handed out are room for the header: zero until writeHeader overwrites
// them in the track file with the final length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/String.h"
#include "core/ByteSource.h"
#include "core/TimeLimits.h"
#include "process/Process.h"

struct WAVInfo {
  int32_t format = 0;  // the format tag; 1 is PCM
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t byteRate = 0;
  int32_t blockAlign = 0;  // bits per sample = blockAlign * 8 / channels
  int32_t dataLength = 0;
};

struct MP3Info {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t byteRate = 0;
  int64_t fileSize = 0;
  int32_t headerOffset = 0;  // bytes before the first frame header (an ID3 tag, say)
  int32_t version = 0;       // 1 = MPEG-1, 2 = MPEG-2
  int32_t layer = 0;         // 1, 2, 3; 0 for the reserved code
  int32_t bitrate = 0;       // kbit/s
};

struct OggInfo {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t fileSize = 0;
  int32_t vorbisVersion = 0;
  int64_t granulePosition = 0;  // samples up to the last page found near the end
};

class AudioToWAV {
 public:
  // A pipe's default capacity moved at once: with less, a decoder as fast as sox on WAV
  // leaves the pace to the system calls of the copying.
  static constexpr size_t kBufferSize = size_t{64} * 1024;
  static constexpr size_t kHeaderSize = 44;

  // decoder reads the uploaded bytes; its output, or that of resampler (which reads the
  // decoder's output) when there is one, is the CD-format sample stream. Both are started.
  // idleLimit is how long the children may neither take input nor give output.
  AudioToWAV(std::chrono::milliseconds idleLimit, std::unique_ptr<Process> decoder,
             std::unique_ptr<Process> resampler = nullptr);
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;
  // Stops the children that still run and reaps them.
  ~AudioToWAV();

  // Where the next announced bytes come from (each putTrack brings its stream).
  void setInStream(ByteSource* in) { in_ = in; }
  // count more bytes are to be read from the stream.
  void addInput(int64_t count) { inputRemaining_ += count; }
  // No more input will be announced.
  void endOfInput();
  // The next piece of the track: its length, with *bytes pointing at it until the next call;
  // 0 once the announced bytes have all gone to the decoder and nothing more is ready, or
  // when the conversion has ended. Pieces are kBufferSize bytes while the decoder runs, the
  // last one shorter. Throws "unexpected end of inStream" when the stream ends early, and
  // "unexpected end of converter" when the decoder ends while input is still due or is killed
  // for hanging (the input still due read and dropped first).
  size_t nextChunk(const char** bytes);
  // The 44-byte header for the bytes made so far, at offset 0 of the track file.
  void writeHeader(int fd) const;

  // Sample bytes the decoder has produced so far.
  int64_t getTotal() const { return total_; }

 private:
  enum State { kRunning = 0, kInputComplete = 1, kInputClosed = 2, kFinished = 3 };

  using Clock = std::chrono::steady_clock;

  size_t handOut(const char** bytes);
  // Kills the hanging children, then fails as for a decoder that ended early.
  [[noreturn]] void killHung();
  // Reads and drops the input still due, then throws "unexpected end of converter".
  [[noreturn]] void failEarlyEnd();

  std::chrono::milliseconds idleLimit_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Process> resampler_;
  Clock::time_point endDue_;  // from the closing of the decoder's input
  ByteSource* in_ = nullptr;
  int64_t inputRemaining_ = 0;
  size_t inPos_ = 0;
  size_t inFill_ = 0;
  size_t outFill_ = kHeaderSize;
  int64_t total_ = 0;
  char input_[kBufferSize] = {};
  char output_[kBufferSize] = {};
  State state_ = kRunning;
};

// The programs the decoders run from and the settings of their children, as the owner's
// configuration gives them.
struct AudioTools {
  String soxPath;
  String mpg123Path;
  String ogg123Path;
  ProcessSettings process;
  // The converter's idle limit: the daemon's unless the owner sets another.
  std::chrono::milliseconds converterIdle = TimeLimits::get().converterIdle;
};

// The converter for an upload of type "wav", "mp3" or "ogg" (any case), its decoder started
// from tools' soxPath, mpg123Path or ogg123Path (Ogg Vorbis also needs soxPath). Throws the
// child start's texts, or "unknown audio type " + type.
std::unique_ptr<AudioToWAV> startConverter(const String& type, const AudioTools& tools);

// The header readers. Each throws "Cannot open " + path, or the text of what is wrong with
// the file; the file is closed in every case.
void readWAVHeader(const String& path, WAVInfo& info);
void readMP3Header(const String& path, MP3Info& info);
void readOggHeader(const String& path, OggInfo& info);
// The next four bytes as a little-endian number; throws "Unexpected end of input stream".
int32_t readLE32(std::FILE* in);
