// Any bytes as a patch archive, extracted whole into a scratch home: no crash, and nothing is
// created anywhere but below the temporary directory "home/temp/zeh".
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "patch/log.h"
#include "patch/patchprocessor.h"

namespace {

namespace fs = std::filesystem;

class ExtractScratch {
 public:
  ExtractScratch() {
    setLogSink([](const std::string&) {});
    char pattern[] = "/tmp/patch_extract_fuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "world" / "home");
    archive_ = (root_ / "zeh_li6243_pexa_fp0001.cab").string();
  }
  ~ExtractScratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void run(const uint8_t* data, size_t size) {
    std::ofstream(archive_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const fs::path world = root_ / "world";
    std::unique_ptr<PatchProcessor> processor =
        PatchProcessor::createProcessor(archive_, (world / "home").string() + "/", nullptr);
    ErrorInfo error;
    bool extracted = processor->extract(&error);
    if (!extracted && error.code != kErrorExtract) std::abort();

    const fs::path temp = world / "home" / "temp";
    const fs::path destination = temp / "zeh";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(world)) {
      const fs::path& path = entry.path();
      if (path == world / "home" || path == temp || path == destination) continue;
      // Below the destination by components, as the extractor decides: "..TCH.INI" is a name of
      // its own, only a ".." component leaves.
      fs::path below = fs::relative(path, destination);
      if (below.empty() || *below.begin() == "..") std::abort();
    }
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }

 private:
  fs::path root_;
  std::string archive_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ExtractScratch scratch;
  scratch.run(data, size);
  return 0;
}
