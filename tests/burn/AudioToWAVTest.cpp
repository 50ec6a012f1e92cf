// Audio tracks as a session stores them: uploads of WAV, MP3 and Ogg Vorbis files in several
// pieces come out as CD-format track files whose samples are the decoders' own, and the
// header readers' view of audio files.

#include "burn/AudioToWAV.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "core/ByteSource.h"
#include "core/UniqueFd.h"
#include "support/TestSupport.h"

using kivtest::Child;
using kivtest::LogCapture;
using kivtest::readFile;
using kivtest::TempDir;
using kivtest::thrown;
using kivtest::writeFile;

using namespace std::string_literals;

namespace {

// 44100 frames of 2 channels with 2 bytes each: 44100 * 2 * 2 = 176400.
constexpr int64_t kSecond = 176400;  // one second of CD audio

uint32_t byteAt(const std::string& bytes, size_t at) {
  // The cast comes before widening: where char is signed, 0xAC would otherwise become 0xFFFFFFAC
  // and spoil the OR in le16. at() throws if the track is too short.
  return static_cast<unsigned char>(bytes.at(at));
}
uint32_t le16(const std::string& bytes, size_t at) {
  // The low byte comes first, so 0x44 0xAC reads as 0xAC44, which is 44100.
  return byteAt(bytes, at) | byteAt(bytes, at + 1) << 8;
}
uint32_t le32(const std::string& bytes, size_t at) {
  return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

// The decoders the converters run.
const AudioTools kTools{String("/usr/bin/sox"), String("/usr/bin/mpg123"),
                        String("/usr/bin/ogg123"), ProcessSettings{}};

// The inputs, made once with the real encoders.
class Inputs {
 public:
  // Order matters here: the MP3 and Ogg files are encoded from WAV files made a few lines earlier.
  Inputs() {
    sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path("cd.wav"), "synth", "1", "sine", "440",
         "vol", "0.5"});
    sox({"-n", "-r", "22050", "-c", "1", "-b", "16", path("mono22.wav"), "synth", "1", "sine",
         "330", "vol", "0.5"});
    // -D turns off sox's dither, so the samples are exact silence, and trim ends the otherwise
    // endless null input after half a second.
    sox({"-D", "-n", "-r", "22050", "-c", "1", "-b", "8", path("silence8.wav"), "trim", "0",
         "0.5"});
    sox({"-n", "-r", "48000", "-c", "1", "-b", "16", path("mono48.wav"), "synth", "1", "sine",
         "550", "vol", "0.5"});
    run({"/usr/bin/lame", "--quiet", "-b", "64", path("mono22.wav"), path("mono22.mp3")});
    run({"/usr/bin/lame", "--quiet", "--add-id3v2", "--tt", "Title", path("cd.wav"),
         path("id3.mp3")});
    run({"/usr/bin/oggenc", "-Q", "-o", path("mono48.ogg"), path("mono48.wav")});
    // A fixed seed gives the same garbage in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string garbage(150000, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    writeFile(path("garbage.bin"), garbage);
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // Standard output of a program run on its own.
  std::string run(const std::vector<std::string>& argv) {
    // Numbered directories run1, run2 and so on keep the output of one program apart from that of
    // the next.
    std::string out = dir_.file("run" + std::to_string(++runs_));
    std::filesystem::create_directory(out);
    Child child(argv, {}, out);
    // A failing program is recorded with its error output, yet run still returns what it printed,
    // so later checks may fail as a consequence.
    EXPECT_EQ(child.wait(), 0) << argv[0] << ": " << child.err();
    return child.out();
  }
  std::string sox(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/sox");
    return run(args);
  }

 private:
  TempDir dir_;
  int runs_ = 0;
};

// Set for the lifetime of the test suite and shared by its tests, so the encoders run once. It is
// null before SetUpTestSuite and after TearDownTestSuite.
Inputs* inputs = nullptr;

// The samples the decoders make of a file when nothing streams in between.
std::string decodedAlone(const std::string& type, const std::string& file) {
  const std::vector<std::string> toCD = {
      "-t", "raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"};
  if (type == "mp3")
    return inputs->run({"/usr/bin/mpg123", "-q", "-r", "44100", "-s", "--stereo", file});
  std::string wav = file;
  // Ogg takes two steps: ogg123 decodes to an .au file, and sox then brings that to CD format like
  // a WAV input.
  if (type == "ogg") {
    wav = file + ".au";
    inputs->run({"/usr/bin/ogg123", "-q", "-d", "au", "-f", wav, file});
  }
  // -R makes sox seed its dither with a fixed number. Without repeatable dither the samples could
  // not be compared byte for byte with the converter's.
  std::vector<std::string> args = {"-R", wav};
  args.insert(args.end(), toCD.begin(), toCD.end());
  return inputs->sox(args);
}

struct Upload {
  std::string track;                  // the track file's bytes
  std::vector<size_t> duringUpload;   // chunk lengths while the pieces came
  std::vector<size_t> atClose;        // chunk lengths after the end of the input
  std::vector<off_t> readAfterPiece;  // input position after each piece
  // Counts sample bytes; the 44 header bytes of the track file are not included.
  int64_t total = 0;
};

// Uploads file in pieces the way a session does: per piece, the chunks appended to the track
// file; at the end, the last chunks and the header.
Upload upload(const std::string& type, const std::string& file, const std::string& track,
              int pieces, bool appendAtClose = false) {
  Upload result;
  auto converter = startConverter(type, kTools);
  FileSource source(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
  int64_t announced = 0;
  for (int piece = 0; piece < pieces; ++piece) {
    // The last piece takes what the division leaves over: 100 bytes in 3 pieces are 33, 33 and 34.
    int64_t length = piece + 1 < pieces ? size / pieces : size - announced;
    announced += length;
    // Reopened for each piece. O_APPEND puts the new chunks behind those of the earlier pieces,
    // and O_CREAT has an effect for the first one.
    UniqueFd out(::open(track.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    converter->setInStream(&source);
    converter->addInput(length);
    const char* bytes = nullptr;
    // A length of 0 means that nothing more is ready for now, not that the track is complete. The
    // bytes are written out before the next call, which sets the pointer anew.
    while (size_t n = converter->nextChunk(&bytes)) {
      EXPECT_EQ(::write(out.get(), bytes, n), static_cast<ssize_t>(n));
      result.duringUpload.push_back(n);
    }
    // Seeking by 0 just reports the position. It shows whether the converter read beyond the input
    // announced so far.
    result.readAfterPiece.push_back(::lseek(source.fd(), 0, SEEK_CUR));
  }
  // Must follow the last addInput: it lets the converter finish, after which the loop below
  // collects the remaining chunks, the last of which may be short.
  converter->endOfInput();
  // Without O_APPEND the descriptor starts at offset 0 and has to be moved to the end first. With
  // it, Linux sends even pwrite to the end of the file, so that variant checks that writeHeader
  // still gets the header to the front.
  UniqueFd out(::open(track.c_str(), (appendAtClose ? O_APPEND : 0) | O_RDWR | O_CLOEXEC));
  ::lseek(out.get(), 0, SEEK_END);
  const char* bytes = nullptr;
  while (size_t n = converter->nextChunk(&bytes)) {
    EXPECT_EQ(::write(out.get(), bytes, n), static_cast<ssize_t>(n));
    result.atClose.push_back(n);
  }
  // The header comes last because it holds the lengths, which are known once the samples are
  // complete. It fills the 44 bytes that the first chunk left room for.
  converter->writeHeader(out.get());
  result.total = converter->getTotal();
  result.track = readFile(track);
  return result;
}

// The encoded inputs are shared by the whole suite, whereas dir_ is new for each test because
// GoogleTest builds a new fixture object every time.
class AudioToWAVTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { inputs = new Inputs(); }
  static void TearDownTestSuite() {
    delete inputs;
    inputs = nullptr;
  }
  TempDir dir_;
};

TEST_F(AudioToWAVTest, UploadsBecomeCDTracksWithTheDecodersSamples) {
  struct Case {
    const char* type;
    const char* file;
    int64_t samples;  // bytes of CD audio
    bool mono;
    bool appendAtClose;
  };
  // Each input lasts one second, so it must come out as 176400 bytes whatever its own rate and
  // channel count. The mixed spellings show that the type's case does not matter.
  const Case kCases[] = {
      {"wav", "cd.wav", kSecond, false, false},    {"WAV", "mono22.wav", kSecond, true, true},
      {"mp3", "id3.mp3", kSecond, false, false},   {"Mp3", "mono22.mp3", kSecond, true, false},
      {"ogg", "mono48.ogg", kSecond, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string input = inputs->path(c.file);
    Upload up =
        upload(c.type, input, dir_.file(std::string("track.") + c.file), 3, c.appendAtClose);

    // Each piece was read to its end before nextChunk said nothing more was ready, and while
    // the upload ran only whole chunks came out.
    int64_t size = static_cast<int64_t>(std::filesystem::file_size(input));
    // An assertion rather than an expectation, because the next lines index three elements.
    ASSERT_EQ(up.readAfterPiece.size(), 3U);
    EXPECT_EQ(up.readAfterPiece[0], size / 3);
    // Each piece was rounded down by itself: for 101 bytes the second ends at 2 * 33 = 66, while 2
    // * 101 / 3 would give 67.
    EXPECT_EQ(up.readAfterPiece[1], 2 * (size / 3));
    EXPECT_EQ(up.readAfterPiece[2], size);
    for (size_t n : up.duringUpload) EXPECT_EQ(n, AudioToWAV::kBufferSize);
    // Leaves out the last chunk, which may be short. Writing i + 1 < size() also works for an
    // empty list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < up.atClose.size(); ++i)
      EXPECT_EQ(up.atClose[i], AudioToWAV::kBufferSize);

    // The header, and the samples the decoder makes on its own.
    ASSERT_EQ(up.total, c.samples);
    ASSERT_EQ(static_cast<int64_t>(up.track.size()), 44 + c.samples);
    const std::string& t = up.track;
    EXPECT_EQ(t.substr(0, 4), "RIFF");
    // The RIFF length leaves out its own 8 leading bytes: 44 + 176400 - 8 = 176436, which is
    // samples + 36.
    EXPECT_EQ(le32(t, 4), c.samples + 36);
    EXPECT_EQ(t.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(t, 16), 16U);
    EXPECT_EQ(le16(t, 20), 1U);
    EXPECT_EQ(le16(t, 22), 2U);
    EXPECT_EQ(le32(t, 24), 44100U);
    EXPECT_EQ(le32(t, 28), 176400U);
    EXPECT_EQ(le16(t, 32), 4U);
    EXPECT_EQ(le16(t, 34), 16U);
    EXPECT_EQ(t.substr(36, 4), "data");
    EXPECT_EQ(le32(t, 40), c.samples);
    // decodedAlone compares the type with lower-case names, so "Mp3" passed unchanged would be
    // treated as a WAV file.
    std::string type = String(c.type).toLowerCase().str();
    // EXPECT_EQ would print both strings of 176400 bytes on a mismatch.
    EXPECT_TRUE(t.substr(44) == decodedAlone(type, input)) << "samples differ";

    // Mono comes out on both channels (sox dithers each channel on its own).
    if (c.mono) {
      int apart = 0;
      // Steps over whole frames of 4 bytes, the left sample first and then the right one.
      for (size_t at = 44; at + 4 <= t.size(); at += 4) {
        // The signed cast is needed before subtracting: 0xFFFF against 0 is a distance of 1, not
        // 65535.
        int left = static_cast<int16_t>(le16(t, at));
        int right = static_cast<int16_t>(le16(t, at + 2));
        apart = std::max(apart, std::abs(left - right));
      }
      EXPECT_LE(apart, 2);
    }

    // As the session checks a server-side WAV file: in CD format now.
    WAVInfo info;
    readWAVHeader(dir_.file(std::string("track.") + c.file), info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    // Derives the bits per sample: 4 * 8 / 2 = 16.
    EXPECT_EQ(info.blockAlign * 8 / info.channels, 16);
    EXPECT_EQ(info.dataLength, c.samples);
  }
}

TEST_F(AudioToWAVTest, EightBitWAVComesOutAsSignedSamples) {
  // 8-bit WAV samples are unsigned; silence is 0x80 and must become 0, not -32768.
  Upload up = upload("wav", inputs->path("silence8.wav"), dir_.file("track.wav"), 1);
  // Half a second of input gives 88200 bytes. Stopping here on a wrong total keeps the loop below
  // from passing on a track without samples.
  ASSERT_EQ(up.total, kSecond / 2);
  int largest = 0;
  for (size_t at = 44; at + 2 <= up.track.size(); at += 2) {
    auto sample = static_cast<int16_t>(le16(up.track, at));
    largest = std::max(largest, std::abs(static_cast<int>(sample)));
  }
  EXPECT_LE(largest, 2);  // dither at most
}

TEST_F(AudioToWAVTest, DecoderThatGivesUpConsumesTheRestOfTheAnnouncedInput) {
  // 150000 bytes in the file, 100000 announced: what follows them is the client's next line.
  FileSource source(UniqueFd(::open(inputs->path("garbage.bin").c_str(), O_RDONLY | O_CLOEXEC)));
  auto converter = startConverter("wav", kTools);
  converter->setInStream(&source);
  converter->addInput(100000);
  const char* bytes = nullptr;
  size_t handedOut = 0;
  // handedOut is raised chunk by chunk, so it keeps what was delivered before the exception ended
  // the loop.
  std::string failure = thrown([&] {
    while (size_t n = converter->nextChunk(&bytes)) handedOut += n;
  });
  EXPECT_EQ(failure, "unexpected end of converter");
  EXPECT_EQ(::lseek(source.fd(), 0, SEEK_CUR), 100000);

  // What is left is handed out once, without a second failure.
  converter->endOfInput();
  while (size_t n = converter->nextChunk(&bytes)) handedOut += n;
  // Garbage yields no samples, so the room for the header is all that was handed out over both
  // loops.
  EXPECT_EQ(handedOut, AudioToWAV::kHeaderSize);
  EXPECT_EQ(converter->nextChunk(&bytes), 0U);
}

TEST_F(AudioToWAVTest, InputThatEndsEarlyIsReported) {
  std::string input = inputs->path("cd.wav");
  FileSource source(UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC)));
  auto converter = startConverter("wav", kTools);
  converter->setInStream(&source);
  // Announces 1000 bytes more than the file holds, so the source ends while the converter still
  // expects input.
  converter->addInput(static_cast<int64_t>(std::filesystem::file_size(input)) + 1000);
  const char* bytes = nullptr;
  EXPECT_EQ(thrown([&] {
              while (converter->nextChunk(&bytes) != 0) {
              }
            }),
            "unexpected end of inStream");
}

TEST_F(AudioToWAVTest, DestroyingAConverterStopsAndReapsItsChildren) {
  std::string input = inputs->path("mono48.ogg");
  FileSource source(UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC)));
  auto converter = startConverter("ogg", kTools);  // ogg123 and the sox behind it
  converter->setInStream(&source);
  // 2000 bytes are only the beginning of the file and endOfInput is not called, so the converter
  // is destroyed in the middle of a stream.
  converter->addInput(2000);
  const char* bytes = nullptr;
  while (converter->nextChunk(&bytes) != 0) {
  }
  converter.reset();
  // With WNOHANG, 0 would mean a child still runs and a positive result an unreaped one. Only -1
  // with ECHILD says that this process has no children left, which also requires the programs run
  // by Inputs to have been reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(AudioToWAVTest, HangingDecoderIsKilledWithItsGroupAndTheInputStaysInStep) {
  // The stand-in decoder starts a helper in its process group and notes its pid; the helper
  // outlives the test's patience, and a decoder that is never killed leaves a mark when it
  // ends by itself.
  struct Case {
    const char* type;   // the decoder stands in for mpg123, or for ogg123 in front of sox
    const char* then;   // what the decoder does after starting its helper
    bool duringUpload;  // whether it hangs while input is due, or only at the end
  };
  // A plain "wait" reads nothing, so the pipe fills up during the upload. "cat >/dev/null; wait"
  // takes the whole input and hangs after its end.
  const Case kCases[] = {
      {"mp3", "wait", true},
      {"mp3", "cat >/dev/null; wait", false},
      {"ogg", "wait", true},
      {"ogg", "cat >/dev/null; wait", false},
  };
  constexpr int64_t kAnnounced = 200000;  // more than a pipe holds, less than the input
  std::string input = dir_.file("input");
  std::string garbage = readFile(inputs->path("garbage.bin"));
  // Twice 150000 bytes makes 300000, so 100000 remain unread if the converter stops at the
  // announced 200000.
  writeFile(input, garbage + garbage);
  int number = 0;
  for (const Case& c : kCases) {
    std::string what = std::string(c.type) + ": " + c.then;
    std::string helperFile = dir_.file("helper" + std::to_string(++number));
    std::string endedFile = dir_.file("ended" + std::to_string(number));
    std::string decoder = dir_.file("decoder" + std::to_string(number));
    // The pid is written to a second name and then moved into place. A rename is atomic, so
    // whoever sees helperFile finds the complete number in it. The touch is reached only if the
    // decoder gets past its wait.
    writeFile(decoder, "#!/bin/sh\nsleep 30 &\necho $! > " + helperFile + ".new\nmv " + helperFile +
                           ".new " + helperFile + "\n" + c.then + "\ntouch " + endedFile + "\n");
    ::chmod(decoder.c_str(), 0755);
    // Works on a copy, since the other tests use kTools with the real decoders.
    AudioTools tools = kTools;
    (std::string(c.type) == "mp3" ? tools.mpg123Path : tools.ogg123Path) = String(decoder);
    // Short enough for a quick test; the log message checked at the end prints it as 0.3 s.
    tools.converterIdle = std::chrono::milliseconds(300);

    TempDir logDir;
    LogCapture log(logDir, 1);
    auto converter = startConverter(c.type, tools);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Input is sent only after the helper has noted its pid. A decoder killed before that would
    // leave nothing to check.
    while (!std::filesystem::exists(helperFile) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(helperFile)) << what;
    pid_t helper = std::stoi(readFile(helperFile));

    FileSource source(UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC)));
    converter->setInStream(&source);
    converter->addInput(kAnnounced);
    const char* bytes = nullptr;
    // Used twice, once during the upload and once after endOfInput, so that the text caught each
    // time tells in which phase the converter failed.
    auto drain = [&] {
      while (converter->nextChunk(&bytes) != 0) {
      }
    };
    std::string upload = thrown(drain);
    // The announced input is read, no more: the client's next line is read as a command.
    EXPECT_EQ(::lseek(source.fd(), 0, SEEK_CUR), kAnnounced) << what;
    converter->endOfInput();
    std::string end = thrown(drain);
    // Exactly one of the two phases may fail. For "wait" it is the upload and the end passes
    // quietly; for "cat >/dev/null; wait" it is the other way round.
    EXPECT_EQ(c.duringUpload ? upload : end, "unexpected end of converter") << what;
    EXPECT_EQ(c.duringUpload ? end : upload, "<nothing thrown>") << what;

