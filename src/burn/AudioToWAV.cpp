#include "burn/AudioToWAV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/Exception.h"
#include "core/Log.h"
#include "core/UniqueFd.h"

AudioToWAV::AudioToWAV(std::chrono::milliseconds idleLimit, std::unique_ptr<Process> decoder,
                       std::unique_ptr<Process> resampler)
    : idleLimit_(idleLimit), process_(std::move(decoder)), resampler_(std::move(resampler)) {}

AudioToWAV::~AudioToWAV() {
  // The decoder first: the sox behind it then sees the end of its input.
  process_->terminate();
  if (resampler_) resampler_->terminate();
}

void AudioToWAV::endOfInput() {
  if (state_ == kRunning) state_ = kInputComplete;
}

size_t AudioToWAV::handOut(const char** bytes) {
  *bytes = output_;
  return std::exchange(outFill_, 0);
}

void AudioToWAV::failEarlyEnd() {
  // Whatever the client still sends for this track is read, so that its next command line is
  // read as a command.
  if (in_ != nullptr && inputRemaining_ > 0) in_->discard(inputRemaining_);
  inputRemaining_ = 0;
  inPos_ = inFill_ = 0;
  throw Exception("unexpected end of converter");
}

void AudioToWAV::killHung() {
  String limit(TimeLimits::secondsText(idleLimit_).c_str());
  String line = String::tmpRoot.append("AudioToWAV: ").append(process_->getPath());
  if (state_ == kInputClosed) {
    line.append(" has not ended ").append(limit).append(" s after the end of its input, killed");
  } else {
    line.append(" took no input and gave no output for ").append(limit).append(" s, killed");
  }
  Log::get().write(1, line);
  process_->kill();
  if (resampler_) resampler_->kill();
  state_ = kFinished;
  failEarlyEnd();
}

size_t AudioToWAV::nextChunk(const char** bytes) {
  *bytes = output_;
  Process& source = resampler_ ? *resampler_ : *process_;
  // Time the client takes to send is not the decoder's: the idle limit counts within this call
  // only, from its start or the last byte that moved. Once the decoder's input is closed, the
  // deadline for its end is fixed instead.
  Clock::time_point idleUntil;
  bool idleFromNow = true;
  // The pipes are tried before any wait, and waited on only once neither has moved: a poll in
  // front of every read and write would double the system calls of a decoder that keeps up.
  bool moved = true;
  auto move = [&] {
    moved = true;
    idleFromNow = true;
  };
  for (;;) {
    // Writes while the decoder takes input and reads whenever output is there, so neither
    // side ever blocks the other on a full pipe. Once the output has ended there is nothing
    // left to wait for.
    if (!moved && state_ != kFinished) {
      if (idleFromNow) idleUntil = Clock::now() + idleLimit_;
      idleFromNow = false;
      if (!Process::waitIO(*process_, source, state_ == kInputClosed ? endDue_ : idleUntil)) {
        killHung();
      }
    }
    moved = false;

    if (outFill_ < kBufferSize) {
      ssize_t n = source.readStdout(output_ + outFill_, kBufferSize - outFill_);
      if (n == 0) {
        state_ = kFinished;
      } else if (n > 0) {
        outFill_ += static_cast<size_t>(n);
        total_ += n;
        move();
      }
    }

    if (state_ == kFinished) {
      if (inputRemaining_ <= 0 && inPos_ >= inFill_) return handOut(bytes);
      failEarlyEnd();
    }

    if (outFill_ == kBufferSize) return handOut(bytes);

    if (inputRemaining_ == 0 && inPos_ >= inFill_) {
      // This command's bytes have all gone to the decoder. Not before: a buffer's worth still
      // held here would hide a decoder that gave up from the command that fed it.
      if (state_ == kRunning) return 0;
      if (state_ == kInputComplete) {
        process_->closeStdin();
        state_ = kInputClosed;
        endDue_ = Clock::now() + idleLimit_;
      }
    }

    if (inPos_ >= inFill_ && inputRemaining_ > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(inputRemaining_, kBufferSize));
      size_t n = in_ != nullptr ? in_->readSome(input_, want) : 0;
      if (n == 0) throw Exception("unexpected end of inStream");
      inFill_ = n;
      inPos_ = 0;
      inputRemaining_ -= static_cast<int64_t>(n);
      move();
    }

    if (inPos_ < inFill_) {
      ssize_t n = process_->writeStdin(input_ + inPos_, inFill_ - inPos_);
      if (n > 0) {
        inPos_ += static_cast<size_t>(n);
        move();
      } else if (n < 0 && errno == EPIPE) {
        // The decoder no longer reads: wait for the end of its output instead.
        process_->closeStdin();
      }
    }
  }
}

