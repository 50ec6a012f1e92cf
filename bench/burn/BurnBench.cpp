// The on-the-fly data burn through the protocol: a tree of files is uploaded once, then burnt
// again and again onto the simulator's virtual CD-R (which does not wait), against genisoimage
// making the image of the same tree into a reader that takes it as fast as it comes, in
// alternating order, and against genisoimage fed straight into the simulated writer, which
// tells the server's share from the simulator's. Then the same burn while a second client
// uploads a large file into another session: the burn must keep its pace and the upload must
// finish. Last the DVD burn of a tree the size of a DVD's, by growisofs onto a virtual DVD+R,
// against the same baseline.
//
// Last, the reading back of a verified burn (setVerify), of the tree and of its image, against
// cmp reading two copies of the image: the least a comparison of disc and source must read.
//
//   bench_burn SERVER_BINARY WORK_DIR [--mb N] [--file-kb N] [--pairs N] [--upload-mb N]
//              [--verify-pairs N] [--dvd-mb N] [--dvd-pairs N]

#include <sstream>

#include "support/BenchSupport.h"

using namespace bench;

namespace {

// Files of file-kb KiB, mb MiB in all, in a few directories; contents that do not compress.
void makeTree(const std::string& dir, long mb, long fileKb) {
  long files = std::max(1L, mb * 1024 / fileKb);
  std::vector<char> bytes(static_cast<size_t>(fileKb) * 1024);
  uint64_t x = 88172645463325252ULL;
  for (long i = 0; i < files; ++i) {
    std::string sub = dir + "/d" + std::to_string(i % 10);
    fs::create_directories(sub);
    for (char& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<char>(x);
    }
    std::ofstream(sub + "/f" + std::to_string(i), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void uploadTree(Connection& c, const std::string& tree) {
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), tree).string();
    c.send("putFile " + name + " " + std::to_string(e.file_size()) + " 0644 0\n", true);
    sendFile(c.fd(), e.path().string());
    std::string reply = c.final();
    if (reply != "OK file stored") fail("putFile refused: " + reply);
  }
}

// The simulator's control panel, for the drive states.
std::string sim(const Server& server, const std::vector<std::string>& args,
                const std::string& bin) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
  Fd in(p[0]);
  std::vector<std::string> argv = {bin + "/Kivsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  {
    Fd w(p[1]);
    Process child(argv, -1, w.get(), {{"KIVSIM_DIR", server.dir() + "/kivsim"}},
                  server.dir() + "/kivsim-init");
    w = Fd();
    char piece[4096];
    ssize_t n;
    while ((n = ::read(in.get(), piece, sizeof piece)) > 0)
      out.append(piece, static_cast<size_t>(n));
    if (!child.succeeded()) fail("Kivsim " + args[0] + " failed");
  }
  return out;
}

// A blank disc of the medium into each writer, behind a closed tray, before a burn, so that no
// burn waits for a disc. The bench hands the discs in itself, untimed, rather than the
// simulator's auto loader: at zero delay the loader swaps the disc inside the server's check
// after its eject, and throwing the burnt disc's image away (hundreds of MB of memory given
// back) would count as the burn's, although a real loader costs the server nothing there.
void insertBlankDiscs(const Server& server, const std::string& bin, const std::string& medium) {
  std::istringstream status(sim(server, {"status"}, bin));
  std::string line;
  for (int drive = 1; std::getline(status, line) && drive <= 2; ++drive) {
    std::string number = std::to_string(drive);
    if (line.find(" medium=none ") == std::string::npos) sim(server, {"remove", number}, bin);
    sim(server, {"insert", number, medium}, bin);
  }
}

// Reads what c sends for the burn just asked for: the seconds from "HINT verifying" to the
// final line.
double verifySeconds(Connection& c) {
  c.skipTo("HINT verifying");
  auto start = Clock::now();
  std::string reply = c.final();
  if (reply != "OK cdrecord success") fail("verified burn failed: " + reply);
  return seconds(start);
}

