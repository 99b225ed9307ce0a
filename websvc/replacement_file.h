// A file written whole under a temporary name beside the file it replaces and then renamed over
// it, so that a reader finds the old file or the new one, never a part of either, and a write
// that fails leaves the old file as it was. Used by the hub list file's rewrites and by exports.
//
// One object per write, used by one thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

class ReplacementFile {
 public:
  // Creates "<directory>/<prefix>XXXXXX" (a unique name, created exclusively). It takes the
  // permissions of `permissionsFrom` when that file exists, else 0644. Nullopt (traced) when it
  // cannot be created.
  static std::optional<ReplacementFile> create(const std::string& directory,
                                               const std::string& prefix,
                                               const std::string& permissionsFrom);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the temporary file unless it was renamed (or handed on with forget()).
  ~ReplacementFile();

  // Where the contents go until finish(); null after it.
  std::FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }
  // The temporary file's name without its directory.
  std::string name() const;

  // Flushes, syncs and closes the temporary file: true; false (traced, the file removed) when
  // anything written did not reach it.
  bool finish();
  // Renames the finished temporary file over `target`: 0, or errno (traced, the file removed).
  int replace(const std::string& target);
  // The caller has renamed or removed the temporary file itself.
  void forget() { path_.clear(); }

 private:
  ReplacementFile(std::string path, std::FILE* stream) : path_(std::move(path)), stream_(stream) {}
  void discard();

  std::string path_;
  std::FILE* stream_ = nullptr;
};
