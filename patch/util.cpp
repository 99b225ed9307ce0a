/*
 * Gives the patch installer its home directory, child processes, whole files in memory, text
 * splitting and the names of host and user. Code that needs the home calls getHome, which reads
 * the environment afresh each time, so a changed BRISK_HOME takes effect at once. Reading by lines
 * is built on readFile, and the installed-product checks go through versionFilePath and
 * pathExists. Failures come back as result codes, false or empty strings, often with details in
 * the log.
 */
#include "patch/util.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "patch/log.h"
#include "platform/fileaccess/case_names.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/process/process.h"

std::string getHome() {
  const char* value = std::getenv("BRISK_HOME");
  if (value == nullptr) return std::string();
  std::string home = value;
  // The size test keeps a lone quote, which is both first and last character, from being stripped.
  // A value of just two quotes gives an empty home.
  if (home.size() >= 2 && home.front() == '"' && home.back() == '"') {
    home = home.substr(1, home.size() - 2);
  }
  return home;
}

RunCommandResult runCommand(const std::vector<std::string>& cmdArray, int* exitCode,
                            std::string* standardOutput, std::string* standardError) {
  PATCH_LOG_TRACE("runCommand %s", "entry");
  for (size_t i = 0; i < cmdArray.size(); ++i) {
    PATCH_LOG_TRACE("cmdArray[%d]: %s", static_cast<int>(i), cmdArray[i].c_str());
  }
  ProcessResult result = runProcess(cmdArray, standardOutput, standardError);
  switch (result.outcome) {
    case ProcessOutcome::kSetupFailed:
      PATCH_LOG_TRACE("Error creating pipes: %d", result.error);
      return RunCommandResult::kNotRun;
    case ProcessOutcome::kCouldNotStart:
      PATCH_LOG_ERROR("ERROR: Unable to create process: %d", result.error);
      std::fputs("\nA failure occurred while attempting to launch a process to call YTR commands.\n",
                 stdout);
      // Flushed at once, so that the message does not wait in the stdio buffer while the caller
      // goes on or output written past that buffer overtakes it.
      std::fflush(stdout);
      return RunCommandResult::kCouldNotStart;
    case ProcessOutcome::kRan:
      break;
  }
  // A negative code still ends as kRan, so a caller has to look at the exit code as well as the
  // result. *exitCode is written only on this path; the two early returns leave it as it was.
  if (result.exitCode < 0) PATCH_LOG_TRACE("Error waiting for process: %d", result.error);
  if (exitCode != nullptr) *exitCode = result.exitCode;
  PATCH_LOG_TRACE("runCommand %s", "exit");
  return RunCommandResult::kRan;
}

bool isConfigConsoleRunning() {
  std::vector<ProcessEntry> processes;
  int error = 0;
  if (!listProcesses(&processes, &error)) {
    std::printf("ERROR: unable to read the list of running processes [%d].\n"
                "Unable to determine if the Consolva is active.\n",
                error);
    std::fflush(stdout);
    return false;
  }
  for (const ProcessEntry& process : processes) {
    // The whole name has to match apart from case, so "zufconfg2" does not count.
    if (strcasecmp(process.name.c_str(), "zufconfg") == 0 ||
        strcasecmp(process.name.c_str(), "zufconfg.exe") == 0) {
      return true;
    }
  }
  return false;
}

namespace Util {

namespace {

// A fixed set that does not depend on the locale; vertical tab and form feed are not blanks here.
bool isBlank(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

}  // namespace

void trim(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) ++begin;
  // The end stops at begin, so a text of blanks alone gives length zero: for " \t" both are 2 and
  // the result is empty.
  size_t end = text.size();
  while (end > begin && isBlank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
}

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t position = 0;
  // For ",a,,b," with "," the first pass finds 1 to 2 ("a"), the second 4 to 5 ("b"), and the
  // third finds only delimiters from 5 on and stops. With no delimiters the whole text is one
  // piece.
  while (position < text.size()) {
    size_t begin = text.find_first_not_of(delimiters, position);
    if (begin == std::string::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(begin, end - begin));
    position = end;
  }
  return pieces;
}

std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // Pushed even when empty, so a line with n tabs always gives n + 1 fields.
  fields.push_back(line.substr(start));
  return fields;
}

