#pragma once
// The cdrecord-dummy tests' common ground: the image sizes and on-the-fly writes the server
// asks for, files of random data and WAV files of CD audio, and the progress lines read as
// the server reads them.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "SimFixture.h"

namespace simtest {

struct Progress {
  int lines = 0;
  int complete = 0;  // lines that report the whole track written
  int total = -1;
};

// The progress lines of one track, read as the server reads them.
inline Progress progressOf(const std::string& text, int track) {
  Progress p;
  for (const auto& line : serverLines(text)) {
    int number = 0;
    int written = 0;
    int total = 0;
    int fifo = 0;
    int n = std::sscanf(line.c_str(), "Track %d: %d of %d MB written (fifo %d", &number, &written,
                        &total, &fifo);
    if (n < 3 || number != track) continue;
    ++p.lines;
    p.total = total;
    if (written == total) ++p.complete;
  }
  return p;
}

class CdrecordTest : public SimTest {
 protected:
  // The image size mkisofs reports for the on-the-fly write.
  int printSize(const std::vector<std::string>& options, const std::string& source) {
    std::vector<std::string> args{"-quiet", "-print-size", "-R"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source);
    Result sized = run("mkisofs-sim", args);
    EXPECT_EQ(sized.status, 0) << sized.err;
    return std::atoi(sized.out.c_str());
  }

  // The server's on-the-fly data write: the image on standard input with its size told.
  Result burn(const std::string& iso, int sectors, bool multi = true,
              const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{"dev=0,0,0", "gracetime=2"};
    if (multi) args.push_back("-multi");
    args.insert(args.end(), {"speed=8", "-v", "tsize=" + std::to_string(sectors) + "s", "-waiti"});
    if (sectors < 512) args.push_back("padsize=" + std::to_string(512 - sectors) + "s");
    args.insert(args.end(), {"-data", "-"});
    return run("cdrecord-dummy", args, iso, env);
  }

  // Bytes that no pattern explains, the same for the same seed.
  static std::string randomBytes(size_t bytes, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
  }

  std::string randomFile(const std::string& dir, const std::string& name, size_t bytes) {
    std::string data = randomBytes(bytes);
    kivtest::writeFile(dir + "/" + name, data);
    return data;
  }

  // The canonical 44-byte header of a WAV file of CD audio with `bytes` bytes of samples.
  static std::string wavHeader(uint32_t bytes) {
    auto le32 = [](uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    return "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) +
           le32(44100) + le32(176400) + std::string("\x04\x00\x10\x00", 4) + "data" + le32(bytes);
  }

  // A WAV file of CD audio holding these samples.
  std::string wavOf(const std::string& name, const std::string& samples) {
    std::string path = dir_.file(name);
    kivtest::writeFile(path, wavHeader(static_cast<uint32_t>(samples.size())) + samples);
    return path;
  }

  // A WAV file of CD audio holding `bytes` bytes of samples.
  std::string wav(const std::string& name, uint32_t bytes) {
    return wavOf(name, std::string(bytes, '\x11'));
  }
};

}  // namespace simtest
