// The command line of the patch installer `mendrix` and its jobs.
//
//   mendrix -h <home> -i <patch file or directory>   install
//   mendrix -h <home> -t <patch file or directory>   report what an install would do
//   mendrix -h <home> -vi <patch.ini>                check one patch descriptor
//   mendrix <any> <home> -utest                      the processor self-test
//
// The pairs may come in either order. Each job gives the exit code: 0, or the code of the error
// record (see the README for the list); 1 for a command line that does not fit, 2 for a home
// that does not exist.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class MendrixJob { kInstall, kTest, kValidate, kUnitTest };

struct MendrixCommandLine {
  MendrixJob job = MendrixJob::kInstall;
  std::string home;
  std::string path;  // what follows the job's option; empty for the self-test
};

// The words after the program name; nullopt when they do not fit the grammar.
std::optional<MendrixCommandLine> parseCommandLine(const std::vector<std::string>& words);

// Prints the usage text to standard output.
void usage();

// Checks the home and publishes it as BRISK_HOME (absolute, with a closing "/", never quoted),
// so that every child process inherits it. False, with ERROR_YTR_HOME on standard error, when
// it does not exist.
bool setHome(const std::string& home);

int installPatch(const std::string& path);
int testPatch(const std::string& path);
int validatePatch(const std::string& path);

// The whole program: parse, setHome, initLog, the job, the outcome line. Gives the exit code.
int mendrixMain(int argc, char** argv);
