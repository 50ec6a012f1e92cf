/*
 * Opens the TCP connection, reads the greeting and exchanges command lines with the server.
 * Received bytes collect in buffer_, where consumed_ marks how far lines have been taken; fill
 * appends at the end and takeLine cuts from the front. readLine joins the two under a deadline,
 * and enter and command are loops over readLine. The order is construct, enter, then commands, one
 * at a time, since a reply is recognised only by its place in the stream. Failures are thrown as
 * Exception.
 */
#include "Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Terminal.h"

namespace {

// Applies to each address tried, so a host with three silent addresses can take 30 seconds to
// fail.
constexpr std::chrono::seconds kConnectTime{10};
// Replies to a command come at once, except while a burn or an upload runs, which read lines
// themselves: a server silent this long has gone.
constexpr std::chrono::seconds kReplyTime{120};

// Tries one address. The socket starts non-blocking so that poll, not the system's own much longer
// timeout, bounds the wait. On failure the result is an invalid descriptor and the reason is left
// in failure.
UniqueFd connectOne(const addrinfo& a, std::string& failure) {
  UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (!fd.valid()) {
    failure = std::strerror(errno);
    return fd;
  }
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      failure = std::strerror(errno);
      return UniqueFd();
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTime).count()));
    if (n == 0) {
      failure = "no answer";
      return UniqueFd();
    }
    // A socket also polls as writable when the connect has failed; only SO_ERROR tells the two
    // apart.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (n < 0 || error != 0) {
      failure = std::strerror(n < 0 ? errno : error);
      return UniqueFd();
    }
  }
  // Blocking from here on: sends wait for room, reads are preceded by poll.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Commands are short lines that each wait for a reply, so they must not be held back to be
  // joined with later data.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

Connection::Connection(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string where = host + ":" + std::to_string(port);
  if (int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); e != 0) {
    throw Exception(String("cannot connect to " + where + ": " + ::gai_strerror(e)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> found(list, ::freeaddrinfo);
  std::string failure = "no address";
  // Stops at the first address that connects; if none does, failure holds the reason of the last
  // one tried.
  for (addrinfo* a = found.get(); a != nullptr && !fd_.valid(); a = a->ai_next) {
    fd_ = connectOne(*a, failure);
  }
  if (!fd_.valid()) throw Exception(String("cannot connect to " + where + ": " + failure));
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.ss_family == AF_INET) {
    loopback_ = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
}

void Connection::enter(bool bySilence) {
  // Silence makes the server greet after ten seconds; "KivP" at once.
  if (!bySilence) send("KivP\r\n");
  for (;;) {
    // The limit starts afresh with each greeting line; 30 seconds leaves room for the ten the
    // server waits.
    std::optional<std::string> line = readLine(bySilence ? std::chrono::seconds(30) : kReplyTime);
    if (!line) throw Exception("the server sent no greeting");
    Reply r = parseReply(*line);
    if (r.kind == Reply::Kind::kHint) {
      // Stored by first word and in full, so hasFeature answers to either; a one-word hint is
      // stored once.
      features_.insert(r.text.substr(0, r.text.find(' ')));
      features_.insert(r.text);
    }
    if (r.kind == Reply::Kind::kErr) throw Exception(String(r.text));
    if (r.kind == Reply::Kind::kOk) return;
  }
}

bool Connection::lineBuffered() const { return buffer_.find('\n', consumed_) != std::string::npos; }

std::optional<std::string> Connection::takeLine() {
  size_t end = buffer_.find('\n', consumed_);
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(consumed_, end - consumed_);
  consumed_ = end + 1;
  // Erasing shifts the rest of the buffer, so it is done once per 64 KB taken, not for each line.
  if (consumed_ > 65536) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (onLine) onLine(line);
  return line;
}

// The socket is blocking, hence MSG_DONTWAIT. A full piece means more may be waiting, so it reads
// again; a shorter one ends the call.
bool Connection::fill() {
  char piece[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(piece, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof piece) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// The deadline covers the whole line: bytes of an unfinished line do not extend it. A line already
// buffered is returned even with a deadline of 0.
std::optional<std::string> Connection::readLine(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (std::optional<std::string> line = takeLine()) return line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal cuts poll short; unless the user interrupted, the wait resumes with the time left.
    if (n < 0 && errno == EINTR) {
      if (interrupted()) throw Exception("interrupted");
      continue;
    }
    if (n > 0 && !fill()) throw Exception("the server closed the connection");
  }
}

void Connection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // May accept only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed connection into an error here, where SIGPIPE would end the process.
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("the server closed the connection");
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> Connection::command(const std::string& line,
                                             const std::function<void(const std::string&)>& each) {
  send(line + "\n");
  std::vector<std::string> lines;
  for (;;) {
    // The time limit is per line, so a long reply may take longer in total as long as lines keep
    // coming.
    std::optional<std::string> next = readLine(kReplyTime);
    if (!next)
      throw Exception(String("no answer from the server to " + line.substr(0, line.find(' '))));
    lines.push_back(*next);
    if (parseReply(*next).final()) return lines;
    if (each) each(*next);
  }
}

std::string Connection::expectOk(const std::string& line) {
  std::vector<std::string> lines = command(line);
  // lines is never empty here: command returns only after storing a final line.
  Reply r = parseReply(lines.back());
  if (r.kind == Reply::Kind::kErr) throw Exception(String(r.text));
  return r.text;
}
