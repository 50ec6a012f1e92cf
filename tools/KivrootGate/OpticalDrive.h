#pragma once
// The kernel's own notion of an optical drive, asked about one device node. The programs that
// run with root rights on a caller's words (the root gate, the verify tool) act on a device only
// when this says it is a CD/DVD drive, so that a path chosen by the caller cannot make them
// touch a disk, a terminal or /dev/mem.

#include <sys/stat.h>

// True when st (from fstat of the node itself) is a block or character device node that the
// kernel serves as an optical drive: the SCSI CD-ROM driver's block major, or a SCSI device of
// type 5 (CD/DVD) behind the node, or an IDE device whose media is "cdrom".
bool isOpticalDrive(const struct stat& st);
