/*
 * Supports a command-line client: it checks commands against an XML table, shows messages from
 * localized XML catalogues, sends SOAP requests and prompts for a user name and password. Table
 * and catalogues go through one reader that flattens a document into a list of elements, and both
 * are looked up below the directory in ZEWFILEPATH. Validation answers with a message id and its
 * argument joined by "@", so arguments that contain "@" are turned away before anything else. The
 * authorization flag is the only state kept between calls.
 */
#include "platform/zew/zew.h"

#include <termios.h>
#include <unistd.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/fileaccess/checked_open.h"
#include "platform/nls/nls.h"
#include "platform/trace/trace.h"
#include "platform/xmlparser/xml1_parser.h"

namespace {

constexpr const char* kTableFile = "zewcmdTable.xml";
constexpr const char* kOwnCatalogue = "zewMsg.xml";
constexpr size_t kMaxFile = 1024 * 1024;

// One value for the whole process, read and set without a lock.
int authorization = 0;

// One element of a flat XML file: its tag, attributes and text.
struct Element {
  std::string tag;
  std::map<std::string, std::string> attributes;
  std::string text;
};

// `open` is the stack of elements not yet closed. It holds indexes and not pointers, because
// `elements` moves its contents as it grows.
struct FlatParse {
  std::vector<Element> elements;
  std::vector<size_t> open;
};

void onStart(void* user, const char* name, const char** attributes) {
  auto* parse = static_cast<FlatParse*>(user);
  Element element;
  element.tag = name;
  // The array alternates names and values and ends with a null pointer.
  for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2)
    element.attributes[attributes[i]] = attributes[i + 1];
  parse->open.push_back(parse->elements.size());
  parse->elements.push_back(std::move(element));
}

void onEnd(void* user, const char*) {
  auto* parse = static_cast<FlatParse*>(user);
  if (!parse->open.empty()) parse->open.pop_back();
}

// Adds text to the innermost open element. For <a>x<b>y</b>z</a>, "a" ends up with "xz" and "b"
// with "y". Appending lets text that comes in several calls add up.
void onText(void* user, const char* data, int length) {
  auto* parse = static_cast<FlatParse*>(user);
  if (!parse->open.empty())
    parse->elements[parse->open.back()].text.append(data, static_cast<size_t>(length));
}

// Reads and parses a file of at most kMaxFile bytes; false when it is missing, too large or not
// well-formed XML.
bool readFlatXml(const std::string& path, std::vector<Element>* elements) {
  // Opened without waiting and read only when it is a regular file (a FIFO in its place never
  // holds the client up).
  std::string text;
  if (int problem = fileaccess::readBoundedFile(path, kMaxFile, &text); problem != 0) {
    // A missing file is not traced, unlike other failures; the caller decides what its absence
    // means.
    if (problem == EFBIG) {
      LOQ1_TRACE(loq1::kError, "File [%s] is larger than %zu bytes", path.c_str(), kMaxFile);
    } else if (problem != ENOENT) {
      LOQ1_TRACE(loq1::kError, "File [%s] cannot be read: %s", path.c_str(),
                 std::strerror(problem));
    }
    return false;
  }
  FlatParse parse;
  XML1_Parser parser = XML1_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  XML1_SetUserData(parser, &parse);
  XML1_SetElementHandler(parser, onStart, onEnd);
  XML1_SetCharacterDataHandler(parser, onText);
  // The cast to int holds because the text is at most kMaxFile bytes.
  int ok = XML1_Parse(parser, text.data(), static_cast<int>(text.size()), 1);
  if (ok != XML1_STATUS_OK) {
    // The error and its line belong to the parser and have to be read before it is freed.
    const char* reason = XML1_ErrorString(XML1_GetErrorCode(parser));
    LOQ1_TRACE(loq1::kError, "File [%s] line %lu: %s", path.c_str(),
               XML1_GetCurrentLineNumber(parser), reason != nullptr ? reason : "error");
  }
  XML1_ParserFree(parser);
  // Elements gathered before a syntax error are dropped, so the caller never sees half a file.
  if (ok != XML1_STATUS_OK) return false;
  *elements = std::move(parse.elements);
  return true;
}

std::string fileRoot() {
  const char* root = VEN1_GetEnv("ZEWFILEPATH", nullptr);
  return root != nullptr ? root : "";
}

// Empty items are dropped, so "a,,b" gives two items. Blanks are kept as part of an item.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Builds an id, the argument count and the argument, such as "001E@1@-x". An argument holding "@"
// would break that form, so the bare "@@" takes its place.
std::string refusal(const char* id, const std::string& argument) {
  if (argument.find('@') != std::string::npos) return "@@";
  return std::string(id) + "@1@" + argument;
}

