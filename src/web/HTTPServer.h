#pragma once
// The HTTP side of one connection: it reads the request (line, headers and a form's body
// within the request time limit), answers it with one response and logs the access line. A
// request whose method word is "KivP" turns the connection into a command session instead;
// the bytes the client sent after that line go to the session.
//
// Lives on the connection's thread for one request; holds only the connection's socket.

#include "core/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

class HTTPServer {
 public:
  explicit HTTPServer(Socket& socket) : socket_(socket) {}
  void run();

  // Builds the answer to a GET, HEAD or POST whose uri has been checked (it starts with "/"
  // and holds no ".."); a POST's decoded form is in the request. Throws when the page cannot
  // be made: run then answers 404 (GET, HEAD) or 501 (POST).
  void serve(HTTPRequest& request, HTTPResponse& response);

 private:
  // The start pages of the client application that fit what the web root holds.
  static void mapStartPage(HTTPRequest& request);
  // A POST: a form for the configuration editor is read and decoded, then served; false when
  // its body did not arrive in time and the connection ends without an answer.
  bool answerPost(HTTPRequest& request, StreamInput& input, HTTPResponse& response, bool& served);
  // The rest of the "KivP" line goes; then the session takes the connection and everything
  // read after that line. A line that does not end in time ends the connection.
  void handOver(StreamInput& input);

  Socket& socket_;
};
