#include "protocol/SharedState.h"

#include <memory>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "queue/WriterQueues.h"
#include "queue/WriterSlots.h"
#include "store/Store.h"

void rebuildSharedState(Rebuild when) {
  Config& config = Config::get();
  if (config.getErrorLevel() >= Config::kError) {
    // What was built from an earlier configuration no longer matches this one.
    Store::install(nullptr);
    WriterQueues::install(nullptr);
    return;
  }

  {
    auto m = config.members();
    WriterQueues::install(
        std::make_shared<WriterQueues>(static_cast<int>(m->writers.size()), WriterSlots::get()));
    Log& log = Log::get();
    log.write(5,
              String::tmpRoot.append("numOfQueues = ").append(static_cast<int>(m->writers.size())));
    if (!m->writers.empty()) {
      log.write(
          1, String::tmpRoot.append("CD-writer used: \"").append(m->writers[0].name).append("\""));
    }
  }

  if (when == Rebuild::kStartup) {
    Store::install(std::make_shared<Store>(config, WriterSlots::get()));
  } else {
    try {
      Store::install(std::make_shared<Store>(config, WriterSlots::get()));
    } catch (const Exception& e) {
      Store::install(nullptr);
      Log::get().write(1, String::tmpRoot.append("reload(): ").append(e.getMessage()));
      config.setError(Config::kError, e.getMessage(), e.getHint());
    }
  }

  // The accounts object keeps no state of its own (every operation reads the file afresh),
  // so there is nothing to rebuild for it.
}

Services Services::current() {
  return Services{Config::get(), Accounts::get(), WriterSlots::get(), &Store::get};
}
