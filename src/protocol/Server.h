#pragma once
// One command session: the handler that greets a command client, reads its lines, runs its
// commands and answers each with informational lines and exactly one final line.
//
// Owns the connection's descriptor (closed once, in the destructor), its line reader, the
// job options and the identification of the client. Only the connection's own thread
// (threadId) writes reply lines or reads from the client; lines produced by other threads
// on its behalf are dropped. The process-wide connection count, serial counter, reload-pending
// flag and the running-reload flag share one mutex; a connection that arrives while a reload
// runs waits for its end before it counts itself.
//
// greeting -> command loop (read -> check -> dispatch -> one final reply) -> quit
//          -> destruction (the "connects" line, the count, a pending reload)

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/String.h"
#include "core/UniqueFd.h"
#include "protocol/JobOptions.h"
#include "protocol/LineReader.h"
#include "store/Session.h"

class Queue;

class Server : public OptionContext, public StoreClient {
 public:
  static constexpr int kMaxConnections = 10000;
  static constexpr size_t kLineSize = 1024;

  // Takes over the descriptor of a connected socket.
  explicit Server(int fd);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  void run();

  // Final replies: "OK text" / "ERR text", one per command.
  void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void err(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void err(const String& text);
  void okText(const String& text);
  // Informational lines: name + " " + text.
  void reply(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void reply(const char* name, const String& text);
  // Numbered lines, prefixed with the writer slot on newer protocols; logged below level 10.
  void replyNumbered(int code, const String& text, int logLevel);

  // While a long command runs: has the client cancelled it? Other lines wait as the next
  // command.
  bool isCommandCancelled();
  // While a burn waits for the user; true when the wait is to end.
  bool filterCancel(bool readFromClient);
  // The insert-medium notice.
  void waitForCDText();
  String jobLogPath();

  // Reloads the configuration and rebuilds what depends on it, on the calling thread, when no
  // command connection is open; otherwise as soon as the last one has ended (on its thread).
  static void reloadWhenIdle();
  static int openConnections();

  int getProtocolVersion() const { return options_.protocolVersion; }
  const JobOptions& getOptions() const { return options_; }

  // OptionContext
  void checkFileName(const String& name) override;
  void checkDVDMedium(const String& type) override;
  void setShowCdrecord() override { showCdrecord_ = true; }
  void setShowMkisofs() override { showMkisofs_ = true; }
  const String& getOwner() const { return owner_; }
  bool isLoggedIn() const { return loggedIn_; }

  // StoreClient
  int connectionNumber() const override { return serial_; }
  // Polls the rank of id once a second, telling the client how many are ahead and showing
  // the writers' states, until it reaches threshold; non-zero when the client cancelled.
  int waitForService(Queue& queue, int threshold, int id) override;

 protected:
  virtual void listFeatures();
  // The writers' states while the client waits; nothing here.
  virtual void statusReport() {}
  // The three steps of a file uploaded in pieces; the session does the work.
  virtual void putFileStart(const String& name, const String& localPath);
  virtual void putFileContinue(ByteSource& in, int64_t length);
  virtual void putFileEnd(int mode, time_t time);
  Session& requireSession();
  void requireLogin() const;
  // The owner under which the store keeps this connection's sessions.
  String storeOwner() const;
  void openSession(const std::vector<std::string>& words, bool fresh);
  void closeSession();
  void giveBackReservedSession();
  void closeProjectFile();
  // Runs one command of the table; dispatch has split, decoded, logged and checked it.
  void runCommand(std::vector<std::string>& words);
  void uploadCommand(std::vector<std::string>& words);
  void greet();
  void readCommand();
  void dispatch();
  void recordConnection();

  int fd_;
  pid_t threadId_;
  int serial_ = 0;
  time_t startTime_;
  time_t sessionOpenTime_ = 0;
  std::unique_ptr<LineReader> in_;
  std::string line_;
  int openCommands_ = 0;
  bool detached_ = false;
  bool pendingLine_ = false;
  bool quit_ = false;
  int64_t bytesReceived_ = 0;
  int jobLogCounter_ = 0;
  String systemName_{"unknown"};
  String systemVersion_{"unknown"};
  String userName_{"unknown"};
  String userExtra_{"unknown"};
  String owner_{"unknown"};
  // Only the fact that the client logged in is kept, never its password or hash.
  bool loggedIn_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  String peerName_{"unknown"};
  JobOptions options_;
  std::unique_ptr<Session> session_;
  // The session ID this connection holds for itself (opened without login or without a
  // name); it is given back, deleting it, when the connection opens another or ends.
  std::optional<String> reservedSessionName_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> projectFile_{nullptr, &std::fclose};
  bool recordingProject_ = false;

 private:
  // Reads the client's next line while a command runs: cut at its line end, or, when it is
  // over-long, its rest skipped and the line left pending for the command loop to refuse.
  LineReader::Result readAhead();
  void send(const std::string& bytes);
  void finalReply(const char* prefix, const std::string& text);
  void infoLine(const char* name, std::string_view text);
};

// The handler for DVD writers and the one with medium identities; the burning steps add
// their operations.
class DVDplusRW : public Server {
 public:
  using Server::Server;
};

// The full handler: writer states while a client waits, and files of the server machine
// linked instead of copied for a client on the same machine.
class ServerPro : public DVDplusRW {
 public:
  using DVDplusRW::DVDplusRW;
  ~ServerPro() override;

 protected:
  void listFeatures() override;
  void statusReport() override;
  void putFileStart(const String& name, const String& localPath) override;
  void putFileContinue(ByteSource& in, int64_t length) override;
  void putFileEnd(int mode, time_t time) override;

 private:
  void dropComparison();
  void linkLocalFile();

  String localPath_;
  UniqueFd localFile_;  // valid while a comparison is pending
  String uploadName_;
  std::vector<char> compareBuffer_;
  int compared_ = 0;
  int compareWindow_ = 1048576;
  bool linked_ = false;
};

// The DVD media the detected writers can write, blank-separated, once per writer.
std::string getSupportedMedia();

// The owner as one component of a path (job logs, child logs, projects).
std::string ownerPathForm(const String& owner);

// "YYYYMMDD HH:MM:SS" in local time.
std::string timeStamp(time_t when);

class Socket;
// Runs a command session on the connection: a ServerPro handler takes over its descriptor
// and serves it to the end.
void runCommandSession(Socket& socket);
