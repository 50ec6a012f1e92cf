/*
 * Wraps a connected descriptor from construction to an orderly close. The destructor first ends
 * the sending side, then lets drain read until the peer closes, an error occurs or the time is up,
 * and only then closes the descriptor.
 */
#include "core/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// in_ reads from the descriptor that fd_ owns, so fd_ must stay declared before in_: members are
// initialised in the order of declaration.
Socket::Socket(UniqueFd fd, int drainLimitMs)
    : fd_(std::move(fd)), in_(fd_.get(), kInputCapacity), drainLimitMs_(drainLimitMs) {}

Socket::~Socket() {
  if (!fd_.valid()) return;
  ::shutdown(fd_.get(), SHUT_WR);
  drain();
  fd_.reset();
}

void Socket::drain() {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(drainLimitMs_);
  char discard[4096];
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms still waits 1 ms instead of counting as expired.
    // The deadline is set once, so arriving data does not extend it; with a limit of 0 nothing is
    // read.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Not blocking even if the readiness was stale: a destructor must not hang.
    ssize_t got = ::recv(fd_.get(), discard, sizeof discard, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return;
  }
}

String Socket::getPeerName() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_INET) {
    return peerName_;
  }
  char text[INET_ADDRSTRLEN];
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return peerName_;
  peerName_ = String(text);
  return peerName_;
}

// A silent peer is given up after about 60 + 6 * 10 = 120 seconds. The chain stops at the first
// refused option, and those set before it stay set.
bool Socket::keepAlive() {
  int fd = fd_.get();
  int on = 1;
  int idle = 60;
  int interval = 10;
  int count = 6;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

bool Socket::noDelay() {
  int on = 1;
  return ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}
