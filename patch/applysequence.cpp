// The apply sequence of a PatchProcessor, its report, the agents stopped and started around it,
// and the patch history.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/patchfilename.h"
#include "patch/patchprocessor.h"
#include "platform/fileaccess/checked_open.h"

namespace {

PatchSleeper& sleeperHook() {
  static PatchSleeper sleeper;
  return sleeper;
}

void pause(std::chrono::milliseconds duration) {
  if (sleeperHook()) {
    sleeperHook()(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

const char kHistoryRule[] =
    "################################################################################\n";

}  // namespace

PatchSleeper setPatchSleeper(PatchSleeper sleeper) {
  PatchSleeper previous = std::move(sleeperHook());
  sleeperHook() = std::move(sleeper);
  return previous;
}

bool PatchProcessor::run(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::run");
  if (patchDescriptor_ == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorExtract, getMessage("ERROR_PP_INITIALIZE"));
    return false;
  }
  bool passed = extract(error) && runPrePatchScripts(error) && stopDependents(error) &&
                runPreScripts(error) && moveFiles(error) && updateProductEXEFiles(error) &&
                runPostScripts(error) && updatePatchVerFile(error) && startDependents(error);
  // The record may still hold an ignored failure (a clean-up's 27) after a good sequence: the
  // OS agent is told 0 then, else the code that ended the sequence.
  int32_t code = passed || error == nullptr ? 0 : error->code;
  if (!startOSAgentIfNeeded(code, error)) {
    PATCH_LOG_TRACE(
        "Patch seems to be successfully applied. However, the OS agent could not be restarted");
    passed = false;
  }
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

bool PatchProcessor::runCommandList(const std::vector<std::string>& commands, int32_t code,
                                    ErrorInfo* error) {
  if (commands.empty()) return true;
  if (runScripts(commands, error)) return true;
  // A command that could not be started keeps its own code: the run ends with it.
  if (error != nullptr && error->code != kExitCouldNotStartProcess) error->code = code;
  return false;
}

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
    RunCommandResult ran =
        commandRunner_ ? commandRunner_(cmdArray, &exitCode, &standardOutput, &standardError)
                       : runCommand(cmdArray, &exitCode, &standardOutput, &standardError);
    if (ran != RunCommandResult::kRan) {
      PATCH_REPORT_ERROR(error,
                         ran == RunCommandResult::kCouldNotStart ? kExitCouldNotStartProcess : -1,
                         formatMessage("PROC_CANT_RUN", command));
      result = false;
      break;
    }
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
  if (target == "pexa" || target == "qire" || code == "zey" || code == "zag") return true;
  PATCH_LOG_TRACE("This patch is not target for a pexa or qire, no dependents will be stopped");
  return false;
}

std::vector<std::string> PatchProcessor::dependentsList() const {
  std::vector<std::string> list = patchDescriptor_->getDependents();
  const std::string& own = patchDescriptor_->getProductCode();
  if (std::find(list.begin(), list.end(), own) == list.end()) list.push_back(own);
  return list;
}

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

bool PatchProcessor::stopDependents(ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::stopDependents");
  if (!dependentsApply()) return true;
  const std::vector<std::string> dependents = dependentsList();
  if (dependents.front() == "all") {
    PATCH_LOG_TRACE("Stopping ALL active instances");
    if (registry().getComponents() == nullptr) {
      PATCH_LOG_TRACE("Could not get a list of installled components.");
    }
    for (YTRComponent* component : allAgents(false)) {
      const std::string& code = component->getProductCode();
      std::vector<std::string> stopped;
      for (const std::string& instance : component->getRunningInstances()) {
        if (!component->stopInstance(instance, error)) {
          PATCH_LOG_TRACE("stop failed, exiting method prematurely");
          return false;
        }
        PATCH_LOG_TRACE("Stopped active instance %s for product: %s, ", instance.c_str(),
                        code.c_str());
        stopped.push_back(instance);
      }
      if (stopped.empty()) {
        PATCH_LOG_TRACE("No running instances for: %s", code.c_str());
      } else {
        stoppedAgents_[code] = stopped;
      }
    }
  } else {
    for (const std::string& code : dependents) {
      YTRComponent* component = findComponent(code);
      if (component == nullptr) {
        PATCH_LOG_TRACE("Dependent product not found: %s", code.c_str());
        continue;
      }
      std::vector<std::string> running = component->getRunningInstances();
      if (running.empty()) {
        PATCH_LOG_TRACE("No running instances of %s found", code.c_str());
        continue;
      }
      std::vector<std::string> stopped;
      for (const std::string& instance : running) {
        PATCH_LOG_TRACE("Attempting to stop instance [%s]", instance.c_str());
        if (!component->stopInstance(instance, error)) {
          PATCH_LOG_TRACE("stop failed, exiting method prematurely");
          return false;
        }
        PATCH_LOG_TRACE("Adding instance [%s] to the list of stopped agents", instance.c_str());
        stopped.push_back(instance);
      }
      PATCH_LOG_TRACE("Stopped %d instance(s) of %s", static_cast<int>(stopped.size()),
                      code.c_str());
      stoppedAgents_[code] = stopped;
    }
  }
  if (!stoppedAgents_.empty()) {
    PATCH_LOG_TRACE("Sleeping for 10 seconds to wait for agents to stop");
    pause(kAgentStopPause);
  }
  return true;
}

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
      if (!component->startInstance(instance, result ? error : &later)) {
        PATCH_LOG_TRACE("start failed");
        result = false;
      }
    }
  }
  return result;
}

