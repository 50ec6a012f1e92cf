#pragma once
// One command session: the handler that greets a command client, reads its lines, runs its
// commands and answers each with informational lines and exactly one final line.
//
// Owns the connection's descriptor (closed once, in the destructor), its line reader, the
// job options and the identification of the client; the wire format and the rule of which
// thread may write are its Response's. Only the connection's own thread reads from the
// client. The process-wide connection count, serial counter, reload-pending flag and the
// running-reload flag share one mutex; a connection that arrives while a reload runs waits
// for its end before it counts itself.
//
// greeting -> command loop (read -> dispatch: check the row, run its handler -> the
//          handler's final reply) -> quit
//          -> destruction (the "connects" line, the count, a pending reload)

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "burn/BurnContext.h"
#include "burn/CdJob.h"
#include "core/Statistics.h"  // timeStamp
#include "core/UniqueFd.h"
#include "core/UniqueFile.h"
#include "protocol/CommandTable.h"
#include "protocol/JobOptions.h"
#include "protocol/LineReader.h"
#include "protocol/Response.h"
#include "protocol/SharedState.h"
#include "store/Session.h"

class Config;
class Drive;
struct WriterRecord;
class Queue;
class WriterQueues;
class Worker;

class Server : public OptionContext, public StoreClient, public BurnContext {
 public:
  static constexpr int kMaxConnections = 10000;
  static constexpr size_t kLineSize = 1024;

