/*
 * Pins down the catalogue's texts and the rules of the formatter. Some tests compare single
 * messages in full, including odd arguments and the length limit. One test walks a table of ids
 * with sample arguments and holds each text to the number of conversions that its row gives.
 */
#include "patch/messages.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The misspelt "Properites" is expected on purpose, since the catalogue keeps its texts as users
// know them. An unknown id has no conversion in its marker, so the argument "x" disappears.
TEST(MessagesTest, LookupAndUnknownId) {
  EXPECT_EQ(getMessage("MAIN_SUCCESSFUL"), "Command completed successfully.");
  EXPECT_EQ(getMessage("ERROR_INIFILE_PROP"), "Properites start before section definition");
  EXPECT_EQ(getMessage("NO_SUCH_ID"), "!NO_SUCH_ID!");
  EXPECT_EQ(getMessage(""), "!!");
  EXPECT_EQ(formatMessage("NO_SUCH_ID", "x"), "!NO_SUCH_ID!");
}

TEST(MessagesTest, FormatsTextsAndNumbers) {
  // The catalogue's own check.
  EXPECT_EQ(formatMessage("LOG_CANT_WRITE", "/home/patchlogs/mendrix.log"),
            "Unable to write to log file: /home/patchlogs/mendrix.log");
  // Mixes a std::string with a negative int, which takes two different MessageArgument
  // constructors in one call.
  EXPECT_EQ(formatMessage("PROC_BAD_RC", std::string("cmd"), -3), "Bad return code from cmd: -3");
  // The unsigned 12u goes through the constructor for whole numbers, which accepts any integral
  // type.
  EXPECT_EQ(formatMessage("PP_SCRIPT_COUNT", 12u), "Processing 12 scripts.");
  // A number for %s and a text for %d show as they are; surplus arguments are ignored.
  EXPECT_EQ(formatMessage("ERROR_PP_MISSING_PREREQ", 7, "surplus"),
            "Missing patch prerequisite: 7");
  // Here %d receives a text and shows it unchanged.
  EXPECT_EQ(formatMessage("PP_CAB_EXTRACT", "a.tar", "x"), "Unable to extract CAB file a.tar: x");
  // A missing argument leaves its conversion as written, and never reads beyond the arguments.
  EXPECT_EQ(formatMessage("PROC_BAD_RC", "cmd"), "Bad return code from cmd: %d");
  // Texts that hold '%' are copied, not interpreted.
  EXPECT_EQ(formatMessage("PP_PROCESS_SCRIPT", "echo %s %d %%"),
            "Attempting to execute: echo %s %d %%");
  // The typed variable selects the const char* constructor, which turns a null pointer into
  // "(null)" instead of building a string from it.
  const char* none = nullptr;
  EXPECT_EQ(formatMessage("ERROR_YTR_HOME", none), "Invalid path to YTR home: (null)");
}

// The text before the path has 29 characters. With 2000 more the message would have 2029, and the
// last 1006 are dropped.
TEST(MessagesTest, LongResultIsCutTo1023Characters) {
  std::string path(2000, 'p');
  std::string text = formatMessage("LOG_CANT_WRITE", path);
  ASSERT_EQ(text.size(), 1023u);
  // Comparing with the start of the full message shows that the cut takes the end and leaves the
  // beginning as it was.
  EXPECT_EQ(text, ("Unable to write to log file: " + path).substr(0, 1023));
  // The longest path that still fits: 29 + 994 = 1023, so nothing is cut.
  std::string fits(1023 - 29, 'q');
  EXPECT_EQ(formatMessage("LOG_CANT_WRITE", fits).size(), 1023u);
}

