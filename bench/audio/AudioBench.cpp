// Audio upload cost: a 10-minute MP3 and a 10-minute Ogg Vorbis file uploaded as tracks through
// the command protocol, against the same decoding run directly on the same file (the decoder
// command lines the server runs, writing into a file), five times each, alternating. Prints
// both times and the ratio; the goal is to stay within 10 % of the decoder alone.
//
//   bench_audio SERVER_BINARY WORK_DIR [--seconds N] [--runs N]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/BenchSupport.h"

using namespace bench;

namespace {

void runQuietly(const std::vector<std::string>& args) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn(args, -1, null);
  ::close(null);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
}

const std::vector<std::string> kToCD = {"-t", ".raw",           "-r", "44100", "-b", "16",
                                        "-e", "signed-integer", "-c", "2",     "-"};

// The server's decoding of the file, run directly: the file piped in (as the server feeds
// it; ogg123 spins when its standard input is a plain file), the output into a file.
double decodeAlone(const std::string& type, const std::string& file, const std::string& out) {
  int target = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto start = Clock::now();
  int feed[2];
  if (::pipe2(feed, O_CLOEXEC) != 0) fail("pipe");
  pid_t feeder = spawn({"cat", file}, -1, feed[1]);
  ::close(feed[1]);
  int in = feed[0];
  int status = 0;
  if (type == "mp3") {
    pid_t p = spawn({"mpg123", "-q", "-r", "44100", "-s", "--stereo", "-"}, in, target);
    ::waitpid(p, &status, 0);
  } else {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail("pipe");
    pid_t decoder = spawn({"ogg123", "-d", "au", "-f", "-", "-q", "-"}, in, pipeEnds[1]);
    ::close(pipeEnds[1]);
    std::vector<std::string> sox = {"sox", "-R", "-t", "au", "-"};
    sox.insert(sox.end(), kToCD.begin(), kToCD.end());
    pid_t converter = spawn(sox, pipeEnds[0], target);
    ::close(pipeEnds[0]);
    ::waitpid(decoder, &status, 0);
    ::waitpid(converter, &status, 0);
  }
  ::close(in);
  int fed = 0;
  ::waitpid(feeder, &fed, 0);
  double s = seconds(start);
  ::close(target);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(type + " decoder failed");
  return s;
}

double throughServer(Server& server, const std::string& type, const std::string& file) {
  int fd = server.session();
  auto start = Clock::now();
  sendAll(fd, "putTrack " + type + " " + std::to_string(fs::file_size(file)) + "\n");
  sendFile(fd, file);
  if (server.replies().final() != "OK file stored") fail("putTrack refused");
  // The track ends, and its last output is stored, when the session closes.
  sendAll(fd, "closeSession\n");
  if (server.replies().final() != "OK ") fail("closeSession refused");
  double s = seconds(start);
  ::close(fd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_audio SERVER_BINARY WORK_DIR [--seconds N] [--runs N]");
  std::string binary = argv[1];
  std::string work = argv[2];
  int duration = 600;
  int runs = 5;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (option == "--seconds") duration = value;
    if (option == "--runs") runs = value;
  }
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("making %d s of MP3 and Ogg...\n", duration);
  std::fflush(stdout);
  const std::string wav = work + "/music.wav";
  runQuietly({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
              std::to_string(duration), "pluck", "C3", "pluck", "E3", "vol", "0.5"});
  runQuietly({"lame", "--quiet", "-b", "192", wav, work + "/music.mp3"});
  runQuietly({"oggenc", "-Q", "-o", work + "/music.ogg", wav});
  fs::remove(wav);

  auto server = std::make_unique<Server>(binary, work + "/server");
  for (const char* type : {"mp3", "ogg"}) {
    const std::string file = work + "/music." + type;
    std::vector<double> alone;
    std::vector<double> served;
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
      served.push_back(throughServer(*server, type, file));
      alone.push_back(decodeAlone(type, file, work + "/decoded.raw"));
      ratios.push_back(served.back() / alone.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "%s: through the server %.2f s, decoder alone %.2f s, ratio median %.3f (min %.3f, "
        "max %.3f)\n",
        type, median(served), median(alone), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
  }
  std::printf("goal: ratio <= 1.10\n");
  server.reset();
  fs::remove_all(work);
  return 0;
}