    // Both children are reaped and the helper ended with the decoder's group.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << what;
    EXPECT_EQ(errno, ECHILD) << what;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The helper is a grandchild, which waitpid does not cover, so its pid is polled until it has
    // gone or 20 seconds have passed.
    while (kivtest::running(helper) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(kivtest::running(helper)) << what;
    EXPECT_FALSE(std::filesystem::exists(endedFile)) << what << ": ended by itself";
    std::string expected =
        "AudioToWAV: " + decoder +
        (c.duringUpload ? " took no input and gave no output for 0.3 s, killed"
                        : " has not ended 0.3 s after the end of its input, killed");
    EXPECT_NE(log.text().find(expected), std::string::npos) << what << "\n" << log.text();
  }
}

TEST_F(AudioToWAVTest, OnlyTheThreeAudioTypesHaveAConverter) {
  EXPECT_EQ(thrown([] { startConverter("flac", kTools); }), "unknown audio type flac");
}

// ---- header readers ----

std::string wavHeader(uint16_t format, uint16_t channels, uint32_t rate, uint32_t byteRate,
                      uint16_t blockAlign, uint32_t dataLength) {
  // The s suffix keeps the zero bytes inside the literal; read as a plain C string it would end
  // after "RIFF\x24". The RIFF length stays at 36 whatever dataLength says.
  std::string h = "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0"s;
  // Appends the lowest byte first: 44100 is 0xAC44, so four bytes of it come out as 0x44 0xAC 0 0.
  auto put = [&h](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) h += static_cast<char>(value >> (8 * i));
  };
  put(format, 2);
  put(channels, 2);
  put(rate, 4);
  put(byteRate, 4);
  put(blockAlign, 2);
  put(16, 2);
  h += "data";
  put(dataLength, 4);
  return h;
}