bool PatchProcessor::startOSAgentIfNeeded(int32_t code, ErrorInfo* error) {
  PATCH_LOG_SCOPE("PatchProcessor::startOSAgentIfNeeded");
  auto stopped = stoppedAgents_.find("zej");
  if (stopped == stoppedAgents_.end() || stopped->second.empty()) return true;
  const std::string path = agentsDirectory() + "/agentdepot/rc.txt";
  if (FILE* file = fileaccess::openWritableStream(path, false)) {
    std::fprintf(file, "%d", static_cast<int>(code));
    std::fclose(file);
    PATCH_LOG_TRACE("Writing out: %s", path.c_str());
  } else {
    PATCH_LOG_TRACE("Unable to write file: %s. %s", path.c_str(), std::strerror(errno));
  }
  YTRComponent* agent = registry().getInstalledComponent("zej", kComponentAgent);
  if (agent == nullptr) {
    PATCH_LOG_TRACE("Could not get OSAgent from Registry");
    return true;
  }
  return agent->startInstance("", error);
}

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
  const std::string path = home_ + "patchlogs/patches.hist";
  FILE* file = fileaccess::openWritableStream(path, true);
  if (file == nullptr) {
    PATCH_LOG_ERROR("%s",
                    formatMessage("ERROR_PP_UPDATE_HIST", path, std::strerror(errno)).c_str());
    return;
  }
  if (std::ftell(file) == 0) {
    std::fputs(kHistoryRule, file);
    std::fputs("# Vantor Selvar Monitoring Patch History File\n", file);
    std::fputs("#\n", file);
    std::fputs("# Format: <Product Code> | <Architecture> | <Comp> | <Patch Name> | PASS/FAIL | "
               "<user> | <date>\n",
               file);
    std::fputs(kHistoryRule, file);
  }
  PatchFileName name(fileNameOf(patchFile_));
  char date[49] = {};
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%m/%d/%Y %H:%M:%S", &local);
  std::fprintf(file, "%s | %s | %s | %-20s | %s | %-15s | %s\n",
               patchDescriptor_->getProductCode().c_str(), name.getFullPlatform().c_str(),
               name.getTarget().c_str(), patchDescriptor_->getPatchName().c_str(),
               passed ? "PASS" : "FAIL", Util::getUserName().c_str(), date);
  if (std::fclose(file) != 0) {
    PATCH_LOG_ERROR("%s",
                    formatMessage("ERROR_PP_UPDATE_HIST", path, std::strerror(errno)).c_str());
  }
}

// ---- report ----

namespace {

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
  std::fflush(stdout);
  if (!extract(error) || !listFiles(error)) return false;
  listProductEXEFiles(error);
  const std::vector<std::string>& post = patchDescriptor_->getPostCommands();
  printCommands(post, "PP_TEST_NO_POSTSCRIPT", "PP_TEST_POSTSCRIPT", "%s\n\n");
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
  if (!processor->checkPrereqs(&error) || !processor->run(&error)) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
  }
}
