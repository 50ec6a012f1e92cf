#pragma once
// The objects built from the configuration: the writer queues, the spool store and the
// accounts object. They are built once the configuration has been checked, at start-up and
// after every reload, and only while the configuration holds no error: with one, command
// clients are turned away and nothing is built.
//
// Each object is built aside and put in place whole; sessions keep the store that admitted
// them alive, so nothing is freed under a reader. A reload runs only while no command
// connection is open (Server::reloadWhenIdle), so no session holds an old object for long.

#include <functional>
#include <memory>

class Accounts;
class Config;
class Store;
class WriterSlots;

enum class Rebuild {
  kStartup,  // a store that cannot be built stops the daemon
  kReload,   // a store that cannot be built becomes the configuration error
};

void rebuildSharedState(Rebuild when);

// The process-wide objects a command session works with, handed to it by whoever starts it:
// the daemon's own (current), or a test's.
struct Services {
  Config& config;
  Accounts& accounts;
  WriterSlots& writerSlots;
  // The store in force, or none (a configuration error, a failed reload). It is asked at
  // every use, because a connection may be built before the reload it waits for has ended.
  std::function<std::shared_ptr<Store>()> store;

  static Services current();
};