void benchVerify(const Server& server, const std::string& bin, const std::string& tree,
                 const std::string& work, double megabytes, long pairs) {
  // The image of the tree, and a second copy of it for cmp to compare with.
  std::string image = work + "/tree.iso";
  std::string copy = work + "/copy.iso";
  {
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Process mkisofs({"genisoimage", "-quiet", "-o", image, "."}, null.get(), null.get(), {}, tree,
                    false, null.get());
    if (!mkisofs.succeeded()) fail("genisoimage failed");
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  }
  double imageMb = static_cast<double>(fs::file_size(image)) / (1 << 20);
  auto cmp = [&](double mb) {
    return [&, mb] {
      auto start = Clock::now();
      Process compare({"cmp", image, copy}, -1, -1, {}, work);
      if (!compare.succeeded()) fail("cmp found a difference");
      return mb / seconds(start);
    };
  };

  Connection treeSession(server.port());
  treeSession.newSession();
  uploadTree(treeSession, tree);
  Connection imageSession(server.port());
  imageSession.newSession();
  imageSession.send("putTrack iso " + std::to_string(fs::file_size(image)) + "\n", true);
  sendFile(imageSession.fd(), image);
  if (imageSession.final() != "OK file stored") fail("the image upload failed");

  auto verified = [&](Connection& c, double mb) {
    return [&, mb] {
      insertBlankDiscs(server, bin, "CD-R");
      c.send("setVerify\n");
      if (c.final() != "OK ") fail("setVerify refused");
      c.send("burnSession\n");
      double rate = mb / verifySeconds(c);
      c.send("openSession\n");
      if (c.final() != "OK ") fail("openSession refused");
      return rate;
    };
  };
  Row treeRow("verify tree", "MB/s");
  alternate(treeRow, static_cast<int>(pairs), verified(treeSession, megabytes), cmp(megabytes));
  treeRow.print();
  Row imageRow("verify image", "MB/s");
  alternate(imageRow, static_cast<int>(pairs), verified(imageSession, imageMb), cmp(imageMb));
  imageRow.print();
}

// One burn of the session open on c onto a blank disc of the medium; MB/s of the tree. The
// burn closes the session, which stays in the spool: it is opened again for the next burn,
// and the medium asked for again (opening a session starts with fresh options).
double burnOnce(const Server& server, const std::string& bin, Connection& c,
                const std::string& medium, double megabytes) {
  insertBlankDiscs(server, bin, medium);
  auto start = Clock::now();
  c.send("burnSession\n");
  std::string reply = c.final();
  if (reply != "OK cdrecord success") fail("burn failed: " + reply);
  double rate = megabytes / seconds(start);
  c.send("openSession\n");
  if (c.final() != "OK ") fail("openSession refused");
  if (medium != "CD-R") {
    c.send("setMedium " + medium + "\n");
    if (c.final() != "OK ") fail("setMedium refused");
  }
  return rate;
}

// The arguments the server gives mkisofs for an on-the-fly session: Joliet and Rock Ridge names
// too, which a session has unless the client turns them off.
std::vector<std::string> imageArgs() {
  return {"genisoimage",
          "-disable-deep-relocation",
          "-joliet",
          "-follow-links",
          "-full-iso9660-filenames",
          "-rational-rock",
          "-verbose",
          "-gui",
          "-volid",
          "bench",
          "-p",
          "bench",
          "-P",
          "bench",
          "."};
}

// genisoimage making the image of tree into a reader that takes it as fast as it comes, with
// the server's arguments and progress lines (dropped).
double imageOnce(const std::string& tree, double megabytes) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
  Fd in(p[0]);
  auto start = Clock::now();
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  {
    Fd out(p[1]);
    Process mkisofs(imageArgs(), null.get(), out.get(), {}, tree, false, null.get());
    out = Fd();
    std::vector<char> piece(256 << 10);
    while (::read(in.get(), piece.data(), piece.size()) > 0) {
    }
    if (!mkisofs.succeeded()) fail("genisoimage failed");
  }
  return megabytes / seconds(start);
}

// The image's size in sectors, as the server asks mkisofs for it before a burn on the fly.
long imageSectors(const std::string& tree) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
  Fd in(p[0]);
  std::vector<std::string> args = imageArgs();
  args.insert(args.begin() + 1, "-print-size");
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string text;
  {
    Fd out(p[1]);
    Process mkisofs(args, null.get(), out.get(), {}, tree, false, null.get());
    out = Fd();
    char piece[256];
    ssize_t n;
    while ((n = ::read(in.get(), piece, sizeof piece)) > 0)
      text.append(piece, static_cast<size_t>(n));
    if (!mkisofs.succeeded()) fail("genisoimage -print-size failed");
  }
  return std::stol(text);
}

