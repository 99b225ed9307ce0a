/*
 * Turns a patch file, or a directory of them, into a list of checked processors, and then applies
 * or reports them one after another. Loading does all the checking first: the file name must fit
 * this system, the patch must initialize, no affected program may be active and the prerequisites
 * must be met. A directory's list is then put into a fixed order of targets. Both kinds of run go
 * through that list and stop at the first failure, so a refused patch is found before any archive
 * is applied.
 */
#include "patch/packageprocessor.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/patchfilename.h"
#include "patch/stopsignal.h"
#include "patch/util.h"

namespace {

// The position in this list is the rank in which archives are applied; a new target needs its
// place here as well as a branch in isApplicable().
const char* const kTargetOrder[] = {"qire", "qova", "qopi", "qolu", "pexa"};

// Reads the target from the third piece of the file name: "zeh_li6243_pexa_fp0001.tar" gives
// "pexa" and rank 4. A name with fewer pieces or an unlisted target gets rank 5, the end of the
// list, and so sorts last.
size_t targetRank(const PatchProcessor& processor) {
  std::string name = std::filesystem::path(processor.getPatchFilename()).filename().string();
  std::vector<std::string> pieces = Util::tokenize(name, "_");
  std::string target = pieces.size() > 2 ? pieces[2] : std::string();
  auto found = std::find(std::begin(kTargetOrder), std::end(kTargetOrder), target);
  return static_cast<size_t>(found - std::begin(kTargetOrder));
}

}  // namespace

// Gives a processor only when loading succeeded as a whole; otherwise the half-filled one is
// dropped and `error` tells the reason. A registry that is not null is handed on to each patch
// processor.
std::unique_ptr<DCFPackageProcessor> DCFPackageProcessor::createProcessor(
    const std::string& path, ErrorInfo* error, const YTRComponentRegistry* registry) {
  PATCH_LOG_SCOPE("DCFPackageProcessor::createProcessor");
  std::unique_ptr<DCFPackageProcessor> processor(new DCFPackageProcessor(path, registry));
  if (!processor->load(error)) {
    PATCH_LOG_TRACE("Unable to load patch(s)");
    return nullptr;
  }
  return processor;
}

std::unique_ptr<PatchProcessor> DCFPackageProcessor::checkedProcessor(const std::string& file,
                                                                      const std::string& home,
                                                                      ErrorInfo* error) {
  std::unique_ptr<PatchProcessor> processor = PatchProcessor::createProcessor(file, home, error);
  // The registry has to be in place before initialize() and the checks after it.
  if (registry_ != nullptr) processor->setComponentRegistry(registry_);
  if (!processor->initialize(error)) {
    PATCH_LOG_TRACE("Error initializing patch: %s", file.c_str());
    return nullptr;
  }
  PATCH_LOG_TRACE("Patch initialization succeeded");
  // The checks run from here in a fixed order, and the first to fail ends them, leaving its reason
  // in `error`.
  if (!processor->checkForActivePrograms(error)) {
    PATCH_LOG_TRACE("Patch installation terminated because of an active server.");
    return nullptr;
  }
  if (!processor->checkPrereqs(error)) {
    PATCH_LOG_TRACE("Missing prereqs for patch: %s", file.c_str());
    return nullptr;
  }
  return processor;
}

