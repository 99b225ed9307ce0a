/*
 * Finds the help file for a subcommand or the summary, reads it as UTF-8 through ICU and prints
 * the first Message element of the parsed XML. helpFunc tries the directory of the current locale,
 * then its parent, then en_US. It also stores the locale's code page in helpCodepage, which
 * printHelpMessage relies on through printable, so helpFunc has to set it before anything is
 * printed.
 */
#include "cli/telvic_help.h"

#include <unicode/uloc.h>
#include <unicode/ustdio.h>

#include <cstdio>
#include <memory>

#include "cli/xml_dom.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/nls/nls.h"
#include "platform/trace/trace.h"
#include "platform/zew/zew.h"

namespace {

// A longer path is treated like a file that is not there, so the next fall-back is tried.
constexpr size_t kMaxHelpPath = 511;
constexpr size_t kMaxHelpUnits = 4 * 1024 * 1024;

int helpCodepage = 437;  // of the locale fetched for the help, for printHelpMessage

UFILE* openHelp(const std::string& directory, const std::string& file) {
  std::string path = std::string(VEN1_GetEnv("ZEWFILEPATH", "")) + "/" + directory + "/" + file;
  LOQ1_TRACE(loq1::kFlow, "Trying file [%s]", path.c_str());
  if (path.size() > kMaxHelpPath) return nullptr;
  // Opened without waiting and only as a regular file (a FIFO never holds the client up); the
  // UFILE takes the stream over and closes it.
  std::FILE* stream = fileaccess::openReadableStream(path);
  if (stream == nullptr) return nullptr;
  UFILE* help = u_fadopt(stream, nullptr, "UTF-8");
  // Without a UFILE nobody has taken the stream over, so it is closed here.
  if (help == nullptr) std::fclose(stream);
  return help;
}

std::string printable(const char* value) {
  std::string prepared = translateWhitsSpace(value);
  std::string converted;
  // If the conversion fails, the text is printed unconverted instead of being dropped.
  if (NLS2_TranslateString(1208, helpCodepage, prepared, &converted) != 0) return prepared;
  return converted;
}

}  // namespace

int helpFunc(const std::vector<std::string>& words) {
  int localeError = 0;
  std::unique_ptr<NLS2_Locale, void (*)(NLS2_Locale*)> locale(
      NLS2_GetLocale(0, 0, nullptr, &localeError), NLS2_ReleaseLocale);
  helpCodepage = locale ? locale->codepage : 437;
  std::string directory = locale ? locale->name : "en_US";

  std::string first = words.empty() ? "" : ToLower(words[0]);
  // "help" or "?" alone, or no word at all, asks for the summary. "help Login" leads to
  // zewloginHlp.xml: the file name is in lower case, while `typed` keeps its spelling for the
  // messages.
  bool summary = words.empty() || ((first == "help" || first == "?") && words.size() < 2);
  std::string typed = words.size() >= 2 ? words[1] : "";
  std::string file = summary ? "zewsummaryHlp.xml" : "zew" + ToLower(typed) + "Hlp.xml";

  UFILE* help = openHelp(directory, file);
  // With no locale the first attempt was en_US already, so there is nothing to fall back to.
  if (help == nullptr && locale) {
    char parent[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode error = U_ZERO_ERROR;
    uloc_getParent(locale->name.c_str(), parent, sizeof(parent) - 1, &error);
    // ICU reports warnings as negative codes, so zero and below count as success. The parent of
    // "de_DE" is "de"; that of "de" is empty and is skipped.
    if (error <= 0) {
      LOQ1_TRACE(loq1::kFlow, "Trying parent locale [%s]", parent);
      if (parent[0] != '\0') help = openHelp(parent, file);
    } else {
      LOQ1_TRACE(loq1::kError, "Failed to get parent locale [%s] with error = %d",
                 locale->name.c_str(), static_cast<int>(error));
    }
    if (help == nullptr) {
      LOQ1_TRACE(loq1::kFlow,
                 "XML dir for the specified locale not available and hence fall back to en_US");
      help = openHelp("en_US", file);
    }
  }
  if (help == nullptr) {
    if (summary) {
      displayMsg("011E", {"zewsummaryHlp.xml"}, nullptr, 1, 1, 1);
    } else {
      displayMsg("004E", {typed}, nullptr, 1, 1, 1);
    }
    return 9;
  }
  std::u16string text;
  UChar chunk[1024];
  int32_t n;
  // Reading ends at the end of the file or once the text has reached kMaxHelpUnits.
  while ((n = u_file_read(chunk, 1024, help)) >= 1 && text.size() < kMaxHelpUnits)
    text.append(reinterpret_cast<const char16_t*>(chunk), static_cast<size_t>(n));
  u_fclose(help);
  std::string utf8 = fillWithCDATA(text);
  if (utf8.empty()) {
    LOQ1_TRACE(loq1::kFlow, "[%s] file contains no data", file.c_str());
    displayMsg("021E", {summary ? file : typed}, nullptr, 1, 1, 1);
    return 8;
  }
  ZAF_XML document;
  int parsed = document.parseMessage(utf8.data(), utf8.size());
  document.getFirstChild();  // the root
  if (parsed != ZAF_XML_OK) return 1;
  ZAF_DOMNode* container = document.getFirstChild();
  if (container == nullptr) return 1;
  bool printed = false;
  for (ZAF_DOMNode* child = container->getFirstChild(); child != nullptr;
       child = container->getNextChild()) {
    if (std::string_view(child->getTagName()) == "Message") {
      printHelpMessage(child);
      std::fputs("\n", stdout);
      printed = true;
      break;
    }
  }
  if (!printed) LOQ1_TRACE(loq1::kFlow, "NULL Message in XML");
  std::fflush(stdout);
  return 1;
}

int printHelpMessage(ZAF_DOMNode* node) {
  const char* value = node->getValue();
  // Text of a node with children is indented by a tab, that of a leaf is not. A node without text
  // prints nothing itself, but its children are still visited.
  if (node->getNumChildren() > 0) {
    if (value != nullptr) std::printf("\n\t%s", printable(value).c_str());
    for (ZAF_DOMNode* child = node->getFirstChild(); child != nullptr;
         child = node->getNextChild())
      printHelpMessage(child);
  } else if (value != nullptr) {
    std::printf("\n%s", printable(value).c_str());
  }
  return 0;
}