namespace {

void putLE16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}
void putLE32(unsigned char* at, uint32_t value) {
  putLE16(at, value);
  putLE16(at + 2, value >> 16);
}
void putText(unsigned char* at, std::string_view text) { std::copy(text.begin(), text.end(), at); }

}  // namespace

void AudioToWAV::writeHeader(int fd) const {
  auto dataLength = static_cast<uint32_t>(std::min<int64_t>(total_, UINT32_MAX - 36));
  unsigned char header[kHeaderSize];
  putText(header, "RIFF");
  putLE32(header + 4, dataLength + 36);
  putText(header + 8, "WAVEfmt ");
  putLE32(header + 16, 16);
  putLE16(header + 20, 1);  // PCM
  putLE16(header + 22, 2);
  putLE32(header + 24, 44100);
  putLE32(header + 28, 176400);
  putLE16(header + 32, 4);
  putLE16(header + 34, 16);
  putText(header + 36, "data");
  putLE32(header + 40, dataLength);

  // A descriptor opened for appending would put the header at the end.
  int flags = ::fcntl(fd, F_GETFL);
  bool appending = flags >= 0 && (flags & O_APPEND) != 0;
  if (appending) ::fcntl(fd, F_SETFL, flags & ~O_APPEND);
  ssize_t written = ::pwrite(fd, header, sizeof header, 0);
  int error = errno;
  if (appending) ::fcntl(fd, F_SETFL, flags);
  if (written != static_cast<ssize_t>(sizeof header)) {
    Log::get().write(1, String::tmpRoot.append("AudioToWAV::writeHeader: ")
                            .append(written < 0 ? std::strerror(error) : "short write"));
  }
}

