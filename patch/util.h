// Process runner and the small services every unit of the patch installer shares.
//
// Paths use "/". The installation home comes from the environment variable BRISK_HOME, which the
// command line sets and which ends with "/".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The value of BRISK_HOME without one pair of enclosing double quotes; empty when unset.
std::string getHome();

enum class RunCommandResult {
  kRan,            // the program ran to its end and was waited for; *exitCode holds its code
  kNotRun,         // its pipes could not be set up; nothing was started
  kCouldNotStart,  // the program could not be started (the caller decides; see kExitCouldNotStartProcess)
};

// Runs cmdArray[0] with the arguments cmdArray[1..] exactly as given (never through a shell),
// collects standard output and standard error, waits for the end and stores the exit code (128 +
// the signal number when a signal ended it; -1 when the end could not be read). A null text
// pointer copies that stream to this process's own stream instead.
RunCommandResult runCommand(const std::vector<std::string>& cmdArray, int* exitCode,
                            std::string* standardOutput, std::string* standardError);

// True when a process named "zufconfg" or "zufconfg.exe" (any case) runs on this machine; false
// also when the process list cannot be read (with a line on standard output saying so).
bool isConfigConsoleRunning();

namespace Util {

// Largest file readFile accepts unless told otherwise; larger ones give EFBIG.
constexpr size_t kMaxReadFileSize = 4 * 1024 * 1024;

// Removes carriage returns, line feeds, tabs and blanks at both ends, in place.
void trim(std::string& text);

// The pieces between delimiters; any character of `delimiters` separates and empty pieces are
// skipped.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);

// The fields of a line between tabs, empty ones kept ("a\t\tb" gives "a", "", "b"; an empty line
// one empty field).
std::vector<std::string> tabFields(const std::string& line);

// True when the path exists (file or directory).
bool pathExists(const std::string& path);

// 0 and the whole file in *contents, or an error number: 22 (EINVAL) for an empty path, a
// directory or anything else that is not a regular file (a FIFO is refused without waiting), or a
// file that cannot be opened; the error number when the path cannot be examined; EFBIG when the
// file is larger than `maxSize` bytes. Read with platform/fileaccess's bounded reader.
int readFile(const std::string& path, std::string* contents, size_t maxSize = kMaxReadFileSize);

// readFile, then the lines: a line ends at "\r\n" or "\n" (a lone "\r" stays in the line); empty
// lines between line ends are dropped, and the text after the last line end is always the last
// line (empty when the file ends with a line end). *lines is emptied first. Bytes are kept as
// they are, NUL bytes included.
int readFileByLines(const std::string& path, std::vector<std::string>* lines);

// getHome() + "temp/" + name.
std::string getTempPath(const std::string& name);

// The working directory; empty when it cannot be read.
std::string getCurrentDirectory();
bool changeDirectory(const std::string& path);

// The host name, and the name of the effective user (empty when it cannot be found).
std::string getComputerName();
std::string getUserName();

// Whether the version file of the hub server, the portal server or the portal desktop is present
// under the home ("InstallYTR/ver/<file>.ver").
bool isQovaInstalled();
bool isQopiInstalled();
bool isQoluInstalled();

// True when the text is not empty and holds only ASCII letters and digits (product and component
// codes, which end up in paths).
bool isLettersAndDigits(const std::string& text);

// The path with its first "/./" replaced by "/".
std::string stripDotSegment(const std::string& path);

// The path of the version file `name` of the home: home + "InstallYTR/ver/" + name, every
// component found without regard to case (platform/fileaccess). The one way every reader of the
// version files finds them.
std::string versionFilePath(const std::string& home, const std::string& name);

}  // namespace Util
