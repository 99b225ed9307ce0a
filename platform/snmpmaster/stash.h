// The process-id stash: a small named text in the run directory that others read to find the
// agent's process (the file "<run directory>/<name>").
//
//   int handle = StashOpen(0xBC01, "BrevoQRLPID");    // 0 when the run directory is refused
//   StashPut(handle, 0xBC01, "4711\n", 5);             // written whole (temporary file, rename)
//   StashClose(handle, 0xBC01);                        // removes the file it wrote
//
// The key given to every call must be the one StashOpen got. Thread-safe.
#pragma once

#include <cstddef>

int StashOpen(int key, const char* name);
// 1 when the text was written, 0 otherwise.
int StashPut(int handle, int key, const char* text, size_t length);
void StashClose(int handle, int key);
