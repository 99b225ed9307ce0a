// The program's spine: command line, environment defaults, the MSN rule, "-i", custom XAs,
// outside commands, standard input and error reports.
#include "instcfg/velcon.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/fileaccess/case_names.h"
#include "platform/trace/task.h"
#include "platform/zem/zem_stream.h"
#include "platform/trace/trace.h"

namespace velcon {

namespace {

// Product code to the path of its custom XA; only found paths are kept.
ZEM::StrStrMap& xaPathCache() {
  // Built at the first call and kept until the process ends. Entries are not looked up on disk
  // again, so a path found once is answered for the whole run.
  static ZEM::StrStrMap cache;
  return cache;
}

// write may take just a part of the text, so each round drops what was written and goes on with
// the rest. An interrupted call is repeated; any other failure ends the copy without telling the
// caller.
void writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// The tests run left to right, so the third character is read only when the second is not the end
// of the text: "-" fails at the second test, "-pc" at the third.
bool isTwoCharacterSwitch(const char* argument) {
  return argument[0] == '-' && argument[1] != '\0' && argument[2] == '\0';
}

// Replaces an existing value, so callers test for an unset variable first.
void setDefault(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) == 0) {
    LOQ1_TRACE(loq1::kDetail, "Defaulting %s=%s", name, value.c_str());
  }
}

}  // namespace

void reportErrorAt(int line, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  // A message longer than 4095 characters is cut to fit the buffer, here and in the trace.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Flushed first so that earlier output stands before the error when both streams go to one
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "Error line(%d): %s\n", line, message);
  std::fflush(stderr);
  LOQ1_TRACE(loq1::kError, "Error line(%d): %s", line, message);
}

void printUsage() {
  static const char kUsage[] =
      "Usage (where MSN is the Managed System Name):\n"
      "  -p <MSN> -pc <PC>  #Sets the config for the given instance. <MSN> can be left\n"
      "                     #blank for a single instance agent, or when creating a new\n"
      "                     #agent instance\n"
      "  -g <MSN> -pc <PC>  #Gets the config for the given instance. <MSN> can be\n"
      "                     #empty for single instance or default instance.\n"
      "  -r <MSN> -pc <PC>  #Removes the configuration for the given agent instance\n"
      "  -i <MSN> -pc <PC>  #Returns the agent's instance name from the given MSN.\n"
      "                     #This can be used to start/stop agent instances. Agents\n"
      "                     #that do not support multiple instances return nothing.\n";
  std::fflush(stdout);
  std::fputs(kUsage, stderr);
  std::fflush(stderr);
}

// The order matters: KEYFILE_DIR is derived from BRISK_HOME, which may have been set just above
// it. A variable that is set but empty counts as set and is left alone.
void checkEnvironmentVariables() {
  LOQ1_SCOPE();
  if (std::getenv("BRISK_HOME") == nullptr) {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && program.string().size() <= PATH_MAX) {
      // Two levels up from the program: /opt/x/bin/velcon gives /opt/x.
      setDefault("BRISK_HOME", program.parent_path().parent_path().string());
    }
  }
  if (std::getenv("KEYFILE_DIR") == nullptr) {
    // An empty home gives no default, since the joined path would not lie below any home.
    if (const char* home = std::getenv("BRISK_HOME"); home != nullptr && *home != '\0') {
      setDefault("KEYFILE_DIR", ZEM::Util::joinPath(home, "keyfiles").toUtf8());
    }
  }
  if (std::getenv("QZNRTE_DIR") == nullptr) {
    const char* drive = std::getenv("SYSTEMDRIVE");
    // A SYSTEMDRIVE of "C:" gives "C:/progra~1/vantor/vyr7".
    setDefault("QZNRTE_DIR", drive != nullptr ? std::string(drive) + "/progra~1/vantor/vyr7"
                                              : std::string(kDefaultRuntimeDirectory));
  }
}

bool checkProductCode(const std::string& productCode) {
  if (isValidProductCode(productCode)) return true;
  VELCON_ERROR("Invalid product code: %s.", productCode.c_str());
  return false;
}

// The instance is written on success alone; a refused MSN leaves the caller's value as it was.
bool getInstanceName(const std::string& msn, ZEM::String& instance) {
  size_t colon = msn.find(':');
  if (colon == std::string::npos || colon + 1 == msn.size()) {
    VELCON_ERROR("Invalid MSN format: %s", msn.c_str());
    return false;
  }
  // "db1:host:xx" has a second colon and gives "db1"; "host:xx" has one and gives the empty name.
  // "host:" and "host" were already refused above.
  std::string name = msn.find(':', colon + 1) != std::string::npos ? msn.substr(0, colon) : "";
  if (!isValidInstanceName(name)) {
    VELCON_ERROR("Invalid MSN format: %s", msn.c_str());
    return false;
  }
  instance = ZEM::String(name);
  return true;
}

