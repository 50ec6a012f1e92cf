#pragma once
// Arguments for the client application's start file. A browser asks for name.jnlp?a&b; the
// descriptor that Java Web Start fetches next from the same machine carries <argument>a
// </argument> and <argument>b</argument>. One set is pending at a time, for every connection
// thread: the peer that supplied it, its text and when it was stored.
//
// The lock guards the three; a request that finds a younger set pending waits for it with
// the lock released, one second at a time, and after ten seconds of waiting gives up: its
// page is then served without arguments of its own. A set is dropped when a newer one
// arrives more than 10 seconds after it, and used only while it is younger than 20 seconds;
// it is not consumed by use.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "base/String.h"
#include "base/StringBuffer.h"

class JNLPArguments {
 public:
  static constexpr int kDropAfter = 10;  // seconds after which a newer set replaces a set
  static constexpr int kUseWithin = 20;  // seconds during which a set is inserted
  static constexpr int kMaxWait = 10;    // seconds a request waits for an older set

  using Clock = std::function<time_t()>;
  using Sleep = std::function<void()>;  // sleeps one second

  // The process's real clock and sleep; tests give their own.
  JNLPArguments();
  JNLPArguments(Clock clock, Sleep sleep);

  // The daemon's pending set.
  static JNLPArguments& get();

  // Splits uri at its first ".jnlp?": uri keeps ".jnlp", query gets the rest. False, and
  // both untouched, when uri asks for no arguments.
  static bool splitQuery(String& uri, std::string& query);

  // Stores query's "&"-separated pieces (each XML-escaped, as one <argument> element each)
  // as the set of peer, once no younger set is pending. False when it waited in vain.
  bool capture(std::string_view query, const String& peer) EXCLUDES(lock_);
  // Inserts the pending set before the first "<argument>" of page when it belongs to peer
  // and is young enough. True when it did.
  bool insert(StringBuffer& page, const String& peer) EXCLUDES(lock_);

 private:
  Clock clock_;
  Sleep sleep_;

  Mutex lock_;  // guards the pending set
  String peer_ GUARDED_BY(lock_);
  String text_ GUARDED_BY(lock_);  // empty when no set is pending
  time_t stored_ GUARDED_BY(lock_) = 0;
};
