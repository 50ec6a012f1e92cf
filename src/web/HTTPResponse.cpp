/*
 * Builds an HTTP answer piece by piece, writes it to the connection and formats its access-log
 * line. The setters store each header as a finished line ending in CR LF, or leave it empty, so
 * head() only joins them and an unset header leaves no trace. send() writes that head, then the
 * text, then the file, and counts the body bytes. The access line reads that count, so an answer
 * is logged after it has been sent.
 */
#include "web/HTTPResponse.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "base/Exception.h"
#include "core/Log.h"
#include "core/Version.h"
#include "web/HTTPRequest.h"

namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 404:
      return "Not Found";
    case 501:
      return "Not Implemented";
    default:
      // Null tells setStatus() to leave the phrase as it was.
      return nullptr;
  }
}

}  // namespace

// The status is set before the body, because errorBody() builds the page from status_ and reason_
// as they are at that moment: for 404 the heading reads "Error 404: Not Found".
HTTPResponse HTTPResponse::errorPage(int status) {
  HTTPResponse response;
  response.setStatus(status);
  response.setBody(response.errorBody(), "text/html");
  return response;
}

HTTPResponse HTTPResponse::redirect(const String& address) {
  HTTPResponse response = errorPage(301);
  response.setLocation(address);
  return response;
}

HTTPResponse HTTPResponse::notFound() { return errorPage(404); }

HTTPResponse HTTPResponse::notImplemented() { return errorPage(501); }

void HTTPResponse::setStatus(int status) {
  status_ = status;
  if (const char* reason = reasonOf(status)) reason_ = String(reason);
}

void HTTPResponse::setLocation(const String& address) {
  locationLine_ = String::tmpRoot.append("Location: ").append(address).append("\r\n");
}

void HTTPResponse::setBody(const String& text, const String& type) {
  lengthLine_ = String::tmpRoot.append("Content-Length: ").append(text.length()).append("\r\n");
  typeLine_ = String::tmpRoot.append("Content-Type: ").append(type).append("\r\n");
  body_ = text;
}

void HTTPResponse::setFile(const String& path) {
  // The "e" closes the descriptor on exec, so a program started by this process does not inherit
  // it.
  UniqueFile file(std::fopen(path.cstr(), "rbe"));
  if (!file) throw Exception(String::tmpRoot.append("Cannot open ").append(path));
  struct stat st {};
  // The size is taken from the open file, not from the path, so a file renamed over the path
  // meanwhile cannot make the length describe another file. When fstat fails, the announced length
  // is 0.
  int64_t size = ::fstat(fileno(file.get()), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  file_ = std::move(file);
  lengthLine_ = String::tmpRoot.append("Content-Length: ").append(size).append("\r\n");
  typeLine_ =
      String::tmpRoot.append("Content-Type: ").append(contentType(path.view())).append("\r\n");
}

String HTTPResponse::errorBody() const {
  return String::tmpRoot.append("<html>\n<head><title>")
      .append(reason_)
      .append("</title></head>\n<body><h1>Error ")
      .append(status_)
      .append(": ")
      .append(reason_)
      .append("</h1></body>\n</html>\n");
}

const char* HTTPResponse::contentType(std::string_view path) {
  struct Ending {
    std::string_view ending;
    const char* type;
  };
  static constexpr Ending kTypes[] = {
      {".html", "text/html"},        {".ico", "image/x-icon"},
      {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
      {".png", "image/png"},         {".gif", "image/gif"},
      {".jpg", "image/jpeg"},        {".java", "text/plain"},
      {".txt", "text/plain"},        {".properties", "text/plain"},
  };
  for (const Ending& e : kTypes) {
    // Letter case counts: "A.HTML" matches nothing here and, having a dot, ends as
    // application/octet-stream.
    if (path.ends_with(e.ending)) return e.type;
  }
  // A name without any dot, in the whole path, is taken for text (README, COPYING).
  if (path.find('.') == std::string_view::npos) return "text/plain";
  return "application/octet-stream";
}

String HTTPResponse::head() const {
  return String::tmpRoot.append("HTTP/1.0 ")
      .append(status_)
      .append(" ")
      .append(reason_)
      .append("\r\n")
      .append(locationLine_)
      .append("Server: ")
      .append(kProgramName)
      .append("/")
      .append(kVersion)
      .append("\r\nConnection: close\r\n")
      .append(lengthLine_)
      .append(typeLine_)
      .append("\r\n");
}

// Leaves bytesSent_ at 0, so a HEAD request is logged with no body bytes.
void HTTPResponse::sendHead(PrintWriter& out) {
  out.print(head());
  out.flush();
}

void HTTPResponse::send(PrintWriter& out) {
  sendHead(out);
  out.print(body_);
  // Assigned, not added: the count starts with the text, and the loop below adds the file's pieces
  // to it.
  bytesSent_ = body_.length();
  if (!file_) return;
  char piece[kFilePiece];
  for (;;) {
    size_t n = std::fread(piece, 1, sizeof piece, file_.get());
    // fread returns 0 at the end of the file and also on a read error; both end the body. A file
    // of 5000 bytes goes out as 4096 and then 904.
    if (n == 0) break;
    out.write(piece, 0, static_cast<int>(n));
    bytesSent_ += static_cast<int64_t>(n);
  }
}

String accessLine(const String& peer, const HTTPRequest& request, const HTTPResponse& response,
                  const struct tm& local) {
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 103 and 0 print as 2003-01.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return String::tmpRoot.append(peer)
      .append(" - - [")
      .append(stamp)
      .append("] \"")
      .append(request.method())
      .append(" ")
      .append(request.uri())
      .append(" ")
      .append(request.protocol())
      .append("\" ")
      .append(response.status())
      .append(" ")
      .append(response.bytesSent());
}

void logAccess(const String& peer, const HTTPRequest& request, const HTTPResponse& response) {
  time_t now = std::time(nullptr);
  // localtime_r fills this thread's own struct; localtime would share one static result among the
  // connection threads.
  struct tm local {};
  ::localtime_r(&now, &local);
  Log::get().write(1, accessLine(peer, request, response, local));
}
