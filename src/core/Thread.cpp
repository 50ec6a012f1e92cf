#include "core/Thread.h"

#include <system_error>
#include <thread>

bool Thread::start(std::unique_ptr<Thread> thread) {
  try {
    std::thread([t = std::move(thread)] { t->run(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // the lambda and with it the object are gone already
  }
}
