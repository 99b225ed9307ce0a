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
// anything is written (code 3). So is an archive whose entries unpack to more than the extraction
// limit (EFBIG) or than the free space below the home (ENOSPC); the temporary directory is then
// not even made.
//
// Every failure is reported as a catalogue text: an ERROR line in the log and, when the record is
// given, its code and text there. Every operation writes entry and exit TRACE lines. One thread;
// moveFiles and listFiles change the process's working directory and restore it before they
// return.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patch/component.h"
#include "patch/errorinfo.h"
#include "patch/file.h"
#include "patch/patchdescriptor.h"
#include "patch/util.h"

constexpr int32_t kErrorExtract = 3;             // PP_CAB_EXTRACT, or ERROR_PP_MAKE_DIR for it
constexpr int32_t kErrorMissingComponent = 9;    // ERROR_PP_MISSING_PROD, ERROR_PP_MISSING_PREREQ
constexpr int32_t kErrorPrereqVersion = 10;      // ERROR_PP_PREREQ_VER
constexpr int32_t kErrorOldPatch = 11;           // ERROR_PP_OLD_PATCH
constexpr int32_t kErrorPreCommands = 21;       // a PreCommand failed
constexpr int32_t kErrorPrePatchCommands = 22;  // a PrePatchCommand failed
constexpr int32_t kErrorPostCommands = 23;      // a PostCommand failed
constexpr int32_t kErrorSetDirectory = 24;       // ERROR_PP_SET_CWD
constexpr int32_t kErrorMoveFile = 25;           // ERROR_PP_MOVE_FILE
constexpr int32_t kErrorMakeDirectory = 26;      // ERROR_PP_MAKE_DIR
constexpr int32_t kErrorRemoveDirectory = 27;    // ERROR_PP_RM_DIR
constexpr int32_t kErrorUpdateVersionFile = 28;  // ERROR_PP_UPDATE_VRMF
constexpr int32_t kErrorCopyProductExe = 33;     // ERROR_PP_COPY_PRODEXE
constexpr int32_t kErrorHubServerRunning = 35;   // ERROR_QOVA_RUNNING
constexpr int32_t kErrorPortalServerRunning = 36;   // ERROR_QOPI_RUNNING
constexpr int32_t kErrorConfigConsoleRunning = 37;  // ERROR_MQOVA_RUNNING
// A run stopped by SIGINT or SIGTERM ends with this plus the signal's number (130, 143).
constexpr int32_t kExitStopSignalBase = 128;

// Longest target path of an extracted entry, in characters.
constexpr size_t kMaxTargetPathLength = 259;

// The extraction limit: the entries to extract may together hold at most the archive's size
// times the setting PATCH_EXTRACT_RATIO (a whole number from 1 to 100000; the default when unset
// or outside that range), and never less than kMinExtractLimit bytes, so a small archive of a
// few short files always fits.
inline constexpr char kExtractRatioSetting[] = "PATCH_EXTRACT_RATIO";
constexpr int32_t kDefaultExtractRatio = 100;
constexpr uint64_t kMinExtractLimit = 1024 * 1024;
// The extraction limit for an archive of `archiveBytes` with the current setting. The archive's
// size is the least of its file's size, the bytes stored of it and the size its header declares.
uint64_t extractLimit(uint64_t archiveBytes);

// What extracting entries costs, each bounded by the extraction limit: the bytes written, every
// directory made counted as kDirectoryBytes, and the bytes decoded (an entry is decoded from its
// folder's start unless the entry before it in the same folder ended at or before it: entries
// sharing bytes, or lying behind each other, are each decoded again).
struct ExtractCost {
  uint64_t unpackedBytes = 0;
  uint64_t decodedBytes = 0;
};
constexpr uint64_t kDirectoryBytes = 4096;

// The pause after agents were stopped, so that they have ended before their files are replaced.
constexpr std::chrono::milliseconds kAgentStopPause{10000};

// The installer's one sleeper: every pause goes through it. Tests set their own; an empty
// function restores the real sleep. Gives the sleeper set before.
using PatchSleeper = std::function<void(std::chrono::milliseconds)>;
PatchSleeper setPatchSleeper(PatchSleeper sleeper);

