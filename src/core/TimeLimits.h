#pragma once
// How long the daemon waits for a peer before it lets the connection go, and for a decoder
// child before it kills it: a client or a child that stalls must not hold a thread, a
// connection slot, a session slot or a writer for ever.
//
// The limits are fixed for the life of the daemon. The environment variable
// KivserverTimeLimits, read once, may shorten them (tests do), as a comma-separated list of
// name=seconds with the names below, for example "firstCommand=0.5,uploadIdle=1".

#include <chrono>
#include <optional>
#include <string>

struct TimeLimits {
  // From the greeting to the client's first command line.
  std::chrono::milliseconds firstCommand{60'000};
  // Between two bytes of an upload's data.
  std::chrono::milliseconds uploadIdle{120'000};
  // For the method word of an HTTP request.
  std::chrono::milliseconds request{30'000};
  // Before a wrong password at login is answered.
  std::chrono::milliseconds wrongPassword{1'000};
  // For an audio decoder that takes no input and gives no output while an upload still has
  // data, and for one to end after the end of its input.
  std::chrono::milliseconds converterIdle{60'000};
  // For cdrecord to print its next line while it writes a CD; a cdrecord that stays silent
  // this long has hung, and the burn ends with "cdrecord timeout".
  std::chrono::milliseconds cdrecordSilence{3'600'000};

  // The daemon's limits: the defaults, changed by KivserverTimeLimits.
  static const TimeLimits& get();
  // The defaults changed by text; nullopt when text is not such a list.
  static std::optional<TimeLimits> parse(const std::string& text);
  // A limit in seconds for a log line: "60", "0.5".
  static std::string secondsText(std::chrono::milliseconds limit);
};