TEST_F(AudioToWAVTest, WAVHeaderReader) {
  std::string full = wavHeader(1, 2, 44100, 176400, 4, 1000);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    WAVInfo info;
  };
  // The files hold the 44 header bytes and no samples, so a dataLength of 1000 shows that the
  // reader reports the field as it stands and does not compare it with the file size.
  const Case kCases[] = {
      {"CD format", full, nullptr, {1, 2, 44100, 176400, 4, 1000}},
      {"mono 22.05 kHz", wavHeader(1, 1, 22050, 44100, 2, 7), nullptr, {1, 1, 22050, 44100, 2, 7}},
      {"byte rate 0 is read as it is",
       wavHeader(1, 2, 44100, 0, 4, 0),
       nullptr,
       {1, 2, 44100, 0, 4, 0}},
      {"43 bytes", full.substr(0, 43), "is not a WAV", {}},
      {"no RIFF", "RIFX" + full.substr(4), "is not a WAV", {}},
      {"no WAVE", full.substr(0, 8) + "AVI " + full.substr(12), "is not a WAV", {}},
      {"floating point", wavHeader(3, 2, 44100, 352800, 8, 0), "has an invalid format", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_.file("h.wav"), c.bytes);
    WAVInfo info;
    std::string error = thrown([&] { readWAVHeader(dir_.file("h.wav"), info); });
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
      // When an error is expected the contents of info are not checked.
      continue;
    }
    EXPECT_EQ(error, "<nothing thrown>");
    EXPECT_EQ(info.format, c.info.format);
    EXPECT_EQ(info.channels, c.info.channels);
    EXPECT_EQ(info.sampleRate, c.info.sampleRate);
    EXPECT_EQ(info.byteRate, c.info.byteRate);
    EXPECT_EQ(info.blockAlign, c.info.blockAlign);
    EXPECT_EQ(info.dataLength, c.info.dataLength);
  }
  WAVInfo info;
  EXPECT_EQ(thrown([&] { readWAVHeader(dir_.file("missing.wav"), info); }),
            "Cannot open " + dir_.file("missing.wav"));
  readWAVHeader(inputs->path("mono22.wav"), info);
  EXPECT_EQ(info.sampleRate, 22050);
  // One second of mono at 22050 Hz with 2 bytes per sample: 22050 * 2 = 44100.
  EXPECT_EQ(info.dataLength, 44100);
}

