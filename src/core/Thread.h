#pragma once
// Base of every thread object: connections, burn workers, the status server. A started
// thread owns its object and destroys it when run() returns; nobody joins it.

#include <memory>

class Thread {
 public:
  virtual ~Thread() = default;
  virtual void run() {}

  // Runs thread->run() on a new detached system thread. When no thread can be started the
  // object is destroyed at once (releasing whatever it holds) and false is returned.
  static bool start(std::unique_ptr<Thread> thread);

 protected:
  Thread() = default;
};
