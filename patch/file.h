// File: the installer's view of one path, and the changes it makes to the file system.
//
// Paths use "/"; a path known to be a directory ends with "/". A File made from a path answers
// about the place the path names, so a symbolic link to a directory is a directory (the home's
// "vopytr6", a package directory given as a link). The entries of a listing (getFiles,
// getDirectories) are taken with lstat: inside a tree a link is a file whatever it points to, so
// walks that move or delete never follow one, deleting it removes the link, and rmdir never
// removes through a link, neither inside the tree nor at its top. A File reflects the file system
// when it was made; only moveFile, mkdir and rmdir update it. Failures answer false and write
// TRACE lines (an unexpected status failure an ERROR line); nothing here ends the program. One
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class File {
 public:
  // The place `path` names (a link followed).
  explicit File(const std::string& path);
  // The entry directory.getPath() + name of a listing (a link not followed).
  File(const File& directory, const std::string& name);
  File(const File& other) = default;
  File& operator=(const File& other) = default;
  virtual ~File() = default;

  bool exists() const { return exists_; }
  bool isFile() const { return isFile_; }
  bool isDirectory() const { return isDirectory_; }
  std::string getPath() const { return path_; }
  // Seconds since 1970 and bytes; 0 when unknown.
  int64_t getModificationTime() const { return modificationTime_; }
  int64_t getSize() const { return size_; }

  // The path begins with "/".
  bool isAbsolute() const;
  // The path when absolute, else the working directory, "/" and the path.
  std::string getAbsolutePath() const;
  // A directory's parent with its closing "/" (the whole path when it has none); a file's path up
  // to and including its last "/" (empty when there is none).
  std::string getParentPath() const;
  // The last component without a closing "/"; the whole path when no "/" precedes it.
  std::string getName() const;

  // The plain files and the subdirectories of a directory, each sorted by name without regard to
  // case (the order later steps rely on), read on first use. Empty for anything else.
  const std::vector<File>& getFiles();
  const std::vector<File>& getDirectories();
  // Reads the directory again.
  void loadDir();

  // Deletes the path when it exists and is a file; false for a missing path or a directory.
  bool deleteFile();
  // Renames the file to `target`, never replacing anything silently: with `overwrite`, an
  // existing target file is deleted first, and when that fails (in use) it is renamed aside (the
  // target with its last character replaced by "x", or "x" appended when it ends with "x"; one
  // more "x" per further try, 10 tries) and the aside name queued for deletion. On success the
  // object's path is the target.
  bool moveFile(const std::string& target, bool overwrite);
  // Copies the file with its mode and modification time through a temporary file beside the
  // target, so the target is never left half written. With failIfExists an existing target
  // makes it fail; without, an existing target is replaced.
  bool copyFile(const std::string& target, bool failIfExists);
  // Creates the directory and every missing parent; true when it is a directory afterwards.
  bool mkdir();
  // Deletes the directory with everything in it: first its files (a failure stops there), then
  // every subdirectory (all are tried), then the directory itself.
  bool rmdir();

  // Adds "\??\" + the absolute path + an empty destination to the registry value
  // "PendingFileRenameOperations" of "SYSTEM\CurrentControlSet\Control\Session Manager", as long
  // as the whole value stays within kPendingDeleteMaxBytes; otherwise nothing is queued. Nothing
  // on this system acts on the list at boot.
  static void queueFileDelete(const std::string& path);
  static constexpr size_t kPendingDeleteMaxBytes = 2048;

  // Tests: while set, every delete of a file asks the hook first; an errno it returns makes the
  // delete fail with that error (a file "in use"), 0 lets it go on. Gives the hook set before.
  using DeleteHook = std::function<int(const std::string& path)>;
  static DeleteHook setDeleteHook(DeleteHook hook);

 private:
  void stat(bool followLink);
  void loadIfNeeded();
  // True for an existing file; else a TRACE line says it is not one.
  bool isExistingFile() const;

  std::string path_;
  // The status was taken through a link at the path (a File made from a path).
  bool followsLink_ = false;
  bool exists_ = false;
  bool isFile_ = false;
  bool isDirectory_ = false;
  int64_t modificationTime_ = 0;
  int64_t size_ = 0;
  bool loaded_ = false;
  std::vector<File> files_;
  std::vector<File> directories_;
};
