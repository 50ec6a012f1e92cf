// The audio half of a session: uploads converted to CD audio while they arrive, and tracks
// linked from the server's files.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/Exception.h"
#include "burn/AudioToWAV.h"
#include "config/Config.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"
#include "store/Session.h"
#include "store/Store.h"

void Session::ConverterDeleter::operator()(AudioToWAV* converter) const {
  std::default_delete<AudioToWAV>()(converter);
}

void Session::startConverter(const String& type) {
  const Config& config = store_->config();
  AudioTools tools{config.getActiveValue("soxPath"), config.getActiveValue("mpg123Path"),
                   config.getActiveValue("ogg123Path"), processSettings(config)};
  converter_.reset(::startConverter(type, tools).release());
}

void Session::putConverted(ByteSource& in, int64_t length) {
  converter_->setInStream(&in);
  converter_->addInput(length);
  const char* bytes = nullptr;
  try {
    copyChunks();
  } catch (const Exception&) {
    // What the decoder still makes of this command's bytes is dropped; reading it also
    // consumes the bytes the client still sends.
    try {
      while (converter_->nextChunk(&bytes) > 0) {
      }
    } catch (const Exception& e) {
      // The first failure is the one the client is told; this one only goes to the log.
      Log::get().write(
          3,
          String::tmpRoot.append("Session::putConverted: while draining: ").append(e.getMessage()));
    }
    converter_->setInStream(nullptr);
    throw;
  }
  converter_->setInStream(nullptr);
}

void Session::copyChunks() {
  // Each chunk is checked and accounted as a write of its own; they reach the file in
  // batches, so that the decoder, not the bookkeeping, sets the pace.
  Store::Batch batch(*store_);
  size_t filled = 0;
  int64_t pending = 0;
  auto flush = [&] {
    if (filled > 0) write(&audio_, batch.get(), pieces_, audio_.fd.get());
    pieces_.clear();
    filled = 0;
    pending = 0;
  };
  const char* bytes = nullptr;
  try {
    while (size_t n = converter_->nextChunk(&bytes)) {
      int64_t kb = (static_cast<int64_t>(n) + 1023) / 1024;
      if (sizeInKBytes_ + pending + kb > limitInKBytes()) {
        throw Exception("session to big");
      }
      if (filled + n > Store::kBatch) flush();
      std::memcpy(batch.get() + filled, bytes, n);
      filled += n;
      pieces_.push_back(n);
      pending += kb;
    }
  } catch (const Exception&) {
    flush();
    throw;
  }
  flush();
}

void Session::dropAudioTrack() {
  dropUpload(audio_);
  converter_.reset();
  abandonTrack();
}

void Session::closeAudioTrack() {
  Log& log = Log::get();
  log.debug("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    log.write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  converter_->endOfInput();
  if (audio_.valid()) {
    try {
      copyChunks();
    } catch (const Exception& e) {
      // The header still describes what was stored.
      log.write(3, String::tmpRoot.append("Session::closeAudioTrack(): ").append(e.getMessage()));
    }
    converter_->writeHeader(audio_.fd.get());
    try {
      commitUpload(audio_);
    } catch (const Exception& e) {
      log.write(3, String::tmpRoot.append("Session::closeAudioTrack(): ").append(e.getMessage()));
    }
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
      // A header this reader does not know is left to the converter, which tells the client
      // what is wrong with the file.
      cdFormat = false;
    }
  }
  if (!compressed && (!wav || cdFormat)) {
    newTrack(type, false);
    ::symlink(source.cstr(), currentTrack_.c_str());
    ++changes_;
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
