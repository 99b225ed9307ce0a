// Instance creation (executable copy, ENV file, instance ini file, registration by zufconfg) and
// removal ("-r"). Both work in the agents' directory, and names built from the product code are
// found there without regard to case, as the installer's tools may spell them either way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "instcfg/velcon.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/case_names.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/registry/registry.h"
#include "platform/service/service_records.h"
#include "platform/trace/trace.h"

namespace velcon {

namespace {

// Used when the product's ini file cannot be read or lacks the property, so creation and removal
// fall back to the same VokVers.
constexpr char kDefaultVokVers[] = "Ver610";
constexpr char kDefaultZufVers[] = "V610";
constexpr char kDefaultZufVrml[] = "060100000";

// The owner may write and everyone else may only read. It applies to the ENV and ini files written
// through writeTextFile; the executable copies go through copyFile and do not use it.
constexpr unsigned kCreatedFileMode = 0644;

// Writes `text` as the whole new file `path`: it is the old file or the whole text, never a part.
bool writeTextFile(const std::string& path, const std::string& text) {
  return zox::replaceFileAtomically(path, text, kCreatedFileMode);
}

// The artefact `prefix` + instance + `suffix` of the directory: the parts built from the product
// code found without regard to case, the instance name exactly as written (the rule of -g and -p).
std::string instanceArtefact(const std::string& directory, const std::string& prefix,
                             const std::string& instance, const std::string& suffix) {
  // The two sizes mark the stretch that must match exactly: it starts after the prefix and is as
  // long as the instance. For "zabqot_prod.ini" that is offset 7, length 4, so "ZABQOT_prod.ini"
  // matches but "zabqot_PROD.ini" does not. The suffix is outside the stretch and may differ in
  // case.
  return fileaccess::findEntryIgnoringCase(directory, prefix + instance + suffix, prefix.size(),
                                           instance.size());
}

// Deletes the instance's artefact when it is there; false with errno otherwise.
bool deleteArtefact(const std::string& directory, const std::string& prefix,
                    const std::string& instance, const std::string& suffix, std::string& path) {
  // The resolved path is handed back even when the deletion fails, so the caller can name the file
  // in its message. Nothing follows deleteFile here, as callers may read errno after a false
  // result.
  path = instanceArtefact(directory, prefix, instance, suffix);
  return ZEM::Util::deleteFile(path);
}

// VokVers of the product ini file, or its default.
std::string readVokVers(const std::string& agents, const std::string& productCode) {
  // This is the product's own ini file, not the instance's, so the version can still be read after
  // removeInstanceWin32 has deleted the instance ini file.
  std::string path = fileaccess::findEntryIgnoringCase(agents, "z" + productCode + "qot.ini");
  std::string text;
  if (ZEM::Util::readFile(path, text) != 0) {
    VELCON_ERROR("unable to read product's ini file[%s], defaulting version numbers", path.c_str());
    return kDefaultVokVers;
  }
  return getProperty(text, "VokVers", kDefaultVokVers);
}

// The subkey of `parent` (below the local machine) that is `prefix` + instance, the prefix found
// without regard to case and the instance name exactly: the registry finds names without regard
// to case, so without this "-r PROD:..." would remove the keys of the instance "prod". Empty when
// there is none.
std::string instanceSubKey(const std::string& parent, const std::string& prefix,
                           const std::string& instance) {
  // The names are listed and compared here rather than opened directly, since opening would accept
  // another spelling of the instance. The name is returned as the registry spells it. A parent
  // that cannot be opened or listed gives the same empty result as one without a match.
  registry::Key key;
  std::vector<std::string> names;
  if (registry::openKey(registry::RootKey::kLocalMachine, parent, &key) !=
          registry::ERROR_SUCCESS ||
      registry::enumKeys(key, &names) != registry::ERROR_SUCCESS) {
    return std::string();
  }
  for (const std::string& name : names)
    if (fileaccess::equalIgnoringCase(name, prefix + instance, prefix.size(), instance.size()))
      return name;
  return std::string();
}

// Deletes the key `path` below `parent` with everything under it, depth first. A key without
// subkeys normally goes at the first attempt; otherwise its subkeys are removed by recursion and
// the deletion is tried again. The result is that of the last attempt on the key itself, so
// subkeys may already be gone when false is returned.
bool deleteTree(const registry::Key& parent, const std::string& path, int depth) {
  if (registry::deleteKey(parent, path) == registry::ERROR_SUCCESS) return true;
  registry::Key key;
  // The depth limit bounds the recursion: a key more than 64 levels below the starting one that
  // cannot be deleted directly makes the deletion fail.
  if (depth > 64 || registry::openKey(parent, path, &key) != registry::ERROR_SUCCESS) return false;
  std::string subKey;
  // Index 0 is asked for each time because deleting a subkey moves the remaining ones down; a
  // rising index would skip every other one.
  while (registry::enumKey(key, 0, &subKey) == registry::ERROR_SUCCESS) {
    // A subkey that cannot be deleted stays at index 0, so without this break the loop would never
    // end.
    if (!deleteTree(key, subKey, depth + 1)) break;
  }
  return registry::deleteKey(parent, path) == registry::ERROR_SUCCESS;
}

}  // namespace

// Takes the value from the first place where `key` and "=" occur together, by a plain,
// case-sensitive search that knows nothing of sections or line starts. A missing key, or a value
// with no newline after it, is logged and gives `fallback`; a key with an empty value gives an
// empty string, not the fallback.
std::string getProperty(const std::string& text, const std::string& key,
                        const std::string& fallback) {
  size_t found = text.find(key + "=");
  if (found == std::string::npos) {
    VELCON_ERROR("unable to find property: %s", key.c_str());
    return fallback;
  }
  // For "VokVers=Ver620" at the start of the text, found is 0, start is 8 and the newline is at
  // 14, which gives the six characters "Ver620".
  size_t start = found + key.size() + 1;
  size_t end = text.find('\n', start);
  if (end == std::string::npos) {
    VELCON_ERROR("unable to find property value for: %s", key.c_str());
    return fallback;
  }
  ZEM::String value(text.substr(start, end - start));
  return value.trim().toUtf8();
}

// Derives the instance's ENV file from the product's by renaming the log file in it, so that
// instances do not share one log. The product's file is only read. The target name must stay the
// one that instanceIniText maps the executable to and that createWin32AgentInstance watches.
bool createENVFile(const std::string& directory, const std::string& productCode,
                   const std::string& instance) {
  std::string pcu = fileaccess::upperCase(productCode);
  std::string source = fileaccess::findEntryIgnoringCase(directory, "Z" + pcu + "ENV");
  std::string text;
  int error = ZEM::Util::readFile(source, text);
  if (error != 0) {
    VELCON_ERROR("Error reading file: %s. Error: %s", source.c_str(), std::strerror(error));
    return false;
  }
  const std::string logName = "Z" + pcu + "LOQ1.LOG";
  const std::string instanceLogName = "Z" + pcu + "LOQ1_" + instance + ".log";
  // The search resumes behind the inserted name, so replaced text is not scanned again. With
  // product "ab" and instance "prod", "ZABLOQ1.LOG" found at 4 becomes the 16 characters
  // "ZABLOQ1_prod.log" and the search goes on at 20. The match is case-sensitive: a log name
  // spelled otherwise is left as it is.
  for (size_t at = text.find(logName); at != std::string::npos;
       at = text.find(logName, at + instanceLogName.size())) {
    text.replace(at, logName.size(), instanceLogName);
  }
  std::string target = directory + "Z" + pcu + "ENV_" + instance;
  if (!writeTextFile(target, text)) {
    VELCON_ERROR("Unable to write to file: %s", target.c_str());
    return false;
  }
  return true;
}

// Works in two steps, finding the name of the product's XML descriptor in the directory and then
// parsing it into `agent`. After a false result `agent` must not be relied on.
bool getAgentMetaData(const std::string& directory, const std::string& productCode,
                      ZEM::Agent& agent) {
  ZEM::String name;
  if (!ZEM::AgentFactory::getAgentMetaFile(directory, productCode, name)) {
    VELCON_ERROR("Unable to find an XML descriptor for agent");
    return false;
  }
  std::string path = directory + name.toUtf8();
  if (ZEM::AgentFactory::buildAgent(path, agent) != 0) {
    VELCON_ERROR("An error occurred while parsing: %s", path.c_str());
    return false;
  }
  return true;
}

// One section is enough: it must have a key property and not support a default instance. An agent
// without sections is not template based.
bool isTemplateBasedConfig(const ZEM::Agent& agent) {
  for (const ZEM::SectionEntry* entry = agent.getSections(); entry != nullptr;
       entry = entry->getNext()) {
    const ZEM::Section* section = entry->getSection();
    if (section->getKeyProperty() != nullptr && !section->supportsDefaultInstance()) return true;
  }
  return false;
}

// Builds the text in memory without touching any file; writeINIFile stores it. The names between @
// signs and %computername% are written literally, to be resolved by whatever reads the file. Only
// the concatenated parts are filled in here.
std::string instanceIniText(const std::string& description, const std::string& productCode,
                            const std::string& instance, bool templateBased,
                            const std::string& vokVers, const std::string& zufVers,
                            const std::string& zufVrml) {
  const std::string pc = productCode;
  const std::string pcu = fileaccess::upperCase(productCode);
  // The rule and the frame are both 70 characters wide: 1 + 69 and 2 + 67 + 1.
  const std::string rule = ";" + std::string(69, '-');
  const std::string frame = ";-" + std::string(67, ' ') + "-";
  std::string text;
  // Appends one line with its newline. Every line, the last included, therefore ends in one, which
  // getProperty needs to find a value.
  auto line = [&text](const std::string& content) { text += content + "\n"; };
  line(rule);
  line(frame);
  line(";-    YTR " + instance + " Configuration File (Generated by velcon.exe)");
  line(frame);
  line(rule);
  line("");
  if (templateBased) {
    line("TemplateSystemTitle=Enter instance name:");
    line("");
  }
  line("[Identity]");
  line("VokTask=" + instance);
  line("VokProd=Z" + pcu);
  line("VokVers=" + vokVers);
  line("ZufVers=" + zufVers);
  line("ZufVRML=" + zufVrml);
  line("ZufDesc=" + description);
  line("VokDesc=" + description);
  line("");
  line("[Local Settings]");
  line("QVAGX_STANDALONE=N");
  line("ZOB_FAMILIES=@Protocol@");
  line("QVAGX_LOG_PATH=@LogPath@");
  line(R"(QVAGX_HIST_DIR=@LogPath@\History\@VokProd@\@VokTask@)");
  line("QVDP_BINPATH=@BinPath@");
  line("ATTRLIB=@BinPath@ATTRLIB");
  line("QVAGX_HOSTNAME=%computername%      .TYPE=REG_EXPAND_SZ");
  line("QVAGX_SIT_PATH=@BinPath@");
  line("ZUR_ZURMSGBASE=@BinPath@");
  line("INSTANCE=@VokTask@");
  line("");
  line("[Services]");
  line("Add=AppInstance");
  line("");
  line(";--- Mapped to the ENV file");
  line("[AppInstance]");
  // The part before @VokTask@ must agree with the "z" + product code + "qot_" prefix by which
  // removeInstanceWin32 looks for the service.
  line("Name=z" + pc + "qot_@VokTask@");
  line("Label=@VokDesc@ @VokTask@");
  line("Path=@BinPath@");
  line("Service=z" + pc + "agent_" + instance + ".exe");
  line("Start=Demand");
  line("Action=NOSTART");
  line("StartUpParms=" + instance);
  line("");
  line(";--- The following specifies that this agent reads all variables");
  line(";--- from the ENV file, not from the registry.");
  line("[Zufenv]");
  line("");
  line(R"(;--- Map executable to file in SOFTWARE\Brisk\ZYT_ENVPATH)");
  line("[REG:ZYT_ENVPATH]");
  // For product "ab" and instance "prod" this gives "ZABAGENT_prod=@BinPath@\ZABENV_prod", the
  // file name createENVFile writes. A change to one name needs the same change to the other.
  line("Z" + pcu + "AGENT_" + instance + R"(=@BinPath@\Z)" + pcu + "ENV_" + instance);
  line("");
  line("[Exits]");
  line(R"(ExitDLL=@BinPath@\Zufcfgexit.DLL)");
  line("PreProcess=Zufcfg <@BinPath@> -P@VokProd@ -C@BinPath@ -V@ZufVRML@ -I@VokTask@");
  line("PreProcessSilent=ZufcfgSilent <@BinPath@> -P@VokProd@ -C@BinPath@ -V@ZufVRML@ "
       "-I@VokTask@");
  return text;
}

// The path is built as written, without a search for an existing spelling. runZufConfgCI and
// createWin32AgentInstance build the same name for themselves, so the three must stay alike.
bool writeINIFile(const std::string& directory, const std::string& description,
                  const std::string& productCode, const std::string& instance, bool templateBased,
                  const std::string& vokVers, const std::string& zufVers,
                  const std::string& zufVrml) {
  std::string path = directory + "z" + productCode + "qot_" + instance + ".ini";
  LOQ1_TRACE(loq1::kDetail, "Creating file: %s", path.c_str());
  if (!writeTextFile(path, instanceIniText(description, productCode, instance, templateBased,
                                           vokVers, zufVers, zufVrml))) {
    VELCON_ERROR("Unable to create ini file: %s", path.c_str());
    return false;
  }
  return true;
}

// Collects what the instance ini file needs from two sources: the description and the template
// question from the XML descriptor, the versions from the product's ini file. A missing descriptor
// ends the creation, whereas an unreadable ini file only means default versions.
int createAgentINIFile(const std::string& directory, const std::string& productCode,
                       const std::string& instance) {
  ZEM::Agent agent;
  if (!getAgentMetaData(directory, productCode, agent)) return kWriteError;
  std::string description;
  // An agent may have no description; the ini file then gets empty ZufDesc and VokDesc values.
  if (const ZEM::NLSText* text = agent.getDescription()) {
    description = text->getDefaultText().toUtf8();
  }
  std::string vokVers = kDefaultVokVers;
  std::string zufVers = kDefaultZufVers;
  std::string zufVrml = kDefaultZufVrml;
  std::string path = fileaccess::findEntryIgnoringCase(directory, "z" + productCode + "qot.ini");
  std::string ini;
  // Each property falls back separately, so a file that has only VokVers still supplies it while
  // the other two take their defaults.
  if (ZEM::Util::readFile(path, ini) == 0) {
    vokVers = getProperty(ini, "VokVers", kDefaultVokVers);
    zufVers = getProperty(ini, "ZufVers", kDefaultZufVers);
    zufVrml = getProperty(ini, "ZufVRML", kDefaultZufVrml);
  } else {
    VELCON_ERROR("unable to read product's ini file[%s], defaulting version numbers", path.c_str());
  }
  bool templateBased = isTemplateBasedConfig(agent);
  if (!writeINIFile(directory, description, productCode, instance, templateBased, vokVers, zufVers,
                    zufVrml)) {
    VELCON_ERROR(templateBased ? "Unable to create template based ini file"
                               : "Unable to create ini file");
    return kWriteError;
  }
  return kSuccess;
}

// Registers the instance by running zufconfg on the ini file, which must already have been
// written. kWriteError is returned when the directories are unknown or the program could not be
// run; otherwise the program's own exit code is passed on unchanged.
int runZufConfgCI(const std::string& productCode, const std::string& instance) {
  ZEM::String home;
  std::string agents;
  if (!ZEM::Util::getBriskHomeDir(home) || !getAgentsDirectory(agents)) {
    VELCON_ERROR("Unable to run zufconfg to create agent instance");
    return kWriteError;
  }
  std::string tools = fileaccess::findEntryIgnoringCase(home.toUtf8(), "installYTR") + "/";
  std::string program = fileaccess::findEntryIgnoringCase(tools, "zufconfg");
  std::string ini = agents + "z" + productCode + "qot_" + instance + ".ini";
  // For product "ab" and instance "prod" the first argument is "-ciZab~", the full path of
  // zabqot_prod.ini, and "~prod". The product code is not put in upper case here.
  std::vector<ZEM::String> command = {program,
                                      "-ciZ" + productCode + "~" + ini + "~" + instance,
                                      R"(-nc:\nofile.txt)"};
  LOQ1_TRACE(loq1::kDetail, "Running cmd: %s %s %s", command[0].c_str(), command[1].c_str(),
             command[2].c_str());
  int exitCode = 0;
  ZEM::String out;
  ZEM::String errors;
  if (!runCommand(command, "", exitCode, &out, &errors)) {
    VELCON_ERROR("Unable to run zufconfg to create agent instance");
    return kWriteError;
  }
  LOQ1_TRACE(loq1::kDetail, "zufconfg STDOUT: %s", out.c_str());
  LOQ1_TRACE(loq1::kDetail, "zufconfg STDERR: %s", errors.c_str());
  LOQ1_TRACE(loq1::kDetail, "Return code from zufconfg: %d", exitCode);
  return exitCode;
}

namespace {

// The files a creation makes, removed again unless the creation is kept: each path watched that
// was not there before and is there at the end.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() {
    // The destructor runs on every way out of the creation, so early returns need no clean-up of
    // their own; only keep() prevents the deletion.
    if (kept_) return;
    for (const std::string& path : paths_) {
      // A watched path may never have been made, as with whichever executable copy was not needed,
      // so existence is tested first to avoid a false error message.
      if (ZEM::Util::pathExists(path) && !ZEM::Util::deleteFile(path)) {
        VELCON_ERROR("Unable to delete file: %s", path.c_str());
      }
    }
  }
  // Call before the file is made.
  void watch(const std::string& path) {
    // A path that already exists is not recorded, so a failed creation over an existing instance
    // does not delete that instance's files. It does not bring back their earlier contents.
    if (!ZEM::Util::pathExists(path)) paths_.push_back(path);
  }
  void keep() { kept_ = true; }

