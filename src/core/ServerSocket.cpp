#include "core/ServerSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "core/Log.h"

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds retryDelay)
    : port_(port) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) throw Exception("socket() failed");

  int on = 1;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    Log::get().write(1, "SO_REUSEADDR activated");
  } else {
    int err = errno;
    Log::get().write(1, String::tmpRoot.append("set SO_REUSEADDR: errno = ")
                            .append(err)
                            .append(" <")
                            .append(std::strerror(err))
                            .append(">"));
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int attempt = 1;; ++attempt) {
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Only a port in use can become free by waiting; a refusal (a privileged port for a
    // user without the right) stays a refusal.
    if (errno != EADDRINUSE || attempt >= bindAttempts) {
      throw Exception("cannot bind socket to port %d", port);
    }
    std::this_thread::sleep_for(retryDelay);
  }
  // A backlog of a few connections makes a burst (a page with its images, a client with
  // several copies) lose SYNs and wait a second per retransmission; the kernel's default
  // limit queues them instead.
  if (::listen(fd_.get(), SOMAXCONN) != 0) throw Exception("listen() failed");
}

std::unique_ptr<Socket> ServerSocket::accept() {
  int fd;
  do {
    fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    lastError_ = errno;
    throw Exception("accept() failed on port %d", port_);
  }
  return std::make_unique<Socket>(UniqueFd(fd));
}
