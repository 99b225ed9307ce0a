// ZEM::Util: the installation home, files and outside commands of the configuration library.
//
// The installation home is the setting BRISK_HOME (read at every call); the configuration
// directory, where instances are created and their configurations kept, is the home's
// "vopytr6/". Both are given with a closing "/".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/zem/zem_string.h"

namespace ZEM {

class Util {
 public:
  // readFile refuses a file larger than this (EFBIG).
  static constexpr size_t kMaxReadFile = 16 * 1024 * 1024;

  // False when BRISK_HOME is unset or empty.
  static bool getBriskHomeDir(String& home);
  static bool getBriskConfigDir(String& directory);

  static bool pathExists(const String& path);
  // True when the file was deleted (a missing file is a failure, errno ENOENT).
  static bool deleteFile(const String& path);
  // Copies `source` to `directory` + `name` (streamed whatever its size, replacing it whole, keeping
  // the source's permission bits): 0, or an error number. `name` must be a plain file name (EINVAL otherwise).
  static int copyFile(const String& source, const String& directory, const String& name);
  // Reads a whole file: 0 and a zero-terminated buffer that the caller releases with free(), or
  // an error number (EFBIG above kMaxReadFile, EISDIR for anything but a regular file: a FIFO is
  // refused without waiting in its open) with *buffer null. The bounded reader of
  // platform/fileaccess.
  static int readFile(const String& path, char** buffer);
  static int readFile(const String& path, std::string& bytes);
  // The local host name; empty when the system cannot tell.
  static String getHostName();
  // `directory` + "/" + `name`, with one "/" between.
  static String joinPath(const String& directory, const String& name);
  // A name usable as one component of a file name: not empty, at most 255 bytes, no "/", "\",
  // control character or leading ".".
  static bool isPlainFileName(const String& name);

  // Runs command[0] with the arguments command[1..] (never through a shell) and waits for its
  // end. `input` is its standard input; its standard output and error are captured into `out`
  // and `err` (UTF-8 read leniently). With `environment` null the child inherits this process's
  // environment; otherwise it gets `environment` ("NAME=value" entries), added to the inherited
  // one when `addToEnvironment` is true and in place of it when false. True when the command ran
  // (exitCode then holds its exit status, 128 + signal for a signal); false when it could not be
  // started.
  static bool runCommandEnv(const std::vector<String>& command,
                            const std::vector<String>* environment, int& exitCode, String& out,
                            String& err, const String& input, bool addToEnvironment);
};

}  // namespace ZEM