// Replaces %1, %2 and so on. The digits are read as one number, so "%12" is the twelfth argument;
// with only two arguments it stays in the text as it is. Inserted arguments are not scanned again,
// so a "%1" inside one is printed literally.
std::string replaceArguments(const std::string& text, const std::vector<std::string>& arguments,
                             size_t count) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t j = i + 1;
      size_t number = 0;
      // Stopping once the number reaches 1000 keeps a long row of digits from overflowing.
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && number < 1000)
        number = number * 10 + static_cast<size_t>(text[j++] - '0');
      if (number >= 1 && number <= count && number <= arguments.size()) {
        out += arguments[number - 1];
        // The loop's own ++i then steps to the first character behind the digits.
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Reads up to a line feed or the end of input. Characters beyond maxLength are read and dropped,
// so they do not turn up as the answer to the next prompt.
std::string readLine(size_t maxLength, bool hideEcho) {
  std::string line;
  bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool restored = true;
  if (terminal && hideEcho && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // With the echo off, this still shows the line feed, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    // `restored` turns false only when the settings were really changed, which is what makes the
    // call after the loop put them back.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) restored = false;
  }
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    if (c == '\r') continue;
    if (line.size() < maxLength) line += static_cast<char>(c);
  }
  if (!restored) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return line;
}

}  // namespace

// Tries the locale, then its ICU parent, then en_US, and returns the first regular file. For
// "de_DE" the directories are de_DE, de and en_US. An empty result means none of them has the
// file.
std::string zewFindLocalizedFile(const std::string& root, const std::string& localeName,
                                 const std::string& file) {
  std::vector<std::string> directories;
  if (!localeName.empty()) {
    directories.push_back(localeName);
    char parent[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode error = U_ZERO_ERROR;
    // One byte is held back from ICU, so the zero-filled array stays terminated even when the name
    // fills the rest.
    uloc_getParent(localeName.c_str(), parent, sizeof(parent) - 1, &error);
    if (U_SUCCESS(error) && parent[0] != '\0') directories.push_back(parent);
  }
  directories.push_back("en_US");
  for (const auto& directory : directories) {
    std::string path = root + "/" + directory + "/" + file;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  return {};
}

// Returns 0 for an acceptable command, 1 for bad arguments, and 9 when there is no command, no
// readable table or no matching row. On success `text` is "library@entry" from the table, or empty
// for login and logout, which never read it.
int inputValidation(int argc, char** argv, std::string* text) {
  text->clear();
  if (argc < 2) {
    *text = "016E@0";
    return 9;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).find('@') != std::string_view::npos) {
      *text = "@@";
      return 1;
    }
  }
  std::string command = ToLower(argv[1]);
  if (command == "login") return 0;  // the login checks its own options
  if (command == "logout") {
    if (argc > 2) {
      *text = refusal("001E", argv[2]);
      return 1;
    }
    return 0;
  }
  std::vector<Element> table;
  if (!readFlatXml(fileRoot() + "/" + kTableFile, &table)) {
    *text = refusal("007E", kTableFile);
    return 9;
  }
  for (const Element& row : table) {
    // Names are compared in lower case, and elements with other tags, such as an enclosing root,
    // are passed over.
    if (row.tag != "command" || ToLower(row.attributes.count("name") ? row.attributes.at("name")
                                                                     : "") != command)
      continue;
    auto attribute = [&row](const char* name) {
      auto it = row.attributes.find(name);
      return it == row.attributes.end() ? std::string() : it->second;
    };
    std::vector<std::string> allowed = splitList(attribute("options"));
    std::vector<std::string> required = splitList(attribute("required"));
    std::vector<std::string> seen;
    // Options come in pairs of name and value. Only the name is checked; the extra ++i at the end
    // steps over the value, whatever it looks like. A name in last place has no value and gives
    // 006E.
    for (int i = 2; i < argc; ++i) {
      std::string option = ToLower(argv[i]);
      bool known = false;
      for (const auto& a : allowed) known = known || ToLower(a) == option;
      if (!known) {
        *text = refusal("001E", argv[i]);
        return 1;
      }
      if (i + 1 >= argc) {
        *text = refusal("006E", argv[i]);
        return 1;
      }
      seen.push_back(option);
      ++i;
    }
    // Only the first missing option is reported, in the spelling of the table.
    for (const auto& r : required) {
      bool found = false;
      for (const auto& s : seen) found = found || s == ToLower(r);
      if (!found) {
        *text = refusal("002E", r);
        return 1;
      }
    }
    *text = attribute("library") + "@" + attribute("entry");
    return 0;
  }
  *text = refusal("003E", argv[1]);
  return 9;
}