namespace {

// The sox stage shared by WAV input and the Ogg Vorbis chain: raw CD samples on stdout.
// "-b 16" (not the old "-w"), "-e signed-integer" so that 8-bit WAVs (unsigned by
// definition) do not come out as unsigned 16-bit samples, and "-R" so that the dither of a
// rate change is the same on every run: the same upload gives the same track.
// The pipes from the decoders to the server hold this much, so that a decoder runs on while
// the server writes what it gave, instead of waiting for every few pages to be read. The pipes
// into the decoders keep their size: a decoder that refuses its input must be seen to end
// while the upload still has bytes for it, so that the client is told.
constexpr int kPipeBytes = 1 << 20;

void widenPipe(int fd) {
  // Only a wish: where the system allows less, the pipe keeps its size.
  if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

std::unique_ptr<Process> soxToCD(const AudioTools& tools, const char* inputType) {
  auto sox = std::make_unique<Process>(tools.soxPath, tools.process);
  for (const char* arg : {"-R", "-t", inputType, "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e",
                          "signed-integer", "-c", "2", "-"}) {
    sox->addArg(String(arg));
  }
  return sox;
}

}  // namespace

std::unique_ptr<AudioToWAV> startConverter(const String& type, const AudioTools& tools) {
  if (type.equalsIgnoreCase("wav")) {
    auto sox = soxToCD(tools, ".wav");
    sox->start(nullptr, true);
    widenPipe(sox->stdoutFd());
    return std::make_unique<AudioToWAV>(tools.converterIdle, std::move(sox));
  }
  if (type.equalsIgnoreCase("mp3")) {
    auto mpg123 = std::make_unique<Process>(tools.mpg123Path, tools.process);
    for (const char* arg : {"-q", "-r", "44100", "-s", "--stereo", "-"})
      mpg123->addArg(String(arg));
    mpg123->start(nullptr, true);
    widenPipe(mpg123->stdoutFd());
    return std::make_unique<AudioToWAV>(tools.converterIdle, std::move(mpg123));
  }
  if (type.equalsIgnoreCase("ogg")) {
    // ogg123 writes samples at the stream's own rate and channel count and cannot resample.
    // It writes Sun audio instead, whose header carries both (and an unknown length, right
    // for a pipe), and sox turns that into CD samples.
    auto ogg123 = std::make_unique<Process>(tools.ogg123Path, tools.process);
    auto sox = soxToCD(tools, "au");
    for (const char* arg : {"-d", "au", "-f", "-", "-q", "-"}) ogg123->addArg(String(arg));
    ogg123->start(nullptr, true);
    UniqueFd samples = ogg123->takeStdout();
    widenPipe(samples.get());
    sox->setStdin(samples.get());
    sox->start(nullptr, true);
    widenPipe(sox->stdoutFd());
    return std::make_unique<AudioToWAV>(tools.converterIdle, std::move(ogg123), std::move(sox));
  }
  throw Exception(String::tmpRoot.append("unknown audio type ").append(type));
}

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

File openForReading(const String& path) {
  File file(std::fopen(path.cstr(), "rbe"));
  if (!file) throw Exception(String::tmpRoot.append("Cannot open ").append(path));
  return file;
}

int64_t sizeOf(const String& path) {
  struct stat st {};
  return ::stat(path.cstr(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

uint32_t le16(const unsigned char* at) { return at[0] | static_cast<uint32_t>(at[1]) << 8; }
uint32_t le32(const unsigned char* at) { return le16(at) | le16(at + 2) << 16; }

// Reads until the bytes of pattern have come in a row; false at the end of the file.
bool scanFor(std::FILE* in, const char* pattern, size_t length) {
  // No pattern here repeats its first byte, so a mismatch restarts at that byte or before.
  size_t matched = 0;
  while (matched < length) {
    int c = std::getc(in);
    if (c == EOF) return false;
    if (c == static_cast<unsigned char>(pattern[matched])) {
      ++matched;
    } else {
      matched = c == static_cast<unsigned char>(pattern[0]) ? 1 : 0;
    }
  }
  return true;
}

// kbit/s by bitrate index; rows: MPEG-1 layers 1, 2, 3; MPEG-2 layer 1; MPEG-2 layers 2, 3.
constexpr int kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// The length of an ID3v2 tag at the start of the stream (0 when there is none), with the
// stream placed behind it. The tag is skipped as a whole: its frames hold bytes such as the
// FF FE of a UTF-16 text that would pass for a frame header.
int32_t id3TagLength(std::FILE* in) {
  unsigned char tag[10];
  if (std::fread(tag, 1, sizeof tag, in) == sizeof tag && std::memcmp(tag, "ID3", 3) == 0 &&
      tag[3] != 0xFF && tag[4] != 0xFF && (tag[6] | tag[7] | tag[8] | tag[9]) < 0x80) {
    int32_t length = 10 + (tag[6] << 21 | tag[7] << 14 | tag[8] << 7 | tag[9]);
    if ((tag[5] & 0x10) != 0) length += 10;  // a footer follows the frames
    if (std::fseek(in, length, SEEK_SET) == 0) return length;
  }
  std::rewind(in);
  return 0;
}

}  // namespace

void readWAVHeader(const String& path, WAVInfo& info) {
  File file = openForReading(path);
  unsigned char header[44];
  size_t n = std::fread(header, 1, sizeof header, file.get());
  if (n < sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    throw Exception("is not a WAV");
  }
  info.format = static_cast<int32_t>(le16(header + 20));
  if (info.format != 1) throw Exception("has an invalid format");
  info.channels = static_cast<int32_t>(le16(header + 22));
  info.sampleRate = static_cast<int32_t>(le32(header + 24));
  info.byteRate = static_cast<int32_t>(le32(header + 28));
  info.blockAlign = static_cast<int32_t>(le16(header + 32));
  info.dataLength = static_cast<int32_t>(le32(header + 40));
}

void readMP3Header(const String& path, MP3Info& info) {
  File file = openForReading(path);
  std::FILE* in = file.get();
  info.headerOffset = id3TagLength(in);
  int b2 = 0;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) throw Exception("is not a MP3");
    if (c != 0xFF) {
      info.headerOffset += 1;
      continue;
    }
    int b1 = std::getc(in);
    if (b1 == EOF) throw Exception("is not a MP3");
    if (b1 < 0xF0) {
      info.headerOffset += 2;
      continue;
    }
    info.version = (b1 & 0x08) != 0 ? 1 : 2;
    constexpr int kLayers[4] = {0, 3, 2, 1};
    info.layer = kLayers[(b1 >> 1) & 3];
    b2 = std::getc(in);
    if (b2 == EOF) throw Exception("is not a MP3");
    if (b2 >= 0xF0) {
      info.headerOffset += 3;
      continue;
    }
    break;
  }
  // The reserved layer has no bitrate: 0 keeps the caller from showing a playing time.
  int index = b2 >> 4;
  if (info.layer == 0) {
    info.bitrate = 0;
  } else if (index == 0) {
    info.bitrate = 1;  // free format
  } else {
    int row = info.version == 1 ? info.layer - 1 : (info.layer == 1 ? 3 : 4);
    info.bitrate = kBitrates[row][index];
  }
  constexpr int kRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};
  info.sampleRate = kRates[info.version - 1][(b2 >> 2) & 3];
  int b3 = std::getc(in);
  info.channels = b3 == EOF || (b3 & 0xC0) == 0xC0 ? 1 : 2;
  info.fileSize = sizeOf(path);
  info.byteRate = info.bitrate * 125;
}

