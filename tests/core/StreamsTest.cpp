// InputStream, PrintWriter and Socket over real socket pairs, pipes and loopback TCP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "base/String.h"
#include "base/StringBuffer.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/UniqueFd.h"
#include "support/TestSupport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The daemon ignores SIGPIPE and sees EPIPE instead; the tests run the same way.
[[maybe_unused]] const auto kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN);

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair unixPair(int flags = SOCK_CLOEXEC) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fds) != 0) ADD_FAILURE() << "socketpair";
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pair pipePair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// a: the client end, b: the accepted end. A small client receive buffer keeps the server's
// data queued on its side.
Pair tcpPair(int clientReceiveBuffer = 0) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listener.get(), sa, length) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), sa, &length) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    return {};
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (clientReceiveBuffer > 0) {
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer,
                 sizeof clientReceiveBuffer);
  }
  if (::connect(client.get(), sa, length) != 0) ADD_FAILURE() << "connect";
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything up to the end of stream; an error or a deadline of ten seconds fails the test.
std::string readToEnd(int fd) {
  std::string all;
  auto deadline = Clock::now() + seconds(10);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      ADD_FAILURE() << "no end of stream after " << all.size() << " bytes";
      return all;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ADD_FAILURE() << "read: " << std::strerror(errno) << " after " << all.size() << " bytes";
      return all;
    }
    if (n == 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Points the process-wide log at a file of its own with the writer's debug category on,
// and leaves it without a file (lines dropped) afterwards.
class DebugLog {
 public:
  DebugLog() {
    settings_.dir = dir_.path();
    Log::get().setSettings(&settings_);
    Log::get().open(false);
  }
  ~DebugLog() {
    settings_.dir = "/dev/null";  // no directory there: the log ends up with no file
    Log::get().open(false);
    Log::get().setSettings(nullptr);
  }
  std::string text() const { return kivtest::readFile(dir_.file("log")); }

 private:
  struct Settings : LogSettings {
    int logLevel() const override { return 1; }
    bool supportForm() const override { return false; }
    String debug() const override { return String("PrintWriter::write"); }
    String logDir() const override { return String(dir); }
    std::string dir;
  };
  kivtest::TempDir dir_;
  Settings settings_;
};

// ---------------------------------------------------------------------------------------
// InputStream

TEST(InputStreamTest, BytesAreUnsignedAndEndOfStreamIsMinusOne) {
  Pair p = pipePair();
  writeAll(p.b.get(),
           "\xE4"
           "A\xFF");
  p.b.reset();
  InputStream in(p.a.get(), 4096);
  EXPECT_EQ(in.read(), 228);
  EXPECT_EQ(in.read(), 'A');
  EXPECT_EQ(in.read(), 255);
  EXPECT_EQ(in.read(), -1);
  EXPECT_EQ(in.read(), -1);  // and stays there

  InputStream broken(-1, 4096);  // a read error looks the same
  EXPECT_EQ(broken.read(), -1);
  char buf[8];
  EXPECT_EQ(broken.read(buf, sizeof buf), -1);
}

// Feeds a pipe lazily in chunks so that each refill of the stream sees exactly one chunk.
class Feeder {
 public:
  Feeder(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {
    pipe_ = pipePair();
  }
  int fd() const { return pipe_.a.get(); }
  const std::string& data() const { return data_; }
  // Call before each read: puts the next chunk into the pipe when nothing is waiting.
  void top(InputStream& in) {
    if (in.available(0)) return;
    if (sent_ < data_.size()) {
      size_t n = std::min(chunk_, data_.size() - sent_);
      writeAll(pipe_.b.get(), std::string_view(data_).substr(sent_, n));
      sent_ += n;
    } else {
      pipe_.b.reset();
    }
  }
  int read(InputStream& in) {
    top(in);
    return in.read();
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t sent_ = 0;
  Pair pipe_;
};

TEST(InputStreamTest, MarkAndReset) {
  struct Case {
    const char* name;
    int capacity;
    size_t chunk;  // bytes the descriptor has for each refill
    int before;    // bytes read before the mark
    int limit;
    int after;         // bytes read after the mark before reset
    int next;          // index of the byte read after the reset
    int capacityThen;  // after the mark
  };
  const Case kCases[] = {
      {"limit reached, back to mark", 4096, 3000, 0, 100, 100, 0, 4096},
      {"one past the limit, stays", 4096, 3000, 0, 100, 101, 101, 4096},
      {"mark moved to the front at a refill", 1200, 3000, 1150, 100, 100, 1150, 1200},
      {"one past the limit across a refill", 1200, 3000, 1150, 100, 101, 1251, 1200},
      {"mark dropped at a refill", 1200, 3000, 1000, 100, 300, 1300, 1200},
      {"mark at the start kept over small refills", 4096, 10, 0, 100, 100, 0, 4096},
      {"mark moved after small refills", 4096, 10, 25, 100, 100, 25, 4096},
      {"mark grows the buffer, keeps buffered bytes", 16, 3000, 5, 100, 100, 5, 1124},
      {"grown buffer, one past the limit", 16, 3000, 5, 100, 101, 106, 1124},
      {"mark grows a buffer of small refills", 16, 10, 12, 2000, 1500, 12, 3024},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Feeder feed(pattern(3000), c.chunk);
    const std::string& data = feed.data();
    InputStream in(feed.fd(), c.capacity);
    int at = 0;
    auto readExpecting = [&](int n) {
      for (int i = 0; i < n; ++i, ++at) {
        ASSERT_EQ(feed.read(in), static_cast<unsigned char>(data[static_cast<size_t>(at)]))
            << "at " << at;
      }
    };
    readExpecting(c.before);
    in.mark(c.limit);
    EXPECT_EQ(in.capacity(), c.capacityThen);
    readExpecting(c.after);
    in.reset();
    at = c.next;
    if (c.next == c.before) {  // the mark stays and can be returned to again
      readExpecting(c.after);
      in.reset();
      at = c.next;
    }
    // The rest of the stream, byte-wise and in bulk, is exactly the data from there on.
    std::string rest;
    char buf[7];
    for (;;) {
      int b = feed.read(in);
      if (b < 0) break;
      rest.push_back(static_cast<char>(b));
      feed.top(in);
      int n = in.read(buf, sizeof buf);
      if (n < 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(rest == data.substr(static_cast<size_t>(c.next)))
        << "rest has " << rest.size() << " bytes";
  }
}

TEST(InputStreamTest, ResetWithoutMarkStays) {
  Pair p = pipePair();
  writeAll(p.b.get(), "abc");
  InputStream in(p.a.get(), 4096);
  EXPECT_EQ(in.read(), 'a');
  in.reset();
  EXPECT_EQ(in.read(), 'b');
}

TEST(InputStreamTest, AvailableOnClosedPeerIsTrueAtOnce) {
  Pair p = unixPair();
  p.b.reset();
  InputStream in(p.a.get(), 4096);
  auto start = Clock::now();
  EXPECT_TRUE(in.available(10000));
  EXPECT_LT(Clock::now() - start, seconds(5));  // it did not sit out the ten seconds
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStreamTest, AvailableWaitsForDataAndReadsNothing) {
  Pair p = unixPair();
  InputStream in(p.a.get(), 4096);
  EXPECT_FALSE(in.available(50));  // silent peer: the time runs out

  writeAll(p.b.get(), "xy");
  EXPECT_TRUE(in.available(10000));
  EXPECT_TRUE(in.available(0));  // asking twice consumes nothing
  EXPECT_EQ(in.read(), 'x');
  EXPECT_TRUE(in.available(0));  // "y" is buffered, the descriptor is empty
  EXPECT_EQ(in.read(), 'y');
  EXPECT_FALSE(in.available(0));
}

// ---------------------------------------------------------------------------------------
// PrintWriter

TEST(PrintWriterTest, EveryFormReachesThePeerByteForByte) {
  Pair p = unixPair();
  {
    PrintWriter out(p.a.get());
    out.print("GET ");
    out.print(String(std::string_view("a\0b", 3)));  // a String may hold a NUL
    StringBuffer buffer;
    buffer.append(std::string_view(" \xE4\r\n"));
    out.print(buffer);
    out.write("..abc..", 2, 3);
    out.write("nothing", 0, 0);
    out.write("nothing", 3, -2);
    out.print("");
  }
  p.a.reset();
  EXPECT_EQ(readToEnd(p.b.get()), std::string("GET a\0b \xE4\r\nabc", 14));
}

TEST(PrintWriterTest, LargeWriteToASlowReaderArrivesWhole) {
  Pair p = unixPair();
  int small = 4096;
  ::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string data = pattern(1 << 20);
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      ssize_t n = ::read(p.b.get(), buf, sizeof buf);
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    PrintWriter out(p.a.get(), 10000);
    out.write(data.data(), 0, static_cast<int>(data.size()));
  }
  p.a.reset();
  reader.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(PrintWriterTest, PeerThatStopsReadingEndsWithTimeout) {
  Pair p = unixPair();  // b is never read
  // Far more than the socket buffers hold, in one call: the writer must not block in it.
  const std::string data(8 << 20, 'x');
  std::promise<std::string> outcome;
  std::thread writer([&] {
    PrintWriter out(p.a.get(), 200);
    try {
      out.write(data.data(), 0, static_cast<int>(data.size()));
      outcome.set_value("no exception");
    } catch (const Exception& e) {
      outcome.set_value(e.getMessage().str());
    }
  });
  auto result = outcome.get_future();
  if (result.wait_for(seconds(20)) != std::future_status::ready) {
    ::shutdown(p.b.get(), SHUT_RDWR);  // frees a writer stuck in the kernel
    writer.join();
    FAIL() << "the write blocked";
  }
  writer.join();
  EXPECT_EQ(result.get(), "timeout");
}

TEST(PrintWriterTest, WriteErrorsOnlyLeaveADebugLine) {
  struct Case {
    const char* name;
    bool peerGone;
    bool writerClosed;
    int err;
  };
  const Case kCases[] = {
      {"peer gone", true, false, EPIPE},
      {"writer closed", false, true, EBADF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DebugLog log;
    Pair p = unixPair();
    PrintWriter out(p.a.get());
    if (c.peerGone) p.b.reset();
    if (c.writerClosed) out.close();
    EXPECT_NO_THROW(out.print("hello"));
    std::string line = std::string("PrintWriter::write write: errno = ") + std::to_string(c.err) +
                       " <" + std::strerror(c.err) + ">\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }
}

TEST(PrintWriterTest, OwnsACloseOnExecDuplicate) {
  Pair p = unixPair(0);  // the original is inheritable; the writer's copy must not be
  PrintWriter out(p.a.get());
  ASSERT_GE(out.getFD(), 0);
  EXPECT_NE(out.getFD(), p.a.get());
  EXPECT_TRUE(::fcntl(out.getFD(), F_GETFD) & FD_CLOEXEC);

  PrintWriter moved(std::move(out));
  EXPECT_EQ(out.getFD(), -1);  // NOLINT(bugprone-use-after-move): left closed on purpose
  moved.print("1");
  moved.close();
  moved.close();  // closing twice is harmless
  EXPECT_EQ(moved.getFD(), -1);

  // Closing the writer leaves the descriptor it was built on open.
  writeAll(p.a.get(), "2");
  p.a.reset();
  EXPECT_EQ(readToEnd(p.b.get()), "12");
}

TEST(PrintWriterTest, FailedDupThrowsWithErrno) {
  try {
    PrintWriter out(-1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    std::string expected = std::string("PrintWriter::PrintWriter: dup ") + std::to_string(EBADF) +
                           " " + std::strerror(EBADF);
    EXPECT_EQ(e.getMessage().str(), expected);
  }
}

// ---------------------------------------------------------------------------------------
// Socket

TEST(SocketTest, PeerNameOfAUnixPairIsUnknown) {
  Pair p = unixPair();
  Socket s(std::move(p.a), 0);
  EXPECT_EQ(s.getPeerName(), "unknown");
}

TEST(SocketTest, PeerNameOnLoopbackIsKeptWhenTheLookupFails) {
  Pair p = tcpPair();
  Socket s(std::move(p.b));
  EXPECT_EQ(s.getPeerName(), "127.0.0.1");

  // The peer resets the connection; from then on the lookup fails.
  linger reset{1, 0};
  ::setsockopt(p.a.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  p.a.reset();
  pollfd pfd{s.getFD(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  char c;
  ASSERT_LT(::read(s.getFD(), &c, 1), 0);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ASSERT_NE(::getpeername(s.getFD(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(s.getPeerName(), "127.0.0.1");
}

// The peer sent more than the server read, and waits for the end of the answer before it
// closes its side. Closing must deliver the whole answer, still queued in the kernel, and an
// orderly end while the server is still draining, not a reset that throws the queue away.
TEST(SocketTest, CloseDeliversTheQueuedDataThenEndOfStream) {
  Pair p = tcpPair(8192);
  writeAll(p.a.get(), "GET / HTTP/1.0\r\n" + std::string(20000, 'h'));
  std::string got;
  std::thread client([&] {
    got = readToEnd(p.a.get());
    ::shutdown(p.a.get(), SHUT_WR);  // ends the server's drain
  });
  const std::string answer = pattern(1 << 20);
  auto s = std::make_unique<Socket>(std::move(p.b), 30000);
  EXPECT_EQ(s->getInputStream().capacity(), 4096);
  EXPECT_EQ(s->getInputStream().read(), 'G');
  writeAll(s->getFD(), answer);
  auto start = Clock::now();
  s.reset();
  auto took = Clock::now() - start;
  client.join();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_LT(took, seconds(15));  // the peer saw the end before the drain limit
}

TEST(SocketTest, DrainIsBoundedInAllByTheLimit) {
  struct Case {
    const char* name;
    bool keepsSending;
  };
  const Case kCases[] = {{"silent peer", false}, {"peer that keeps sending", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p = unixPair();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      if (!c.keepsSending) return;
      const std::string chunk(1000, 's');
      // Ends when the socket is closed (EPIPE), or after a while if the close never comes.
      auto giveUp = Clock::now() + seconds(30);
      while (!stop && Clock::now() < giveUp) {
        if (::send(p.a.get(), chunk.data(), chunk.size(), 0) < 0) return;
      }
    });
    auto start = Clock::now();
    { Socket s(std::move(p.b), 300); }
    auto took = Clock::now() - start;
    stop = true;
    sender.join();
    EXPECT_LT(took, seconds(5));
    char buf[16];
    EXPECT_LE(::recv(p.a.get(), buf, sizeof buf, MSG_DONTWAIT), 0);  // closed: end or error
  }
}

TEST(SocketTest, DescriptorClosedByItsUserIsLeftAlone) {
  Pair p = unixPair();
  Pair other = pipePair();
  int number = p.a.get();
  auto s = std::make_unique<Socket>(std::move(p.a));
  ::close(number);
  s->descriptorClosedByUser();
  // The number now belongs to another file, which destroying the socket must not close.
  UniqueFd reused(::fcntl(other.b.get(), F_DUPFD_CLOEXEC, number));
  ASSERT_EQ(reused.get(), number);
  s.reset();
  EXPECT_NE(::fcntl(number, F_GETFD), -1);
}

}  // namespace