// A file that does not apply is treated differently by the kind of path: within a directory it is
// logged and passed over, but named directly it is an error.
bool DCFPackageProcessor::load(ErrorInfo* error) {
  PATCH_LOG_SCOPE("DCFPackageProcessor::load");
  const std::string home = getHome();
  PATCH_LOG_TRACE("BRISKHOME=[%s]", home.c_str());
  File path(path_);
  if (!path.exists()) {
    PATCH_REPORT_ERROR(error, kErrorPathNotFound, formatMessage("ERROR_DCFPP_PATH", path_));
    return false;
  }
  bool result = true;
  if (path.isDirectory()) {
    PATCH_LOG_INFO("%s", formatMessage("DCFPP_PROCESS_DIR", path.getName()).c_str());
    // A listed link is a file of the listing; one that leads to a directory is a subdirectory
    // of the package, ignored like the others.
    std::vector<File> files;
    for (const File& file : path.getFiles())
      if (!File(file.getPath()).isDirectory()) files.push_back(file);
    if (files.empty()) {
      PATCH_REPORT_ERROR(error, kErrorNoFiles, formatMessage("ERROR_DCFPP_NO_FILES", path_));
      return false;
    }
    for (const File& file : files) {
      PATCH_LOG_INFO("%s", formatMessage("DCFPP_PROCESS_PATCH", file.getName()).c_str());
      if (!isApplicable(home, file)) {
        PATCH_LOG_INFO("%s", formatMessage("DCFPP_NOT_APPLICABLE", file.getPath()).c_str());
        continue;
      }
      std::unique_ptr<PatchProcessor> processor = checkedProcessor(file.getPath(), home, error);
      if (processor == nullptr) {
        // One applicable patch that fails its checks refuses the whole directory; the files after
        // it are not looked at.
        result = false;
        break;
      }
      patchProcessors_.push_back(std::move(processor));
      PATCH_LOG_TRACE("Patch pushback succeeded. success: %d", 1);
    }
    if (patchProcessors_.empty()) {
      PATCH_LOG_TRACE("_patchProcessors empty. No patches to install");
      PATCH_REPORT_ERROR(error, kErrorNoApplicable,
                         formatMessage("ERROR_DCFPP_NO_APPLICABLE", path_));
      result = false;
    }
  } else if (path.isFile()) {
    PATCH_LOG_TRACE("[%s] is a file.", path_.c_str());
    if (!isApplicable(home, path)) {
      PATCH_REPORT_ERROR(error, kErrorNotApplicable,
                         formatMessage("ERROR_DCFPP_NOT_APPLICABLE", path_));
      return false;
    }
    PATCH_LOG_TRACE("[%s] is applicable.", path_.c_str());
    PATCH_LOG_TRACE("Calling initialize ");
    std::unique_ptr<PatchProcessor> processor = checkedProcessor(path_, home, error);
    if (processor == nullptr) return false;
    patchProcessors_.push_back(std::move(processor));
    PATCH_LOG_TRACE("Patch pushback succeeded.");
  }
  // A refused package is not run, so its order does not matter.
  if (result && patchProcessors_.size() > 1) sort();
  return result;
}

// Decides from the file name and the installed system alone, without opening the archive. The name
// must be valid, its platform must be the current one, and the home must hold the product's
// version file for the target. For product "zeh" and target "pexa" that file is "zehWIQOT.ver".
bool DCFPackageProcessor::isApplicable(const std::string& home, const File& file) {
  PATCH_LOG_SCOPE("DCFPackageProcessor::isApplicable");
  const std::string name = file.getName();
  PatchFileName patchName(name);
  if (!patchName.isValid()) {
    PATCH_LOG_TRACE("Specified filename: %s, is not a valid patch filename, therefore the file "
                    "is not an applicable patch.",
                    name.c_str());
    return false;
  }
  if (patchName.getPlatform() != getCurrentPlatform()) {
    PATCH_LOG_TRACE("Platform specified in patch filename: %s, does not match current platform: "
                    "%s. Patch is not applicable.",
                    patchName.getPlatform().c_str(), getCurrentPlatform().c_str());
    return false;
  }
  const std::string& target = patchName.getTarget();
  const std::string& product = patchName.getProduct();
  // `missingTrace` is used as a format and must hold one %s for the product.
  auto supported = [&](const char* suffix, const char* missingTrace) {
    if (Util::pathExists(Util::versionFilePath(home, product + suffix))) return true;
    PATCH_LOG_TRACE(missingTrace, product.c_str());
    return false;
  };
  if (target == "qova") {
    // The version file is looked for only if the component itself is installed; the targets pexa
    // and qire need the version file alone.
    return Util::isQovaInstalled() && supported("WIVHX.ver", "QOVA support not installed for: %s");
  }
  if (target == "qopi") {
    return Util::isQopiInstalled() && supported("WIQUG.ver", "QOPI support not installed for: %s");
  }
  if (target == "qolu") {
    return Util::isQoluInstalled() && supported("WIQAF.ver", "QOPI support not installed for: %s");
  }
  if (target == "pexa") return supported("WIQOT.ver", "PEXA support not installed for: %s");
  if (target == "qire") return supported("WICLI.ver", "QIRE support not installed for: %s");
  PATCH_LOG_TRACE("Unknown Target: %s", target.c_str());
  return false;
}

