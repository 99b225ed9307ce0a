// Opening a file a user or a peer names, the way the system's own file API does: a pipe, a
// device or a socket in the file's place never makes the open wait for a peer, and only the kind
// of file asked for is returned, checked on the open descriptor (no race with a rename between a
// check by name and the open).
//
//   int fd = fileopen::openChecked(path, O_RDONLY);                     // a regular file
//   int dir = fileopen::openChecked(path, O_RDONLY, Kind::kDirectory);  // a directory
//   FILE* out = fileopen::fopenChecked(path, "ab");                     // appended to, created
//
// Links are followed unless the caller adds O_NOFOLLOW. Thread-safe; no state.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace fileopen {

enum class Kind { kRegularFile, kDirectory };

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...; O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added, and O_NONBLOCK is taken off again once the kind is
// checked, so that reads and writes behave as usual). `mode` is the mode of a created file.
// Returns the descriptor, which the caller closes, or -1 with errno: the open's own error, or
// EISDIR (a directory where a file was asked for), ENOTDIR (no directory where one was asked for)
// or EINVAL (a FIFO, device or socket). O_TRUNC is applied only to a regular file.
int openChecked(const char* path, int flags, Kind kind = Kind::kRegularFile, mode_t mode = 0666);

// The text of an error of openChecked for a message: "a FIFO, device or socket" for EINVAL, the
// system's text otherwise.
const char* describeOpenError(int error);

// openChecked for a regular file as a stdio stream. `mode` is "r", "a" or "w", each optionally
// with "b" and "+"; null with errno when the file cannot be opened or is no regular file.
std::FILE* fopenChecked(const char* path, const char* mode);

}  // namespace fileopen
