#pragma once
// The writers page of the configuration editor: one row per detected drive with a selection
// list for each of its per-drive speed items. Built from the drive records and the items'
// editor values as they are at the moment (read without a lock; each value is whole).

#include "base/String.h"

class Config;

// The rows for the marker "<!-- writers -->": number, drive name and the speed lists for CD,
// CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R and DVD+RW; the empty text without a drive.
String writersTable(const Config& config);

// The selection list of the item key + "." + medium: "-" (not supported) and the speeds such a
// medium can be written or read at, the item's editor value marked when it is one of them.
String speedSelect(const Config& config, const String& key, const char* medium);
