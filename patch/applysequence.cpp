// The apply sequence of a PatchProcessor, its report, the agents stopped and started around it,
// and the patch history.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/patchfilename.h"
#include "patch/patchprocessor.h"
#include "patch/stopsignal.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"

namespace {

// Function-local static, so the hook exists from its first use, whatever the order in which other
// files' statics are built. It starts empty, which pause reads as "really wait".
PatchSleeper& sleeperHook() {
  static PatchSleeper sleeper;
  return sleeper;
}

// Pauses for `duration`, or until a stop is asked for.
void pause(std::chrono::milliseconds duration) {
  // An installed sleeper replaces the whole wait: neither the clock nor the stop signal is looked
  // at on this path.
  if (sleeperHook()) {
    sleeperHook()(duration);
    return;
  }
  // The steady clock keeps the wait's length right when the system time is changed. Sleeping in
  // slices of at most 50 ms bounds the delay in noticing a stop: a 120 ms wait sleeps about 50, 50
  // and 20 ms, with the signal checked before each slice.
  const auto end = std::chrono::steady_clock::now() + duration;
  while (patch_stop::stopSignal() == 0) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(50)));
  }
}

// The record of the agents an install has stopped and not yet started again, so that a run
// after one that was killed starts them: "patch" <tab> archive file name <tab> product code
// <tab> patch name, then one "agent" <tab> product code <tab> instance line per stopped instance.
std::string stoppedAgentsRecordPath(const std::string& home) {
  // `home` must end in "/", since the path is plain concatenation. The writer, the remover and
  // restartAgentsLeftStopped all take the path from here, so a change of name stays consistent
  // between them.
  return home + "patchlogs/mendrix.stopped";
}

// Appends one history line ("PASS" or "FAIL") to home + "patchlogs/patches.hist", the five header
// lines first when the file is empty.
void appendHistoryLine(const std::string& home, const std::string& productCode,
                       const std::string& archiveName, const std::string& patchName, bool passed);

// Drops the directories: "/tmp/in/a.cab" gives "a.cab". The history and the stopped-agents record
// keep only this part, and appendHistoryLine later parses it for platform and target.
std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Serves as both the first and the last of the five header lines of the history file.
const char kHistoryRule[] =
    "################################################################################\n";