// The same image written straight into the simulated writer, with the command lines the server
// runs for an on-the-fly burn but without the server: all of the burn that is not the server's
// own (the protocol, the queue, the checks before and after), so that the two rows tell the
// server's share apart from the simulator's. The writer keeps every byte of the disc in its image
// file, which a reader that drops them does not.
double writerOnce(const Server& server, const std::string& bin, const std::string& tree,
                  long sectors, double megabytes) {
  insertBlankDiscs(server, bin, "CD-R");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
  Fd in(p[0]);
  auto start = Clock::now();
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Process mkisofs;
  {
    Fd out(p[1]);
    mkisofs = Process(imageArgs(), null.get(), out.get(), {}, tree, false, null.get());
  }
  Process writer(
      {bin + "/cdrecord-dummy", "dev=0,0,0", "driveropts=burnfree", "gracetime=2", "speed=8", "-v",
       "tsize=" + std::to_string(sectors) + "s", "-waiti", "-data", "-"},
      in.get(), null.get(), {{"KIVSIM_DIR", server.dir() + "/kivsim"}}, "", false, null.get());
  in = Fd();
  bool written = writer.succeeded();
  if (!mkisofs.succeeded() || !written) fail("genisoimage into cdrecord-dummy failed");
  return megabytes / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  return runMain(
      argc, argv, "bench_burn SERVER_BINARY WORK_DIR [options]",
      [&](const std::string& program, const std::string& work) {
        long mb = 700, fileKb = 1024, pairs = 5, uploadMb = 1024, verifyPairs = 3, dvdMb = 4096,
             dvdPairs = 3;
        Options(argc, argv, 3,
                {{"--mb", &mb},
                 {"--file-kb", &fileKb},
                 {"--pairs", &pairs},
                 {"--upload-mb", &uploadMb},
                 {"--verify-pairs", &verifyPairs},
                 {"--dvd-mb", &dvdMb},
                 {"--dvd-pairs", &dvdPairs}});
        const std::string bin = fs::absolute(program).parent_path().string();
        const std::string tree = work + "/tree";
        makeTree(tree, mb, fileKb);
        // The discs are in before each burn: no tray opens at the reservation. The session
        // stays after a burn, to be burnt again.
        // The writers' CD speed items limit the reading back; without them it runs at the
        // machine's pace, which is what is measured.
        Server server(program, work + "/server", 10,
                      "ejectOnReservation = off\nremoveSessions = off\n"
                      "device.KIVSIMDVD-RWDVD+RW-1.CD = 0\ndevice.KIVSIMDVD-RWDVD+RW-2.CD = 0\n");
        std::printf("burn: %ld MB in files of %ld KiB, on the fly, %ld pairs\n", mb, fileKb, pairs);

        Connection c(server.port());
        c.newSession();
        uploadTree(c, tree);
        double megabytes = static_cast<double>(mb);
        auto burn = [&] { return burnOnce(server, bin, c, "CD-R", megabytes); };
        auto image = [&] { return imageOnce(tree, megabytes); };
        // Writing on the fly adds the protocol, the queue and the simulated writer to the image
        // maker's work. Against a reader that throws the image away this row also counts the
        // simulated writer's storing of every byte, which is no work of the server's: it is
        // shown, and the goal is held by the next row.
        Row alone("burn", "MB/s");
        alternate(alone, static_cast<int>(pairs), burn, image);
        alone.print();
        // The same burn against the same tools without the server (genisoimage fed straight
        // into the simulated writer): the server's own share. The burn should keep nine tenths
        // of that pace.
        long sectors = imageSectors(tree);
        Row shared("burn vs writer", "MB/s", {{Goal::kRatio, true, 0.90}});
        alternate(shared, static_cast<int>(pairs), burn,
                  [&] { return writerOnce(server, bin, tree, sectors, megabytes); });
        shared.print();

        // The same burn while another client uploads into its own session.
        std::string big = work + "/big";
        {
          std::ofstream out(big, std::ios::binary);
          std::vector<char> block(1 << 20, 'u');
          for (long i = 0; i < uploadMb; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        auto other = server.session("127.0.0.2");
        double uploadSeconds = 0;
        std::thread upload([&] {
          auto start = Clock::now();
          other->send("putFile big " + std::to_string(fs::file_size(big)) + " 0644 0\n", true);
          sendFile(other->fd(), big);
          if (other->final() != "OK file stored") fail("the upload during the burn failed");
          uploadSeconds = seconds(start);
        });
        double during = 0;
        try {
          during = burn();
        } catch (...) {
          upload.join();
          throw;
        }
        upload.join();
        std::printf(
            "burn during a %ld MB upload: %.1f MB/s (%.2f of the burn alone); the upload "
            "finished in %.2f s\n",
            uploadMb, during, during / Row::median(alone.server), uploadSeconds);

        if (verifyPairs > 0) benchVerify(server, bin, tree, work, megabytes, verifyPairs);

        // A DVD's worth: the CD's files make room for a tree of their own.
        if (dvdMb == 0 || dvdPairs == 0) return;
        fs::remove_all(tree);
        fs::remove(big);
        const std::string dvdTree = work + "/dvdtree";
        makeTree(dvdTree, dvdMb, fileKb);
        insertBlankDiscs(server, bin, "DVD+R");  // the CD-R's image goes
        std::printf("dvd burn: %ld MB in files of %ld KiB, growisofs onto a DVD+R, %ld pairs\n",
                    dvdMb, fileKb, dvdPairs);
        Connection d(server.port());
        d.newSession();
        d.send("setMedium DVD+R\n");
        if (d.final() != "OK ") fail("setMedium refused");
        uploadTree(d, dvdTree);
        double dvdMegabytes = static_cast<double>(dvdMb);
        Row dvd("dvd burn", "MB/s");
        alternate(
            dvd, static_cast<int>(dvdPairs),
            [&] { return burnOnce(server, bin, d, "DVD+R", dvdMegabytes); },
            [&] { return imageOnce(dvdTree, dvdMegabytes); });
        dvd.print();
      });
}
