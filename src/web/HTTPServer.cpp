#include "web/HTTPServer.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/TimeLimits.h"
#include "core/Version.h"
#include "protocol/Server.h"
#include "web/AcceptLanguage.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void logTimeout() { Log::get().write(3, "HTTP request not complete in time: connection closed"); }

}  // namespace

void HTTPServer::mapStartPage(HTTPRequest& request) {
  const String& uri = request.uri();
  if (!uri.endsWith(".html")) return;
  std::string root = webRoot();
  bool netscape = uri.equals("/Trellis/4netscape.html");
  if (netscape && !exists(root + "/Trellis/4netscape/swing.jar")) {
    request.setUri("/Trellis/4netscape/swing.html");
  }
  if (netscape || request.uri().endsWith("/4MJR.html") ||
      request.uri().endsWith("/4pluginIE.html") || request.uri().endsWith("/4pluginRSA.html")) {
    // The plug-in's files carry the version without its letter.
    std::string version(kVersion);
    if (version.size() == 6) version.resize(5);
    if (!exists(root + "/Trellis/4pluginRSA/Trellis.jar") ||
        !exists(root + "/Trellis/4pluginRSA/version-" + version)) {
      request.setUri("/Trellis/4pluginRSA/info.html");
    }
  }
}

void HTTPServer::serve(HTTPRequest& request, HTTPResponse& response) {
  static_cast<void>(request);
  // No page is made here yet: every request that gets this far is told so.
  response = HTTPResponse::notImplemented();
}

void HTTPServer::handOver(StreamInput& input) {
  int c;
  do {
    c = input.read();
  } while (c >= 0 && c != '\n');
  if (input.timedOut()) {
    logTimeout();
    return;
  }
  runCommandSession(socket_, socket_.getInputStream().takeBuffered());
}

bool HTTPServer::answerPost(HTTPRequest& request, StreamInput& input, HTTPResponse& response,
                            bool& served) {
  // Forms are taken by the configuration editor only.
  if (!request.uri().startsWith("/config/")) {
    response = HTTPResponse::notImplemented();
    return true;
  }
  Log::get().write(2, String::tmpRoot.append("POST ").append(request.uri()));
  std::string body = request.readBody(input);
  if (input.timedOut()) {
    logTimeout();
    return false;
  }
  request.setForm(decodeForm(body));
  try {
    serve(request, response);
    served = true;
  } catch (const Exception&) {
    response = HTTPResponse::notImplemented();
  }
  return true;
}

void HTTPServer::run() {
  Log& log = Log::get();
  log.write(6, String::tmpRoot.append("HTTPServer::run() start ").append(socket_.getFD()));
  StreamInput input(socket_.getInputStream(),
                    StreamInput::Clock::now() + TimeLimits::get().request);
  std::optional<HTTPRequest> parsed;
  try {
    parsed.emplace(input);
  } catch (const Exception&) {
    // A request cut off by its time limit is no malformed one: it says so in its own words.
    if (!input.timedOut()) throw;
    logTimeout();
    return;
  }
  HTTPRequest& request = *parsed;
  String peer = socket_.getPeerName();

  HTTPResponse response;
  bool served = false;  // built by serve(): a HEAD request gets its head only
  if (request.isKnownMethod()) {
    log.write(6, String::tmpRoot.append(peer)
                     .append(" <")
                     .append(request.method())
                     .append("> <")
                     .append(request.uri())
                     .append("> <")
                     .append(request.protocol())
                     .append(">"));
    if (!request.bodyAcceptable()) {
      response = HTTPResponse::notImplemented();
    } else if (request.uri().indexOf("..") >= 0 || !request.uri().startsWith("/")) {
      response = HTTPResponse::notFound();
    } else if (!request.isMethod("POST")) {
      try {
        mapStartPage(request);
        if (request.uri().endsWith("/")) request.setUri(request.uri().append("index.html"));
        serve(request, response);
        served = true;
      } catch (const Exception&) {
        // What was missing is no business of the browser's.
        response = HTTPResponse::notFound();
      }
      log.write(6, "HTTPServer::run() OK");
    } else if (!answerPost(request, input, response, served)) {
      return;
    }
  } else if (request.isMethod("KivP")) {
    // A client that does not want to wait ten seconds says so with this method word; no
    // answer and no access line are written for it.
    handOver(input);
    return;
  } else {
    response = HTTPResponse::notImplemented();
  }

  try {
    PrintWriter out(socket_.getFD());
    if (served && request.isMethod("HEAD")) {
      response.sendHead(out);
    } else {
      response.send(out);
    }
  } catch (const Exception& e) {
    log.write(2, e.getMessage());
  }
  logAccess(peer, request, response);
  log.write(6, "HTTPServer::run() end");
}