TEST_F(AudioToWAVTest, MP3HeaderReader) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    MP3Info info;  // fileSize is the file's size
  };
  // Values stand in the order channels, sample rate, byte rate, file size, header offset, version,
  // layer, bitrate. The byte rate follows from the bitrate: 128 * 1000 / 8 = 16000. A refused
  // header does not end the search: after FF FB F0 the scan goes on and finds the header at offset
  // 3.
  const Case kCases[] = {
      {"MPEG-1 layer 3, 128 kbit/s",
       "\0\0\xFF\xFB\x90\x64"s,
       nullptr,
       {2, 44100, 16000, 0, 2, 1, 3, 128}},
      {"no sync after 0xFF",
       "\xFF\x12\xFF\xFB\x90\xC0"s,
       nullptr,
       {1, 44100, 16000, 0, 2, 1, 3, 128}},
      {"bitrate index 15 is no header",
       "\xFF\xFB\xF0\xFF\xFB\x90\x00"s,
       nullptr,
       {2, 44100, 16000, 0, 3, 1, 3, 128}},
      {"MPEG-2 layer 3, mono", "\xFF\xF3\x80\xC4"s, nullptr, {1, 22050, 8000, 0, 0, 2, 3, 64}},
      {"MPEG-2 layer 1", "\xFF\xF7\x90\x00"s, nullptr, {2, 22050, 18000, 0, 0, 2, 1, 144}},
      {"MPEG-1 layer 2, 48 kHz", "\xFF\xFD\x94\x00"s, nullptr, {2, 48000, 20000, 0, 0, 1, 2, 160}},
      {"free format, ends after 3 bytes", "\xFF\xFF\x08"s, nullptr, {1, 32000, 125, 0, 0, 1, 1, 1}},
      {"reserved layer", "\xFF\xF9\x14\x00"s, nullptr, {2, 48000, 0, 0, 0, 1, 0, 0}},
      {"reserved sample rate", "\xFF\xFB\x9C\x00"s, nullptr, {2, -1, 16000, 0, 0, 1, 3, 128}},
      {"no 0xFF", "\0\1\2\3"s, "is not a MP3", {}},
      {"0xFF at the end", "\0\xFF"s, "is not a MP3", {}},
      {"ends inside the header", "\xFF\xFB"s, "is not a MP3", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_.file("h.mp3"), c.bytes);
    MP3Info info;
    std::string error = thrown([&] { readMP3Header(dir_.file("h.mp3"), info); });
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(error, "<nothing thrown>");
    EXPECT_EQ(info.channels, c.info.channels);
    EXPECT_EQ(info.sampleRate, c.info.sampleRate);
    EXPECT_EQ(info.byteRate, c.info.byteRate);
    // The table leaves the file size at 0, so the expected value comes from the bytes written.
    EXPECT_EQ(info.fileSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(info.headerOffset, c.info.headerOffset);
    EXPECT_EQ(info.version, c.info.version);
    EXPECT_EQ(info.layer, c.info.layer);
    EXPECT_EQ(info.bitrate, c.info.bitrate);
  }

  // An ID3 tag is skipped as a whole, footer included, whatever its frames hold.
  const std::string frame = "\xFF\xFB\x90\x64"s;
  // FF FE has the leading one bits of a frame sync, so a reader that scanned through the tag could
  // take the text for audio.
  const std::string text = "TIT2\0\0\0\x05\0\0\x01\xFF\xFEx\0"s;  // UTF-16: FF FE
  struct Tagged {
    std::string bytes;
    int32_t offset;
  };
  // The text frame is 10 + 5 = 15 bytes long, the 0x0F in the tag. With the 10-byte tag header the
  // audio starts at 25, and a 10-byte footer moves it to 35. In the last row a length byte has its
  // top bit set, so the scan meets the frame right behind those 10 bytes.
  const Tagged kTagged[] = {
      {"ID3\3\0\0\0\0\0\x0F"s + text + frame, 25},
      {"ID3\4\0\x10\0\0\0\x0F"s + text + "3DI\4\0\x10\0\0\0\x0F"s + frame, 35},
      {"ID3\3\0\0\0\0\x80\0"s + frame, 10},  // not a valid length: scanned like any bytes
  };
  for (const Tagged& t : kTagged) {
    writeFile(dir_.file("tagged.mp3"), t.bytes);
    MP3Info info;
    readMP3Header(dir_.file("tagged.mp3"), info);
    EXPECT_EQ(info.headerOffset, t.offset);
    EXPECT_EQ(info.bitrate, 128);
  }

  // The encoder's files: the ID3 tag counts as the bytes before the first frame.
  std::string tagged = readFile(inputs->path("id3.mp3"));
  // Makes sure that there is a tag before its length bytes are read below.
  ASSERT_EQ(tagged.substr(0, 3), "ID3");
  auto synchsafe = [&](size_t i) {
    return static_cast<int>(static_cast<unsigned char>(tagged[i]));
  };
  // Each length byte carries 7 bits, hence the shifts by 21, 14 and 7. Bytes 0, 0, 1, 16 would
  // give 128 + 16 = 144, plus 10 for the tag header 154.
  int tagSize = 10 + (synchsafe(6) << 21 | synchsafe(7) << 14 | synchsafe(8) << 7 | synchsafe(9));
  MP3Info info;
  readMP3Header(inputs->path("id3.mp3"), info);
  EXPECT_EQ(info.headerOffset, tagSize);
  EXPECT_EQ(info.version, 1);
  EXPECT_EQ(info.layer, 3);
  EXPECT_EQ(info.bitrate, 128);
  EXPECT_EQ(info.byteRate, 16000);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.fileSize, static_cast<int64_t>(tagged.size()));
  readMP3Header(inputs->path("mono22.mp3"), info);
  // This file was encoded without a tag option, and its first frame starts at the first byte.
  EXPECT_EQ(info.headerOffset, 0);
  EXPECT_EQ(info.version, 2);
  EXPECT_EQ(info.sampleRate, 22050);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.bitrate, 64);
  EXPECT_EQ(thrown([&] { readMP3Header(dir_.file("missing.mp3"), info); }),
            "Cannot open " + dir_.file("missing.mp3"));
}