bool pathExists(const std::string& path) {
  struct stat status;
  // Any failure of stat gives false, so a dangling link or a path below a directory that may not
  // be searched counts as missing too.
  if (::stat(path.c_str(), &status) == 0) return true;
  PATCH_LOG_TRACE("Path does not exist: %s", path.c_str());
  return false;
}

int readFile(const std::string& path, std::string* contents, size_t maxSize) {
  PATCH_LOG_TRACE("Util::readFile(%s) %s", path.c_str(), "entry");
  auto finish = [&](int result) {
    PATCH_LOG_TRACE("Util::readFile(%s)=%d(%p) %s", path.c_str(), result,
                    result == 0 ? static_cast<const void*>(contents->data()) : nullptr, "exit");
    return result;
  };
  // Cleared before the first check, so that even an empty path leaves no earlier contents behind.
  contents->clear();
  if (path.empty()) {
    PATCH_LOG_ERROR("filename omitted");
    return finish(EINVAL);
  }
  int error = fileaccess::readBoundedFile(path, maxSize, contents);
  // Several causes are folded into EINVAL and only the log tells them apart; errors without a case
  // of their own, such as ENOENT, reach the caller unchanged.
  switch (error) {
    case 0:
      return finish(0);
    case EISDIR:
      PATCH_LOG_TRACE("Directory specified instead of a file: %s", path.c_str());
      return finish(EINVAL);
    case EINVAL:  // a pipe or device could block or never end
      PATCH_LOG_TRACE("Not a regular file: %s", path.c_str());
      return finish(EINVAL);
    case EACCES:
    case EPERM:
      PATCH_LOG_ERROR("unable to open file: %s", path.c_str());
      return finish(EINVAL);
    case EFBIG:
      PATCH_LOG_ERROR("file larger than %zu bytes: %s", maxSize, path.c_str());
      return finish(EFBIG);
    default:
      PATCH_LOG_ERROR("unable to stat file: %s", path.c_str());
      return finish(error);
  }
}

int readFileByLines(const std::string& path, std::vector<std::string>* lines) {
  lines->clear();
  std::string text;
  int result = readFile(path, &text);
  if (result != 0) return result;
  size_t start = 0;
  for (size_t newline = text.find('\n'); newline != std::string::npos;
       newline = text.find('\n', start)) {
    // For "a\r\nb\n" the first newline is at 2 and end steps back to 1, giving "a"; start becomes
    // 3 and the next newline, at 4, gives "b". The test against start keeps the look back inside
    // the current line.
    size_t end = newline;
    if (end > start && text[end - 1] == '\r') --end;
    if (end > start) lines->push_back(text.substr(start, end - start));
    start = newline + 1;
  }
  // start is at most text.size(), where substr gives an empty string instead of throwing.
  lines->push_back(text.substr(start));
  return 0;
}

std::string getTempPath(const std::string& name) { return getHome() + "temp/" + name; }

std::string getCurrentDirectory() {
  char buffer[4096];
  // A path that does not fit the buffer makes getcwd fail, so it gives an empty string, not a cut
  // path.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

bool changeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string getComputerName() {
  char name[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string getUserName() {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be tested.
  // The name points into buffer and is copied out before that goes away.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    PATCH_LOG_TRACE("Unable to get user name, defaulting to empty");
    return std::string();
  }
  return std::string(found->pw_name).substr(0, 256);
}

namespace {

bool versionFileExists(const char* name) { return pathExists(versionFilePath(getHome(), name)); }

}  // namespace

bool isQovaInstalled() { return versionFileExists("ZEYWIVHX.ver"); }
bool isQopiInstalled() { return versionFileExists("ZAGWIQUG.ver"); }
bool isQoluInstalled() { return versionFileExists("ZUVWIQAF.ver"); }

bool isLettersAndDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Plain ranges refuse bytes outside ASCII in any locale, and "/" and "." as well, so an
    // accepted code cannot change the directory of a path.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string stripDotSegment(const std::string& path) {
  std::string result = path;
  size_t found = result.find("/./");
  if (found != std::string::npos) result.replace(found, 3, "/");
  return result;
}

std::string versionFilePath(const std::string& home, const std::string& name) {
  return fileaccess::findPathIgnoringCase(home, "InstallYTR/ver/" + name);
}

}  // namespace Util