  // Takes over the descriptor of a connected socket; pending are bytes of the client that
  // were read from it before (they come first).
  Server(int fd, Services services, std::string pending = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  void run();

  // Informational lines: name + " " + text (see Response).
  void reply(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void reply(const char* name, const String& text);
  // Numbered lines, prefixed with the writer slot of the calling thread on newer protocols;
  // logged below level 10.
  void replyNumbered(int code, const String& text, int logLevel);
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // While a long command runs: has the client cancelled it? Other lines wait as the next
  // command. With goneCancels, a client that has gone away counts as a cancel.
  bool isCommandCancelled(bool goneCancels = false);
  // While a burn waits for the user; true when the wait is to end.
  bool filterCancel(bool readFromClient);
  // The insert-medium notice.
  void waitForCDText();
  // Closes the tray of the writer in slot (none when slot < 0), so that a disc the client now
  // accepts is looked at again.
  void closeTray(int slot);
  String jobLogPath();

  // Reloads the configuration and rebuilds what depends on it, on the calling thread, when no
  // command connection is open; otherwise as soon as the last one has ended (on its thread).
  // The reload holds the configuration editor's form lock: rereading the files between a
  // post's values and their commit would drop what the post set and report it saved.
  static void reloadWhenIdle();
  // The same for a form post, which holds the form lock already.
  static void reloadWhenIdleDuringPost();
  // Serialises the configuration editor's form posts from the taking of a form to the end of
  // its answer, the building of the editor's pages, and every reload. Taken before the
  // connection count's lock, never while holding it.
  static Mutex& configFormLock();
  static int openConnections();

  // The rows of the command table (CommandTable.h), which name the handlers below.
  static std::vector<Command> commandRows();

  int getProtocolVersion() const { return options_.protocolVersion; }
  const JobOptions& getOptions() const { return options_; }

  // OptionContext
  void checkFileName(const String& name) override;
  void checkDVDMedium(const String& type) override;
  void setShowCdrecord() override { response_.showCdrecord(); }
  void setShowMkisofs() override { response_.showMkisofs(); }
  const Config& config() const override { return services_.config; }
  const String& getOwner() const { return owner_; }
  bool isLoggedIn() const { return loggedIn_; }

  // BurnContext
  void tell(const char* name, const std::string& text) override;
  void numbered(int code, const std::string& text, int logLevel) override;
  std::string childLogPath() override { return jobLogPath().str(); }

  // StoreClient
  int connectionNumber() const override { return serial_; }
  // Polls the rank of id once a second, telling the client how many are ahead and showing
  // the writers' states, until it reaches threshold; non-zero when the client cancelled.
  int waitForService(Queue& queue, int threshold, int id) override;

 protected:
  virtual void listFeatures();
  // The writers' states while the client waits; nothing here.
  virtual void statusReport() {}
  // The three steps of a file uploaded in pieces; the session does the work. putFileContinue
  // names the text of its final reply.
  virtual void putFileStart(const String& name, const String& localPath);
  virtual std::string putFileContinue(ByteSource& in, int64_t length);
  virtual void putFileEnd(int mode, time_t time);
  Session& requireSession();
  void requireLogin() const;
  // The owner under which the store keeps this connection's sessions.
  String storeOwner() const;
  // The store in force; throws "spoolDir does not exist" when there is none.
  std::shared_ptr<Store> requireStore() const;
  Reply openSession(const std::vector<std::string>& words, bool fresh);
  void closeSession();
  void giveBackReservedSession();
  void closeProjectFile();
  void greet();
  void readCommand();
  // Splits, decodes, logs and checks the line by its row of the command table, then runs the
  // row's handler; returns its reply (thrown refusals reach the command loop).
  Reply dispatch();
  void recordConnection();

  // The burn job: its workers (one per writer it burns on), each obtaining a writer from the
  // queues, waiting for a suitable disc and burning copies until none are left.
  void burnSession();
  void burnOnWriter(int worker, const CdJob& job);
  void runWriterJob(Drive& drive, CdJob& job);
  void burnCopies(Drive& drive, CdJob& job);
  // Returns once a disc that isMediumOK accepts is in the drive; throws "reservation
  // cancelled" or "reservation timeout" (the tray then closed).
  void waitForMedium(Drive& drive);
  // The writer for request id (a reader for a negative one) taken for the calling thread;
  // throws "waiting for writer cancelled" ("... reader ...").
  int waitForWriter(int id);
  void blank(const std::string& rest);
  // Copies the master CD in a reader onto blank discs in a writer, the job's copies one
  // after another; both drives are given back however it ends.
  void burnCopy();
  // One copy: a suitable disc in the writer, the copy by the tool the configuration names,
  // its verification, its statistics line, the writer ejected.
  void copyOnce(Drive& writer, Drive& reader, CdJob& job, int copy);
  // One copy of the job onto the DVD in drive; the CD handler writes no DVDs.
  virtual void burnDVD(Drive& drive, CdJob& job);
  // Blanks the rewritable disc in drive: mode "all", "fast", "session" or "help".
  virtual void run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode);
  // Whether the disc in the drive may be used for the job; a rejected disc is ejected.
  virtual bool isMediumOK(Drive& drive);
  virtual void readTOC(Drive& drive);
  // The preparer text written on the discs of this connection.
  virtual String decoratePreparer(const String& preparer) { return preparer; }
  // Compares the disc just written in drive with what it was written from: the job's burn
  // source for a session burn (job), the master in the reader for a disc copy (reader).
  // Returns when the disc is good, when there is nothing to compare (laser off, audio) or
  // when the client cancelled; throws the failure otherwise.
  void verify(Drive& drive, const CdJob* job, const WriterRecord* reader);
  // The job's line in the statistics files, after every copy (result "OK" or the error).
  void recordJob(Drive& drive, const String& kind, const String& result);
  // A drive of the queues in force for the writer slot the calling thread has taken.
  std::unique_ptr<Drive> driveFor(int slot);
  // The job as every worker needs it, taken once from the options and the session.
  CdJob makeCdJob();
  // The job as the options set it, without a session: what a disc copy needs as well.
  CdJob optionsJob();
  // Tells the client "burning offline" once per job and lets it go.
  void goOffline();

  // The handlers of the command table's rows.
  Reply handleNotSupported(CommandArgs& args);
  Reply handleBurnSession(CommandArgs& args);
  Reply handleBlank(CommandArgs& args);
  Reply handleBurnCopy(CommandArgs& args);
  Reply handleChangePassword(CommandArgs& args);
  Reply handleNothing(CommandArgs& args);
  Reply handleCloseSession(CommandArgs& args);
  Reply handleGetSessionInfo(CommandArgs& args);
  Reply handleLinkFile(CommandArgs& args);
  Reply handleLinkTrack(CommandArgs& args);
  Reply handleList(CommandArgs& args);
  Reply handleListProjects(CommandArgs& args);
  Reply handleListSessions(CommandArgs& args);
  Reply handleLoadProject(CommandArgs& args);
  Reply handleSaveProject(CommandArgs& args);
  Reply handleLogin(CommandArgs& args);
  Reply handleMkdir(CommandArgs& args);
  Reply handleNewAccount(CommandArgs& args);
  Reply handleNewSession(CommandArgs& args);
  Reply handleOpenSession(CommandArgs& args);
  Reply handlePutFile(CommandArgs& args);
  Reply handlePutFileContinue(CommandArgs& args);
  Reply handlePutFileEnd(CommandArgs& args);
  Reply handlePutFileStart(CommandArgs& args);
  Reply handlePutTrack(CommandArgs& args);
  Reply handleQuit(CommandArgs& args);
  Reply handleRemove(CommandArgs& args);
  Reply handleResetOptions(CommandArgs& args);
  Reply handleStat(CommandArgs& args);
  Reply handleSystem(CommandArgs& args);
  Reply handleUser(CommandArgs& args);
  Reply handleOption(CommandArgs& args);
  // After a wrong password: the wait, and the end of a connection that guessed too often.
  void slowDownGuessing();
  static constexpr int kMaxWrongPasswords = 10;

  Services services_;
  int fd_;
  int serial_ = 0;
  time_t startTime_;
  time_t sessionOpenTime_ = 0;
  std::unique_ptr<LineReader> in_;
  std::string line_;
  bool pendingLine_ = false;
  bool quit_ = false;
  bool commandSeen_ = false;  // the client has sent its first command line
  int wrongPasswords_ = 0;
  int64_t bytesReceived_ = 0;
  // Every writer thread of a job names its tools' log files from it at the same time: a
  // plain int could hand two tools the same file.
  std::atomic<int> jobLogCounter_{0};
  String systemName_{"unknown"};
  String systemVersion_{"unknown"};
  String userName_{"unknown"};
  String userExtra_{"unknown"};
  String owner_{"unknown"};
  // Only the fact that the client logged in is kept, never its password or hash.
  bool loggedIn_ = false;
  String peerName_{"unknown"};
  JobOptions options_;
  Response response_{fd_, options_.protocolVersion};  // after options_, whose version it reads
  std::unique_ptr<Session> session_;
  // The session ID this connection holds for itself (opened without login or without a
  // name); it is given back, deleting it, when the connection opens another or ends.
  std::optional<String> reservedSessionName_;
  UniqueFile projectFile_;
  bool recordingProject_ = false;

  // The burn job that runs, shared with its workers.
  static constexpr int kMaxWritersPerJob = 10;
  time_t burnStart_ = 0;
  Mutex jobLock_;  // guards the counters below, which every worker of the job changes
  int copiesLeft_ GUARDED_BY(jobLock_) = 0;
  int copiesDone_ GUARDED_BY(jobLock_) = 0;
  bool offlineSent_ GUARDED_BY(jobLock_) = false;
  std::array<std::atomic<bool>, kMaxWritersPerJob> workerDone_{};
  // A further worker's failure, written by that worker before its done flag is set and read by
  // the connection's thread after it saw the flag.
  std::array<std::string, kMaxWritersPerJob> workerFailure_{};
  std::atomic<bool> clientGone_{false};  // the client's end of input was read during a job
  // Whether verify opens and closes the tray before reading the disc back (so that the drive
  // forgets what it cached of the write); growisofs reloads the tray itself, which spares the
  // next verification one reload. Every worker of the job may clear it.
  std::atomic<bool> reloadBeforeVerify_{true};
  friend class Worker;

 private:
  // Reads the client's next line while a command runs: cut at its line end, or, when it is
  // over-long, its rest skipped and the line left pending for the command loop to refuse.
  LineReader::Result readAhead();
};

// The handler for DVD writers and media identities.
class DVDplusRW : public Server {
 public:
  using Server::Server;

