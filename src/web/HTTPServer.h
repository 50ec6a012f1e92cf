#pragma once
// The HTTP side of one connection: it reads the request (line, headers and a form's body
// within the request time limit), answers it with one response and logs the access line. A
// request whose method word is "KivP" turns the connection into a command session instead;
// the bytes the client sent after that line go to the session.
//
// Lives on the connection's thread for one request; holds the connection's socket and its
// peer's address. Forms for the configuration editor are answered one at a time, and the
// editor's pages are built, under the form lock (the post, its reload and its page hold it);
// arguments for the client application's start file wait in JNLPArguments.

#include <string_view>

#include "base/StringBuffer.h"
#include "core/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

class HTTPServer {
 public:
  explicit HTTPServer(Socket& socket) : socket_(socket) {}
  void run();

  // Builds the answer to a GET, HEAD or POST whose uri has been checked (it starts with "/"
  // and holds no ".."): a file of the web root as it is, or an HTML or JNLP template filled
  // in (PageTemplate.h). showLog puts the log excerpt into the editor's pages; configPage
  // gives a page outside "/config/" the editor's substitutions. Throws when the page cannot
  // be made: run then answers 404 (GET, HEAD) or 501 (POST).
  void serve(HTTPRequest& request, HTTPResponse& response, bool showLog, bool configPage);

  // Every occurrence of pattern in page replaced, the replacements never searched again.
  static void replace(StringBuffer& page, std::string_view pattern, std::string_view replacement);

  // The address the peer of socket reached this server at, for answers whose request named no
  // host that may be shown: an IPv6 address in brackets.
  static String ownAddress(const Socket& socket);

 private:
  // The start pages of the client application that fit what the web root holds.
  static void mapStartPage(HTTPRequest& request);
  // A POST: a form for the configuration editor is read and decoded, handed to the editor,
  // followed by the reload it asks for (or, for the support form, the clearing of a warning),
  // and its page served; false when its body did not arrive in time and the connection ends
  // without an answer.
  bool answerPost(HTTPRequest& request, StreamInput& input, HTTPResponse& response, bool& served);
  // The rest of the "KivP" line goes; then the session takes the connection and everything
  // read after that line. A line that does not end in time ends the connection.
  void handOver(StreamInput& input);

  Socket& socket_;
  String peer_;
};
