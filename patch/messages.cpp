/*
 * Holds the installer's texts in one table and fills in their conversions. A lookup by id gives
 * either the text or a visible marker, and the formatter scans what the lookup gave, replacing
 * conversions from left to right. It does not use printf, so a wrong number or type of arguments
 * cannot read beyond the list. The table is built once and only read afterwards.
 */
#include "patch/messages.h"

#include <map>

namespace {

// The table is a local static, built on the first call, so a message can be looked up even while
// other static objects are still being set up. Callers pass arguments by position, so a changed
// number or order of conversions in a text needs the same change at each caller. A value that
// appears twice must be passed twice: ERROR_STOP_INST takes the instance, the product and the
// product again. An id may stand in the table once only, since a map keeps a single text for it.
const std::map<std::string, std::string>& catalogue() {
  // Texts as the installer has always shown them, misspellings included: users and scripts
  // search for them.
  static const std::map<std::string, std::string> texts = {
      {"MAIN_SUCCESSFUL",
       "Command completed successfully."},
      {"MAIN_NOT_SUCCESSFUL",
       "Command completed with errors. For more information, see the mendrix.log file under:\n%s"},
      {"LOG_CANT_WRITE",
       "Unable to write to log file: %s"},
      {"ERROR_INIFILE_PARSE",
       "Unable to parse ini file: %s"},
      {"ERROR_INIFILE_PROP",
       "Properites start before section definition"},
      {"ERROR_INIFILE_CANT_READ",
       "Unable to read file [%s]: %s"},
      {"ERROR_PATCH_PARSE",
       "Error parsing patch file"},
      {"ERROR_PATCH_MISSING_SECTION",
       "Missing required section: %s"},
      {"ERROR_PATCH_MISSING_PROP",
       "Missing required property: %s"},
      {"PROC_CANT_RUN",
       "Unable to run %s"},
      {"PROC_BAD_RC",
       "Bad return code from %s: %d"},
      {"ERROR_YTR_HOME",
       "Invalid path to YTR home: %s"},
      {"ERROR_START_AGENT",
       "Unable to start agent for product %s."},
      {"ERROR_START_INST",
       "Unable to start instance %s of agent for product %s."},
      {"ERROR_STOP_AGENT",
       "Unable to stop agent for product %s.  The agent for product %s may be running under a different userid and must be manually stopped before applying the patch."},
      {"ERROR_STOP_INST",
       "Unable to stop instance %s of agent for product %s.  The agent for product %s may be running under a different userid and must be manually stopped before applying the patch."},
      {"ERROR_START_CANT_SU",
       "Unable to su to user: %s"},
      {"ERROR_START_SERVER",
       "Unable to start server for product %s."},
      {"ERROR_START_SRV_INST",
       "Unable to start instance %s of server for product %s."},
      {"ERROR_STOP_SERVER",
       "Unable to stop server for product %s.  The server for product %s may be running under a different userid and must be manually stopped before applying the patch."},
      {"ERROR_STOP_SRV_INST",
       "Unable to stop instance %s of server for product %s.  The server for product %s may be running under a different userid and must be manually stopped before applying the patch."},
      {"ERROR_PP_OLD_PATCH",
       "Can't install backlevel patch version: %s. Installed version is %s"},
      {"ERROR_PP_MISSING_PROD",
       "The following product code %s for the product being updated cannot be located in the .ver files and therefore, may not be installed at this time.  Verify the product you are attempting to update is actually installed on this system."},
      {"ERROR_PP_MISSING_PREREQ",
       "Missing patch prerequisite: %s"},
      {"ERROR_PP_PREREQ_VER",
       "Incorrect prerequisite version for %s. Installed = %s, required = %s."},
      {"PP_STOPPED_BY_SIGNAL",
       "The installation was stopped by signal %d before the patch's files were installed. The agents stopped for it are started again."},
      {"PP_RESTART_LEFT_STOPPED",
       "The installation of %s ended before it started the agents it had stopped. Starting them now."},
      {"PP_CAB_EXTRACT",
       "Unable to extract CAB file %s: %d"},
      {"PP_SCRIPT_COUNT",
       "Processing %d scripts."},
      {"PP_TEST_PREPATCHSCRIPT",
       "The following commands will be executed before agent instances are stopped:"},
      {"PP_TEST_PRESCRIPT",
       "The following commands will be executed after agent instances are stopped:"},
      {"PP_TEST_POSTSCRIPT",
       "The following commands will be executed before restarting any previously stopped agents:"},
      {"PP_TEST_NO_PREPATCHSCRIPT",
       "No commands to be executed before the agent instances are stopped."},
      {"PP_TEST_NO_PRESCRIPT",
       "No commands to be executed after stopping the agent instances."},
      {"PP_TEST_NO_POSTSCRIPT",
       "No commands to be executed before starting the agent instances."},
      {"PP_PROCESS_SCRIPT",
       "Attempting to execute: %s"},
      {"PP_SCRIPT_COMPLETE",
       "Successfully executed: %s"},
      {"ERROR_PP_SET_CWD",
       "Could not change current working directory to: %s"},
      {"ERROR_PP_MOVE_FILE",
       "Could not move file %s to %s. Either the product being updated is still running or the file permissions are restricting access to the file. Verify the product has been stopped and the file permissions are not restricting access and then re-apply the patch."},
      {"PP_NO_FILES",
       "This patch contains no files to update."},
      {"PP_MOVE_FILES",
       "Will attempt to move files from %s to %s"},
      {"PP_LIST_FILES",
       "The following files will be installed or replaced with new files:"},
      {"PP_MOVE_FILE",
       "Successfully moved file from %s to %s"},
      {"PP_MAKE_DIR",
       "Creating new directory: %s"},
      {"ERROR_PP_MAKE_DIR",
       "Unable to create directory: %s"},
      {"ERROR_PP_RM_DIR",
       "Unable to remove temporary directory: %s"},
      {"ERROR_PP_UPDATE_VRMF",
       "Could not update VRMF for %s: %s"},
      {"ERROR_PP_UPDATE_HIST",
       "Unable to update patch history file, %s: %s"},
      {"ERROR_PP_INITIALIZE",
       "Can't initialize patch."},
      {"PP_NO_RUNNING_INST",
       "No instances of running dependent agents to stop or restart."},
      {"PP_LIST_AGENT_INST",
       "The following agent instances will be stopped during the patch application and restarted afterwards:"},
      {"ERROR_PP_COPY_PRODEXE",
       "An attempt to copy %s to %s failed."},
      {"PP_LIST_PRODEXES",
       "The following files will be updated with a new copy of %s"},
      {"DCFPP_PROCESS_DIR",
       "Processing patch files in directory: %s"},
      {"DCFPP_TEST_NO_PATCH",
       "There are no patch files applicable to this system."},
      {"DCFPP_PROCESS_PATCH",
       "Processing patch file: %s"},
      {"ERROR_DCFPP_PATH",
       "Unable to locate path or file specified: %s"},
      {"ERROR_DCFPP_NO_FILES",
       "Unable to locate patch files in directory specified: %s"},
      {"ERROR_DCFPP_NO_APPLICABLE",
       "Unable to locate or install patch files which are applicable to this\nsystem in the directory specified: %s."},
      {"DCFPP_NOT_APPLICABLE",
       "File is not an applicable patch and will be ignored: %s"},
      {"ERROR_DCFPP_NOT_APPLICABLE",
       "The patch file %s can not be installed.  Either the current platform architecture or the installed components do not meet the prerequisites of the patch."},
      {"ERROR_QOVA_RUNNING",
       "The %s file\nincludes updates for the Hubrano. The server\nis currently running and must be stopped before the updates can be\napplied. The updates will not be applied at this time. Please stop the\nserver before attempting to install this patch again."},
      {"ERROR_QOPI_RUNNING",
       "The %s file\nincludes updates for the Vistaro. The server is\ncurrently running and must be stopped before the updates can be applied.\n The updates will not be applied at this time. Please stop the server\nbefore attempting to install this patch again."},
      {"ERROR_MQOVA_RUNNING",
       "The %s file\nincludes updates for the Consolva\nconsole. The console is currently running and must be stopped before the\nupdates can be applied. The updates will not be applied at this time.\nPlease stop the console before attempting to install this patch again."},
  };
  // The reference stays valid for later calls, as the static map outlives them.
  return texts;
}

}  // namespace