 private:
  std::vector<std::string> paths_;
  bool kept_ = false;
};

}  // namespace

// The steps run in a fixed order: executable copy, ENV file, ini file, then zufconfg, which is
// given the finished ini file. The first failure ends the creation, and its code is returned.
int createWin32AgentInstance(const std::string& productCode, const std::string& instance) {
  LOQ1_SCOPE();
  std::string agents;
  if (!getAgentsDirectory(agents)) {
    VELCON_ERROR("%s is not defined", "BRISK_HOME");
    return kWriteError;
  }
  // A creation that fails part way leaves none of the files it made.
  CreatedFiles created;
  const std::string qotCopy = "z" + productCode + "qot_" + instance + ".exe";
  const std::string agentCopy = "z" + productCode + "agent_" + instance + ".exe";
  // These four names must be spelled exactly as the later steps write them, or a failed creation
  // would leave a file behind. Both executable names are watched because it is not yet known which
  // copy will be made.
  created.watch(agents + qotCopy);
  created.watch(agents + agentCopy);
  created.watch(agents + "Z" + fileaccess::upperCase(productCode) + "ENV_" + instance);
  created.watch(agents + "z" + productCode + "qot_" + instance + ".ini");
  std::string qot = fileaccess::findEntryIgnoringCase(agents, "z" + productCode + "qot.exe");
  // The "qot" executable is preferred and the "agent" one is tried only when that copy fails. The
  // error number reported is that of the second attempt.
  if (ZEM::Util::copyFile(qot, agents, qotCopy) != 0) {
    std::string agent = fileaccess::findEntryIgnoringCase(agents, "z" + productCode + "agent.exe");
    int error = ZEM::Util::copyFile(agent, agents, agentCopy);
    if (error != 0) {
      VELCON_ERROR("Unable to make copy of: %s or %s. Error = %d", qot.c_str(), agent.c_str(),
                   error);
      return kWriteError;
    }
  }
  if (!createENVFile(agents, productCode, instance)) return kWriteError;
  int result = createAgentINIFile(agents, productCode, instance);
  if (result != kSuccess) return result;
  result = runZufConfgCI(productCode, instance);
  // Any other exit code from zufconfg counts as a failed creation, and the new files go as
  // `created` leaves scope.
  if (result == kSuccess) created.keep();
  return result;
}

