#include "web/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/TimeLimits.h"
#include "core/Version.h"
#include "protocol/Server.h"
#include "web/AcceptLanguage.h"
#include "web/JNLPArguments.h"
#include "web/PageTemplate.h"
#include "web/Status.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void logTimeout() { Log::get().write(3, "HTTP request not complete in time: connection closed"); }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

void HTTPServer::replace(StringBuffer& page, std::string_view pattern,
                         std::string_view replacement) {
  replaceAll(page, pattern, replacement);
}

String HTTPServer::ownAddress(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getsockname(socket.getFD(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return String("localhost");
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
      return String(text);
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return String(std::string("[") + text + "]");
  }
  if (address.ss_family != AF_INET) return String("localhost");
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  return String(text);
}

void HTTPServer::serve(HTTPRequest& request, HTTPResponse& response, bool showLog,
                       bool configPage) {
  Config& config = Config::get();
  std::string root = webRoot();

  // The status page's state for programs: made by the server, never read from the web root.
  if (request.uri().equals("/status.json") || request.uri().equals("/metrics")) {
    StatusState state = Status::get().state();
    if (request.uri().equals("/status.json")) {
      response.setBody(String(Status::json(state)), "application/json");
    } else {
      response.setBody(String(Status::metrics(state)), "text/plain; version=0.0.4");
    }
    return;
  }

  int interval = 0;
  if (request.uri().startsWith("/status.html?interval=")) {
    interval = refreshInterval(request.uri().view());
    request.setUri("/status.html");
  }
  String uri = request.uri();
  std::string query;
  if (JNLPArguments::splitQuery(uri, query)) {
    request.setUri(uri);
    JNLPArguments::get().capture(query, peer_);
  }

  std::string path = root + "/" + uri.str();
  if (isDirectory(path)) {
    path += "/index.html";
  } else if (!exists(path) && uri.equals("/index.html")) {
    // A web root without a start page of its own starts with the status.
    uri = String("/status.html");
    request.setUri(uri);
    path = root + "/status.html";
  }

  bool html = path.ends_with(".html") || path.ends_with(".htm");
  bool jnlp = path.ends_with(".jnlp");
  if (!html && !jnlp) {
    response.setFile(String(path));
    return;
  }

  StringBuffer page = request.acceptLanguage().readLocalized(path);
  String host = request.host().isEmpty() ? ownAddress(socket_) : request.host();
  PageTemplate filler(config, root, request.acceptLanguage(), uri, host);
  filler.setInterval(interval);
  filler.setShowLog(showLog);
  if (uri.equals("/status.html") && config.getErrorLevel() >= Config::kError) {
    // A broken configuration may have been mended meanwhile: the status page tries again.
    Server::reloadWhenIdle();
  }
  filler.pageParts(page);
  if (uri.startsWith("/config/") || configPage) filler.editorParts(page);
  filler.generalParts(page);
  if (jnlp) JNLPArguments::get().insert(page, peer_);
  response.setBody(String(std::move(page)), jnlp ? "application/x-java-jnlp-file" : "text/html");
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
  Config& config = Config::get();
  MutexLock guard(Server::configFormLock());
  bool showLog = false;
  bool configPage = false;
  try {
    ConfigEditor(config).handleConfigPost(String(request.form()));
    showLog = true;
    if (request.uri().indexOf("/support.html") >= 0) {
      // The support form clears a warning; an error stays until it is mended.
      if (config.getErrorLevel() <= 99) config.clearError();
    } else {
      Server::reloadWhenIdleDuringPost();
    }
  } catch (const Exception& e) {
    Log::get().write(5, String::tmpRoot.append("HTTPServer::run(): ").append(e.getMessage()));
    if (request.uri().indexOf("/support.html") >= 0) {
      // The support page outside "/config/" tells what went wrong.
      request.setUri("/support.html");
      configPage = true;
    }
  }
  try {
    serve(request, response, showLog, configPage);
    served = true;
  } catch (const Exception&) {
    response = HTTPResponse::notImplemented();
  }
  // The next page starts from the file's values again, without this post's messages.
  for (const String& name : config.itemNames()) {
    config.resetEditorValue(name.cstr());
    config.setMessage(name.cstr(), String());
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
  peer_ = socket_.getPeerName();
  const String& peer = peer_;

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
        if (request.uri().startsWith("/config/")) {
          // An editor page shows editor values: none that a post is in the middle of setting.
          MutexLock guard(Server::configFormLock());
          serve(request, response, false, false);
        } else {
          serve(request, response, false, false);
        }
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
