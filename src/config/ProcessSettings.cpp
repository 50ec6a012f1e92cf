/*
 * Builds the settings for a child process from the configuration, filling in the log directory
 * only when start tracing is on.
 */
#include "config/ProcessSettings.h"

ProcessSettings processSettings(const Config& config) {
  ProcessSettings settings;
  settings.logLevel = config.logLevel();
  settings.traceStart =
      config.hasItem("debug") && config.getActiveValue("debug").indexOf("Process::start") >= 0;
  if (settings.traceStart) settings.logDir = config.getActiveValue("logDir");
  return settings;
}