int displayMsg(const char* id, const std::vector<std::string>& arguments, const char* catalogue,
               int, int count, int) {
  std::string messageId = id != nullptr ? id : "";
  // A negative count is treated as zero before it becomes unsigned.
  size_t argumentCount = count > 0 ? static_cast<size_t>(count) : 0;
  int localeError = 0;
  NLS2_Locale* locale = NLS2_GetLocale(0, 0, nullptr, &localeError);
  // Name and code page are copied out here because the locale is released just below.
  std::string localeName = locale != nullptr ? locale->name : "";
  int codepage = locale != nullptr ? locale->codepage : 1208;
  NLS2_ReleaseLocale(locale);

  std::string text;
  bool found = false;
  std::string path = zewFindLocalizedFile(fileRoot(), localeName,
                                          catalogue != nullptr ? catalogue : kOwnCatalogue);
  std::vector<Element> messages;
  if (!path.empty() && readFlatXml(path, &messages)) {
    for (const Element& m : messages) {
      auto it = m.attributes.find("id");
      if (m.tag == "message" && it != m.attributes.end() && it->second == messageId) {
        text = replaceArguments(m.text, arguments, argumentCount);
        found = true;
        break;
      }
    }
  }
  // Without a catalogue or a matching entry, the arguments joined by blanks stand in for the text,
  // so the user still sees something like "003E: foo".
  if (!found) {
    for (size_t i = 0; i < argumentCount && i < arguments.size(); ++i)
      text += (i == 0 ? "" : " ") + arguments[i];
  }
  std::string shown;
  if (NLS2_TranslateString(1208, codepage, messageId + ": " + text, &shown) != 0)
    shown = messageId + ": " + text;
  // The last letter of the id picks the stream: ids ending in "E" go to standard error.
  bool error = !messageId.empty() && messageId.back() == 'E';
  std::FILE* out = error ? stderr : stdout;
  std::fprintf(out, "%s\n", shown.c_str());
  std::fflush(out);
  return 0;
}

// Sends each <request> element as a call of its own and joins the replies in order. The status
// keeps the first problem: 2 for an incomplete connection, 4 for a failed call, or the HTTP status
// when it is not 200. Later requests are still sent, so results of 200, 500 and a failed call give
// 500. The counter is added to and not reset.
int issueSoapRequest(const ConnectionInfo& connection, std::string* textBuffer,
                     const std::string& requests, int* status, int* counter) {
  textBuffer->clear();
  *status = 0;
  if (connection.protocol == nullptr || connection.host == nullptr || connection.port == nullptr) {
    *status = 2;
    return *status;
  }
  std::string endpoint =
      std::string(connection.protocol) + connection.host + ":" + connection.port + "//vhx/soap";
  static constexpr std::string_view kOpen = "<request>";
  static constexpr std::string_view kClose = "</request>";
  size_t at = 0;
  while ((at = requests.find(kOpen, at)) != std::string::npos) {
    size_t end = requests.find(kClose, at);
    // An element that is never closed ends the work; it is not sent.
    if (end == std::string::npos) break;
    // Moves past the closing tag, so the part sent includes both tags and the next search starts
    // behind it.
    end += kClose.size();
    std::string reply;
    long httpStatus = 0;
    int result = ZAF1_HTTPRequest(endpoint, requests.data() + at, end - at, &reply, &httpStatus,
                                  connection.params);
    ++*counter;
    if (result != ZAF1_OK && *status == 0) *status = 4;
    if (result == ZAF1_OK && httpStatus != 200 && *status == 0)
      *status = static_cast<int>(httpStatus);
    textBuffer->append(reply);
    at = end;
  }
  return *status;
}

void setUserAuthorization(int flag) { authorization = flag; }
int getUserAuthorization() { return authorization; }

std::string getUserName(size_t maxLength, int) {
  std::fputs("User name: ", stdout);
  std::fflush(stdout);
  return readLine(maxLength, false);
}

std::string getPassword(size_t maxLength) {
  std::fputs("Password: ", stdout);
  // The prompt has no line feed, so it is flushed to be visible before the read waits.
  std::fflush(stdout);
  return readLine(maxLength, true);
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Returns the text as UTF-8, with U+FFFD for an unpaired surrogate, and adds no markup around it.
// The first call only measures and the second one fills a string of exactly that size.
std::string fillWithCDATA(std::u16string text) {
  if (text.empty()) return {};
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  int32_t needed = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &needed, source, static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &error);
  // The measuring call has no room to write, so the overflow error is its normal outcome.
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  error = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, source, static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) return {};
  return out;
}

// Tidies white space: runs at either end go, a run with a line break becomes one blank, and other
// runs stay as they are. The two-character forms \n and \t become real characters, which are not
// tidied again. For example, "  a", a line feed, "  b  c " gives "a b  c".
std::string translateWhitsSpace(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      size_t j = i;
      bool lineBreak = false;
      while (j < value.size() &&
             (value[j] == ' ' || value[j] == '\t' || value[j] == '\n' || value[j] == '\r')) {
        lineBreak = lineBreak || value[j] == '\n' || value[j] == '\r';
        ++j;
      }
      // An empty `out` means a leading run, and `j` at the end of the value means a trailing one;
      // both are dropped.
      if (!out.empty() && j < value.size())
        out += lineBreak ? std::string(" ") : std::string(value.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '\\' && i + 1 < value.size() && (value[i + 1] == 'n' || value[i + 1] == 't')) {
      out += value[i + 1] == 'n' ? '\n' : '\t';
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}