// How a patch's command lines are run: runCommand's shape. Tests set their own per processor.
using CommandRunner = std::function<RunCommandResult(
    const std::vector<std::string>& cmdArray, int* exitCode, std::string* standardOutput,
    std::string* standardError)>;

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

  // ---- apply sequence and report ----

  // Applies the patch: extract, PrePatchCommands, stopDependents, PreCommands, moveFiles,
  // updateProductEXEFiles, PostCommands, updatePatchVerFile, startDependents; the first failure
  // ends the sequence and the agents stopped so far stay stopped. A stop asked for by a signal
  // (patch/stopsignal.h) ends it before extract, the command lists and moveFiles (code 128 + the
  // signal; the pause after stopping the agents ends early) and starts the stopped agents again;
  // from moveFiles on the sequence is finished. While agents are stopped, they are recorded in
  // home + "patchlogs/mendrix.stopped" (see restartAgentsLeftStopped). Always afterwards: the OS agent
  // ("zej") is restarted when it was stopped (a failed start makes the outcome a failure), and
  // the outcome is appended to "patchlogs/patches.hist".
  bool run(ErrorInfo* error);
  // Prints what run would do; changes nothing but the temporary directory.
  bool testRun(ErrorInfo* error);

  // Runs each command line as "/bin/sh -c <line>" in the temporary directory, in order; the
  // first that fails ends the list. A line that exits non-zero: PROC_BAD_RC (code -1) with its
  // output in the log. One that cannot be started: PROC_CANT_RUN with code 999. The working
  // directory is restored afterwards (code 24 when that fails).
  bool runScripts(const std::vector<std::string>& commands, ErrorInfo* error);
  // runScripts of the descriptor's lists; a failure becomes code 22, 21 or 23 (999 stays).
  bool runPrePatchScripts(ErrorInfo* error);
  bool runPreScripts(ErrorInfo* error);
  bool runPostScripts(ErrorInfo* error);

  // For "pexa" and "qire" patches and the products "zey" and "zag": stops every running
  // instance of the dependents (the descriptor's, and the patched product), or of every agent
  // when the first dependent is "all", records them in stoppedAgents() and pauses
  // kAgentStopPause when any was stopped. The first failed stop ends it with false.
  bool stopDependents(ErrorInfo* error);
  // Starts the recorded instances again, except the OS agent's; tries every one and reports the
  // first failure.
  bool startDependents(ErrorInfo* error);
  // When the OS agent "zej" was stopped: writes `code` to "vopytr6/agentdepot/rc.txt" and starts
  // its default instance. True when it was not stopped or not installed.
  bool startOSAgentIfNeeded(int32_t code, ErrorInfo* error);
  // Appends the history line ("PASS" or "FAIL") to home + "patchlogs/patches.hist", the five
  // header lines first when the file is empty. A file that cannot be written is logged only.
  void updatePatchRegistry(bool passed);

  // Report side of stopDependents: records the running instances, stops nothing. Always true.
  bool buildDependentsList(ErrorInfo* error);
  // buildDependentsList, then prints the instances that run would stop. Always true.
  bool printDependentsList(ErrorInfo* error);

  // Tests: the registry the checks look components up in (default: the process's one).
  void setComponentRegistry(const YTRComponentRegistry* registry) { registry_ = registry; }
  // Tests: how command lines are run (default: runCommand).
  void setCommandRunner(CommandRunner runner) { commandRunner_ = std::move(runner); }

 private:
  PatchProcessor(const std::string& patchFile, const std::string& home);
  const YTRComponentRegistry& registry() const;
  // The file name's product, lower-cased; empty when it is not letters and digits.
  std::string archiveProduct() const;
  std::string archiveTarget() const;
  bool extractEntries(bool iniOnly, ErrorInfo* error);
  // 0 when `unpackedBytes` fit the extraction limit and the free space where `destination` is
  // made; else EFBIG or ENOSPC, with an ERROR line that says which.
  int checkExtractSpace(const ExtractCost& cost, uint64_t declaredArchiveBytes,
                        const std::string& destination);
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
  bool dependentsApply() const;
  // The agents of the registry in its order, tracing each component and each one passed over
  // (in the words of the report or of the apply); none when the registry has no list.
  std::vector<YTRComponent*> allAgents(bool forReport) const;
  // The descriptor's dependents with its own product code appended when missing.
  std::vector<std::string> dependentsList() const;
  bool runCommandList(const std::vector<std::string>& commands, int32_t code, ErrorInfo* error);
  // Writes (forgets) the record of the instances stopped for this patch and not yet restarted.
  void recordStoppedAgents(const std::vector<std::pair<std::string, std::string>>& stopped) const;
  void forgetStoppedAgents() const;

  std::string patchFile_;
  std::string home_;
  std::unique_ptr<PatchDescriptor> patchDescriptor_;
  std::map<std::string, std::vector<std::string>> stoppedAgents_;
  const YTRComponentRegistry* registry_ = nullptr;
  CommandRunner commandRunner_;
};

// After a run that was killed while it had agents stopped: starts the instances its record names
// (the OS agent after writing 137 to its "rc.txt"), appends a "FAIL" history line for its patch
// and removes the record. Nothing when there is no record.
void restartAgentsLeftStopped(const std::string& home);

// The processor self-test: applies home + "temp/zeh_winnt_pexa_fp0001.cab" (initialize,
// checkPrereqs, run) and prints what failed to standard error.
void selfTestPatchProcessor();

// home + "InstallYTR/ver/" + the version file of the patched product, chosen by the target of
// the archive's file name ("qova" <code>WIVHX.ver, "qopi" <code>WIQUG.ver, "qolu" <code>WIQAF.ver,
// "qire" ZEWWICLI.ver, else <code>WIQOT.ver). Each component is found without regard to case.
std::string verFilePath(const PatchDescriptor& descriptor, const std::string& home,
                        const std::string& patchFile);
