// Whole-file writes that a crash or a full disk never leaves half done.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zox {

// Writes all of `data` to `fd`, retrying short writes and EINTR. False with errno on failure.
bool writeAll(int fd, std::string_view data);

// Replaces `path` with `data`: a unique temporary file in the same directory, fsync, rename over
// `path`, fsync of the directory. Readers see the old file or the whole new one; on failure the
// temporary file is removed, `path` is unchanged and the result is false with errno set. `mode`
// is the new file's mode; with keepMode the mode of the file being replaced is kept.
bool replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0644,
                           bool keepMode = false);

// True when `name` (a base name) is a temporary that replaceFileAtomically makes for a target
// whose base name is `target`: the target's name, a dot and six letters or digits.
bool isTemporaryOf(std::string_view name, std::string_view target);

// Removes the temporaries that an interrupted replaceFileAtomically left in `directory` for the
// targets whose base name `isOwnTarget` accepts; only regular files are removed, nothing is
// followed. Returns how many were removed. Call it only where no other writer of those targets can
// be running (under the lock that serialises them, or at start under the run-directory lock).
std::size_t removeLeftoverTemporaries(const std::string& directory,
                                      const std::function<bool(std::string_view)>& isOwnTarget);

// The same for the one target `path`.
std::size_t removeLeftoverTemporaries(const std::string& path);

}  // namespace zox