// Every id with the arguments its callers pass: each argument shows up and no conversion is left.
TEST(MessagesTest, EveryCatalogueIdFormatsWithItsCallersArguments) {
  // One row for each message; the number of texts in a row is also the number of conversions its
  // message must have.
  struct Case {
    const char* id;
    std::vector<std::string> texts;  // arguments, given as texts
  };
  const Case cases[] = {
      {"MAIN_SUCCESSFUL", {}},
      {"MAIN_NOT_SUCCESSFUL", {"/h/patchlogs/"}},
      {"LOG_CANT_WRITE", {"/h/patchlogs/mendrix.log"}},
      {"ERROR_INIFILE_PARSE", {"/p/patch.ini"}},
      {"ERROR_INIFILE_PROP", {}},
      {"ERROR_INIFILE_CANT_READ", {"/p/patch.ini", "No such file or directory"}},
      {"ERROR_PATCH_PARSE", {}},
      {"ERROR_PATCH_MISSING_SECTION", {"ProductInfo"}},
      {"ERROR_PATCH_MISSING_PROP", {"patchName"}},
      {"PROC_CANT_RUN", {"cmd.sh"}},
      {"PROC_BAD_RC", {"cmd.sh", "3"}},
      {"ERROR_YTR_HOME", {"/h/"}},
      {"ERROR_START_AGENT", {"zeh"}},
      {"ERROR_START_INST", {"inst1", "zeh"}},
      {"ERROR_STOP_AGENT", {"zeh", "zeh"}},
      {"ERROR_STOP_INST", {"inst1", "zeh", "zeh"}},
      {"ERROR_START_CANT_SU", {"root"}},
      {"ERROR_START_SERVER", {"zeh"}},
      {"ERROR_START_SRV_INST", {"inst1", "zeh"}},
      {"ERROR_STOP_SERVER", {"zeh", "zeh"}},
      {"ERROR_STOP_SRV_INST", {"inst1", "zeh", "zeh"}},
      {"ERROR_PP_OLD_PATCH", {"06.10.00.00", "06.10.05.00"}},
      {"ERROR_PP_MISSING_PROD", {"zeh"}},
      {"ERROR_PP_MISSING_PREREQ", {"zab 06.10.00.00"}},
      {"ERROR_PP_PREREQ_VER", {"zeh", "06.10.05.00", "06.20.00.00"}},
      {"PP_CAB_EXTRACT", {"zeh_li6243_pexa_fp0001.tar", "5"}},
      {"PP_SCRIPT_COUNT", {"4"}},
      {"PP_TEST_PREPATCHSCRIPT", {}},
      {"PP_TEST_PRESCRIPT", {}},
      {"PP_TEST_POSTSCRIPT", {}},
      {"PP_TEST_NO_PREPATCHSCRIPT", {}},
      {"PP_TEST_NO_PRESCRIPT", {}},
      {"PP_TEST_NO_POSTSCRIPT", {}},
      {"PP_PROCESS_SCRIPT", {"run.sh"}},
      {"PP_SCRIPT_COMPLETE", {"run.sh"}},
      {"ERROR_PP_SET_CWD", {"/tmp/x"}},
      {"ERROR_PP_MOVE_FILE", {"/a", "/b"}},
      {"PP_NO_FILES", {}},
      {"PP_MOVE_FILES", {"/a", "/b"}},
      {"PP_LIST_FILES", {}},
      {"PP_MOVE_FILE", {"/a", "/b"}},
      {"PP_MAKE_DIR", {"/d"}},
      {"ERROR_PP_MAKE_DIR", {"/d"}},
      {"ERROR_PP_RM_DIR", {"/d"}},
      {"ERROR_PP_UPDATE_VRMF", {"zeh", "reason"}},
      {"ERROR_PP_UPDATE_HIST", {"patches.hist", "reason"}},
      {"ERROR_PP_INITIALIZE", {}},
      {"PP_NO_RUNNING_INST", {}},
      {"PP_LIST_AGENT_INST", {}},
      {"ERROR_PP_COPY_PRODEXE", {"/a", "/b"}},
      {"PP_LIST_PRODEXES", {"zeh.exe"}},
      {"DCFPP_PROCESS_DIR", {"/d"}},
      {"DCFPP_TEST_NO_PATCH", {}},
      {"DCFPP_PROCESS_PATCH", {"/d/f.tar"}},
      {"ERROR_DCFPP_PATH", {"/d"}},
      {"ERROR_DCFPP_NO_FILES", {"/d"}},
      {"ERROR_DCFPP_NO_APPLICABLE", {"/d"}},
      {"DCFPP_NOT_APPLICABLE", {"/d/f.tar"}},
      {"ERROR_DCFPP_NOT_APPLICABLE", {"/d/f.tar"}},
      {"ERROR_QOVA_RUNNING", {"f.tar"}},
      {"ERROR_QOPI_RUNNING", {"f.tar"}},
      {"ERROR_MQOVA_RUNNING", {"f.tar"}},
  };
  // Guards against a row getting lost. A new row needs this number raised, along with the count
  // given in the header.
  ASSERT_EQ(std::size(cases), 62u);
  // Matches the two conversions the formatter fills, and nothing else.
  const std::regex conversion("%[sd]");
  for (const Case& c : cases) {
    std::string text = getMessage(c.id);
    // A misspelt id would come back as its own marker, so it must stop the test before the marker
    // is counted and formatted like a text.
    ASSERT_NE(text, std::string("!") + c.id + "!") << c.id;
    // Counts the matches: a default-made iterator marks the end. ERROR_STOP_INST gives 3, matching
    // its row of instance, product and product.
    ptrdiff_t conversions = std::distance(
        std::sregex_iterator(text.begin(), text.end(), conversion), std::sregex_iterator());
    EXPECT_EQ(conversions, static_cast<ptrdiff_t>(c.texts.size())) << c.id;
    std::string formatted;
    // The number of arguments to formatMessage is fixed when the code is compiled, so each row
    // length needs its own call. The last branch reads three texts; a row with four would need a
    // new case.
    switch (c.texts.size()) {
      // A message without conversions gets an argument all the same, to show that it is ignored.
      case 0: formatted = formatMessage(c.id, "surplus"); break;
      case 1: formatted = formatMessage(c.id, c.texts[0]); break;
      case 2: formatted = formatMessage(c.id, c.texts[0], c.texts[1]); break;
      default: formatted = formatMessage(c.id, c.texts[0], c.texts[1], c.texts[2]); break;
    }
    // None of the sample arguments contains %s or %d, so a match can only be a conversion left
    // unfilled.
    EXPECT_FALSE(std::regex_search(formatted, conversion)) << c.id << ": " << formatted;
    for (const std::string& argument : c.texts) {
      // Looks for the argument anywhere in the message, so this proves that it appears, not in
      // which position.
      EXPECT_NE(formatted.find(argument), std::string::npos) << c.id << ": " << argument;
    }
    if (c.texts.empty()) {
      // With nothing to fill in, formatting must give back the catalogue text unchanged, without
      // the surplus argument.
      EXPECT_EQ(formatted, text) << c.id;
    }
  }
}

// The line breaks are part of the texts, and the formatter copies them like other characters. In
// the second message the directory stands on a line of its own.
TEST(MessagesTest, MultiLineTextsKeepTheirLineBreaks) {
  EXPECT_EQ(formatMessage("ERROR_DCFPP_NO_APPLICABLE", "/d"),
            "Unable to locate or install patch files which are applicable to this\nsystem in the "
            "directory specified: /d.");
  EXPECT_EQ(formatMessage("MAIN_NOT_SUCCESSFUL", "/h/patchlogs/"),
            "Command completed with errors. For more information, see the mendrix.log file "
            "under:\n/h/patchlogs/");
}

}  // namespace
