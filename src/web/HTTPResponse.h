#pragma once
// One HTTP/1.0 answer: status, the header lines the server sends, and a body that is a text,
// a file, or the text followed by the file. Every answer closes its connection ("Connection:
// close"). Belongs to the connection thread that builds it; no locking. Owns the file it
// sends, which it closes when it is destroyed or given another.
//
// A file is sent in pieces of 4096 bytes as it is read, never held whole.

#include <cstdint>
#include <ctime>
#include <string>

#include "base/String.h"
#include "core/PrintWriter.h"
#include "core/UniqueFile.h"

class HTTPRequest;

class HTTPResponse {
 public:
  static constexpr int kFilePiece = 4096;

  // 200 "OK", no header lines of its own, no body.
  HTTPResponse() = default;
  HTTPResponse(HTTPResponse&&) = default;
  HTTPResponse& operator=(HTTPResponse&&) = default;

  // An answer with the HTML error page of its status as body: 301 with the location, 404,
  // 501.
  static HTTPResponse redirect(const String& address);
  static HTTPResponse notFound();
  static HTTPResponse notImplemented();

  // 200, 301, 404 and 501 come with their reason phrase; any other code keeps the phrase it
  // had.
  void setStatus(int status);
  int status() const { return status_; }
  const String& reason() const { return reason_; }
  void setLocation(const String& address);
  void setBody(const String& text, const String& type);
  // The file at path as the body, typed by its name; throws "Cannot open " + path.
  void setFile(const String& path);
  // The HTML page that tells the status.
  String errorBody() const;

  // The content type for a file name, by its ending.
  static const char* contentType(std::string_view path);

  // The status line and header lines, with the empty line that ends them.
  String head() const;
  // Writes the head; for a HEAD request, the whole answer.
  void sendHead(PrintWriter& out);
  // Writes the head, the text body and the file.
  void send(PrintWriter& out);
  // The body bytes that send() has written.
  int64_t bytesSent() const { return bytesSent_; }

 private:
  static HTTPResponse errorPage(int status);

  int status_ = 200;
  String reason_{"OK"};
  String locationLine_;
  String lengthLine_;
  String typeLine_;
  String body_;
  UniqueFile file_;
  int64_t bytesSent_ = 0;
};

// The access-log line of an answered request: peer, local time, request line, status and
// body bytes, for example
//   127.0.0.1 - - [2003-01-31 09:05:07] "GET /index.html HTTP/1.0" 200 5120
String accessLine(const String& peer, const HTTPRequest& request, const HTTPResponse& response,
                  const struct tm& local);
// Logs that line, stamped with the current local time, at level 1.
void logAccess(const String& peer, const HTTPRequest& request, const HTTPResponse& response);
