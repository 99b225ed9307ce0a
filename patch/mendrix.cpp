/*
 * Turns the words of the command line into one job and runs it to an exit code. Control passes
 * from the parser to the home check, then the log, then the chosen job, and ends in a closing
 * outcome line. The order matters: the home is published in BRISK_HOME first, and the log and the
 * jobs find it there through getHome(). Each patch job passes an ErrorInfo down and gives back its
 * code, printing its message if there is one.
 */
#include "patch/mendrix.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "patch/errorinfo.h"
#include "patch/log.h"
#include "patch/messages.h"
#include "patch/packageprocessor.h"
#include "patch/patchdescriptor.h"
#include "patch/patchprocessor.h"
#include "patch/stopsignal.h"
#include "patch/util.h"

namespace {

// Prints `format` with the text, unless the text is empty (a message already shown).
void printMessage(FILE* stream, const char* format, const std::string& text) {
  if (text.empty()) return;
  // The text goes in as an argument, so a percent sign inside a path is printed as it stands.
  // `format` must hold exactly one %s.
  std::fprintf(stream, format, text.c_str());
  std::fflush(stream);
}

}  // namespace

// Apart from the three-word self-test form, exactly two option/value pairs fit: one -h and one
// job. A value is taken as it comes, even if it looks like an option.
std::optional<MendrixCommandLine> parseCommandLine(const std::vector<std::string>& words) {
  MendrixCommandLine line;
  if (words.size() == 3 && words[2] == "-utest") {
    line.job = MendrixJob::kUnitTest;
    line.home = words[1];
    return line;
  }
  if (words.size() != 4) return std::nullopt;
  bool haveHome = false;
  bool haveJob = false;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    const std::string& value = words[i + 1];
    if (option == "-h") {
      // A second -h is refused instead of overriding the first, so "-h H -h H" gives the usage
      // text.
      if (haveHome) return std::nullopt;
      haveHome = true;
      line.home = value;
      continue;
    }
    // Any option other than -h counts as a job, so a second one is refused here before its name is
    // even looked at: "-i P -t P" stops at -t.
    if (haveJob) return std::nullopt;
    if (option == "-i") {
      line.job = MendrixJob::kInstall;
    } else if (option == "-t") {
      line.job = MendrixJob::kTest;
    } else if (option == "-vi") {
      line.job = MendrixJob::kValidate;
    } else {
      return std::nullopt;
    }
    haveJob = true;
    line.path = value;
  }
  if (!haveHome || !haveJob) return std::nullopt;
  return line;
}

void usage() {
  std::fputs(
      "\nUsage: mendrix -h <YTR home> [OPTIONS]\n\n"
      "   mendrix -h <YTR home> -i { <patch_file_directory> | <patch_file> }\n"
      "   mendrix -h <YTR home> -t { <patch_file_directory> | <patch_file> }\n\n"
      "   where\n\n"
      "   -h  Specifies the YTR installation directory\n"
      "   -i  Specifies the path to the directory or patch file to be installed\n"
      "   -t  Generates a report of the actions to be taken by the patch\n\n\n",
      stdout);
  std::fflush(stdout);
}

bool setHome(const std::string& home) {
  std::string value = home;
  // The empty test must come first, because back() needs at least one character.
  if (value.empty() || value.back() != '/') value += '/';
  // With an error_code the filesystem calls report failure through their result instead of
  // throwing, so an unreadable path counts as missing.
  std::error_code error;
  // Nothing may be logged yet: the log's place is the home.
  if (!std::filesystem::exists(value, error)) {
    std::fprintf(stderr, "%s\n", formatMessage("ERROR_YTR_HOME", value).c_str());
    std::fflush(stderr);
    return false;
  }
  // Linux has no short form of a path. The patch's commands run in another working directory,
  // so a relative home is made absolute; it is published unquoted, as every child reads it.
  std::filesystem::path absolute = std::filesystem::absolute(value, error);
  // absolute() gives an empty path when it fails; the value as typed is then kept.
  if (!absolute.empty()) value = absolute.string();
  ::setenv("BRISK_HOME", value.c_str(), 1);
  return true;
}

// Stop signals are caught before anything else, so that one arriving during the restart or the
// loading is already noted. Agents that an earlier, interrupted installation left stopped are
// started before the new patch is even looked at.
int installPatch(const std::string& path) {
  patch_stop::catchStopSignals();
  restartAgentsLeftStopped(getHome());
  ErrorInfo error;
  std::unique_ptr<DCFPackageProcessor> processor =
      DCFPackageProcessor::createProcessor(path, &error);
  if (processor == nullptr) {
    printMessage(stderr, "\n%s\n\n", error.message);
    return error.code;
  }
  if (processor->run(&error)) return 0;
  printMessage(stderr, "\n%s\n\n", error.message);
  return error.code;
}

int testPatch(const std::string& path) {
  PATCH_LOG_TRACE("Creating Package Processor object with path [%s]", path.c_str());
  ErrorInfo error;
  std::unique_ptr<DCFPackageProcessor> processor =
      DCFPackageProcessor::createProcessor(path, &error);
  if (processor == nullptr) {
    // No processor together with code 0 means there was nothing to do, which a report treats as
    // success and prints to standard output.
    if (error.code == 0) {
      printMessage(stdout, "\n%s\n\n", getMessage("DCFPP_TEST_NO_PATCH"));
      return 0;
    }
    printMessage(stderr, "\n%s\n\n", error.message);
    return error.code;
  }
  if (processor->testRun(&error)) return 0;
  printMessage(stderr, "%s\n", error.message);
  return error.code;
}

int validatePatch(const std::string& path) {
  ErrorInfo error;
  if (PatchDescriptor::parseFile(path, &error) == nullptr) {
    printMessage(stderr, "\n%s\n\n", error.message);
    return error.code;
  }
  std::printf("\n%s is valid\n\n", path.c_str());
  std::fflush(stdout);
  return 0;
}

int mendrixMain(int argc, char** argv) {
  // Skips the program name, but only if there is one: with argc 0 the range is empty and the usage
  // text follows.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<MendrixCommandLine> line = parseCommandLine(words);
  if (!line) {
    usage();
    return 1;
  }
  // Up to here nothing is logged and no outcome line is printed; the arguments are traced only
  // once initLog() has run.
  if (!setHome(line->home)) return 2;
  initLog();
  for (int i = 0; i < argc; ++i) PATCH_LOG_TRACE("arg[%d]: %s", i, argv[i]);

  int result = 0;
  switch (line->job) {
    case MendrixJob::kInstall:
      result = installPatch(line->path);
      break;
    case MendrixJob::kTest:
      result = testPatch(line->path);
      break;
    case MendrixJob::kValidate:
      result = validatePatch(line->path);
      break;
    case MendrixJob::kUnitTest:
      selfTestPatchProcessor();
      result = 0;
      break;
  }
  std::string outcome = result == 0
                            ? getMessage("MAIN_SUCCESSFUL")
                            : formatMessage("MAIN_NOT_SUCCESSFUL", getHome() + "patchlogs/");
  PATCH_LOG_INFO("%s", outcome.c_str());
  std::printf("\n%s\n\n", outcome.c_str());
  std::fflush(stdout);
  return result;
}