bool deleteRegistryTree(const std::string& path) {
  return deleteTree(registry::RootKey::kLocalMachine, path, 0);
}

// A service that does not exist counts as deleted, so one that vanished after being looked up is
// no error.
bool deleteService(const std::string& name) {
  int32_t result = svc::deleteServiceRecord(name);
  return result == 0 || result == svc::ERROR_SERVICE_DOES_NOT_EXIST;
}

bool generateFileName(const std::string& productCode, const std::string& instance,
                      std::string& path) {
  if (!ZEM::instanceConfigPath(productCode, instance, &path)) {
    VELCON_ERROR("%s is not defined", "BRISK_HOME");
    return false;
  }
  return true;
}

// Goes on after each failed step, so that one stubborn item does not keep the rest from being
// removed. Failures are only logged and the result is kSuccess in every case, even when the
// agents' directory is unknown and nothing is done. The caller therefore learns nothing from the
// result.
int removeInstanceWin32(const std::string& productCode, const std::string& instance) {
  LOQ1_SCOPE();
  std::string agents;
  if (!getAgentsDirectory(agents)) return kSuccess;
  std::string path;
  if (!deleteArtefact(agents, "z" + productCode + "qot_", instance, ".ini", path)) {
    VELCON_ERROR("Unable to delete file: %s", path.c_str());
  }
  // The product code is not put in upper case although createENVFile does so: the prefix is
  // matched without regard to case, so "ZabENV_" still finds "ZABENV_prod".
  if (!deleteArtefact(agents, "Z" + productCode + "ENV_", instance, "", path)) {
    VELCON_ERROR("Unable to delete file: %s", path.c_str());
  }
  // The executable copy is "zPCqot_INST.exe", or "zPCagent_INST.exe" where that one was made.
  std::string agentCopy;
  // This copy is tried before the "qot" one because the next condition needs its outcome, and
  // errno must then come from the "qot" deletion.
  bool agentCopyDeleted =
      deleteArtefact(agents, "z" + productCode + "agent_", instance, ".exe", agentCopy);
  if (!deleteArtefact(agents, "Z" + productCode + "QOT_", instance, ".exe", path) &&
      !(errno == ENOENT && agentCopyDeleted)) {
    VELCON_ERROR("Unable to delete file: %s", path.c_str());
  }
  std::string vokVers = readVokVers(agents, productCode);
  std::string versionKey = "SOFTWARE\\Brisk\\Z" + productCode + "\\" + vokVers;
  std::string key = versionKey + "\\" + instance;
  // vokVers comes from a file and becomes part of the path of a key that is deleted with all its
  // subkeys, so it has to pass as a plain name first. An empty value is refused separately, since
  // it would leave the path without its version level.
  if (!isValidInstanceName(vokVers) || vokVers.empty()) {
    VELCON_ERROR("Invalid VokVers in the product's ini file: %s", vokVers.c_str());
  } else if (instanceSubKey(versionKey, "", instance).empty() || !deleteRegistryTree(key)) {
    VELCON_ERROR("Unable to delete registry key: %s", key.c_str());
  }
  // A service of another spelling of the instance is another instance's: no failure, untouched.
  std::string service = instanceSubKey(svc::kServicesKey, "z" + productCode + "qot_", instance);
  if (!service.empty() && !deleteService(service)) {
    VELCON_ERROR("Unable to delete service: %s", service.c_str());
  }
  return kSuccess;
}

