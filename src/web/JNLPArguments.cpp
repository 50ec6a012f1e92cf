/*
 * Keeps one pending set of start-file arguments, passed from the request that names them to the
 * page built later for the same peer. capture() builds the text without the lock, then stores it
 * once the slot is free; insert() only reads it, so repeated fetches get the same set.
 */
#include "web/JNLPArguments.h"

#include <unistd.h>

#include "base/NoDestructor.h"
#include "core/Log.h"
#include "web/Html.h"

JNLPArguments::JNLPArguments()
    : JNLPArguments([] { return std::time(nullptr); }, [] { ::sleep(1); }) {}

JNLPArguments::JNLPArguments(Clock clock, Sleep sleep)
    : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

JNLPArguments& JNLPArguments::get() {
  static NoDestructor<JNLPArguments> instance;
  return instance.get();
}

bool JNLPArguments::splitQuery(String& uri, std::string& query) {
  int at = uri.indexOf(".jnlp?");
  if (at < 0) return false;
  // Taken before uri is cut: "/a/app.jnlp?x&y" has its match at 6, so query is "x&y" from 12 and
  // uri keeps its first 11 characters.
  query = uri.str().substr(static_cast<size_t>(at) + 6);
  uri = uri.substring(0, at + 5);
  return true;
}

bool JNLPArguments::capture(std::string_view query, const String& peer) {
  std::string arguments;
  // The added "&" ends the last piece like the others; an empty query still yields one empty
  // argument.
  std::string pieces = std::string(query) + "&";
  size_t start = 0;
  for (size_t end = pieces.find('&'); end != std::string::npos; end = pieces.find('&', start)) {
    // The arguments end up in an XML file: a client's text must not add elements to it.
    arguments += "<argument>" + htmlEscape(std::string_view(pieces).substr(start, end - start)) +
                 "</argument>\n\t\t";
    start = end + 1;
  }
  for (int waited = 0;; ++waited) {
    {
      MutexLock guard(lock_);
      // A set stored at 100 still blocks at 110 and is dropped at 111.
      if (!text_.isEmpty() && clock_() - stored_ > kDropAfter) text_ = String();
      if (text_.isEmpty()) {
        text_ = String(arguments);
        peer_ = peer;
        stored_ = clock_();
        return true;
      }
      // Others keep storing sets while this one waits: it must not wait for ever.
      if (waited >= kMaxWait) return false;
    }
    sleep_();
  }
}

bool JNLPArguments::insert(StringBuffer& page, const String& peer) {
  MutexLock guard(lock_);
  if (text_.isEmpty() || clock_() - stored_ >= kUseWithin || !(peer_ == peer)) return false;
  int at = page.indexOf("<argument>");
  if (at < 0) return false;
  page.insert(at, text_.view());
  Log::get().write(1, String::tmpRoot.append("Insert args: ").append(text_));
  return true;
}