// With a custom XA the MSN is passed on unparsed and the XA's exit code becomes the program's;
// without one, the MSN rule of getInstanceName decides. A refused product code also answers
// kBadMsn.
int doGetInstance(int argc, char** argv) {
  LOQ1_SCOPE();
  if (argc != 5 || std::strcmp(argv[3], "-pc") != 0) {
    printUsage();
    return kUsage;
  }
  std::string msn = argv[2];
  if (!checkProductCode(argv[4])) return kBadMsn;
  std::string xa;
  if (getAgentXA(argv[4], xa)) {
    int exitCode = 0;
    // Null outputs make runCommand copy the XA's answer to this program's own standard output.
    if (!runCommand(agentXACommand(xa, {"-i", msn}), "", exitCode, nullptr, nullptr)) {
      VELCON_ERROR("Unable to run: %s", xa.c_str());
      return kBadMsn;
    }
    return exitCode;
  }
  ZEM::String instance;
  if (!getInstanceName(msn, instance)) {
    VELCON_ERROR("Invalid format for MSN: %s.", msn.c_str());
    return kBadMsn;
  }
  std::string line = instance.toUtf8() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return kSuccess;
}

bool getAgentsDirectory(std::string& directory) {
  ZEM::String home;
  if (!ZEM::Util::getBriskHomeDir(home)) return false;
  // No separator is added, so the home directory has to end with one.
  directory = home.toUtf8() + "vopytr6/";
  return true;
}

// Looks in the cache, then on disk. A miss is not stored, so the next call for that product code
// searches the directory again.
bool getAgentXA(const std::string& productCode, std::string& path) {
  ZEM::String cached;
  if (xaPathCache().get(productCode, cached)) {
    path = cached.toUtf8();
    return true;
  }
  std::string agents;
  // The product code is checked before it becomes part of a file name.
  if (!isValidProductCode(productCode) || !getAgentsDirectory(agents)) return false;
  // Found without regard to case, as every name built from the product code.
  std::string candidate = fileaccess::findEntryIgnoringCase(agents, productCode + "_xa.exe");
  // The ".exe" wins when both exist; the ".bat" is looked for just when it is missing.
  if (!ZEM::Util::pathExists(candidate)) {
    candidate = fileaccess::findEntryIgnoringCase(agents, productCode + "_xa.bat");
    if (!ZEM::Util::pathExists(candidate)) return false;
  }
  xaPathCache().put(productCode, candidate);
  path = candidate;
  return true;
}

std::vector<ZEM::String> agentXACommand(const std::string& path,
                                        const std::vector<std::string>& arguments) {
  std::vector<ZEM::String> command;
  // The length test keeps the subtraction from wrapping round for paths under four characters. For
  // a ".bat" and "-g" the vector is /bin/sh, the path, "-g"; for an ".exe" it starts with the
  // path.
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".bat") == 0) {
    command.emplace_back("/bin/sh");
  }
  command.emplace_back(path);
  for (const std::string& argument : arguments) command.emplace_back(argument);
  return command;
}

bool runCommand(const std::vector<ZEM::String>& command, const ZEM::String& input, int& exitCode,
                ZEM::String* out, ZEM::String* err) {
  ZEM::String output;
  ZEM::String errors;
  // Both outputs are collected in full before anything is copied, so nothing shows while the
  // program runs.
  bool ran = ZEM::Util::runCommandEnv(command, nullptr, exitCode, output, errors, input, false);
  if (out != nullptr) {
    *out = output;
  } else {
    // writeAll goes round the stdio buffer, so text waiting there must leave first or it would
    // come out after the program's output.
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, output.toUtf8());
  }
  if (err != nullptr) {
    *err = errors;
  } else {
    std::fflush(stderr);
    writeAll(STDERR_FILENO, errors.toUtf8());
  }
  return ran;
}

// On failure the text may hold the part read so far, so callers must not use it.
bool readStdIn(std::string& text) {
  text.clear();
  char chunk[1024];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      VELCON_ERROR("Error reading standard input: %s", std::strerror(errno));
      return false;
    }
    if (got == 0) break;
    // Checked before the append, so the text never grows past the limit; a stream of exactly
    // 4194304 bytes still passes.
    if (text.size() + static_cast<size_t>(got) > kMaxStdInBytes) {
      VELCON_ERROR("Config stream above %zu bytes refused", kMaxStdInBytes);
      return false;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  // The level is tested first so that the traceable copy of the stream is built just when it will
  // be written.
  if (LOQ1_On(loq1::kDetail)) {
    LOQ1_TRACE(loq1::kDetail, "Stream contents: %s", ZEM::traceableStream(text).c_str());
  }
  return true;
}

int velconMain(int argc, char** argv) {
  VEN1_Main(&argc, argv, "velcon");
  LOQ1_SCOPE();
  // The count includes the program name. "-setVHX" is the one longer switch let through; the
  // actions check their own exact counts.
  if (argc < 3 || argc > 5 ||
      !(isTwoCharacterSwitch(argv[1]) || std::strcmp(argv[1], "-setVHX") == 0)) {
    printUsage();
    return kUsage;
  }
  // Runs before the dispatch, so every action finds the defaults already in the environment.
  checkEnvironmentVariables();
  switch (argv[1][1]) {
    case 'g':
      return doConfigGet(argc, argv);
    case 'i':
      return doGetInstance(argc, argv);
    case 'p':
      return doConfigPut(argc, argv);
    case 'r':
      return doRemoveInstance(argc, argv);
    case 's':
      // A plain "-s" also passes the two-character test above, so the full name is compared here;
      // "-s" then ends as an unknown switch.
      if (std::strcmp(argv[1], "-setVHX") == 0) return doSetVHX(argc, argv);
      break;
    default:
      break;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Unknown switch: -%c.\n", argv[1][1]);
  return kUsage;
}

}  // namespace velcon