TEST_F(AudioToWAVTest, OggHeaderReaderFindsTheLastPageInTheLast16KiB) {
  const std::string ogg = readFile(inputs->path("mono48.ogg"));
  const size_t lastPage = ogg.rfind("OggS");
  ASSERT_NE(lastPage, std::string::npos);
  // Keeps the padding lengths below from wrapping: they are unsigned, so the part from the last
  // page on has to be shorter than the 16 KiB window.
  ASSERT_LT(ogg.size() - lastPage, 16384U - 100);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t granule;
  };
  // Padding to lastPage + 16380 bytes makes the window start at lastPage - 4, so the page lies
  // inside it. Padding to lastPage + 16385 makes it start at lastPage + 1, which cuts off the
  // page's first byte, and the granule position stays 0. One second at 48 kHz gives the 48000.
  const Case kCases[] = {
      {"as encoded", ogg, 48000},
      // The last page starts 4 bytes into the last 16 KiB: found only when the window is
      // counted from the end of the file, not from where the header reading stopped.
      {"last page at the start of the window",
       ogg + std::string(lastPage + 16384 - 4 - ogg.size(), '\0'), 48000},
      {"last page before the window", ogg + std::string(lastPage + 16384 + 1 - ogg.size(), '\0'),
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_.file("h.ogg"), c.bytes);
    OggInfo info;
    readOggHeader(dir_.file("h.ogg"), info);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.vorbisVersion, 0);
    EXPECT_EQ(info.fileSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(info.granulePosition, c.granule);
  }
}

