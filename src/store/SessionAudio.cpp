// The audio half of a session: uploads converted to CD audio while they arrive, and tracks
// linked from the server's files.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "burn/AudioToWAV.h"
#include "core/Log.h"
#include "store/Session.h"

void Session::ConverterDeleter::operator()(AudioToWAV* converter) const {
  std::default_delete<AudioToWAV>()(converter);
}

void Session::startConverter(const String& type) {
  converter_.reset(::startConverter(type).release());
}

void Session::putConverted(ByteSource& in, int64_t length, int fd) {
  converter_->setInStream(&in);
  converter_->addInput(length);
  const char* bytes = nullptr;
  try {
    while (size_t n = converter_->nextChunk(&bytes)) copy(bytes, n, fd);
  } catch (const Exception&) {
    // What the decoder still makes of this command's bytes is dropped; reading it also
    // consumes the bytes the client still sends.
    try {
      while (converter_->nextChunk(&bytes) > 0) {
      }
    } catch (const Exception&) {
    }
    converter_->setInStream(nullptr);
    throw;
  }
  converter_->setInStream(nullptr);
}

void Session::closeAudioTrack() {
  Log& log = Log::get();
  log.debug("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    log.write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  converter_->endOfInput();
  UniqueFd track(::open(currentTrack_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (track.valid()) {
    ::lseek(track.get(), 0, SEEK_END);
    try {
      const char* bytes = nullptr;
      while (size_t n = converter_->nextChunk(&bytes)) copy(bytes, n, track.get());
    } catch (const Exception& e) {
      // The header still describes what was stored.
      log.write(3, String::tmpRoot.append("Session::closeAudioTrack(): ").append(e.getMessage()));
    }
    converter_->writeHeader(track.get());
  }
  converter_.reset();
  log.debug("audioToWAV", "Session::closeAudioTrack() end");
  recordCounters();
}

void Session::linkTrack(const String& source, const String& type) {
  bool wav = strcasecmp(type.cstr(), "wav") == 0;
  bool compressed = strcasecmp(type.cstr(), "mp3") == 0 || strcasecmp(type.cstr(), "ogg") == 0;
  bool cdFormat = false;
  if (wav) {
    try {
      WAVInfo info;
      readWAVHeader(source, info);
      cdFormat = info.channels == 2 && info.blockAlign * 8 / info.channels == 16 &&
                 info.sampleRate == 44100;
    } catch (const Exception&) {
    }
  }
  if (!compressed && (!wav || cdFormat)) {
    newTrack(type, false);
    ::symlink(source.cstr(), currentTrack_.c_str());
    recordCounters();
    return;
  }
  UniqueFd fd(::open(source.cstr(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw Exception(
        String::tmpRoot.append("Cannot open track ").append(source).append(" on the server"));
  }
  struct stat status {};
  int64_t size = ::fstat(fd.get(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
  FileSource file(std::move(fd));
  newTrack(type, true);
  putTrack(file, size);
}
