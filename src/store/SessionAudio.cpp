// The audio half of a session: converting uploads to CD audio and linking server tracks.
// Until the converters are built, only image tracks can be linked and audio is refused.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "core/Log.h"
#include "store/Session.h"

class AudioToWAV {};

void Session::ConverterDeleter::operator()(AudioToWAV* converter) const { delete converter; }

void Session::startConverter(const String& /*type*/) { throw Exception("no audio CD support"); }

void Session::putConverted(ByteSource& in, int64_t length, int /*fd*/) {
  in.discard(length);
  throw Exception("no audio CD support");
}

void Session::closeAudioTrack() {
  Log::get().debug("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    Log::get().write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  converter_.reset();
  Log::get().debug("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const String& source, const String& type) {
  if (strcasecmp(type.cstr(), "image") != 0 && strcasecmp(type.cstr(), "iso") != 0) {
    throw Exception("no audio CD support");
  }
  newTrack(type, false);
  ::symlink(source.cstr(), currentTrack_.c_str());
}