TEST_F(AudioToWAVTest, OggHeaderReaderErrors) {
  // The page header takes 6 + 22 = 28 bytes, after which the packet begins with byte 1 and
  // "vorbis". The rows append the version in 4 bytes, the channel count in 1 and the sample rate
  // in 4.
  const std::string id = "OggS\0\2"s + std::string(22, '\0') + "\x01vorbis"s;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The complete row stops right after the sample rate and is accepted, so the reader must not
  // insist on the later fields or on a final page.
  const Case kCases[] = {
      {"no identification header", "OggS\0\2 vorbis and more"s, "no Vorbis identification header"},
      {"version 1", id + "\x01\0\0\0\x01\x44\xAC\0\0"s, "unknown vorbis_version 1"},
      {"ends in the version", id + "\0\0"s, "Unexpected end of input stream"},
      {"ends in the sample rate", id + "\0\0\0\0\x02\x44\xAC"s, "Unexpected end of input stream"},
      {"ends after the header", id + "\0\0\0\0\x02\x44\xAC\0\0"s, "<nothing thrown>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_.file("h.ogg"), c.bytes);
    OggInfo info;
    EXPECT_EQ(thrown([&] { readOggHeader(dir_.file("h.ogg"), info); }), c.error);
  }
  OggInfo info;
  EXPECT_EQ(thrown([&] { readOggHeader(dir_.file("missing.ogg"), info); }),
            "Cannot open " + dir_.file("missing.ogg"));
}

TEST_F(AudioToWAVTest, ReadLE32TakesTheFirstByteAsTheLeastSignificant) {
  struct Case {
    std::string bytes;
    int32_t value;
    const char* error;
  };
  // Four FF bytes read as -1 because the result is signed. The 0x99 after 44100 shows that bytes
  // beyond the fourth do not affect the value.
  const Case kCases[] = {
      {"\x01\x02\x03\x04"s, 0x04030201, nullptr},
      {"\xFF\xFF\xFF\xFF"s, -1, nullptr},
      {"\x44\xAC\0\0\x99"s, 44100, nullptr},
      {"\1\2\3"s, 0, "Unexpected end of input stream"},
  };
  for (const Case& c : kCases) {
    // fmemopen needs a writable pointer and reads from this buffer directly, so the copy is
    // declared before the stream and outlives it.
    std::string bytes = c.bytes;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::fmemopen(bytes.data(), bytes.size(), "rb"),
                                                       &std::fclose);
    // Stays 0 if readLE32 throws, so an unexpected exception in a row with a value shows up as a
    // wrong value.
    int32_t value = 0;
    std::string error = thrown([&] { value = readLE32(in.get()); });
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