void DCFPackageProcessor::sort() {
  PATCH_LOG_SCOPE("DCFPackageProcessor::sort");
  PATCH_LOG_TRACE("Total number of eligible patch files to sort: %d",
                  static_cast<int>(patchProcessors_.size()));
  // The sort is stable, so archives with the same target keep the order in which the directory
  // listing gave them. Files for pexa, qova and qire come out as qire, qova, pexa.
  std::stable_sort(patchProcessors_.begin(), patchProcessors_.end(),
                   [](const std::unique_ptr<PatchProcessor>& a,
                      const std::unique_ptr<PatchProcessor>& b) {
                     return targetRank(*a) < targetRank(*b);
                   });
}

namespace {

// The temporary directory an earlier archive of the same product, or an earlier run, left: removed
// when it is there (the archive before, of the same product, already removed it after its run).
void removeLeftovers(PatchProcessor& processor, ErrorInfo* error) {
  if (Util::pathExists(processor.getTempDirectory())) processor.cleanUp(error);
}

}  // namespace

// Applies the archives in list order. When one fails or a stop is asked for, the method returns at
// once; it does not undo the archives applied before.
bool DCFPackageProcessor::run(ErrorInfo* error) {
  PATCH_LOG_SCOPE("DCFPackageProcessor::run");
  for (const std::unique_ptr<PatchProcessor>& processor : patchProcessors_) {
    // A stop asked for after an archive was applied leaves the next ones alone.
    if (int signal = patch_stop::stopSignal()) {
      // The signal number is added to a base, so the exit code tells which signal ended the run.
      PATCH_REPORT_ERROR(error, kExitStopSignalBase + signal,
                         formatMessage("PP_STOPPED_BY_SIGNAL", signal));
      return false;
    }
    // Has to come before the run, so that the archive does not start among files left by another
    // one.
    removeLeftovers(*processor, error);
    if (!processor->run(error)) {
      PATCH_LOG_TRACE("Unable to apply patch: %s",
                      processor->getPatchDescriptor()->getPatchDescriptiveName().c_str());
      return false;
    }
    processor->cleanUp(error);
  }
  return true;
}

bool DCFPackageProcessor::testRun(ErrorInfo* error) {
  PATCH_LOG_SCOPE("DCFPackageProcessor::testRun");
  // The list is empty when the path exists but is neither a directory nor a file: loading then
  // succeeds without adding a processor.
  if (patchProcessors_.empty()) {
    std::string message = getMessage("DCFPP_TEST_NO_PATCH");
    PATCH_LOG_INFO("%s", message.c_str());
    std::printf("\n%s\n\n", message.c_str());
    std::fflush(stdout);
    return true;
  }
  for (const std::unique_ptr<PatchProcessor>& processor : patchProcessors_) {
    // A report uses the temporary directory too, so it is cleared before and after, just as in
    // run().
    removeLeftovers(*processor, error);
    const std::string& descriptiveName =
        processor->getPatchDescriptor()->getPatchDescriptiveName();
    std::printf("\n%s\n", std::string(70, '=').c_str());
    std::printf("%s\n    %s\n\n",
                formatMessage("DCFPP_PROCESS_PATCH", processor->getPatchFilename()).c_str(),
                descriptiveName.c_str());
    // Flushed so that the heading stands before whatever the report writes by other ways.
    std::fflush(stdout);
    if (!processor->testRun(error)) {
      PATCH_LOG_TRACE("Unable to apply patch: %s", descriptiveName.c_str());
      return false;
    }
    processor->cleanUp(error);
  }
  return true;
}
