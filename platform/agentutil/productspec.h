// Product specification of an agent instance: numbered text items that describe the product the
// agent runs as (product code, node type, affinity, ports, subnode suffixes, ...).
//
// Storage: one small text file per instance in the product-specification directory:
//   "prodspec.txt"               for the default instance (instance name "")
//   "prodspec_<instance>.txt"    for a named instance
// Each line is "<item>=<text>" with the item in decimal; in the text a backslash is written "\\",
// a line feed "\n" and a carriage return "\r", so every text survives a round trip. Blank lines
// and lines starting with '#' are ignored; any other line that cannot be read (no '=', a bad item
// number, a bad escape, a text longer than kProductSpecMaxText) is skipped with a warning in the
// trace. When an item appears twice the later line wins.
//
// The directory is the one given to ZOX0_SetProductSpecDirectory, else the setting
// ZOX0_PRODSPEC_DIR, else "prodspec" under the working directory at initialisation.
//
// Updates rewrite the whole file safely: a temporary file in the same directory is written,
// flushed to disk and renamed over the old one (then the directory is flushed too), so a reader
// or a crash sees either the old file or the new one, never a torn one. The items are kept in
// memory; an update that cannot be written changes neither the file nor the memory.
//
// Thread-safety: every function may be called from any thread; one mutex guards the items and
// the file. Only one process should update an instance's file at a time (the agent's own guard
// against a second copy of an instance ensures this); writers in two processes do not merge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Item numbers accepted by query and update: 0 to kProductSpecMaxItem.
constexpr int kProductSpecMaxItem = 255;
// Longest text of one item, in bytes.
constexpr size_t kProductSpecMaxText = 4096;
// A file larger than this is refused by ZOX0_InitializeProductSpec.
constexpr size_t kProductSpecMaxFileSize = 1024 * 1024;

// Loads the items of `instanceName` ("" or nullptr: the default instance) from its file; a file
// that does not exist yet gives an empty specification. Calling it again reloads from the file
// (possibly for another instance). `reserved` is not used (callers pass 0).
// Returns 0 on failure: an instance name that is not a plain name (letters, digits, '_', '-', '.',
// at most 64 characters, not starting with '.'), a file that exists but cannot be read, or a file
// larger than kProductSpecMaxFileSize. On failure the previously loaded items are kept.
int ZOX0_InitializeProductSpec(const char* instanceName, int reserved);

// The text of `item`, or nullopt when the item is not set, out of range, or nothing has been
// initialised yet. An item can be set to the empty text, which is not the same as unset.
std::optional<std::string> ZOX0_QueryProductSpec(int item);

// Personality mode: product-specification item 0 is set (to any text, the empty one included).
// The one test of it for every part of the agent.
bool isPersonalityMode();

// Sets `item` to `text` (nullptr removes the item) and writes the file. Returns non-zero on
// success; 0 when not initialised, the item is out of range, the text is longer than
// kProductSpecMaxText, or the file cannot be written (the directory is created when missing).
int ZOX0_UpdateProductSpec(int item, const char* text);

// Directory used by the next ZOX0_InitializeProductSpec (start-up and tests). An empty text goes
// back to the setting or the default.
void ZOX0_SetProductSpecDirectory(const std::string& directory);

// Full path of the file the items are loaded from and written to; empty before initialisation.
std::string productSpecFilePath();
