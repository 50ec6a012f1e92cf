// Audio upload cost: a 10-minute WAV, MP3 and Ogg Vorbis file uploaded as tracks through the
// command protocol, against the same decoding run directly on the same file (the decoder
// command lines the server runs, writing into a file), five times each, in alternating order,
// each timed from the first byte sent and leaving its output removed, untimed. Prints both
// times and the ratio; the goal is to stay within 10 % of the decoder alone.
//
//   bench_audio SERVER_BINARY WORK_DIR [--seconds N] [--runs N]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/BenchSupport.h"

using namespace bench;

namespace {

void runQuietly(const std::vector<std::string>& args) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Process p(args, -1, null.get());
  if (!p.succeeded()) fail(args[0] + " failed");
}

const std::vector<std::string> kToCD = {"-t", ".raw",           "-r", "44100", "-b", "16",
                                        "-e", "signed-integer", "-c", "2",     "-"};

// The server's decoding of the file, run directly: the file piped in (as the server feeds
// it; ogg123 spins when its standard input is a plain file), the output into a file.
double decodeAlone(const std::string& type, const std::string& file, const std::string& out) {
  Fd target(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (target.get() < 0) fail("cannot create " + out);
  auto start = Clock::now();
  int feed[2];
  if (::pipe2(feed, O_CLOEXEC) != 0) fail("pipe");
  Fd in(feed[0]);
  Process feeder;
  {
    Fd intoFeed(feed[1]);
    feeder = Process({"cat", file}, -1, intoFeed.get());
  }
  bool decoded = false;
  if (type == "wav") {
    std::vector<std::string> sox = {"sox", "-R", "-t", ".wav", "-"};
    sox.insert(sox.end(), kToCD.begin(), kToCD.end());
    Process p(sox, in.get(), target.get());
    in.reset();
    decoded = p.succeeded();
  } else if (type == "mp3") {
    Process p({"mpg123", "-q", "-r", "44100", "-s", "--stereo", "-"}, in.get(), target.get());
    in.reset();
    decoded = p.succeeded();
  } else {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail("pipe");
    Fd fromDecoder(pipeEnds[0]);
    Process decoder;
    {
      Fd intoConverter(pipeEnds[1]);
      decoder =
          Process({"ogg123", "-d", "au", "-f", "-", "-q", "-"}, in.get(), intoConverter.get());
    }
    in.reset();
    std::vector<std::string> sox = {"sox", "-R", "-t", "au", "-"};
    sox.insert(sox.end(), kToCD.begin(), kToCD.end());
    Process converter(sox, fromDecoder.get(), target.get());
    fromDecoder.reset();
    bool decoderDone = decoder.succeeded();
    decoded = converter.succeeded() && decoderDone;
  }
  feeder.wait();
  double s = seconds(start);
  target.reset();
  if (!decoded) fail(type + " decoder failed");
  fs::remove(out);
  return s;
}

double throughServer(Server& server, const std::string& type, const std::string& file) {
  std::unique_ptr<Connection> c = server.session();
  auto start = Clock::now();
  c->send("putTrack " + type + " " + std::to_string(fs::file_size(file)) + "\n", true);
  sendFile(c->fd(), file);
  std::string reply = c->final();
  if (reply != "OK file stored") fail("putTrack refused: " + reply);
  // The track ends, and its last output is stored, when the session closes.
  c->send("closeSession\n");
  reply = c->final();
  if (reply != "OK ") fail("closeSession refused: " + reply);
  double s = seconds(start);
  server.end(c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  return runMain(
      argc, argv, "bench_audio SERVER_BINARY WORK_DIR [--seconds N] [--runs N]",
      [argc, argv](const std::string& binary, const std::string& work) {
        long duration = 600;
        long runs = 5;
        Options(argc, argv, 3, {{"--seconds", &duration}, {"--runs", &runs}});
        std::printf("making %ld s of WAV, MP3 and Ogg...\n", duration);
        std::fflush(stdout);
        const std::string wav = work + "/music.wav";
        runQuietly({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                    std::to_string(duration), "pluck", "C3", "pluck", "E3", "vol", "0.5"});
        runQuietly({"lame", "--quiet", "-b", "192", wav, work + "/music.mp3"});
        runQuietly({"oggenc", "-Q", "-o", work + "/music.ogg", wav});

        std::vector<Row> rows;
        // The daemon is stopped before its directory goes.
        {
          Server server(binary, work + "/server");
          for (const char* type : {"wav", "mp3", "ogg"}) {
            const std::string file = work + "/music." + type;
            Row row(type, "s", {{Goal::kRatio, false, 1.10}});
            alternate(
                row, static_cast<int>(runs), [&] { return throughServer(server, type, file); },
                [&] { return decodeAlone(type, file, work + "/decoded.raw"); });
            rows.push_back(row);
          }
        }
        std::printf("\n");
        for (const Row& row : rows) row.print();
        std::printf("goal: ratio <= 1.10 (the server's time over the decoder's)\n");
      });
}
