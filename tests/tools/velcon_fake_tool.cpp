// A stand-in for the outside programs velcon runs, for its end-to-end tests: copied into a home as
// "InstallYTR/zufconfg" or as a product's custom configuration program "vopytr6/<PC>_xa.exe".
//
// Beside its own file <path> it
// - appends its argument vector (argv[1..], tab-separated, one line per call) to <path>.calls and
//   writes its standard input to <path>.input;
// - prints <path>.out when that file exists and ends with the number in <path>.rc (else 0).
// As "zufconfg" it also registers the instance that "-ciZ<PC>~<ini file>~<instance>" names, as the
// installer's program would: the registry keys "SOFTWARE\Brisk\Z<PC>\<VokVers of the ini
// file>\<instance>\Environment\Paths" (with a value in each) below the local machine, and the
// service record "z<pc>qot_<instance>" running as "LocalSystem" (registry root: ZOX0_REGISTRY_DIR).
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/registry/registry.h"
#include "platform/service/service_records.h"

namespace {

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int registerInstance(const std::string& argument) {
  // -ciZ<PC>~<ini>~<instance>
  if (argument.rfind("-ciZ", 0) != 0) return 20;
  size_t first = argument.find('~');
  size_t second = argument.find('~', first + 1);
  if (first == std::string::npos || second == std::string::npos) return 21;
  std::string productCode = argument.substr(4, first - 4);
  std::string ini = argument.substr(first + 1, second - first - 1);
  std::string instance = argument.substr(second + 1);
  std::ifstream iniFile(ini);
  if (!iniFile) return 22;
  std::string line, vokVers;
  while (std::getline(iniFile, line)) {
    if (line.rfind("VokVers=", 0) == 0) vokVers = line.substr(8);
  }
  if (vokVers.empty()) return 23;
  std::string key = "SOFTWARE\\Brisk\\Z" + productCode + "\\" + vokVers + "\\" + instance;
  registry::Key made;
  if (registry::createKey(registry::RootKey::kLocalMachine, key + "\\Environment\\Paths", &made) !=
      registry::ERROR_SUCCESS) {
    return 24;
  }
  registry::setString(made, "BinPath", "/opt/agent");
  registry::Key environment;
  registry::openKey(registry::RootKey::kLocalMachine, key + "\\Environment", &environment);
  registry::setString(environment, "INSTANCE", instance);
  svc::ServiceRecord record;
  record.account = "LocalSystem";
  if (svc::createServiceRecord("z" + productCode + "qot_" + instance, record) != 0) return 25;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? "\t" : "") << argv[i];
    calls << '\n';
  }
  std::ofstream(self + ".input") << readAll(std::cin);
  std::ifstream out(self + ".out");
  if (out) std::cout << readAll(out) << std::flush;
  int exitCode = 0;
  std::ifstream rc(self + ".rc");
  if (rc) rc >> exitCode;
  std::string name = self.substr(self.find_last_of('/') + 1);
  if (name == "zufconfg" && exitCode == 0) exitCode = argc > 1 ? registerInstance(argv[1]) : 19;
  return exitCode;
}