// Expects the MSN in argv[2], "-pc" in argv[3] and the product code in argv[4]. The product code
// is checked before any path or key is built from it.
int doRemoveInstance(int argc, char** argv) {
  LOQ1_SCOPE();
  if (argc != 5 || std::strcmp(argv[3], "-pc") != 0) {
    printUsage();
    return kUsage;
  }
  std::string msn = argv[2];
  std::string productCode = argv[4];
  if (!checkProductCode(productCode)) return kBadMsn;
  std::string xa;
  // A product with its own XA does the removal itself: it gets the MSN unparsed, and its exit code
  // becomes the result. None of the steps below, the lock included, is then carried out here.
  if (getAgentXA(productCode, xa)) {
    int exitCode = 0;
    if (!runCommand(agentXACommand(xa, {"-r", msn}), "", exitCode, nullptr, nullptr)) {
      VELCON_ERROR("Unable to run: %s", xa.c_str());
      return kInstanceNotFound;
    }
    return exitCode;
  }
  ZEM::String name;
  if (!getInstanceName(msn, name)) {
    VELCON_ERROR("Invalid format for MSN: %s.", msn.c_str());
    return kBadMsn;
  }
  std::string instance = name.toUtf8();
  if (instance.empty()) {
    // The registry step would address the product's version key, which holds every instance.
    VELCON_ERROR("The MSN %s names no instance: nothing removed.", msn.c_str());
    return kBadMsn;
  }
  // Declared at function level so that it lives through both the existence check and the removal;
  // in a narrower scope it would be gone before the files are deleted.
  ConfigurationLock lock;
  if (!lock.acquire(productCode)) return kInstanceNotFound;
  // The configuration file decides whether the instance is there: it is looked for before
  // anything of the instance is removed.
  std::string path;
  if (!generateFileName(productCode, instance, path)) {
    VELCON_ERROR("Instance, %s, not found for product %s.", instance.c_str(), productCode.c_str());
    return kInstanceNotFound;
  }
  if (!ZEM::Util::pathExists(path)) {
    // Flushing first keeps output already buffered for stdout ahead of the messages on stderr when
    // both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "Instance, %s, not found for product %s.\n", instance.c_str(),
                 productCode.c_str());
    std::fprintf(stderr, "The file, %s, does not exist.\n", path.c_str());
    return kInstanceNotFound;
  }
  removeInstanceWin32(productCode, instance);
  // The configuration file goes last because its presence is what lets "-r" proceed. If the
  // removal is interrupted earlier, the file is still there and the command can be repeated; once
  // it is gone, a further "-r" reports that the instance was not found.
  if (!ZEM::Util::deleteFile(path)) {
    VELCON_ERROR("Unable to delete file: %s.", path.c_str());
    return kInstanceNotFound;
  }
  return kSuccess;
}

}  // namespace velcon