// Writes the install's outcome for the OS agent, which reads it when it starts.
void writeOSAgentReturnCode(const std::string& path, int32_t code) {
  // The file holds just the decimal number, without a newline. A failed write is traced and
  // nothing more, so it does not alter the install's result.
  if (zox::replaceFileAtomically(path, std::to_string(code), 0644)) {
    PATCH_LOG_TRACE("Writing out: %s", path.c_str());
  } else {
    PATCH_LOG_TRACE("Unable to write file: %s. %s", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

// Returns the sleeper that was installed, so a caller can put it back afterwards. Passing an empty
// one brings the real waits back.
PatchSleeper setPatchSleeper(PatchSleeper sleeper) {
  // The moved-from hook has an unspecified value, so the next line must assign it before anything
  // calls pause.
  PatchSleeper previous = std::move(sleeperHook());
  sleeperHook() = std::move(sleeper);
  return previous;
}

// Runs the steps as one && chain, where the first false skips all later steps. After the chain
// come the closing actions, on success and failure alike: the OS agent's restart, removal of the
// stopped-agents record and the history line. Only a missing descriptor returns before them, as
// there would be no product code or patch name to log.
bool PatchProcessor::run(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::run");
  if (patchDescriptor_ == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorExtract, getMessage("ERROR_PP_INITIALIZE"));
    return false;
  }
  // A stop asked for by a signal ends the sequence before a step that changes the home or runs
  // the patch's commands; once files are being moved, the sequence is finished.
  bool interrupted = false;
  // Called between steps. It overwrites whatever the record held with the stop's own code, the
  // base plus the signal number, and sets `interrupted`, which later decides whether the agents
  // are started again.
  auto carryOn = [&] {
    int signal = patch_stop::stopSignal();
    if (signal == 0) return true;
    interrupted = true;
    PATCH_REPORT_ERROR(error, kExitStopSignalBase + signal,
                       formatMessage("PP_STOPPED_BY_SIGNAL", signal));
    return false;
  };
  // The order matters: extract comes before the first commands, agents are stopped before files
  // move, and they start only after the post commands and the version file are done. No carryOn
  // follows moveFiles, so a signal arriving from there on does not by itself cut the chain short.
  bool passed = carryOn() && extract(error) && carryOn() && runPrePatchScripts(error) &&
                carryOn() && stopDependents(error) && carryOn() && runPreScripts(error) &&
                carryOn() && moveFiles(error) && updateProductEXEFiles(error) &&
                runPostScripts(error) && updatePatchVerFile(error) && startDependents(error);
  // A step that failed because the signal reached its commands too ends as stopped.
  if (!passed && !interrupted) carryOn();
  // The chain ended before its own startDependents, so the stopped agents are started here. The
  // separate ErrorInfo keeps a failed start from replacing the stop's code in `error`, which is
  // read just below.
  if (interrupted) {
    ErrorInfo later;
    startDependents(&later);
  }
  // The record may still hold an ignored failure (a clean-up's 27) after a good sequence: the
  // OS agent is told 0 then, else the code that ended the sequence.
  int32_t code = passed || error == nullptr ? 0 : error->code;
  // Comes after `code` is fixed, because the start may itself write to `error`. A failed start
  // turns an otherwise good sequence into a failed one, and the history line then says FAIL.
  if (!startOSAgentIfNeeded(code, error)) {
    PATCH_LOG_TRACE(
        "Patch seems to be successfully applied. However, the OS agent could not be restarted");
    passed = false;
  }
  // Removed only after the restarts have been tried: a process killed earlier leaves the record
  // behind for restartAgentsLeftStopped.
  forgetStoppedAgents();
  updatePatchRegistry(passed);
  return passed;
}

bool PatchProcessor::runPrePatchScripts(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::runPrePatchScripts");
  return runCommandList(patchDescriptor_->getPrePatchCommands(), kErrorPrePatchCommands, error);
}

bool PatchProcessor::runPreScripts(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::runPreScripts");
  return runCommandList(patchDescriptor_->getPreCommands(), kErrorPreCommands, error);
}

bool PatchProcessor::runPostScripts(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::runPostScripts");
  return runCommandList(patchDescriptor_->getPostCommands(), kErrorPostCommands, error);
}

// Runs one phase's commands and gives a failure that phase's code. With pre commands, a script
// that exits with 3 is first reported by runScripts as -1 and leaves here as kErrorPreCommands. An
// empty list succeeds without touching the working directory.
bool PatchProcessor::runCommandList(const std::vector<std::string>& commands, int32_t code,
                                    ErrorInfo* error) {
  if (commands.empty()) return true;
  if (runScripts(commands, error)) return true;
  // A command that could not be started keeps its own code: the run ends with it.
  if (error != nullptr && error->code != kExitCouldNotStartProcess) error->code = code;
  return false;
}

// Runs the commands in order in the temporary directory and stops at the first that fails. The
// working directory belongs to the whole process, so it is saved first and put back on every path
// after the change has succeeded.
bool PatchProcessor::runScripts(const std::vector<std::string>& commands, ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::runScripts");
  const std::string previous = Util::getCurrentDirectory();
  const std::string directory = getTempDirectory();
  if (!Util::changeDirectory(directory)) {
    PATCH_REPORT_ERROR(error, kErrorSetDirectory, formatMessage("ERROR_PP_SET_CWD", directory));
    return false;
  }
  PATCH_LOG_INFO("%s", formatMessage("PP_SCRIPT_COUNT", commands.size()).c_str());
  bool result = true;
  for (const std::string& command : commands) {
    PATCH_LOG_INFO("%s", formatMessage("PP_PROCESS_SCRIPT", command).c_str());
    // The line is the shell's to read, as the patch's author wrote it; nothing is re-quoted.
    std::vector<std::string> cmdArray = {"/bin/sh", "-c", command};
    int exitCode = 0;
    std::string standardOutput, standardError;
    // A runner set on the processor takes the place of the real one. It gets the same arguments
    // and must fill in the exit code and both outputs, which are read below.
    RunCommandResult ran =
        commandRunner_ ? commandRunner_(cmdArray, &exitCode, &standardOutput, &standardError)
                       : runCommand(cmdArray, &exitCode, &standardOutput, &standardError);
    // Here the command gave no usable exit code. Only the could-not-start case gets a code that
    // survives runCommandList; -1 is a placeholder that the phase's code replaces.
    if (ran != RunCommandResult::kRan) {
      PATCH_REPORT_ERROR(error,
                         ran == RunCommandResult::kCouldNotStart ? kExitCouldNotStartProcess : -1,
                         formatMessage("PROC_CANT_RUN", command));
      result = false;
      break;
    }
    // Any non-zero exit ends the list. The outputs go to the error log here but only to the trace
    // after a success, so a failure can be understood without tracing switched on.
    if (exitCode != 0) {
      PATCH_REPORT_ERROR(error, -1, formatMessage("PROC_BAD_RC", command, exitCode));
      PATCH_LOG_ERROR("stdOut: %s", standardOutput.c_str());
      PATCH_LOG_ERROR("stdErr: %s", standardError.c_str());
      result = false;
      break;
    }
    PATCH_LOG_INFO("%s", formatMessage("PP_SCRIPT_COMPLETE", command).c_str());
    PATCH_LOG_TRACE("stdOut: %s", standardOutput.c_str());
    PATCH_LOG_TRACE("stdErr: %s", standardError.c_str());
  }
  // Reached after a failed command too, since the loop leaves by break and not by return. Being
  // unable to go back makes the result false even when every command succeeded.
  if (!Util::changeDirectory(previous)) {
    PATCH_REPORT_ERROR(error, kErrorSetDirectory, formatMessage("ERROR_PP_SET_CWD", previous));
    result = false;
  }
  return result;
}

// ---- agents ----

bool PatchProcessor::dependentsApply() const {
  const std::string target = archiveTarget();
  const std::string& code = patchDescriptor_->getProductCode();
  // Either the archive's target or the product code is enough. In all other cases stopDependents
  // and buildDependentsList return true at once and leave stoppedAgents_ as it is.
  if (target == "pexa" || target == "qire" || code == "zey" || code == "zag") return true;
  PATCH_LOG_TRACE("This patch is not target for a pexa or qire, no dependents will be stopped");
  return false;
}

// The patch's own product is added when it is not listed, so the result is never empty and callers
// may use front() unchecked. With own code "zey", {"zeh"} becomes {"zeh", "zey"} and {"all"}
// becomes {"all", "zey"}, still with "all" in front.
std::vector<std::string> PatchProcessor::dependentsList() const {
  std::vector<std::string> list = patchDescriptor_->getDependents();
  const std::string& own = patchDescriptor_->getProductCode();
  if (std::find(list.begin(), list.end(), own) == list.end()) list.push_back(own);
  return list;
}

// The pointers are borrowed: the registry's unique_ptrs own the components, so use them only while
// the registry keeps its list. `forReport` changes nothing but the wording of the trace.
std::vector<YTRComponent*> PatchProcessor::allAgents(bool forReport) const {
  std::vector<YTRComponent*> agents;
  const YTRComponentRegistry::ComponentList* components = registry().getComponents();
  if (components == nullptr) return agents;
  for (const std::unique_ptr<YTRComponent>& component : *components) {
    PATCH_LOG_TRACE("Processing instances for product: %s: %s",
                    component->getProductCode().c_str(), component->getDescription().c_str());
    if (component->getType() != kComponentAgent) {
      if (forReport) {
        PATCH_LOG_TRACE(
            "Non-stoppable component, will not be added to the list of agents to be stopped: %s",
            component->getDescription().c_str());
      } else {
        PATCH_LOG_TRACE(
            "Non-stoppable component, will not be added to the list of stopped agents: %s",
            component->getDescription().c_str());
      }
      continue;
    }
    agents.push_back(component.get());
  }
  return agents;
}

// Stops the running instances of the chosen products and notes them in two places: stoppedAgents_,
// from which this run starts them again, and the record on disk, for a later run. The first
// instance that will not stop ends the method with false.
bool PatchProcessor::stopDependents(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::stopDependents");
  if (!dependentsApply()) return true;
  const std::vector<std::string> dependents = dependentsList();
  // Every instance stopped so far, on disk at once, for a run after one that was killed.
  std::vector<std::pair<std::string, std::string>> stoppedSoFar;
  auto stopped = [&](const std::string& code, const std::string& instance) {
    stoppedSoFar.emplace_back(code, instance);
    // Rewrites the whole file each time instead of appending: after the third stop it holds the
    // patch line and three agent lines.
    recordStoppedAgents(stoppedSoFar);
  };
  // "all" counts only as the first entry; further back it would be looked up as a product code. In
  // this branch the other entries are not looked at, since every agent in the registry is covered.
  if (dependents.front() == "all") {
    PATCH_LOG_TRACE("Stopping ALL active instances");
    // Needed for the trace alone: allAgents returns an empty list in that case, and the loop does
    // nothing.
    if (registry().getComponents() == nullptr) {
      PATCH_LOG_TRACE("Could not get a list of installled components.");
    }
    for (YTRComponent* component : allAgents(false)) {
      const std::string& code = component->getProductCode();
      std::vector<std::string> stoppedInstances;
      for (const std::string& instance : component->getRunningInstances()) {
        if (!component->stopInstance(instance, error)) {
          PATCH_LOG_TRACE("stop failed, exiting method prematurely");
          return false;
        }
        PATCH_LOG_TRACE("Stopped active instance %s for product: %s, ", instance.c_str(),
                        code.c_str());
        stoppedInstances.push_back(instance);
        stopped(code, instance);
      }
      if (stoppedInstances.empty()) {
        PATCH_LOG_TRACE("No running instances for: %s", code.c_str());
      } else {
        // A product enters the map only with at least one stopped instance, which lets the
        // emptiness test before the pause mean that there is nothing to wait for.
        stoppedAgents_[code] = stoppedInstances;
      }
    }
  } else {
    for (const std::string& code : dependents) {
      YTRComponent* component = findComponent(code);
      // A dependent that is not installed is normal and does not fail the patch.
      if (component == nullptr) {
        PATCH_LOG_TRACE("Dependent product not found: %s", code.c_str());
        continue;
      }
      std::vector<std::string> running = component->getRunningInstances();
      if (running.empty()) {
        PATCH_LOG_TRACE("No running instances of %s found", code.c_str());
        continue;
      }
      std::vector<std::string> stoppedInstances;
      for (const std::string& instance : running) {
        PATCH_LOG_TRACE("Attempting to stop instance [%s]", instance.c_str());
        if (!component->stopInstance(instance, error)) {
          PATCH_LOG_TRACE("stop failed, exiting method prematurely");
          return false;
        }
        PATCH_LOG_TRACE("Adding instance [%s] to the list of stopped agents", instance.c_str());
        stoppedInstances.push_back(instance);
        stopped(code, instance);
      }
      PATCH_LOG_TRACE("Stopped %d instance(s) of %s", static_cast<int>(stoppedInstances.size()),
                      code.c_str());
      stoppedAgents_[code] = stoppedInstances;
    }
  }
  // One wait for all agents together, skipped when none was stopped. A stop signal cuts it short;
  // the method still returns true, and the next carryOn in run reports the stop.
  if (!stoppedAgents_.empty()) {
    PATCH_LOG_TRACE("Sleeping for 10 seconds to wait for agents to stop");
    pause(kAgentStopPause);
  }
  return true;
}

// Works from stoppedAgents_ alone. A product no longer found in the registry is skipped and does
// not count as a failure.
bool PatchProcessor::startDependents(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::startDependents");
  // Every stopped instance is tried, so that one agent that fails to start leaves no other one
  // stopped; the first failure is the one reported.
  bool result = true;
  for (const auto& [code, instances] : stoppedAgents_) {
    YTRComponent* component = findComponent(code);
    if (component == nullptr) {
      PATCH_LOG_TRACE("Could not find product in registry: %s", code.c_str());
      continue;
    }
    if (code == "zej") continue;  // startOSAgentIfNeeded's
    if (instances.empty()) {
      PATCH_LOG_TRACE("There are no instances of agent type: %s, that need to be started.",
                      code.c_str());
    }
    for (const std::string& instance : instances) {
      PATCH_LOG_TRACE("Attempting to start instance [%s]", instance.c_str());
      ErrorInfo later;
      // The caller's record is handed over only until the first failure. If the second and third
      // of three starts fail, the second writes to `error` and the third to `later`, which is
      // dropped.
      if (!component->startInstance(instance, result ? error : &later)) {
        PATCH_LOG_TRACE("start failed");
        result = false;
      }
    }
  }
  return result;
}

// Does nothing and succeeds unless an instance of "zej" is in stoppedAgents_. Kept apart from
// startDependents because it needs the sequence's final code, which is known only after the other
// agents have been started.
bool PatchProcessor::startOSAgentIfNeeded(int32_t code, ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::startOSAgentIfNeeded");
  auto stopped = stoppedAgents_.find("zej");
  if (stopped == stoppedAgents_.end() || stopped->second.empty()) return true;
  // Must be written before the start below, as the agent reads it while starting.
  writeOSAgentReturnCode(agentsDirectory() + "/agentdepot/rc.txt", code);
  YTRComponent* agent = registry().getInstalledComponent("zej", kComponentAgent);
  if (agent == nullptr) {
    PATCH_LOG_TRACE("Could not get OSAgent from Registry");
    return true;
  }
  // Starts with an empty instance name; the stored names serve only to tell that the agent was
  // stopped.
  return agent->startInstance("", error);
}

// Picks products as stopDependents does, but stops nothing and writes no record. It fills the same
// stoppedAgents_, so after a report the map holds instances that are still running, and
// startDependents on this object would try to start them.
bool PatchProcessor::buildDependentsList(ErrorInfo* /*error*/) {
  PATCH_LOG_SCOPE("PatchProcessor::buildDependentsList");
  if (!dependentsApply()) return true;
  const std::vector<std::string> dependents = dependentsList();
  if (dependents.front() == "all") {
    PATCH_LOG_TRACE("Processing ALL active instances");
    for (YTRComponent* component : allAgents(true)) {
      const std::string& code = component->getProductCode();
      std::vector<std::string> running = component->getRunningInstances();
      if (running.empty()) {
        PATCH_LOG_TRACE("No running instances for: %s", code.c_str());
        continue;
      }
      for (const std::string& instance : running) {
        PATCH_LOG_TRACE("Found active instance %s for product: %s.", instance.c_str(),
                        code.c_str());
      }
      stoppedAgents_[code] = running;
    }
    return true;
  }
  for (const std::string& code : dependents) {
    const YTRComponent* component = findComponent(code);
    if (component == nullptr) {
      PATCH_LOG_TRACE("Dependent product not found: %s", code.c_str());
    } else if (component->getRunningInstances().empty()) {
      PATCH_LOG_TRACE("No running instances of %s found", code.c_str());
    } else {
      stoppedAgents_[code] = component->getRunningInstances();
    }
  }
  return true;
}

// Fills stoppedAgents_ through buildDependentsList and prints it. It has no failing path: nothing
// running is reported with a message of its own.
bool PatchProcessor::printDependentsList(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::printDependentsList");
  buildDependentsList(error);
  if (stoppedAgents_.empty()) {
    std::printf("%s\n\n", getMessage("PP_NO_RUNNING_INST").c_str());
    return true;
  }
  std::printf("%s\n", getMessage("PP_LIST_AGENT_INST").c_str());
  for (const auto& [code, instances] : stoppedAgents_) {
    const YTRComponent* component = findComponent(code);
    if (component == nullptr) continue;
    for (const std::string& instance : instances) {
      // An agent without named instances has an empty name. For a description "Foo Agent", the
      // instance "db1" prints "db1 instance of Foo Agent" and the empty one just "Foo Agent".
      if (instance.empty()) {
        std::printf("    %s\n", component->getDescription().c_str());
      } else {
        std::printf("    %s instance of %s\n", instance.c_str(),
                    component->getDescription().c_str());
      }
    }
  }
  std::printf("\n");
  return true;
}

// ---- history ----

void PatchProcessor::updatePatchRegistry(bool passed) {
  PATCH_LOG_SCOPE("PatchProcessor::updatePatchRegistry");
  appendHistoryLine(home_, patchDescriptor_->getProductCode(), fileNameOf(patchFile_),
                    patchDescriptor_->getPatchName(), passed);
}

namespace {

void appendHistoryLine(const std::string& home, const std::string& productCode,
                       const std::string& archiveName, const std::string& patchName, bool passed) {
  const std::string path = home + "patchlogs/patches.hist";
  // A history that cannot be opened or written is logged only; the patch's result stays as it was.
  FILE* file = fileaccess::openWritableStream(path, true);
  if (file == nullptr) {
    PATCH_LOG_ERROR("%s",
                    formatMessage("ERROR_PP_UPDATE_HIST", path, std::strerror(errno)).c_str());
    return;
  }
  // Position 0 is read as an empty file, so this test has to come before any write to the stream.
  if (std::ftell(file) == 0) {
    std::fputs(kHistoryRule, file);
    std::fputs("# Vantor Selvar Monitoring Patch History File\n", file);
    std::fputs("#\n", file);
    std::fputs("# Format: <Product Code> | <Architecture> | <Comp> | <Patch Name> | PASS/FAIL | "
               "<user> | <date>\n",
               file);
    std::fputs(kHistoryRule, file);
  }
  // The architecture and component columns are parsed from the archive's file name, not taken from
  // the descriptor.
  PatchFileName name(archiveName);
  // The format below yields 19 characters and a terminator, well within the buffer.
  char date[49] = {};
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%m/%d/%Y %H:%M:%S", &local);
  // The widths pad and do not cut: a patch name of 12 characters gets 8 blanks, while one of 25 is
  // written whole and shifts the columns after it. Readers should split at " | ", not at fixed
  // positions.
  std::fprintf(file, "%s | %s | %s | %-20s | %s | %-15s | %s\n", productCode.c_str(),
               name.getFullPlatform().c_str(), name.getTarget().c_str(), patchName.c_str(),
               passed ? "PASS" : "FAIL", Util::getUserName().c_str(), date);
  // Output is buffered, so a full disk may show up only when closing flushes it.
  if (std::fclose(file) != 0) {
    PATCH_LOG_ERROR("%s",
                    formatMessage("ERROR_PP_UPDATE_HIST", path, std::strerror(errno)).c_str());
  }
}

}  // namespace

// Writes the complete list by atomic replacement, so a run killed in the middle leaves either the
// previous list or the new one, not half a line. A failed write is logged and the stopping goes
// on.
void PatchProcessor::recordStoppedAgents(
    const std::vector<std::pair<std::string, std::string>>& stopped) const {
  std::string text = "patch\t" + fileNameOf(patchFile_) + "\t" +
                     patchDescriptor_->getProductCode() + "\t" +
                     patchDescriptor_->getPatchName() + "\n";
  for (const auto& [code, instance] : stopped) text += "agent\t" + code + "\t" + instance + "\n";
  const std::string path = stoppedAgentsRecordPath(home_);
  if (!zox::replaceFileAtomically(path, text, 0644)) {
    PATCH_LOG_ERROR("Unable to write file: %s. %s", path.c_str(), std::strerror(errno));
  }
}

void PatchProcessor::forgetStoppedAgents() const {
  const std::string path = stoppedAgentsRecordPath(home_);
  // No file is the usual case when no agent was stopped, so ENOENT is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    PATCH_LOG_ERROR("Unable to delete file: %s. %s", path.c_str(), std::strerror(errno));
  }
}

// Finishes what a killed run left undone, from the record alone and without a PatchProcessor. It
// belongs before a new run, whose first stopped agent would replace the record. No readable record
// means nothing to do.
void restartAgentsLeftStopped(const std::string& home) {
  const std::string path = stoppedAgentsRecordPath(home);
  std::vector<std::string> lines;
  if (Util::readFileByLines(path, &lines) != 0) return;
  std::vector<std::string> patch;
  std::vector<std::pair<std::string, std::string>> agents;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Util::tabFields(line);
    // Lines with another number of fields are ignored. An agent stopped under an empty instance
    // name ends in a tab, so it is recognised only if tabFields yields that last empty field.
    if (fields.size() == 4 && fields[0] == "patch") patch = fields;
    if (fields.size() == 3 && fields[0] == "agent") agents.emplace_back(fields[1], fields[2]);
  }
  PATCH_LOG_ERROR("%s", formatMessage("PP_RESTART_LEFT_STOPPED",
                                      patch.empty() ? std::string("a patch") : patch[1])
                            .c_str());
  const YTRComponentRegistry& registry = YTRComponentRegistry::getInstance();
  // One agent that is missing or fails to start does not keep the others from being tried;
  // failures go to the trace only.
  for (const auto& [code, instance] : agents) {
    YTRComponent* agent = registry.getInstalledComponent(code, kComponentAgent);
    if (agent == nullptr) {
      PATCH_LOG_TRACE("Could not find product in registry: %s", code.c_str());
      continue;
    }
    if (code == "zej") {
      // The OS agent reads how the install ended: it never ended.
      writeOSAgentReturnCode(home + "vopytr6/agentdepot/rc.txt", kExitStopSignalBase + SIGKILL);
    }
    ErrorInfo ignored;
    PATCH_LOG_TRACE("Attempting to start instance [%s]", instance.c_str());
    if (!agent->startInstance(instance, &ignored)) PATCH_LOG_TRACE("start failed");
  }
  // The record's order is archive, product, name, while the function takes product first, hence
  // the indices 2, 1, 3. The interrupted patch is logged as FAIL; without a patch line there is
  // nothing to log.
  if (!patch.empty()) appendHistoryLine(home, patch[2], patch[1], patch[3], false);
  // Deleted last, whether or not the starts succeeded. If this process is killed before here, the
  // record remains and the next call goes through the whole list again.
  if (::unlink(path.c_str()) != 0) {
    PATCH_LOG_ERROR("Unable to delete file: %s. %s", path.c_str(), std::strerror(errno));
  }
}

