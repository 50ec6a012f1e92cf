#include "web/StatusServer.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/ServerSocket.h"
#include "core/Socket.h"
#include "core/TimeLimits.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace {

const char* const kCategory = "StatusServer";

// Reads the request on socket and answers it with the redirect to the main port.
void answer(Socket& socket) {
  const TimeLimits& limits = TimeLimits::get();
  StreamInput input(socket.getInputStream(), StreamInput::Clock::now() + limits.request);
  std::optional<HTTPRequest> request;
  try {
    request.emplace(input);
  } catch (const Exception&) {
    // A peer that stalled is no malformed request; it is told apart in the log.
    if (input.timedOut()) throw Exception("timeout");
    throw;
  }
  // Without a Host header the host stays empty; a header that names no host or address is
  // not echoed, the address the peer reached stands in for it.
  String host = request->host();
  if (host.isEmpty() && request->hostGiven()) host = HTTPServer::ownAddress(socket);
  int port = static_cast<uint16_t>(Config::get().getActiveInt("portNo"));
  HTTPResponse response = HTTPResponse::redirect(
      String::tmpRoot.append("http://").append(host).append(":").append(port));
  PrintWriter out(socket.getFD(), static_cast<int>(limits.request.count()));
  response.send(out);
}

}  // namespace

void StatusServer::run() {
  Log& log = Log::get();
  log.debug(kCategory, "started");
  std::optional<ServerSocket> server;
  try {
    // One attempt: the main port was bound already, so an old daemon has let go of its ports,
    // and whatever holds this one now will not give it up for waiting.
    server.emplace(port_, 1);
  } catch (const Exception& e) {
    log.write(1, String::tmpRoot.append("StatusServer: ").append(e.getMessage()));
    return;
  }
  for (int n = 1;; ++n) {
    std::unique_ptr<Socket> socket;
    try {
      socket = server->accept();
      log.debug(kCategory, "Status-Request %d accepted", n);
      answer(*socket);
      socket->setDrainLimit(kDrainLimitMs);
      socket.reset();
      log.debug(kCategory, "Status-Request %d terminated", n);
    } catch (const Exception& e) {
      log.debug(kCategory, String::tmpRoot.append("Exception: ").append(e.getMessage()));
      if (socket) {
        // Nothing was answered, or the peer does not take the answer: no reason to wait.
        socket->setDrainLimit(0);
      } else if (server->lastError() == EMFILE || server->lastError() == ENFILE) {
        // Out of descriptors: give the connection threads time to close some.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}