 protected:
  // growisofs, after dvd+rw-format when the disc needs it.
  void burnDVD(Drive& drive, CdJob& job) override;
  // A DVD+RW or DVD-RW (the job's medium type) is blanked by growisofs, anything else as a CD.
  void run_cdrecordBlank(Drive& drive, const CdJob& job, const std::string& mode) override;
};

// The full handler: writer states while a client waits, and files of the server machine
// linked instead of copied for a client on the same machine.
class ServerPro : public DVDplusRW {
 public:
  using DVDplusRW::DVDplusRW;
  ~ServerPro() override;

 protected:
  bool isMediumOK(Drive& drive) override;
  void readTOC(Drive& drive) override;
  String decoratePreparer(const String& preparer) override;
  void listFeatures() override;
  void statusReport() override;
  void putFileStart(const String& name, const String& localPath) override;
  std::string putFileContinue(ByteSource& in, int64_t length) override;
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
std::string getSupportedMedia(const Config& config);

// The owner as one component of a path (job logs, child logs, projects).
std::string ownerPathForm(const String& owner);

class Socket;
// Runs a command session on the connection: a ServerPro handler takes over its descriptor
// and serves it to the end, reading pending (what the client sent that was read already)
// before the socket.
void runCommandSession(Socket& socket, std::string pending = {});
