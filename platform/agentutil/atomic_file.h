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

// Copies the regular file `source` to `path` the same way: streamed (never read whole) into a
// unique temporary beside `path`, fsync, rename, fsync of the directory, so `path` holds either
// what it held or the whole copy, also when `source` is on another file system. The copy keeps the
// source's mode and modification time. Without replaceExisting an existing `path` is left as it
// is and the result is false with EEXIST. A source that is not a regular file is refused (EINVAL)
// without waiting in its open. On failure the temporary file is removed, `path` is unchanged and
// the result is false with errno set.
bool copyFileIntoPlace(const std::string& source, const std::string& path,
                       bool replaceExisting = true);

// Moves the file `from` to `path`: a rename when both are on one file system (whatever `from` is:
// a link is moved as a link), else copyFileIntoPlace (a link is made anew beside `path` and renamed
// there, never followed) and then the removal of `from`. `path` is never removed first, so a failure
// leaves it as it was (and `from` in place); with replaceExisting false an existing `path` makes
// it fail with EEXIST. False with errno on failure.
bool moveFileIntoPlace(const std::string& from, const std::string& path,
                       bool replaceExisting = true);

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
