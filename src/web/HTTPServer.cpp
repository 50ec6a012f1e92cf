#include "web/HTTPServer.h"

#include <strings.h>

#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Version.h"
#include "protocol/Server.h"

std::string errorBody(int status, const std::string& reason) {
  return "<html>\n<head><title>" + reason + "</title></head>\n<body><h1>Error " +
         std::to_string(status) + ": " + reason + "</h1></body>\n</html>\n";
}

std::string HTTPServer::methodWord() {
  InputStream& in = socket_.getInputStream();
  int c;
  // Blanks and control bytes before the word are skipped; a line end or the end of input
  // comes before any word.
  do {
    c = in.read();
    if (c < 0 || c == '\r' || c == '\n') return "";
  } while (c <= 32);
  std::string word;
  if (c == ':' || c == ',') return std::string(1, static_cast<char>(c));
  while (c > 32 && c != ':' && c != ',' && word.size() < 1024) {
    word += static_cast<char>(c);
    in.mark(1);
    c = in.read();
  }
  if (c >= 0) in.reset();
  return word;
}

void HTTPServer::run() {
  std::string method = methodWord();
  if (strcasecmp(method.c_str(), "KivP") == 0) {
    // A client that does not want to wait ten seconds says so with this method word.
    runCommandSession(socket_);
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
