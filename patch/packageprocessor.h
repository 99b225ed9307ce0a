// DCFPackageProcessor: the path given after "-i" or "-t" (one patch archive or a directory of
// them) as an ordered list of PatchProcessors, each initialised and past its checks, applied one
// after another (run) or reported (testRun).
//
// A directory's plain files are taken in listing order (subdirectories and files that are not
// applicable are passed over); the first applicable archive that fails its initialisation or a
// check refuses the whole package. The list is then sorted, stably, by target: "qire", "qova",
// "qopi", "qolu", "pexa". One thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "patch/component.h"
#include "patch/errorinfo.h"
#include "patch/file.h"
#include "patch/patchprocessor.h"

constexpr int32_t kErrorPathNotFound = 30;     // ERROR_DCFPP_PATH
constexpr int32_t kErrorNoFiles = 31;          // ERROR_DCFPP_NO_FILES
constexpr int32_t kErrorNoApplicable = 32;     // ERROR_DCFPP_NO_APPLICABLE
constexpr int32_t kErrorNotApplicable = 34;    // ERROR_DCFPP_NOT_APPLICABLE

class DCFPackageProcessor {
 public:
  // A loaded package processor, or nullptr when load failed (the record says why). `registry`
  // is for tests: the components the checks look up (default: the process's registry).
  static std::unique_ptr<DCFPackageProcessor> createProcessor(
      const std::string& path, ErrorInfo* error, const YTRComponentRegistry* registry = nullptr);
  virtual ~DCFPackageProcessor() = default;
  DCFPackageProcessor(const DCFPackageProcessor&) = delete;
  DCFPackageProcessor& operator=(const DCFPackageProcessor&) = delete;

  // Fills the list from the path: code 30 (path missing), 31 (a directory without files), 32
  // (a directory without an applicable archive that passes), 34 (a single file not applicable),
  // or the code of the first failing initialisation or check of a single file.
  bool load(ErrorInfo* error);
  // Whether the file's name is a valid patch name for this platform ("winnt") whose target's
  // version files are present under `home` (found without regard to case).
  static bool isApplicable(const std::string& home, const File& file);
  void sort();
  // Applies each patch in order (clean-up, run, clean-up); the first failure ends the run and
  // leaves that patch's temporary directory.
  bool run(ErrorInfo* error);
  // Prints each patch's report; the first failure ends it.
  bool testRun(ErrorInfo* error);

  static std::string getCurrentPlatform() { return "winnt"; }
  const std::vector<std::unique_ptr<PatchProcessor>>& patchProcessors() const {
    return patchProcessors_;
  }

 private:
  DCFPackageProcessor(const std::string& path, const YTRComponentRegistry* registry)
      : path_(path), registry_(registry) {}
  // A processor for `file` put through initialize and both checks; nullptr on a failure.
  std::unique_ptr<PatchProcessor> checkedProcessor(const std::string& file,
                                                   const std::string& home, ErrorInfo* error);

  std::string path_;
  std::vector<std::unique_ptr<PatchProcessor>> patchProcessors_;
  const YTRComponentRegistry* registry_;
};
