#pragma once
// The settings a child process takes from the configuration, read when its owner makes it.

#include "config/Config.h"
#include "process/Process.h"

// The log level in force, and start tracing when the debug item names "Process::start".
ProcessSettings processSettings(const Config& config);