int32_t readLE32(std::FILE* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = std::getc(in);
    if (c == EOF) throw Exception("Unexpected end of input stream");
    value |= static_cast<uint32_t>(c) << (8 * i);
  }
  return static_cast<int32_t>(value);
}

void readOggHeader(const String& path, OggInfo& info) {
  info.fileSize = sizeOf(path);
  File file = openForReading(path);
  std::FILE* in = file.get();
  info.granulePosition = 0;
  if (!scanFor(in, "\x01vorbis", 7)) throw Exception("no Vorbis identification header");
  info.vorbisVersion = readLE32(in);
  if (info.vorbisVersion > 0) {
    throw Exception(String::tmpRoot.append("unknown vorbis_version ").append(info.vorbisVersion));
  }
  int channels = std::getc(in);
  info.channels = channels == EOF ? -1 : channels;
  info.sampleRate = readLE32(in);

  // The last page tells the length: it lies in the last 16 KiB, counted from the end of the
  // file (a shorter file is read on from here).
  off_t target = static_cast<off_t>(info.fileSize) - 16384;
  off_t here = ftello(in);
  if (here >= 0 && target > here) fseeko(in, target, SEEK_SET);
  while (scanFor(in, "OggS\0", 5)) {
    int headerType = std::getc(in);
    if (headerType == EOF) return;
    uint64_t granule = 0;
    for (int i = 0; i < 8; ++i) {
      int c = std::getc(in);
      if (c == EOF) return;
      granule |= static_cast<uint64_t>(c) << (8 * i);
    }
    // First or last page of a stream.
    if ((headerType & 0x06) != 0) info.granulePosition = static_cast<int64_t>(granule);
  }
}