// Gives the raw text with its conversions unfilled, so it suits direct display only for texts that
// have none.
std::string getMessage(const std::string& id) {
  auto found = catalogue().find(id);
  // An unknown id is no failure for the caller: the marker, such as "!NO_SUCH_ID!", takes the
  // place of the text and shows up in the output or the log.
  if (found == catalogue().end()) return "!" + id + "!";
  return found->second;
}

// Copies the text character by character and puts the next argument in place of each %s or %d. For
// PROC_BAD_RC with "cmd" and -3, the scan copies "Bad return code from ", adds "cmd", copies ": "
// and adds "-3". The letter of the conversion makes no difference, because a MessageArgument
// already holds its value as text.
std::string formatMessageArguments(const std::string& id,
                                   std::initializer_list<MessageArgument> arguments) {
  const std::string text = getMessage(id);
  std::string result;
  // Moves forward only when a conversion uses an argument, so what is left over at the end is
  // simply dropped.
  auto next = arguments.begin();
  // Stops early once the result is long enough; the rest of the text could not show anyway.
  for (size_t i = 0; i < text.size() && result.size() < kMessageMaxLength; ++i) {
    char c = text[i];
    // A percent sign at the very end has no letter after it and is copied like any other
    // character.
    if (c != '%' || i + 1 == text.size()) {
      result += c;
      continue;
    }
    char conversion = text[i + 1];
    // Tested before the conversions, so "%%" uses up no argument. The extra step of `i` skips the
    // second sign, which would otherwise start a conversion of its own.
    if (conversion == '%') {
      result += '%';
      ++i;
    } else if ((conversion == 's' || conversion == 'd') && next != arguments.end()) {
      // The argument is appended whole and not scanned again: a command such as "echo %s" keeps
      // its percent sign and takes nothing from the arguments after it.
      result += next->text();
      ++next;
      ++i;
    } else {
      // Reached for an unknown letter, or when the arguments have run out. Only the percent sign
      // is added here; the next round copies the letter, so "%d" without an argument comes out as
      // "%d".
      result += c;
    }
  }
  // The loop checks the length only between steps, and one argument can go far past the limit.
  // LOG_CANT_WRITE has 29 characters before its %s, so a path of 2000 makes 2029, cut here to
  // 1023.
  if (result.size() > kMessageMaxLength) result.resize(kMessageMaxLength);
  return result;
}
