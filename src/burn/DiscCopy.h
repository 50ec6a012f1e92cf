#pragma once
// The two ways of copying a master disc that lies in a reader onto the blank disc in a
// writer: cdrdao copies the whole disc, data or audio, on the fly from drive to drive;
// cdrecord writes the master's ISO-9660 track, read straight from the reader's device file,
// as one data track.
//
// Each step runs on the thread that holds both drives, moves the writer's record to writing
// (and, with cdrecord, to fixating) with the tool's own percent and buffer fill, and tells
// the client the tool's lines and its progress. Neither waits with a time limit: progress
// comes only from the tool's lines. A step that fails throws; its child is killed and reaped
// as its owner unwinds.

struct CdJob;
class Drive;
struct WriterRecord;

// cdrdao's copy. The track list decides the data-disc flag of the writer's medium info (a
// master whose first track is a data track). Throws "unknown cdrecord error" when cdrdao
// ends with a non-zero result.
void run_cdrdaoCopy(Drive& writer, const WriterRecord& reader, const CdJob& job);
// cdrecord's copy ("-isosize" from the reader's device file). Throws the parser's texts or
// "unknown cdrecord error" when cdrecord ends with a non-zero result.
void run_cdrecordCopy(Drive& writer, const WriterRecord& reader, const CdJob& job);
