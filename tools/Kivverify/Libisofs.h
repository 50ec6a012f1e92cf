#pragma once
// libisofs's header uses the fixed-width integer and POSIX types without declaring them.
#include <stdint.h>
#include <sys/types.h>

#include <libisofs.h>
