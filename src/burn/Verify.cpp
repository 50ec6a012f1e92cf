#include "burn/Verify.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "burn/Drive.h"
#include "config/Config.h"
#include "config/ProcessSettings.h"
#include "core/Log.h"
#include "process/Process.h"
#include "queue/WriterSlots.h"

namespace {

constexpr int64_t kUnknownSizeKB = 102400;  // the divisor that makes the percent the MB count

// The drive's own CD speed item limits how fast the disc is read back. A drive that has none
// reads at full speed; the item is not made up here, because the configuration the other
// threads read is not changed while the server runs.
int speedLimitOf(const Config& config, const WriterRecord& writer) {
  String name = String::tmpRoot.append(writer.key).append(".CD");
  try {
    return config.getActiveInt(name.cstr());
  } catch (const Exception& e) {
    if (e.getMessage().endsWith(" does not exist")) return 0;
    // An item of that name that is no number cannot be the speed item.
    throw Exception(String::tmpRoot.append(name).append(" already exists"));
  }
}

}  // namespace

bool verifiesSource(const std::string& sourcePath, bool sourceIsDirectory) {
  return sourceIsDirectory || sourcePath.find(".iso") != std::string::npos;
}

int verifyPercent(int64_t mb, const MediumInfo& medium) {
  int64_t kb = 0;
  if (medium.blocksCurrent > medium.blocksRemaining) {
    kb = medium.sectorSize / 512 * (medium.blocksCurrent - medium.blocksRemaining) / 2;
  }
  int64_t divisor = kb < 1 ? kUnknownSizeKB : kb;
  return static_cast<int>(mb * kUnknownSizeKB / divisor);
}

void runVerify(Drive& drive, const VerifyReference& reference,
               const std::function<bool()>& cancelRequested) {
  const Config& config = drive.config();
  Log& log = Log::get();
  BurnContext& client = drive.context();

  Process tool(config.toolPath("verify"), processSettings(config));
  if (int limit = speedLimitOf(config, drive.record()); limit > 0) {
    tool.addArg("maxSpeed=%d", limit);
  }
  tool.addArg(String(reference.path));
  tool.addArg(drive.record().writerRawDevice);
  tool.logCommandLine();
  tool.setLogFile(client.childLogPath().c_str());
  tool.start(nullptr, false);

  // The tool's lines are in the log already when the log takes every child's output.
  bool logErrors = config.members()->logLevel <= 4;
  int errors = 0;
  std::string last;
  bool cancelled = false;
  while (const char* line = tool.readLine(0)) {
    if (*line != '\0') client.tell("Kivverify", line);
    long long mb = 0;
    long long second = 0;
    if (std::sscanf(line, "%lld MB, %lld", &mb, &second) == 2) {
      int percent = verifyPercent(mb, drive.medium());
      client.tell("HINT", "percentDone " + std::to_string(percent));
      drive.setPercent(percent);
    } else {
      if (std::strncmp(line, "error:", 6) == 0) {
        if (logErrors) log.write(2, String(line));
        ++errors;
      }
      last = line;
    }
    if (!cancelled && cancelRequested()) {
      log.write(5, "cancelling Kivverify...");
      tool.cancel();
      cancelled = true;
    }
  }
  if (errors > 0 && reference.isDirectory) {
    throw Exception(String::tmpRoot.append(errors).append(" verify errors"));
  }
  if (cancelled) return;
  if (tool.getResult() != 0) throw Exception(String(last));
}
