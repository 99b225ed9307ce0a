// PatchProcessor: one patch archive (a cabinet file named by the patch file-name grammar) and one
// installation home. It extracts the archive into its temporary directory, reads the "patch.ini"
// found there, checks the patch against the installed components and the running servers, and
// does the file steps of an install: the "updated_files" tree moved over the home, the instance
// copies of the product executable refreshed, the new level written to the version file.
//
// The temporary directory is home + "temp/" + the product of the archive's file name in lower
// case, for every step. Entries of the archive land below it only: an archive with an entry whose
// name is empty, absolute, has a drive letter, holds an empty, "." or ".." component, or whose
// target would be longer than kMaxTargetPathLength characters, is refused as a whole before
// anything is written (code 3).
//
// Every failure is reported as a catalogue text: an ERROR line in the log and, when the record is
// given, its code and text there. Every operation writes entry and exit TRACE lines. One thread;
// moveFiles and listFiles change the process's working directory and restore it before they
// return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch/component.h"
#include "patch/errorinfo.h"
#include "patch/file.h"
#include "patch/patchdescriptor.h"

constexpr int32_t kErrorExtract = 3;             // PP_CAB_EXTRACT, or ERROR_PP_MAKE_DIR for it
constexpr int32_t kErrorMissingComponent = 9;    // ERROR_PP_MISSING_PROD, ERROR_PP_MISSING_PREREQ
constexpr int32_t kErrorPrereqVersion = 10;      // ERROR_PP_PREREQ_VER
constexpr int32_t kErrorOldPatch = 11;           // ERROR_PP_OLD_PATCH
constexpr int32_t kErrorSetDirectory = 24;       // ERROR_PP_SET_CWD
constexpr int32_t kErrorMoveFile = 25;           // ERROR_PP_MOVE_FILE
constexpr int32_t kErrorMakeDirectory = 26;      // ERROR_PP_MAKE_DIR
constexpr int32_t kErrorRemoveDirectory = 27;    // ERROR_PP_RM_DIR
constexpr int32_t kErrorUpdateVersionFile = 28;  // ERROR_PP_UPDATE_VRMF
constexpr int32_t kErrorCopyProductExe = 33;     // ERROR_PP_COPY_PRODEXE
constexpr int32_t kErrorHubServerRunning = 35;   // ERROR_QOVA_RUNNING
constexpr int32_t kErrorPortalServerRunning = 36;   // ERROR_QOPI_RUNNING
constexpr int32_t kErrorConfigConsoleRunning = 37;  // ERROR_MQOVA_RUNNING

// Longest target path of an extracted entry, in characters.
constexpr size_t kMaxTargetPathLength = 259;

// The component type of a patch from the target of its file name: "qova" 1, "qopi" 2, "qolu" 3,
// "qire" 4, anything else 0.
int patchComponentType(const std::string& target);

class PatchProcessor {
 public:
  // A processor with no descriptor yet; the archive is not touched. `home` gets a closing "/"
  // when it has none. Never fails.
  static std::unique_ptr<PatchProcessor> createProcessor(const std::string& patchFile,
                                                         const std::string& home,
                                                         ErrorInfo* error);
  virtual ~PatchProcessor() = default;
  PatchProcessor(const PatchProcessor&) = delete;
  PatchProcessor& operator=(const PatchProcessor&) = delete;

  const std::string& getPatchFilename() const { return patchFile_; }
  const std::string& getHome() const { return home_; }
  // The parsed "patch.ini", owned by the processor; nullptr until initialize has read it.
  const PatchDescriptor* getPatchDescriptor() const { return patchDescriptor_.get(); }
  // home + "temp/" + the file name's product in lower case, with a closing "/".
  std::string getTempDirectory() const;
  // Product code -> instance names stopped for it; the apply sequence fills and reads it.
  std::map<std::string, std::vector<std::string>>& stoppedAgents() { return stoppedAgents_; }

