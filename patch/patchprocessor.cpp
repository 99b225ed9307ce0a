/*
 * Unpacks a patch archive into a temporary directory below the home directory, checks its
 * descriptor against the installed components and moves the unpacked tree into the home directory.
 * initialize() comes first: it extracts patch.ini alone and parses it into patchDescriptor_, on
 * which the prerequisite, product EXE and version file steps depend. extract() then writes the
 * whole archive, which moveFiles() and listFiles() walk with the process's current directory set
 * to the tree. updateProductEXEFiles() belongs after moveFiles(), because it copies the EXE found
 * in the home directory over its instance copies. cleanUp() removes the temporary directory.
 */
#include "patch/patchprocessor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/patchfilename.h"
#include "patch/util.h"
#include "patch/version.h"
#include "platform/cabinet/cabinet.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/agentutil/setting_number.h"
#include "platform/fileaccess/case_names.h"

namespace {

std::string withClosingSlash(std::string path) {
  // An empty path becomes "/". Elsewhere names are appended to the result without a separator, so
  // the closing slash has to be there.
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Characters of a UTF-8 text (bytes that do not continue a character).
size_t characterCount(const std::string& text) {
  // A continuing byte has the bits 10xxxxxx, so masking with 0xC0 leaves 0x80. "é" is the bytes C3
  // A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A name that stays below the directory it is joined to: not empty, not absolute, no drive
// letter, and no empty, "." or ".." component.
bool isPlainRelativeName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string component = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                           : slash - start);
    // This also refuses a doubled or closing slash: for "a/" the second round starts at the end of
    // the text and gets an empty component.
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// `path` normalised lies at or below `directory` normalised.
bool liesBelow(const std::string& path, const std::string& directory) {
  // This compares text only, without touching the file system, so neither path has to exist.
  std::string normalPath = std::filesystem::path(path).lexically_normal().string();
  std::string normalDirectory =
      withClosingSlash(std::filesystem::path(directory).lexically_normal().string());
  // Both sides end in a slash, so "/opt/zx2" is not taken to be below "/opt/zx", while "/opt/zx"
  // itself counts as lying at it.
  return withClosingSlash(normalPath).compare(0, normalDirectory.size(), normalDirectory) == 0;
}

// Each directory from `base` down to the parent of `target` is a real directory, not a link.
bool parentsAreDirectories(const std::string& base, const std::string& target) {
  std::string path = base;
  // `target` must begin with `base`, and `base` must end in a slash. The last component has no
  // slash behind it, so the loop never looks at it and the target file need not exist yet.
  std::string rest = target.substr(base.size());
  size_t slash;
  while ((slash = rest.find('/')) != std::string::npos) {
    path += rest.substr(0, slash + 1);
    rest = rest.substr(slash + 1);
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  }
  return true;
}

// The part of a file name before its first dot, and the part after it ("" without one).
void splitAtFirstDot(const std::string& name, std::string* stem, std::string* extension) {
  // "zx.exe.bak" gives "zx" and "exe.bak". Without a dot, find() returns npos and substr() takes
  // the whole name as the stem.
  size_t dot = name.find('.');
  *stem = name.substr(0, dot);
  *extension = dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

// Every other target, "pexa" and the empty string included, counts as an agent. verFilePath()
// tells the same four targets apart, so a new target has to be added in both places.
int patchComponentType(const std::string& target) {
  if (target == "qova") return kComponentHubServer;
  if (target == "qopi") return kComponentPortalServer;
  if (target == "qolu") return kComponentPortalDesktop;
  if (target == "qire") return kComponentCommandLineClient;
  return kComponentAgent;
}

// The archive is not opened here and `error` is not filled. A bad name or an unreadable file first
// shows when something is extracted.
std::unique_ptr<PatchProcessor> PatchProcessor::createProcessor(const std::string& patchFile,
                                                                const std::string& home,
                                                                ErrorInfo* /*error*/) {
  PATCH_LOG_SCOPE("PatchProcessor::createProcessor");
  return std::unique_ptr<PatchProcessor>(new PatchProcessor(patchFile, home));
}

PatchProcessor::PatchProcessor(const std::string& patchFile, const std::string& home)
    : patchFile_(patchFile), home_(withClosingSlash(home)) {}

// A set registry_ takes the place of the process-wide instance. Every component lookup in this
// class goes through here, so one setting covers them all.
const YTRComponentRegistry& PatchProcessor::registry() const {
  return registry_ != nullptr ? *registry_ : YTRComponentRegistry::getInstance();
}

// The result becomes a directory name, so it is lower-cased ("ZEH" gives "zeh") and checked again.
// It is empty when the product piece was refused, but a name that is wrong only in a later piece
// still gives its product.
std::string PatchProcessor::archiveProduct() const {
  std::string product =
      fileaccess::lowerCase(PatchFileName(lastComponent(patchFile_)).getProduct());
  return Util::isLettersAndDigits(product) ? product : std::string();
}

// The target is stored before it is checked, so an unknown one comes back as written. It is empty
// when an earlier piece was refused.
std::string PatchProcessor::archiveTarget() const {
  return PatchFileName(lastComponent(patchFile_)).getTarget();
}

// Home "/opt/zx" and product "zeh" give "/opt/zx/temp/zeh/". Only the product tells archives
// apart, so two patches for one product share the directory. Callers that create or remove it must
// first rule out an empty product.
std::string PatchProcessor::getTempDirectory() const {
  return home_ + "temp/" + archiveProduct() + "/";
}

bool PatchProcessor::extract(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::extract");
  return extractEntries(false, error);
}

bool PatchProcessor::extractINI(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::extractINI");
  return extractEntries(true, error);
}

namespace {

// Works out the cost of an extraction without decoding anything. `order` has to be the order in
// which the entries will really be extracted, because decodedBytes depends on it: entries of 100
// bytes at 0 and 50 bytes at 100 cost 150 in that order, but 150 + 100 = 250 the other way round.
ExtractCost extractCost(const cabinet::Cabinet& archive, const std::vector<size_t>& order,
                        const std::vector<std::string>& targets, const std::string& destination) {
  ExtractCost cost;
  std::set<std::string> directories;
  bool decoding = false;
  uint32_t folder = 0;
  uint64_t position = 0;
  for (size_t i : order) {
    const cabinet::Entry& entry = archive.entries()[i];
    cost.unpackedBytes += entry.size;
    // An entry behind the decoder's position (or in another folder) is decoded from the
    // folder's start; one ahead of it from the position.
    if (entry.size > 0) {
      // Skipped data is charged too. A patch.ini of 10 bytes at offset 1000, extracted alone, adds
      // 10 to unpackedBytes but 1010 to decodedBytes. Entries that overlap force a restart and are
      // charged again from the folder's start.
      bool restart = !decoding || entry.folder != folder || entry.offset < position;
      // The offset is widened before the addition, so the sum is not formed in a narrower type.
      uint64_t end = uint64_t{entry.offset} + entry.size;
      cost.decodedBytes += restart ? end : end - position;
      decoding = true;
      folder = entry.folder;
      position = end;
    }
    const std::string& target = targets[i];
    // The search starts behind the destination, so only directories below it count. With
    // destination "/h/temp/zeh/", the target "/h/temp/zeh/a/b/c" adds ".../a" and ".../a/b". The
    // set charges a directory shared by several entries once.
    for (size_t slash = target.find('/', destination.size()); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      directories.insert(target.substr(0, slash));
    }
  }
  cost.unpackedBytes += directories.size() * kDirectoryBytes;
  return cost;
}

}  // namespace

bool PatchProcessor::extractEntries(bool iniOnly, ErrorInfo* error) {
  // Reports the failure with its errno value and yields false, so each check below can end in a
  // single return.
  auto refuse = [&](int errorNumber) {
    PATCH_REPORT_ERROR(error, kErrorExtract,
                       formatMessage("PP_CAB_EXTRACT", patchFile_, errorNumber));
    return false;
  };
  if (archiveProduct().empty()) {
    // Without a product the directory would be the whole "temp" directory.
    PATCH_LOG_TRACE("No product in the patch file name: %s", patchFile_.c_str());
    return refuse(EINVAL);
  }
  const std::string destination = getTempDirectory();

  int errorNumber = 0;
  std::unique_ptr<cabinet::Cabinet> archive = cabinet::Cabinet::open(patchFile_, &errorNumber);
  if (archive == nullptr) return refuse(errorNumber);

  // Every entry is checked before anything is written, so a refused archive leaves nothing.
  std::vector<std::string> targets;
  // This covers all entries even when only patch.ini is wanted, so initialize() already fails on
  // an archive that extract() would refuse. targets[i] belongs to entries()[i], and the code below
  // relies on the two sharing an index.
  for (const cabinet::Entry& entry : archive->entries()) {
    std::string target = destination + entry.name;
    if (!isPlainRelativeName(entry.name) || !liesBelow(target, destination)) {
      PATCH_LOG_TRACE("Refusing archive entry: %s", entry.name.c_str());
      return refuse(EINVAL);
    }
    // The limit applies to the full path, home directory included, and counts characters rather
    // than bytes. The same archive can therefore pass under a short home and fail under a long
    // one.
    if (characterCount(target) > kMaxTargetPathLength) {
      PATCH_LOG_TRACE("Refusing archive entry, target too long: %s", entry.name.c_str());
      return refuse(ENAMETOOLONG);
    }
    targets.push_back(target);
  }
  // The entries to write, in the order of their places in their folders, so that each folder is
  // decoded from its start once.
  std::vector<size_t> order;
  for (size_t i = 0; i < targets.size(); ++i) {
    // The comparison is exact, case included. Without such an entry `order` stays empty, and the
    // call can still return true although it extracted nothing.
    if (!iniOnly || archive->entries()[i].name == "patch.ini") order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const cabinet::Entry& first = archive->entries()[a];
    const cabinet::Entry& second = archive->entries()[b];
    return first.folder != second.folder ? first.folder < second.folder
                                         : first.offset < second.offset;
  });
  ExtractCost cost = extractCost(*archive, order, targets, destination);
  // A result other than 0 is the errno value to refuse with. This comes before mkdir(), so an
  // archive that is too large does not even leave a directory.
  if (int refusal = checkExtractSpace(cost, archive->declaredSize(), destination)) {
    return refuse(refusal);
  }

  File directory(destination);
  if (!directory.mkdir()) {
    PATCH_REPORT_ERROR(error, kErrorExtract, formatMessage("ERROR_PP_MAKE_DIR", destination));
    return false;
  }

  for (size_t i : order) {
    const std::string& target = targets[i];
    std::string parent = target.substr(0, target.find_last_of('/') + 1);
    // A failure is only logged here. The check that follows finds the directory missing and
    // refuses the archive with ENOTDIR.
    if (!Util::pathExists(parent) && !File(parent).mkdir()) {
      PATCH_LOG_ERROR("%s", formatMessage("ERROR_PP_MAKE_DIR", parent).c_str());
    }
    if (!parentsAreDirectories(destination, target)) {
      PATCH_LOG_TRACE("Not a directory below %s: %s", destination.c_str(), parent.c_str());
      return refuse(ENOTDIR);
    }
    int result = archive->extract(i, target);
    // Entries written before a failure stay on disk; removing them is left to cleanUp().
    if (result != 0) return refuse(result);
    PATCH_LOG_INFO("Extracted %s", target.c_str());
  }
  return true;
}

// The limit is a multiple of the archive's size with a fixed floor. With the setting at 50, an
// archive of 10,000,000 bytes may unpack to 500,000,000, or to kMinExtractLimit if that is more. A
// size of 0 gives just the floor. An unusable setting is logged and the default ratio used, so it
// cannot switch the limit off.
uint64_t extractLimit(uint64_t archiveBytes) {
  int32_t ratio = kDefaultExtractRatio;
  const char* setting = std::getenv(kExtractRatioSetting);
  if (setting != nullptr) {
    if (std::optional<int32_t> value = zox::readSettingNumberInRange(setting, 1, 100000)) {
      ratio = *value;
    } else {
      PATCH_LOG_ERROR("%s=%s is not a whole number from 1 to 100000; using %d",
                      kExtractRatioSetting, setting, kDefaultExtractRatio);
    }
  }
  return std::max(archiveBytes * static_cast<uint64_t>(ratio), kMinExtractLimit);
}


int PatchProcessor::checkExtractSpace(const ExtractCost& cost, uint64_t declaredArchiveBytes,
                                      const std::string& destination) {
  // The archive's real size: what its header declares, what the file holds and what is stored of
  // it (a sparse file's holes are no archive).
  struct stat archiveStatus;
  // If stat() fails this stays 0, and the limit falls to its floor.
  uint64_t archiveBytes = 0;
  if (::stat(patchFile_.c_str(), &archiveStatus) == 0) {
    // The smallest of the three counts, as a larger base would raise the limit. st_blocks is in
    // units of 512 bytes: a file of 1,048,576 bytes with 8 blocks stored counts as 4096, whatever
    // its header declares.
    archiveBytes = std::min({static_cast<uint64_t>(archiveStatus.st_size),
                             static_cast<uint64_t>(archiveStatus.st_blocks) * 512,
                             declaredArchiveBytes});
  }
  uint64_t limit = extractLimit(archiveBytes);
  const uint64_t unpackedBytes = cost.unpackedBytes;
  if (unpackedBytes > limit) {
    PATCH_LOG_ERROR("%s unpacks to %llu bytes, above the extraction limit of %llu bytes (%s)",
                    patchFile_.c_str(), static_cast<unsigned long long>(unpackedBytes),
                    static_cast<unsigned long long>(limit), kExtractRatioSetting);
    return EFBIG;
  }
  // This is a limit of its own, because little output can need much decoding: a small entry far
  // into a folder passes the check on unpackedBytes and is stopped here.
  if (cost.decodedBytes > limit) {
    PATCH_LOG_ERROR("%s needs %llu bytes decoded to extract, above the extraction limit of %llu "
                    "bytes (%s)",
                    patchFile_.c_str(), static_cast<unsigned long long>(cost.decodedBytes),
                    static_cast<unsigned long long>(limit), kExtractRatioSetting);
    return EFBIG;
  }
  // The free space of the file system the destination is (or will be) on.
  std::string existing = destination;
  struct statvfs space;
  // The destination may not exist yet, so the path is shortened until statvfs() accepts it.
  // Searching from size - 2 steps over the closing slash: for "/h/temp/" it starts at index 6,
  // finds the slash at 2 and leaves "/h/". At "/" nothing is left to cut and the loop gives up.
  while (::statvfs(existing.c_str(), &space) != 0) {
    size_t slash = existing.size() > 1 ? existing.find_last_of('/', existing.size() - 2)
                                       : std::string::npos;
    if (slash == std::string::npos) return 0;  // nothing to measure: the writes will tell
    existing = existing.substr(0, slash + 1);
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4,096,000 bytes. decodedBytes is not compared with it, since skipped data is
  // never written.
  uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  if (unpackedBytes > available) {
    PATCH_LOG_ERROR("%s unpacks to %llu bytes, more than the %llu bytes free below %s",
                    patchFile_.c_str(), static_cast<unsigned long long>(unpackedBytes),
                    static_cast<unsigned long long>(available), existing.c_str());
    return ENOSPC;
  }
  return 0;
}

bool PatchProcessor::parsePatchDescriptor(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::parsePatchDescriptor");
  // Needs the patch.ini written by extractINI() or extract(). A failed parse leaves the pointer
  // null even if an earlier one had succeeded, and the later steps test for that.
  patchDescriptor_ = PatchDescriptor::parseFile(getTempDirectory() + "patch.ini", error);
  return patchDescriptor_ != nullptr;
}

// The step that fails has filled `error` itself, so only a trace line is added here. Nothing is
// removed on failure; the caller still has to call cleanUp().
bool PatchProcessor::initialize(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::initialize");
  if (!extractINI(error)) {
    PATCH_LOG_TRACE("Unable to extract patch contents for: %s", patchFile_.c_str());
    return false;
  }
  if (!parsePatchDescriptor(error)) {
    PATCH_LOG_TRACE("Unable to load patch.ini contents for: %s", patchFile_.c_str());
    return false;
  }
  return true;
}

bool PatchProcessor::cleanUp(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::cleanUp");
  std::string directory = getTempDirectory();
  // The product test must stay in front of rmdir(): with an empty product the path is the whole
  // "temp" directory, and the short circuit keeps it from being removed.
  if (archiveProduct().empty() || !File(directory).rmdir()) {
    PATCH_REPORT_ERROR(error, kErrorRemoveDirectory, formatMessage("ERROR_PP_RM_DIR", directory));
    return false;
  }
  return true;
}

YTRComponent* PatchProcessor::findComponent(const std::string& code) const {
  PATCH_LOG_SCOPE("PatchProcessor::findComponent");
  // Codes other than these two are looked up as agents, whatever the archive's target is.
  int type = code == "zey" ? kComponentHubServer
             : code == "zag" ? kComponentPortalServer
                             : kComponentAgent;
  return registry().getInstalledComponent(code, type);
}

// The checks run from the patched product to its prerequisites and stop at the first failure, so
// `error` describes one problem at a time. initialize() must have succeeded before.
bool PatchProcessor::checkPrereqs(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::checkPrereqs");
  if (patchDescriptor_ == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorExtract, getMessage("ERROR_PP_INITIALIZE"));
    return false;
  }
  const PatchDescriptor& descriptor = *patchDescriptor_;
  const int patchType = patchComponentType(archiveTarget());
  const YTRComponent* product =
      registry().getInstalledComponent(descriptor.getProductCode(), patchType);
  if (product == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorMissingComponent,
                       formatMessage("ERROR_PP_MISSING_PROD", descriptor.getProductCode()));
    return false;
  }
  const Version& patchVersion = descriptor.getProductVersion();
  const Version& installed = product->getVersion();
  // Only an older patch is refused. One of the same version passes, so a patch can be installed
  // again.
  if (patchVersion < installed) {
    PATCH_REPORT_ERROR(error, kErrorOldPatch,
                       formatMessage("ERROR_PP_OLD_PATCH", patchVersion.getDottedVersionString(),
                                     installed.getDottedVersionString()));
    return false;
  }
  Version patchRelease(patchVersion.getVV(), patchVersion.getRR(), "00", "00");
  Version installedRelease(installed.getVV(), installed.getRR(), "00", "00");
  if (installedRelease < patchRelease) {
    PATCH_REPORT_ERROR(error, kErrorPrereqVersion,
                       formatMessage("ERROR_PP_PREREQ_VER", descriptor.getProductCode(),
                                     installed.getDottedVersionString(),
                                     patchRelease.getDottedVersionString()));
    return false;
  }

  for (const std::string& code : descriptor.getPrereqs()) {
    PATCH_LOG_TRACE("Check for prereq for %s", code.c_str());
    Version required;
    descriptor.getPrereqVersion(code, &required);
    // These three codes have a fixed component type. Any other prerequisite is looked up under the
    // type of the patch's own target, so the same code can resolve differently for a "qova" and a
    // "pexa" archive.
    int type = code == "zew"                   ? kComponentCommandLineClient
               : code == "zur" || code == "zub" ? kComponentAgent
                                                : patchType;
    const YTRComponent* prerequisite = registry().getInstalledComponent(code, type);
    if (prerequisite == nullptr) {
      PATCH_REPORT_ERROR(
          error, kErrorMissingComponent,
          formatMessage("ERROR_PP_MISSING_PREREQ", code + " " + required.getDottedVersionString()));
      return false;
    }
    PATCH_LOG_TRACE("Comparing installed version %s to required version %s.",
                    prerequisite->getVersion().getVersionString().c_str(),
                    required.getVersionString().c_str());
    // The required version is a minimum: an equal or newer one will do.
    if (prerequisite->getVersion() < required) {
      PATCH_REPORT_ERROR(error, kErrorPrereqVersion,
                         formatMessage("ERROR_PP_PREREQ_VER", code,
                                       prerequisite->getVersion().getDottedVersionString(),
                                       required.getDottedVersionString()));
      return false;
    }
    PATCH_LOG_TRACE("Prereq verified.");
  }
  return true;
}

// The result is false on every call, so a caller can assign it straight to its own result. `what`
// appears in the trace alone; the text shown to the user comes from `messageId`.
bool PatchProcessor::reportRunning(const char* what, const char* messageId, int32_t code,
                                   ErrorInfo* error) {
  PATCH_LOG_TRACE("Found a running instance of the %s. Aborting installation of %s.", what,
                  patchFile_.c_str());
  std::string message = formatMessage(messageId, patchFile_);
  PATCH_LOG_ERROR("%s", message.c_str());
  std::fprintf(stderr, "\n\n%s\n", message.c_str());
  std::fflush(stderr);
  // The empty message tells the callers that the text has been shown already.
  if (error != nullptr) {
    error->code = code;
    error->message.clear();
  }
  return false;
}

bool PatchProcessor::checkForActivePrograms(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::checkForActivePrograms");
  const std::string product = archiveProduct();
  bool result = true;
  // A component that is not installed counts as not running. The tests below compare the product
  // first, so the registry is asked only for the product being patched.
  auto running = [&](const std::string& code) {
    const YTRComponent* component = findComponent(code);
    return component != nullptr && !component->getRunningInstances().empty();
  };
  if (product == "zey" && running("zey")) {
    result = reportRunning("QOVA server", "ERROR_QOVA_RUNNING", kErrorHubServerRunning, error);
  }
  if (product == "zag" && running("zag")) {
    result = reportRunning("QOPI server", "ERROR_QOPI_RUNNING", kErrorPortalServerRunning, error);
  }
  if (product == "zew" && isConfigConsoleRunning()) {
    result = reportRunning("Consolva console", "ERROR_MQOVA_RUNNING", kErrorConfigConsoleRunning,
                           error);
  }
  return result;
}

// ---- file steps ----

std::string PatchProcessor::sourceTree() const {
  // The path returned may not exist. inSourceTree() tests it and treats a missing tree as a patch
  // without files.
  return fileaccess::findEntryIgnoringCase(getTempDirectory(), "updated_files");
}

std::string PatchProcessor::agentsDirectory() const {
  return fileaccess::findEntryIgnoringCase(home_, "vopytr6");
}

std::string PatchProcessor::productExePath() const {
  // Dereferences patchDescriptor_ unchecked, so callers must have made sure that a descriptor is
  // loaded. agentsDirectory() returns no closing slash, hence the one added here.
  return fileaccess::findEntryIgnoringCase(agentsDirectory() + "/", patchDescriptor_->getProductEXE());
}

std::string PatchProcessor::targetBelowHome(const File& entry) const {
  // The path is taken relative to the source tree. With home "/h/", "./a/b" becomes "/h/a/b" and
  // "." becomes the home directory itself. "../x" would normalise to "/x", outside home, and gives
  // an empty string, which moveFile() treats as a failure.
  std::string relative = entry.getPath();
  if (relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
  std::string target = home_ + relative;
  return liesBelow(target, home_) ? target : std::string();
}

// Runs `walk` with the source tree as current directory and then goes back, also after a failed
// walk. The current directory belongs to the whole process, so relative paths elsewhere resolve
// differently meanwhile. Targets are built from home_ during the walk, so home_ has to be an
// absolute path.
template <typename Walk>
bool PatchProcessor::inSourceTree(bool* hadTree, ErrorInfo* error, Walk walk) {
  *hadTree = false;
  std::string previous = Util::getCurrentDirectory();
  std::string source = sourceTree();
  if (!Util::pathExists(source)) {
    PATCH_LOG_INFO("%s", getMessage("PP_NO_FILES").c_str());
    return true;
  }
  if (!Util::changeDirectory(source)) {
    PATCH_REPORT_ERROR(error, kErrorSetDirectory, formatMessage("ERROR_PP_SET_CWD", source));
    return false;
  }
  *hadTree = true;
  bool result = walk(source);
  // Failing to return turns even a successful walk into a failure, because later relative paths
  // would start from the temporary tree.
  if (!Util::changeDirectory(previous)) {
    PATCH_REPORT_ERROR(error, kErrorSetDirectory, formatMessage("ERROR_PP_SET_CWD", previous));
    result = false;
  }
  return result;
}

bool PatchProcessor::moveFiles(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::moveFiles");
  bool hadTree = false;
  return inSourceTree(&hadTree, error, [&](const std::string& source) {
    PATCH_LOG_INFO("%s", formatMessage("PP_MOVE_FILES", source, home_).c_str());
    File tree(".");
    return moveFile(tree, error);
  });
}

// Works depth first: a directory is made in the home directory before anything is moved into it,
// then come its subdirectories and last its files. The first failure ends the whole walk. Files
// moved until then stay in place and are gone from the tree, so there is no going back.
bool PatchProcessor::moveFile(File& entry, ErrorInfo* error) {
  std::string target = targetBelowHome(entry);
  if (entry.isDirectory()) {
    if (target.empty()) {
      PATCH_REPORT_ERROR(error, kErrorMakeDirectory,
                         formatMessage("ERROR_PP_MAKE_DIR", home_ + entry.getPath()));
      return false;
    }
    if (!Util::pathExists(target)) {
      PATCH_LOG_INFO("%s", formatMessage("PP_MAKE_DIR", target).c_str());
      if (!File(target).mkdir()) {
        PATCH_REPORT_ERROR(error, kErrorMakeDirectory, formatMessage("ERROR_PP_MAKE_DIR", target));
        return false;
      }
    }
    std::vector<File> directories = entry.getDirectories();
    for (File& directory : directories) {
      if (!moveFile(directory, error)) return false;
    }
    std::vector<File> files = entry.getFiles();
    for (File& file : files) {
      if (!moveFile(file, error)) return false;
    }
    return true;
  }
  std::string source = Util::stripDotSegment(entry.getAbsolutePath());
  // The test for an empty target comes first, so an entry that would land outside home is never
  // moved. The message then shows the raw joined path, as there is no target to name.
  if (target.empty() || !entry.moveFile(target, true)) {
    PATCH_REPORT_ERROR(error, kErrorMoveFile,
                       formatMessage("ERROR_PP_MOVE_FILE", source,
                                     target.empty() ? home_ + entry.getPath() : target));
    return false;
  }
  PATCH_LOG_INFO("%s", formatMessage("PP_MOVE_FILE", source, target).c_str());
  return true;
}

// A preview of moveFiles(): it walks the same tree and shows each target without moving anything.
// The entries must have been unpacked by extract(), since initialize() brings out patch.ini alone.
bool PatchProcessor::listFiles(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::listFiles");
  bool hadTree = false;
  bool result = inSourceTree(&hadTree, error, [&](const std::string&) {
    std::string heading = getMessage("PP_LIST_FILES");
    PATCH_LOG_INFO("%s", heading.c_str());
    std::printf("\n%s\n", heading.c_str());
    File tree(".");
    return listFile(tree);
  });
  std::printf("\n");
  std::fflush(stdout);
  return result;
}

// Takes subdirectories before files, as moveFile() does, so the listing has the order in which the
// files would be moved.
bool PatchProcessor::listFile(File& entry) {
  if (entry.isDirectory()) {
    std::vector<File> directories = entry.getDirectories();
    for (File& directory : directories) listFile(directory);
    std::vector<File> files = entry.getFiles();
    for (File& file : files) listFile(file);
    return true;
  }
  std::string source = Util::stripDotSegment(entry.getAbsolutePath());
  std::string target = Util::stripDotSegment(targetBelowHome(entry));
  PATCH_LOG_INFO("%s --> %s", source.c_str(), target.c_str());
  std::printf("    %s\n", target.c_str());
  return true;
}

// Appends to `list` without clearing it and returns true on every path: a descriptor without a
// product EXE, a missing directory or an empty one just means that there are no copies. That is
// why callers can ignore the result.
bool PatchProcessor::findProductEXEFiles(std::vector<File>* list, ErrorInfo* /*error*/) {
  PATCH_LOG_SCOPE("PatchProcessor::findProductEXEFiles");
  if (patchDescriptor_ == nullptr || patchDescriptor_->getProductEXE().empty()) return true;
  const std::string productExe = fileaccess::lowerCase(patchDescriptor_->getProductEXE());
  PATCH_LOG_TRACE("ProductEXE = %s", patchDescriptor_->getProductEXE().c_str());
  std::string stem, extension;
  splitAtFirstDot(productExe, &stem, &extension);
  const std::string agents = agentsDirectory();
  PATCH_LOG_TRACE("Checking for matching productEXE files in %s, matching %s", agents.c_str(),
                  stem.c_str());
  File directory(agents);
  if (!directory.isDirectory()) {
    PATCH_LOG_TRACE("Could not locate: %s", agents.c_str());
    return true;
  }
  if (directory.getFiles().empty()) {
    PATCH_LOG_TRACE("No files located in: %s", agents.c_str());
    return true;
  }
  // An instance copy is the stem, "_" and the instance name (as the configuration tool makes
  // them), so "zxagent.exe" is no copy of "zx.exe".
  const std::string prefix = stem + "_";
  for (const File& file : directory.getFiles()) {
    std::string name = fileaccess::lowerCase(file.getName());
    std::string nameStem, nameExtension;
    // For the product EXE "ZX.exe" the prefix is "zx_" and the extension "exe". "ZX_prod.exe"
    // matches, while "zx_prod.exe.bak" has the extension "exe.bak" and is left alone. If the
    // product EXE has no dot, only names without an extension match.
    splitAtFirstDot(name, &nameStem, &nameExtension);
    if (name == productExe || name.compare(0, prefix.size(), prefix) != 0 ||
        nameExtension != extension) {
      continue;
    }
    PATCH_LOG_TRACE("Found pruductEXE file to update: %s", file.getAbsolutePath().c_str());
    list->push_back(File(file.getAbsolutePath()));
  }
  return true;
}

bool PatchProcessor::updateProductEXEFiles(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::updateProductEXEFiles");
  if (patchDescriptor_ == nullptr || patchDescriptor_->getProductEXE().empty()) return true;
  // This is the EXE in the home directory, not the one in the temporary tree. Called before
  // moveFiles(), it would spread the old file over the copies.
  File source(productExePath());
  std::vector<File> copies;
  findProductEXEFiles(&copies, error);
  for (const File& copy : copies) {
    // The first failed copy ends the loop. Instances handled before it already have the new file,
    // the remaining ones keep the old.
    if (!source.copyFile(copy.getAbsolutePath(), false)) {
      PATCH_LOG_TRACE("File copy failed from %s to %s", source.getAbsolutePath().c_str(),
                      copy.getAbsolutePath().c_str());
      PATCH_REPORT_ERROR(error, kErrorCopyProductExe,
                         formatMessage("ERROR_PP_COPY_PRODEXE", source.getAbsolutePath(),
                                       copy.getAbsolutePath()));
      return false;
    }
  }
  return true;
}

// Uses the same search as updateProductEXEFiles(), so it shows the files which that step would
// overwrite. Without matches nothing is printed, only traced.
bool PatchProcessor::listProductEXEFiles(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::listProductEXEFiles");
  if (patchDescriptor_ == nullptr || patchDescriptor_->getProductEXE().empty()) return true;
  std::vector<File> copies;
  findProductEXEFiles(&copies, error);
  if (copies.empty()) {
    PATCH_LOG_TRACE("\nZero files matched productEXE value: %s\n",
                    patchDescriptor_->getProductEXE().c_str());
    return true;
  }
  std::printf("%s\n", formatMessage("PP_LIST_PRODEXES", File(productExePath()).getAbsolutePath())
                          .c_str());
  for (const File& copy : copies) std::printf("    %s\n", copy.getAbsolutePath().c_str());
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

bool PatchProcessor::updatePatchVerFile(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::updatePatchVerFile");
  if (patchDescriptor_ == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorExtract, getMessage("ERROR_PP_INITIALIZE"));
    return false;
  }
  const std::string path = verFilePath(*patchDescriptor_, home_, patchFile_);
  std::vector<std::string> lines;
  int result = Util::readFileByLines(path, &lines);
  if (result != 0) {
    PATCH_REPORT_ERROR(error, kErrorUpdateVersionFile,
                       formatMessage("ERROR_PP_UPDATE_VRMF", path, std::strerror(result)));
    return false;
  }
  // The last line is what follows the last line end: empty when the file ends with one, and
  // then not written as a line of its own (the file would grow by an empty line per patch).
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string text;
  const std::string version = patchDescriptor_->getProductVersion().getVersionString();
  for (const std::string& line : lines) {
    // Any line starting with "VRMF" is replaced as a whole, whatever follows those four
    // characters. The other lines are kept, and a file without such a line gets none added. Every
    // line is written with a line end, so a last line that lacked one gains it.
    text += line.compare(0, 4, "VRMF") == 0 ? "VRMF=" + version : line;
    text += '\n';
  }
  if (!zox::replaceFileAtomically(path, text, 0644, true)) {
    // errno is saved at once, because building the message could change it.
    result = errno;
    PATCH_REPORT_ERROR(error, kErrorUpdateVersionFile,
                       formatMessage("ERROR_PP_UPDATE_VRMF", path, std::strerror(result)));
    return false;
  }
  return true;
}

// `patchFile` may be a full path, since only its last component is parsed. Product code "zeh" with
// target "pexa" gives "zehWIQOT.ver", as does any target not listed here. For "qire" the name is
// fixed and the product code plays no part.
std::string verFilePath(const PatchDescriptor& descriptor, const std::string& home,
                        const std::string& patchFile) {
  const std::string target = PatchFileName(lastComponent(patchFile)).getTarget();
  const std::string& code = descriptor.getProductCode();
  std::string name = target == "qova"   ? code + "WIVHX.ver"
                     : target == "qopi" ? code + "WIQUG.ver"
                     : target == "qolu" ? code + "WIQAF.ver"
                     : target == "qire" ? std::string("ZEWWICLI.ver")
                                        : code + "WIQOT.ver";
  return Util::versionFilePath(withClosingSlash(home), name);
}
