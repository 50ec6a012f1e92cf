#include "web/HTTPServer.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/TimeLimits.h"
#include "core/Version.h"
#include "protocol/Server.h"

std::string errorBody(int status, const std::string& reason) {
  return "<html>\n<head><title>" + reason + "</title></head>\n<body><h1>Error " +
         std::to_string(status) + ": " + reason + "</h1></body>\n</html>\n";
}

int HTTPServer::read() {
  InputStream& in = socket_.getInputStream();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (!in.available(static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
    timedOut_ = true;
    return -1;
  }
  return in.read();
}

std::string HTTPServer::methodWord() {
  InputStream& in = socket_.getInputStream();
  int c;
  // Blanks and control bytes before the word are skipped; a line end or the end of input
  // comes before any word.
  do {
    c = read();
    if (c < 0 || c == '\r' || c == '\n') return "";
  } while (c <= 32);
  std::string word;
  if (c == ':' || c == ',') return std::string(1, static_cast<char>(c));
  while (c > 32 && c != ':' && c != ',' && word.size() < 1024) {
    word += static_cast<char>(c);
    in.mark(1);
    c = read();
  }
  if (c >= 0) in.reset();
  return word;
}

void HTTPServer::run() {
  deadline_ = Clock::now() + TimeLimits::get().request;
  std::string method = methodWord();
  if (timedOut_) {
    Log::get().write(3, "HTTP request not complete in time: connection closed");
    return;
  }
  if (strcasecmp(method.c_str(), "KivP") == 0) {
    // A client that does not want to wait ten seconds says so with this method word. The
    // rest of its line goes; whatever it sent after the line is its first commands.
    for (int c = read(); c >= 0 && c != '\n'; c = read()) {
    }
    if (timedOut_) {
      Log::get().write(3, "HTTP request not complete in time: connection closed");
      return;
    }
    runCommandSession(socket_, socket_.getInputStream().takeBuffered());
    return;
  }
  std::string body = errorBody(501, "Not Implemented");
  std::string head = std::string("HTTP/1.0 501 Not Implemented\r\nServer: ") + kProgramName + "/" +
                     kVersion +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: text/html\r\n\r\n";
  PrintWriter out(socket_.getFD());
  out.print((head + body).c_str());
}
