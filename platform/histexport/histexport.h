// History-export library: hands history files, snapshots and mail to the export spool.
//
// Every call writes into one spool directory on the local disk and sends nothing anywhere; a
// collector that forwards the spool to a warehouse or a mail relay is outside this library.
//
// Spool directory, first that is set:
//   1. ZAB_SetSpoolDirectory(path) (tests and hosts that configure it in code);
//   2. the environment variable ZAB_SPOOL_DIR;
//   3. "zabspool" in the current directory.
// It is created (one level, mode 0700) when missing.
//
// Each call makes one spool entry whose files share a unique stem
// "<kind>-<YYYYMMDDHHMMSS>-<pid>-<sequence>" (kind "hist", "cmd" or "mail"); the stem is reserved
// with an exclusive create of its ".part" file, held locked for the call, on a stem that no file
// of the spool uses yet (processes with one process id, as in two containers, take different
// stems), and the last file is renamed to its final name only while that name is free: two
// exports, in one process or in two, never overwrite each other. An entry is complete once its
// last file appears under its final name: "<stem>.args" for the two history exports,
// "<stem>.mail" for a message; until then that file is "<stem>.args.part" or "<stem>.mail.part".
// A call that fails removes what it wrote; every call first removes the entries of calls that
// were killed half way (a ".part" older than a minute that no process holds locked, with the
// stem's other files).
//
// All functions are thread-safe. Every file copied (history file, meta-file) is at most the size
// cap (ZAB_SetExportSizeCap; default kZabDefaultSizeCap), and so is a mailed result.
#pragma once

#include <cstdint>
#include <string>

// Results. 0 is success everywhere.
constexpr int kZabOk = 0;
constexpr int kZabUsage = 1;         // bad command line (ZAB_ExportCommand) or bad argument
constexpr int kZabMissingFile = 2;   // a file to export is missing, unreadable or not a file
constexpr int kZabTooLarge = 3;      // a file or result above the size cap
constexpr int kZabSpoolFailed = 4;   // the spool directory could not be created or written

// The flag word's bit 31: the snapshot is meant for the data warehouse. Other bits are recorded
// as given and mean nothing to this library.
constexpr uint32_t kZabToWarehouse = 0x80000000u;

constexpr uint64_t kZabDefaultSizeCap = 256ull * 1024 * 1024;

// Exports the snapshot `historyFile` and its meta-file "<historyFile>.hdr" (both read relative to
// the current directory unless absolute): copies both into the spool as "<stem>.<base name>" and
// "<stem>.<base name>.hdr" and records every argument in "<stem>.args" (one "key=value" line each,
// bytes outside printable ASCII written as \xHH). `nameList` is a run of zero-terminated names
// ended by an empty name (two zeros in a row), or null; at most 4096 names of at most 4096 bytes
// are read. `hubAlias` may be null. The reserved arguments carry no meaning here; callers pass 0,
// and the values are recorded.
// Results: 0; kZabUsage without a history file name or for one whose base name is "args" or
// "args.part" (the entry's own record); kZabMissingFile (also for a pipe or any other file that
// is not a regular one); kZabTooLarge; kZabSpoolFailed.
int ZAB_ExportHistory(uint32_t flags, const char* historyFile, intptr_t reserved3,
                      intptr_t reserved4, intptr_t reserved5, intptr_t reserved6,
                      intptr_t reserved7, intptr_t reserved8, const char* hubAlias,
                      intptr_t reserved10, intptr_t reserved11, intptr_t reserved12,
                      const char* nameList, intptr_t reserved14, intptr_t reserved15);

// Writes one message as the file "<stem>.mail": header lines "X-Zab-Flag", "X-Zab-Server", "To",
// "From", "Subject", "X-Zab-Attachment-Title" and "X-Zab-Attachment-Length", an empty line, the
// message text, a line feed, then the `resultLength` bytes of `resultText` unchanged. Nothing is
// sent over the network. `subject`, `message` and `attachmentTitle` may be null (empty).
// Results: 0; kZabUsage for a missing server, receiver or sender, a header value holding a
// carriage return or line feed (it would add header lines), a negative length or a null result
// with a positive length; kZabTooLarge; kZabSpoolFailed.
int ZAB_SendMail(int flag, const char* server, const char* receiver, const char* sender,
                 const char* subject, const char* message, const char* attachmentTitle,
                 const char* resultText, int64_t resultLength);

// The export command: "<program> history-file". Copies the history file and its meta-file
// "history-file.hdr" into the spool as ZAB_ExportHistory does (kind "cmd"; "<stem>.args" records
// the command line) and prints "Exported %s to %s\n" (history file, spool entry stem) on standard
// output. It reads no record. A bad command line (no file, more than one word, a word beginning
// with "-") prints the usage text kZabExportUsage on standard error and answers kZabUsage; a
// history file named as the entry's record, a missing file, a file above the cap or a spool
// failure print a line on standard error and answer kZabUsage, kZabMissingFile, kZabTooLarge or
// kZabSpoolFailed.
int ZAB_ExportCommand(int argc, char* argv[]);

extern const char* const kZabExportUsage;

// Sets the spool directory for the whole process (null or "" returns to ZAB_SPOOL_DIR or the
// default).
void ZAB_SetSpoolDirectory(const char* path);
// The spool directory the next call will use.
std::string ZAB_SpoolDirectory();
// Sets the size cap in bytes (0 restores the default); answers the previous cap.
uint64_t ZAB_SetExportSizeCap(uint64_t bytes);