  // Every entry, or only the one named exactly "patch.ini", into the temporary directory (made
  // with its parents). Code 3 on any failure.
  bool extract(ErrorInfo* error);
  bool extractINI(ErrorInfo* error);
  // The temporary directory's "patch.ini"; false with the descriptor's error.
  bool parsePatchDescriptor(ErrorInfo* error);
  // extractINI, then parsePatchDescriptor.
  bool initialize(ErrorInfo* error);
  // Removes the temporary directory and everything below it; code 27 on failure, also when it
  // is already gone.
  bool cleanUp(ErrorInfo* error);

  // The patched product is installed, at a release the patch fits and not newer than the patch
  // (codes 9, 11, 10), and each prerequisite at its required version (9, 10). The first failure
  // ends the check. Needs the descriptor (without one: ERROR_PP_INITIALIZE, code 3; likewise
  // updatePatchVerFile).
  bool checkPrereqs(ErrorInfo* error);
  // No hub server ("zey"), portal server ("zag") or configuration console ("zew") of the
  // patched product runs: codes 35, 36, 37, the message printed to standard error at once and
  // the record's message left empty.
  bool checkForActivePrograms(ErrorInfo* error);
  // The installed component of `code`: type 1 for "zey", 2 for "zag", 0 for any other code.
  YTRComponent* findComponent(const std::string& code) const;

  // The temporary directory's "updated_files" tree moved over the home: directories made
  // (code 26), files moved in replacing mode (code 25). Every target is checked to lie below the
  // home. A missing tree is no error.
  bool moveFiles(ErrorInfo* error);
  // Prints (and logs) what moveFiles would move; changes nothing.
  bool listFiles(ErrorInfo* error);
  // Appends the instance copies of the product executable in home + "vopytr6": files named the
  // executable's stem, "_", anything, and the same extension (letters compared without regard
  // to case), other than the executable itself. Always true.
  bool findProductEXEFiles(std::vector<File>* list, ErrorInfo* error);
  // Copies the product executable over each instance copy; code 33 at the first failure.
  bool updateProductEXEFiles(ErrorInfo* error);
  // Prints the instance copies updateProductEXEFiles would refresh. Always true.
  bool listProductEXEFiles(ErrorInfo* error);
  // Every "VRMF..." line of the version file becomes "VRMF=<product version>", other lines
  // kept. The new file is written beside the old one and renamed over it, so a failure (code
  // 28) leaves the old file whole.
  bool updatePatchVerFile(ErrorInfo* error);

  // Tests: the registry the checks look components up in (default: the process's one).
  void setComponentRegistry(const YTRComponentRegistry* registry) { registry_ = registry; }

 private:
  PatchProcessor(const std::string& patchFile, const std::string& home);
  const YTRComponentRegistry& registry() const;
  // The file name's product, lower-cased; empty when it is not letters and digits.
  std::string archiveProduct() const;
  std::string archiveTarget() const;
  bool extractEntries(bool iniOnly, ErrorInfo* error);
  bool reportRunning(const char* what, const char* messageId, int32_t code, ErrorInfo* error);
  bool moveFile(File& entry, ErrorInfo* error);
  bool listFile(File& entry);
  // Runs `walk` on the source tree with it as the working directory (moveFiles, listFiles).
  template <typename Walk>
  bool inSourceTree(bool* hadTree, ErrorInfo* error, Walk walk);
  std::string sourceTree() const;
  std::string agentsDirectory() const;
  std::string productExePath() const;
  // home + the entry's path relative to the source tree; empty when that would leave the home.
  std::string targetBelowHome(const File& entry) const;

  std::string patchFile_;
  std::string home_;
  std::unique_ptr<PatchDescriptor> patchDescriptor_;
  std::map<std::string, std::vector<std::string>> stoppedAgents_;
  const YTRComponentRegistry* registry_ = nullptr;
};

// home + "InstallYTR/ver/" + the version file of the patched product, chosen by the target of
// the archive's file name ("qova" <code>WIVHX.ver, "qopi" <code>WIQUG.ver, "qolu" <code>WIQAF.ver,
// "qire" ZEWWICLI.ver, else <code>WIQOT.ver). Each component is found without regard to case.
std::string verFilePath(const PatchDescriptor& descriptor, const std::string& home,
                        const std::string& patchFile);
