#pragma once
// The server's status document (GET /status.json on its port) and its text form for the
// status command: the writers and the queues, each field optional.

#include <string>

#include "Json.h"

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET; throws Exception when the server cannot be reached or answers no HTTP.
HttpAnswer httpGet(const std::string& host, int port, const std::string& path);

// The writers and queues of a status document, as lines for the terminal.
std::string formatStatus(const JsonValue& status);
