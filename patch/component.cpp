/*
 * Finds the installed components of a home and starts or stops their agent instances. The registry
 * runs ZufCInfo first and then turns each usable version file into a component, handing the same
 * tool output to all of them; a component picks its own running instances out of that text. Later
 * starts and stops go through zufcli, and the list of running instances changes only after the
 * tool has succeeded. The registry owns the components, so the pointers it returns last until it
 * is rebuilt or destroyed.
 */
#include "patch/component.h"

#include "patch/file.h"
#include "patch/inifile.h"
#include "patch/log.h"
#include "patch/messages.h"
#include "patch/util.h"
#include "platform/fileaccess/case_names.h"

namespace {

// Expects the stored, lower-case form of the code. These two products have their instance names
// blanked, and their output is read although their type is not agent.
bool isServerWithOneInstance(const std::string& productCode) {
  return productCode == "zey" || productCode == "zag";
}

// The length test must come first, because the unsigned subtraction would wrap for a text shorter
// than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The order of the tests decides when an ID holds two markers: "QAFZEWWICLI" is a portal desktop,
// not a command-line client. Matching minds case, so "vhx" falls through to agent, as does an
// empty ID.
int componentTypeFromId(const std::string& componentId) {
  if (componentId.find("VHX") != std::string::npos) return kComponentHubServer;
  if (componentId.find("QUG") != std::string::npos) return kComponentPortalServer;
  if (componentId.find("QAF") != std::string::npos) return kComponentPortalDesktop;
  if (componentId.find("ZEWWICLI") != std::string::npos) return kComponentCommandLineClient;
  return kComponentAgent;
}

YTRComponent::YTRComponent(const std::string& home, const std::string& productCode,
                           const std::string& description, const std::string& versionText,
                           const std::string& architecture, int type,
                           const std::string& componentInfoOutput)
    : home_(home),
      productCode_(
          fileaccess::lowerCase(productCode.size() == 2 ? "z" + productCode : productCode)),
      description_(description),
      architecture_(architecture),
      type_(type),
      version_(versionText),
      componentInfoOutput_(componentInfoOutput) {
  PATCH_LOG_TRACE("YTRComponent::YTRComponent(%s) %s", productCode.c_str(), "entry");
  // A virtual call from a constructor runs this class's initialize(), not an override in a derived
  // class. It comes last because it reads productCode_ and componentInfoOutput_.
  if (type_ == kComponentAgent || isServerWithOneInstance(productCode_)) initialize();
  PATCH_LOG_TRACE("YTRComponent::YTRComponent() %s", "exit");
}

void YTRComponent::initialize() {
  PATCH_LOG_TRACE("YTRComponent::intialize %s", "entry");
  // The size check keeps substr(1) from throwing on an empty code and a one-letter code from
  // giving an empty search word.
  if (!componentInfoOutput_.empty() && productCode_.size() > 1) {
    // The tool prints codes in capitals without the leading letter: "zej" is sought as "EJ", and
    // "zag", which becomes "AG", as "OD".
    std::string sought = fileaccess::upperCase(productCode_.substr(1));
    if (sought == "AG") sought = "OD";
    std::vector<std::string> lines = Util::tokenize(componentInfoOutput_, "\n");
    constexpr size_t kHeaderLines = 6;
    // Util::tokenize drops empty lines, so the six skipped lines are the first six non-empty ones.
    // Output with six lines or fewer yields no instance.
    for (size_t i = kHeaderLines; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      size_t running = line.find("..Running");
      if (running == std::string::npos) continue;
      std::vector<std::string> words = Util::tokenize(line, " ");
      // The code must be the second word: "zu EJ a..Running one" counts for EJ, "EJ zu a..Running
      // one" does not.
      if (words.size() < 2 || words[1] != sought) continue;
      // Nine is the length of "..Running". From "zu EJ Agent..Running  inst1 " this leaves "
      // inst1 ", trimmed to "inst1"; with nothing behind the marker the name is empty, meaning the
      // unnamed instance.
      std::string name = line.substr(running + 9);
      Util::trim(name);
      // The tool may print a name such as "HUB_main" here. Blanking it makes later calls omit the
      // -i argument.
      if (isServerWithOneInstance(productCode_)) name.clear();
      runningInstances_.push_back(name);
    }
  }
  PATCH_LOG_TRACE("YTRComponent::initialize %s", "exit");
}

// Runs zufcli with `operation` for the instance; true when it ran and ended with 0.
bool YTRComponent::runAgentTool(const char* operation, const std::string& instance) {
  // For "zej" and "inst1" the arguments after the tool are the operation, "-azej" and "-iinst1".
  // The product "zag" is known to the tool as "zod", matching the "OD" sought in the
  // component-info output.
  std::vector<std::string> arguments = {home_ + "InstallYTR/Batch/zufcli", operation,
                                        "-a" + (productCode_ == "zag" ? "zod" : productCode_)};
  if (!instance.empty()) arguments.push_back("-i" + instance);
  int exitCode = -1;
  std::string out, err;
  if (runCommand(arguments, &exitCode, &out, &err) != RunCommandResult::kRan) return false;
  // The std::string makes this a comparison of characters; comparing two char pointers would
  // compare addresses.
  const char* what = std::string(operation) == "-startagent" ? "start" : "stop";
  PATCH_LOG_TRACE("%s agent returned: %d", what, exitCode);
  PATCH_LOG_TRACE("stdout: %s", out.c_str());
  PATCH_LOG_TRACE("stderr: %s", err.c_str());
  return exitCode == 0;
}

bool YTRComponent::startInstance(const std::string& instance, ErrorInfo* error) {
  PATCH_LOG_TRACE("startInstance(%s) %s", instance.c_str(), "entry");
  bool started = runAgentTool("-startagent", instance);
  if (started) {
    if (std::find(runningInstances_.begin(), runningInstances_.end(), instance) ==
        runningInstances_.end()) {
      runningInstances_.push_back(instance);
    }
  } else if (instance.empty() || instance == "Primary") {
    // "Primary" shares the wording of the unnamed instance only in the error. On the command line
    // and in the running list it is an ordinary name, passed as "-iPrimary".
    PATCH_REPORT_ERROR(error, kErrorStartAgent, formatMessage("ERROR_START_AGENT", description_));
  } else {
    PATCH_REPORT_ERROR(error, kErrorStartInstance,
                       formatMessage("ERROR_START_INST", instance, description_));
  }
  PATCH_LOG_TRACE("startInstance(%s) %s", instance.c_str(), "exit");
  return started;
}

bool YTRComponent::stopInstance(const std::string& instance, ErrorInfo* error) {
  PATCH_LOG_TRACE("stopInstance(%s) %s", instance.c_str(), "entry");
  bool stopped = runAgentTool("-stopagent", instance);
  if (stopped) {
    // A name can be listed twice, and one stop removes one entry. Stopping an instance that is not
    // listed still succeeds if the tool does.
    auto found = std::find(runningInstances_.begin(), runningInstances_.end(), instance);
    if (found != runningInstances_.end()) runningInstances_.erase(found);
  } else if (instance.empty() || instance == "Primary") {
    // The description is passed twice because the text names the product twice, the second time in
    // the hint about a different userid.
    PATCH_REPORT_ERROR(error, kErrorStopAgent,
                       formatMessage("ERROR_STOP_AGENT", description_, description_));
  } else {
    PATCH_REPORT_ERROR(error, kErrorStopInstance,
                       formatMessage("ERROR_STOP_INST", instance, description_, description_));
  }
  PATCH_LOG_TRACE("stopInstance(%s) %s", instance.c_str(), "exit");
  return stopped;
}

YTRComponentRegistry& YTRComponentRegistry::getInstance() {
  // Built on the first call, so the home in force at that moment stays for the rest of the
  // process.
  static YTRComponentRegistry registry;
  return registry;
}

YTRComponentRegistry::YTRComponentRegistry() {
  PATCH_LOG_TRACE("YTRComponentRegistry::YTRComponentRegistry %s", "entry");
  // Must precede buildComponents(), which uses home_ both for the tool and for the version
  // directory.
  home_ = getHome();
  buildComponents();
  PATCH_LOG_TRACE("YTRComponentRegistry::YTRComponentRegistry %s", "exit");
}

// Two version files may give the same code and type; both are kept and the one listed first is
// returned.
YTRComponent* YTRComponentRegistry::getInstalledComponent(const std::string& productCode,
                                                          int type) const {
  PATCH_LOG_SCOPE("YTRComponentRegistry::getInstalledComponent");
  for (const auto& component : components_) {
    if (component->getProductCode() == productCode && component->getType() == type) {
      return component.get();
    }
  }
  return nullptr;
}

YTRComponent* YTRComponentRegistry::getInstalledComponentByArch(
    const std::string& productCode, int type, const std::string& architecture) const {
  PATCH_LOG_SCOPE("YTRComponentRegistry::getInstalledComponentByArch");
  for (const auto& component : components_) {
    if (component->getProductCode() == productCode && component->getType() == type &&
        component->getArchitecture() == architecture) {
      return component.get();
    }
  }
  return nullptr;
}

std::string YTRComponentRegistry::getCInfo_Running(const std::string& home) {
  PATCH_LOG_SCOPE("YTRComponentRegistry::getCInfo_Running");
  int exitCode = -1;
  std::string out, err;
  if (runCommand({home + "InstallYTR/ZufCInfo", "-r"}, &exitCode, &out, &err) !=
      RunCommandResult::kRan) {
    PATCH_LOG_ERROR("%s", formatMessage("PROC_CANT_RUN", "ZufCInfo -r").c_str());
    return std::string();
  }
  PATCH_LOG_TRACE("ZufCInfo -r returned: %d", exitCode);
  PATCH_LOG_TRACE("stdout: %s", out.c_str());
  PATCH_LOG_TRACE("stderr: %s", err.c_str());
  // A bad exit code is logged but the output is still returned, so the registry is built from
  // whatever the tool printed.
  if (exitCode != 0) {
    PATCH_LOG_ERROR("%s", formatMessage("PROC_BAD_RC", "ZufCInfo -r", exitCode).c_str());
  }
  return out;
}

void YTRComponentRegistry::buildComponents() {
  PATCH_LOG_SCOPE("YTRComponentRegistry::buildComponents");
  // Destroys the components of an earlier build, which leaves pointers handed out before dangling.
  components_.clear();
  std::string output = getCInfo_Running(home_);
  // Decided by the tool's output, not by the version files: mere header lines already count as
  // having components, even if the list then stays empty.
  hasComponents_ = !output.empty();
  if (!hasComponents_) return;
  File versionDirectory(Util::versionFilePath(home_, ""));
  for (const File& file : versionDirectory.getFiles()) {
    // Version file names are found without regard to case, as every other name of the home.
    std::string name = fileaccess::lowerCase(file.getName());
    // The name is in lower case here, so "kabwinnt.VER" is accepted. "zeh.ver.bak" fails the
    // ending, and "zqay.ver" is left out on purpose by the second test.
    if (endsWith(name, ".ver") && name.find("qay.ver") == std::string::npos) {
      buildComponent(file.getPath(), output);
    }
  }
}

void YTRComponentRegistry::buildComponent(const std::string& path,
                                          const std::string& componentInfoOutput) {
  PATCH_LOG_SCOPE("YTRComponentRegistry::buildComponent");
  // The record stays local: an unreadable file is logged and skipped, and the remaining files are
  // still read.
  ErrorInfo error;
  std::unique_ptr<IniFile> ini = IniFile::parse(path, &error);
  if (!ini) {
    PATCH_LOG_ERROR("%s", error.message.c_str());
    return;
  }
  const IniSection* section = ini->getSection("COMPONENT INFO");
  if (section == nullptr) {
    PATCH_LOG_TRACE("Missing section: COMPONENT INFO");
    return;
  }
  std::string values[4];
  // The order fixes the indexes used below: 0 is the code, 1 the description, 2 the version and 3
  // the ID that selects the type.
  const char* names[4] = {"Product Code", "Desc", "VRMF", "ComponentID"};
  for (int i = 0; i < 4; ++i) {
    if (!section->getProperty(names[i], &values[i])) {
      PATCH_LOG_TRACE("Missing property: %s", names[i]);
      return;
    }
  }
  // The code becomes part of file names and tool arguments.
  if (!Util::isLettersAndDigits(values[0])) {
    PATCH_LOG_TRACE("Invalid property: Product Code");
    return;
  }
  components_.push_back(std::make_unique<YTRComponent>(home_, values[0], values[1], values[2],
                                                       "winnt", componentTypeFromId(values[3]),
                                                       componentInfoOutput));
}
