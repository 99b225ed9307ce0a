/*
 * Finds the installation directories from the environment, does small file operations and runs
 * outside commands for callers that hold their text as ZEM::String. Arguments are turned into
 * UTF-8 for the system calls and helper libraries, and captured output is turned back. The file
 * calls report plain error numbers, while the directory lookups and the command runner return
 * false on failure. No state is kept between calls.
 */
#include "platform/zem/zem_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/agentutil/atomic_file.h"
#include "platform/agentutil/sockets.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"

extern char** environ;

namespace ZEM {

namespace {

constexpr char kConfigDirectory[] = "vopytr6/";

}  // namespace

bool Util::getBriskHomeDir(String& home) {
  const char* value = std::getenv("BRISK_HOME");
  if (value == nullptr || *value == '\0') return false;
  std::string text(value);
  if (text.back() != '/') text += '/';
  // Assigned only once the value is known to be usable, so a failed call leaves the caller's
  // string unchanged.
  home = String(text);
  return true;
}

bool Util::getBriskConfigDir(String& directory) {
  String home;
  if (!getBriskHomeDir(home)) return false;
  directory = home + String(kConfigDirectory);
  return true;
}

bool Util::pathExists(const String& path) {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  return !path.isEmpty() && ::stat(path.c_str(), &info) == 0;
}

bool Util::deleteFile(const String& path) { return ::unlink(path.c_str()) == 0; }

bool Util::isPlainFileName(const String& name) {
  std::string text = name.toUtf8();
  if (text.empty() || text.size() > 255 || text[0] == '.') return false;
  // The bytes are taken as unsigned: with a signed char, the bytes of "ü" would be negative and
  // fall under the 0x20 test.
  for (unsigned char c : text)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

String Util::joinPath(const String& directory, const String& name) {
  std::string text = directory.toUtf8();
  if (!text.empty() && text.back() != '/') text += '/';
  return String(text + name.toUtf8());
}

int Util::copyFile(const String& source, const String& directory, const String& name) {
  if (!isPlainFileName(name)) return EINVAL;
  String target = joinPath(directory, name);
  // Streamed, whatever its size; the target is the old file or the whole copy.
  if (!zox::copyFileIntoPlace(source.toUtf8(), target.toUtf8())) {
    int error = errno != 0 ? errno : EIO;
    // EINVAL is kept for a bad `name`, so the same number from the copy is reported as EISDIR.
    return error == EINVAL ? EISDIR : error;
  }
  return 0;
}

int Util::readFile(const String& path, std::string& bytes) {
  int result = fileaccess::readBoundedFile(path.toUtf8(), kMaxReadFile, &bytes);
  // Anything but a regular file (a FIFO is refused without waiting in its open).
  return result == EINVAL ? EISDIR : result;
}

int Util::readFile(const String& path, char** buffer) {
  *buffer = nullptr;
  // The other overload does the reading; this one only moves the bytes into memory that free() can
  // release. The length is not passed on, so a caller cannot tell a zero byte in the file from the
  // closing one.
  std::string bytes;
  int result = readFile(path, bytes);
  if (result != 0) return result;
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return ENOMEM;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  *buffer = out;
  return 0;
}

String Util::getHostName() { return String(ZOX0_LocalHostNameString()); }

bool Util::runCommandEnv(const std::vector<String>& command,
                         const std::vector<String>* environment, int& exitCode, String& out,
                         String& err, const String& input, bool addToEnvironment) {
  std::vector<std::string> argv;
  for (const String& word : command) argv.push_back(word.toUtf8());
  std::vector<std::string> variables;
  ProcessOptions options;
  std::string inputText = input.toUtf8();
  options.input = &inputText;
  if (environment != nullptr) {
    for (const String& entry : *environment) variables.push_back(entry.toUtf8());
    if (addToEnvironment) {
      // An inherited variable that the given entries set again is left out.
      auto setAgain = [&](const char* entry) {
        std::string_view name(entry, std::strcspn(entry, "="));
        // Only the first environment->size() items of `variables` are the given entries; the
        // inherited ones are appended behind them while this runs. With "A=1" given, an inherited
        // "A=2" is skipped and "AB=3" is kept, because whole names are compared.
        for (size_t i = 0; i < environment->size(); ++i)
          if (variables[i].compare(0, variables[i].find('='), name) == 0) return true;
        return false;
      };
      for (char** entry = environ; *entry != nullptr; ++entry)
        if (!setAgain(*entry)) variables.emplace_back(*entry);
    }
    options.environment = &variables;
  }
  std::string standardOutput, standardError;
  ProcessResult result = runProcess(argv, &standardOutput, &standardError, options);
  // The captured text is handed over even when the command did not run; exitCode is set only when
  // it did.
  out = String(standardOutput);
  err = String(standardError);
  if (result.outcome != ProcessOutcome::kRan) {
    LOQ1_TRACE(loq1::kError, "Error: unable to run %s: %s",
               argv.empty() ? "(nothing)" : argv[0].c_str(), std::strerror(result.error));
    return false;
  }
  exitCode = result.exitCode;
  return true;
}

}  // namespace ZEM
