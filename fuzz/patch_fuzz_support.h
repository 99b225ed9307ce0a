// Shared by the patch library's fuzz targets: a quiet log and one scratch file per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "patch/log.h"

class PatchFuzzScratch {
 public:
  PatchFuzzScratch() {
    setLogSink([](const std::string&) {});
    char pattern[] = "/tmp/patch_fuzz.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
  }
  ~PatchFuzzScratch() {
    ::unlink(path().c_str());
    ::rmdir(directory_.c_str());
  }
  // Writes the bytes as "<scratch>/patch.ini" and gives its path.
  std::string write(const uint8_t* data, size_t size) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path();
  }

 private:
  std::string path() const { return directory_ + "/patch.ini"; }
  std::string directory_;
};
