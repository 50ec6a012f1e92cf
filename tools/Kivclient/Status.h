#pragma once
// The server's status document (GET /status.json on its port) and its text form for the
// status command: the writers and the queues, each field optional.

#include <chrono>
#include <string>

#include "Json.h"

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET; throws Exception when the server cannot be reached, answers no HTTP or
// is silent for wait.
HttpAnswer httpGet(const std::string& host, int port, const std::string& path,
                   std::chrono::milliseconds wait = std::chrono::seconds(30));

// The writers and queues of a status document, as lines for the terminal.
std::string formatStatus(const JsonValue& status);
