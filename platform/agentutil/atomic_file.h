// Whole-file writes that a crash or a full disk never leaves half done.
#pragma once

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

}  // namespace zox
