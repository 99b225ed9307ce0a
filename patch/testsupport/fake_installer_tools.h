// Stand-ins for the installer's tools in a temporary home, for the patch installer's tests:
// "InstallYTR/ZufCInfo" and "InstallYTR/Batch/zufcli", two small shell scripts that share a state
// file of agent instances and their running flags.
//
// - ZufCInfo -r prints six header lines, then one line per instance:
//   "zu <CODE> Agent..Running <instance>" for a running one, "zu <CODE> Agent..Stopped <instance>"
//   for the others (<CODE> the two-letter code in upper case, no instance name for an unnamed
//   instance). setComponentInfoOutput replaces the whole output; setComponentInfoExitCode its
//   exit code.
// - zufcli -startagent|-stopagent -a<code> [-i<instance>] sets the instance running or stopped
//   (adding it when unknown; <code> is the product code, "zej" meaning EJ) and answers 0; with
//   setAgentToolExitCode it changes nothing and ends with that code.
// - Both append their argument vector to a call log (calls()).
// Instance names must not hold blanks or tabs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "patch/util.h"

namespace patch_testing {

class FakeInstallerTools {
 public:
  // Writes both tools below `home` (ending with "/").
  explicit FakeInstallerTools(const std::string& home) : tools_(home + "InstallYTR/") {
    std::filesystem::create_directories(tools_ + "Batch");
    std::filesystem::create_directories(tools_ + "ver");
    writeFile(tools_ + "fake_state", "");
    writeScript(tools_ + "ZufCInfo", kComponentInfoScript);
    writeScript(tools_ + "Batch/zufcli", kAgentToolScript);
  }

  // An instance of the product with the two-letter code `code` ("EJ"); "" for the unnamed one.
  void addInstance(const std::string& code, const std::string& instance, bool running) {
    std::ofstream(tools_ + "fake_state", std::ios::app)
        << code << ' ' << (instance.empty() ? "-" : instance) << ' ' << (running ? 1 : 0) << '\n';
  }
  // Whether zufcli left the instance running.
  bool isRunning(const std::string& code, const std::string& instance) const {
    std::istringstream state(readFile(tools_ + "fake_state"));
    std::string c, i, running;
    while (state >> c >> i >> running) {
      if (c == code && i == (instance.empty() ? "-" : instance)) return running == "1";
    }
    return false;
  }

  void setComponentInfoOutput(const std::string& text) { writeFile(tools_ + "fake_cinfo_output", text); }
  void setComponentInfoExitCode(int code) { writeFile(tools_ + "fake_cinfo_rc", std::to_string(code)); }
  void setAgentToolExitCode(int code) { writeFile(tools_ + "fake_zufcli_rc", std::to_string(code)); }
  void removeComponentInfoTool() { std::filesystem::remove(tools_ + "ZufCInfo"); }
  void removeAgentTool() { std::filesystem::remove(tools_ + "Batch/zufcli"); }

  // A version file "InstallYTR/ver/<name>" with a [COMPONENT INFO] section.
  std::string writeVersionFile(const std::string& name, const std::string& productCode,
                               const std::string& description, const std::string& vrmf,
                               const std::string& componentId) const {
    std::string path = tools_ + "ver/" + name;
    writeFile(path, "[COMPONENT INFO]\nProduct Code=" + productCode + "\nDesc=" + description +
                        "\nVRMF=" + vrmf + "\nComponentID=" + componentId + "\n");
    return path;
  }
  std::string versionDirectory() const { return tools_ + "ver/"; }

  // Every call so far: the tool's name, then its arguments, one vector per call.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    std::istringstream log(readFile(tools_ + "fake_calls"));
    std::string line;
    while (std::getline(log, line)) result.push_back(Util::tabFields(line));
    return result;
  }

 private:
  static constexpr const char* kLogCall =
      "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done;"
      " printf '\\n'; } >> \"$dir/fake_calls\"\n";

  static constexpr const char* kComponentInfoScript =
      "dir=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "LOG_CALL"
      "if [ -f \"$dir/fake_cinfo_output\" ]; then cat \"$dir/fake_cinfo_output\"; else\n"
      "  printf 'Host name : fake\\nInstaller : fake\\nVersion : 1\\nStatus of the agents\\n"
      "PC Description Status Instance\\n-- ----------- ------ --------\\n'\n"
      "  while read -r code inst running; do\n"
      "    [ \"$inst\" = - ] && inst=\n"
      "    if [ \"$running\" = 1 ]; then word=Running; else word=Stopped; fi\n"
      "    printf 'zu %s Agent..%s %s\\n' \"$code\" \"$word\" \"$inst\"\n"
      "  done < \"$dir/fake_state\"\n"
      "fi\n"
      "exit $(cat \"$dir/fake_cinfo_rc\" 2>/dev/null || echo 0)\n";

  static constexpr const char* kAgentToolScript =
      "dir=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
      "LOG_CALL"
      "rc=$(cat \"$dir/fake_zufcli_rc\" 2>/dev/null || echo 0)\n"
      "if [ \"$rc\" != 0 ]; then echo 'zufcli: failing as asked' >&2; exit \"$rc\"; fi\n"
      "op=; code=; inst=-\n"
      "for a in \"$@\"; do case \"$a\" in -startagent) op=1;; -stopagent) op=0;;"
      " -a*) code=${a#-a};; -i*) inst=${a#-i};; esac; done\n"
      "code=$(printf '%s' \"$code\" | tr a-z A-Z | cut -c2-)\n"
      "found=0\n"
      ": > \"$dir/fake_state.new\"\n"
      "while read -r c i r; do\n"
      "  if [ \"$c\" = \"$code\" ] && [ \"$i\" = \"$inst\" ] && [ $found = 0 ]; then r=$op; found=1; fi\n"
      "  echo \"$c $i $r\" >> \"$dir/fake_state.new\"\n"
      "done < \"$dir/fake_state\"\n"
      "[ $found = 1 ] || echo \"$code $inst $op\" >> \"$dir/fake_state.new\"\n"
      "mv \"$dir/fake_state.new\" \"$dir/fake_state\"\n"
      "echo \"zufcli: done\"\n";

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeScript(const std::string& path, std::string body) {
    body.replace(body.find("LOG_CALL"), 8, kLogCall);
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  std::string tools_;
};

}  // namespace patch_testing