// ---- report ----

namespace {

// `noneFormat` is itself the printf format, so it must contain exactly one %s; callers use it to
// choose how many newlines follow the "none" message.
void printCommands(const std::vector<std::string>& commands, const char* noneId,
                   const char* headingId, const char* noneFormat) {
  if (commands.empty()) {
    std::printf(noneFormat, getMessage(noneId).c_str());
    return;
  }
  std::printf("%s\n", getMessage(headingId).c_str());
  for (const std::string& command : commands) std::printf("    %s\n", command.c_str());
}

}  // namespace

// Reports what run would do, in the order of its steps. Of those steps only extract is carried
// out: no agent is stopped, none of the patch's commands are run and no history line is added.
bool PatchProcessor::testRun(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::testRun");
  if (patchDescriptor_ == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorExtract, getMessage("ERROR_PP_INITIALIZE"));
    return false;
  }
  printCommands(patchDescriptor_->getPrePatchCommands(), "PP_TEST_NO_PREPATCHSCRIPT",
                "PP_TEST_PREPATCHSCRIPT", "%s\n");
  std::printf("\n");
  printDependentsList(error);
  printCommands(patchDescriptor_->getPreCommands(), "PP_TEST_NO_PRESCRIPT", "PP_TEST_PRESCRIPT",
                "%s\n");
  // Puts the first half of the report out before extract, which may fail and end the report here.
  std::fflush(stdout);
  if (!extract(error) || !listFiles(error)) return false;
  listProductEXEFiles(error);
  const std::vector<std::string>& post = patchDescriptor_->getPostCommands();
  printCommands(post, "PP_TEST_NO_POSTSCRIPT", "PP_TEST_POSTSCRIPT", "%s\n\n");
  // The "none" text already ends with a blank line through its format; this adds the same after a
  // list of commands.
  if (!post.empty()) std::printf("\n");
  std::fflush(stdout);
  return true;
}

// ---- self-test ----

void selfTestPatchProcessor() {
  const char kRule[] = "----------------------------------------\n";
  std::printf("%s- Testing patchProcesser API's\n%s", kRule, kRule);
  std::fflush(stdout);
  // Below the home, where only the installation's owner writes: an archive here runs its
  // commands as the installer.
  const std::string home = getHome();
  ErrorInfo error;
  // The calls build on each other: create, initialize, checkPrereqs, run. Each is made only if the
  // one before it succeeded.
  std::unique_ptr<PatchProcessor> processor =
      PatchProcessor::createProcessor(home + "temp/zeh_winnt_pexa_fp0001.cab", home, &error);
  if (processor == nullptr) {
    std::fprintf(stderr, "Can't create patch processor, Error: %s\n", error.message.c_str());
    return;
  }
  if (!processor->initialize(&error)) {
    std::fprintf(stderr, "Can't initialize patch processor, Error: %s\n", error.message.c_str());
    return;
  }
  // This is run, not testRun: when the prerequisites hold, the archive is really applied to the
  // home, agents and history included.
  if (!processor->checkPrereqs(&error) || !processor->run(&error)) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
  }
}
