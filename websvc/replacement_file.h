// A file written whole under a temporary name beside the file it replaces and then renamed over
// it, so that a reader finds the old file or the new one, never a part of either, and a write
// that fails leaves the old file as it was. Used by the hub list file's rewrites and by exports.
//
// The directory is opened once, when the temporary file is created; the temporary file is made,
// renamed and removed through that descriptor, never through the directory's name again, so a
// directory swapped for a link afterwards changes nothing.
//
// One object per write, used by one thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/fileaccess/checked_open.h"

class ReplacementFile {
 public:
  // Creates "<directory>/<prefix>XXXXXX" (a unique name, created exclusively). It takes the
  // permissions of `permissionsFrom` when that file exists, else 0644. Nullopt (traced) when it
  // cannot be created.
  static std::optional<ReplacementFile> create(const std::string& directory,
                                               const std::string& prefix,
                                               const std::string& permissionsFrom);
  // The same in the directory `relativeDirectory` below the directory `root` (empty: `root`
  // itself), reached one component at a time without following a link, so that a component
  // swapped for a link since the caller checked the path is refused (ELOOP or ENOTDIR, traced).
  // The permissions come from `targetName` in that directory when it is a regular file.
  static std::optional<ReplacementFile> createBelow(const std::string& root,
                                                    const std::string& relativeDirectory,
                                                    const std::string& prefix,
                                                    const std::string& targetName);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the temporary file unless it was renamed (or handed on with forget()).
  ~ReplacementFile();

  // Where the contents go until finish(); null after it.
  std::FILE* stream() const { return stream_; }
  // The temporary file's path (the directory's name as given, for messages and readers).
  std::string path() const { return directoryName_ + "/" + name_; }
  // The temporary file's name without its directory.
  const std::string& name() const { return name_; }
  // Flushes, syncs and closes the temporary file: true; false (traced, the file removed) when
  // anything written did not reach it.
  bool finish();
  // Renames the finished temporary file over `targetName` in the same directory: 0, or errno
  // (traced, the file removed).
  int replace(const std::string& targetName);
  // The caller has renamed or removed the temporary file itself.
  void forget() { name_.clear(); }

 private:
  ReplacementFile(fileaccess::FileDescriptor directory, std::string directoryName,
                  std::string name, std::FILE* stream)
      : directory_(std::move(directory)),
        directoryName_(std::move(directoryName)),
        name_(std::move(name)),
        stream_(stream) {}
  static std::optional<ReplacementFile> createIn(fileaccess::FileDescriptor directory,
                                                 const std::string& directoryName,
                                                 const std::string& prefix,
                                                 const std::string& permissionsFrom);
  void discard();

  fileaccess::FileDescriptor directory_;
  std::string directoryName_;
  std::string name_;
  std::FILE* stream_ = nullptr;
};
