// The installed components of the home and their running agent instances.
//
// YTRComponentRegistry is built once per run: it asks the installer's component-info tool
// (getHome() + "InstallYTR/ZufCInfo -r") which instances run, reads every version file of
// getHome() + "InstallYTR/ver" and makes one YTRComponent per file. A YTRComponent starts and
// stops its instances through getHome() + "InstallYTR/Batch/zufcli". Both tools are run from an
// argument vector, never through a shell. One thread; the process-wide registry has no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "patch/errorinfo.h"
#include "patch/version.h"

// Component types, from the version file's "ComponentID" (first match wins).
constexpr int kComponentAgent = 0;             // none of the below; patch target "pexa"
constexpr int kComponentHubServer = 1;         // "VHX", target "qova"
constexpr int kComponentPortalServer = 2;      // "QUG", target "qopi"
constexpr int kComponentPortalDesktop = 3;     // "QAF", target "qolu"
constexpr int kComponentCommandLineClient = 4; // "ZEWWICLI", target "qire"

constexpr int32_t kErrorStartAgent = 12;     // ERROR_START_AGENT
constexpr int32_t kErrorStartInstance = 13;  // ERROR_START_INST
constexpr int32_t kErrorStopAgent = 14;      // ERROR_STOP_AGENT
constexpr int32_t kErrorStopInstance = 15;   // ERROR_STOP_INST

// The type for a "ComponentID" value.
int componentTypeFromId(const std::string& componentId);

class YTRComponent {
 public:
  // `productCode` as written in the version file: lower-cased, with "z" in front when it has two
  // characters. Reads the running instances from `componentInfoOutput` for agents and for the
  // components "zey" and "zag".
  YTRComponent(const std::string& home, const std::string& productCode,
               const std::string& description, const std::string& versionText,
               const std::string& architecture, int type, const std::string& componentInfoOutput);
  virtual ~YTRComponent() = default;

  // Starts or stops one instance ("" for the product's only, unnamed instance) with zufcli. On
  // success the running list gains the name (unless listed) or loses its first entry of that
  // name. On failure (the tool failed or could not be run) false, the list unchanged, and
  // codes 12 to 15 in *error.
  virtual bool startInstance(const std::string& instance, ErrorInfo* error);
  virtual bool stopInstance(const std::string& instance, ErrorInfo* error);
  // Fills the running instances from the component-info output.
  virtual void initialize();

  const std::string& getProductCode() const { return productCode_; }
  const std::string& getDescription() const { return description_; }
  const std::string& getArchitecture() const { return architecture_; }
  int getType() const { return type_; }
  const Version& getVersion() const { return version_; }
  std::vector<std::string> getRunningInstances() const { return runningInstances_; }

 private:
  bool runAgentTool(const char* operation, const std::string& instance);

  std::string home_;
  std::string productCode_;
  std::string description_;
  std::string architecture_;
  int type_;
  Version version_;
  std::vector<std::string> runningInstances_;
  std::string componentInfoOutput_;
};

class YTRComponentRegistry {
 public:
  using ComponentList = std::vector<std::unique_ptr<YTRComponent>>;

  // The registry of the process, made on the first call.
  static YTRComponentRegistry& getInstance();

  // Builds a registry of getHome() now (tests build one per home).
  YTRComponentRegistry();
  virtual ~YTRComponentRegistry() = default;
  YTRComponentRegistry(const YTRComponentRegistry&) = delete;
  YTRComponentRegistry& operator=(const YTRComponentRegistry&) = delete;

  // The components in the order of the version-file listing, or nullptr when ZufCInfo printed
  // nothing (then every product counts as not installed).
  const ComponentList* getComponents() const { return hasComponents_ ? &components_ : nullptr; }
  // The first component with that product code (compared exactly) and type [and architecture].
  YTRComponent* getInstalledComponent(const std::string& productCode, int type) const;
  YTRComponent* getInstalledComponentByArch(const std::string& productCode, int type,
                                            const std::string& architecture) const;

  // What "ZufCInfo -r" printed on standard output; empty when it could not be run.
  static std::string getCInfo_Running(const std::string& home);
  void buildComponents();
  // Appends the component of one version file; a broken or incomplete file is left out.
  void buildComponent(const std::string& path, const std::string& componentInfoOutput);

 private:
  std::string home_;
  bool hasComponents_ = false;
  ComponentList components_;
};
