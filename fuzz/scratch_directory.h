// A temporary directory for a fuzz target's files, made at first use and removed again when the
// process ends (the corpus replays of `make test` run every target once per test run).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzsupport {

class ScratchDirectory {
 public:
  // `prefix` names the directory below the system's temporary directory; aborts when none can be
  // made, as a fuzz target has no other way to fail.
  explicit ScratchDirectory(const char* prefix) {
    path_ = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzzsupport
