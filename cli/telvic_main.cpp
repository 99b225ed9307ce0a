/*
 * Takes one subcommand from its arguments to the exit code. The command library checks the
 * arguments and answers with a string split at '@': a message on failure, else the library and
 * entry of the processor to load. The processor and the SOAP call then take turns over one text
 * buffer until the processor reports that it is done, and what the buffer holds at the end becomes
 * the message shown. A valid login supplies the connection and is refreshed after the run.
 */
#include "cli/telvic_main.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/telvic_help.h"
#include "cli/telvic_login.h"
#include "cli/xml_escape.h"
#include "platform/crypto/crypto.h"
#include "platform/loader/loader.h"
#include "platform/trace/trace.h"

namespace {

// Upper limit for argument counts, which are read from message text.
constexpr size_t kMaxArguments = 64;

// Returns at least one field, even for empty text, so fields[0] exists for the callers.
// Neighbouring separators give an empty field: "a@@b" becomes "a", "", "b".
std::vector<std::string> splitAt(const std::string& text) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (true) {
    size_t next = text.find('@', at);
    fields.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return fields;
}

// count arguments from fields[first..], "NULL" for each missing one.
std::vector<std::string> argumentsFrom(const std::vector<std::string>& fields, size_t first,
                                       size_t count) {
  std::vector<std::string> arguments;
  for (size_t i = 0; i < count; ++i) {
    size_t at = first + i;
    // With fields "005E", "2", "a", first 2 and count 2, the result is "a", "NULL".
    arguments.push_back(at < fields.size() ? fields[at] : "NULL");
  }
  return arguments;
}

// Reads the leading digits: "3x" gives 3, "x" or empty text 0, "65" gives 64. Returning inside the
// loop also keeps a long row of digits from overflowing.
size_t countOf(const std::string& field) {
  size_t count = 0;
  for (char c : field) {
    if (c < '0' || c > '9') break;
    count = count * 10 + static_cast<size_t>(c - '0');
    if (count > kMaxArguments) return kMaxArguments;
  }
  return count;
}

void replaceHp(std::vector<std::string>* arguments, const SecurityToken* login) {
  for (auto& argument : *arguments) {
    if (argument != "HP") continue;
    argument = login != nullptr ? login->protocol + login->host + ":" + login->port : "";
  }
}

}  // namespace

int loadDll(const std::string& library, const std::string& entry, ZEW_Processor* function) {
  CNT1_Initialize();
  if (library.size() > 255 || entry.size() > 35) return CNT1_BAD_NAME;
  void* symbol = nullptr;
  void* handle = nullptr;
  int result = CNT1_Load(library, entry, &symbol, &handle);
  // Written only on success, so on failure the caller's pointer keeps its value.
  if (result == CNT1_OK) *function = reinterpret_cast<ZEW_Processor>(symbol);
  return result;
}

int telvicMain(int argc, char** argv) {
  if (VEN1_GetEnv("ZEWFILEPATH", nullptr) == nullptr) {
    LOQ1_TRACE(loq1::kError,
               "ZEWFILEPATH environment variable is not set. Pls set the correct ZEWFILEPATH\n");
    return 8;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  if (argc < 2) {
    displayMsg("016E", {}, nullptr, 1, 0, 1);
    return helpFunc(words);
  }
  // Only this copy is in lower case; the command library and the processor get argv as typed.
  std::string first = ToLower(argv[1]);
  if (first == "help" || first == "?") return helpFunc(words);

  std::string validation;
  int valid = inputValidation(argc, argv, &validation);
  if (valid != 0) {
    std::string id = "005E";
    std::vector<std::string> arguments;
    // A failed check yields id, count and arguments: "005E@2@a@b" shows 005E with a and b. Text
    // containing "@@" is not split, and the default id goes out without arguments.
    if (validation.find("@@") == std::string::npos) {
      std::vector<std::string> fields = splitAt(validation);
      id = fields[0];
      arguments = argumentsFrom(fields, 2, fields.size() > 1 ? countOf(fields[1]) : 0);
      // The token has not been read yet, so there is no address to put in place of HP.
      if (!arguments.empty() && arguments.back() == "HP") arguments.back() = "";
    }
    displayMsg(id.c_str(), arguments, nullptr, 1, static_cast<int>(arguments.size()), 1);
    if (valid == 9) return 9;
    return helpFunc({"help", argv[1]});
  }
  if (first == "login") return Login(argc, argv);
  if (first == "logout") return Logout();

  if (validation.empty()) {
    displayMsg("017E", {}, nullptr, 1, 0, 1);
    return 8;
  }
  // Without '@' the whole text is the library name and the entry is empty.
  size_t at = validation.find('@');
  std::string library = validation.substr(0, at);
  std::string entry = at == std::string::npos ? "" : validation.substr(at + 1);
  ZEW_Processor processor = nullptr;
  if (loadDll(library, entry, &processor) != 0) {
    displayMsg("018E", {library}, nullptr, 1, 1, 1);
    return 8;
  }

  SecurityToken login;
  int authorised = IsAuthorized(&login);
  // 2 is not an error here: the subcommand runs without login data.
  if (authorised != 0 && authorised != 2) return authorised;

  // Holds pointers into the strings of login, so login must outlive the loop and stay unchanged
  // while it runs.
  ConnectionInfo connection;
  if (authorised == 0) {
    connection.protocol = login.protocol.c_str();
    connection.port = login.port.c_str();
    connection.host = login.host.c_str();
    connection.userid = login.userid.c_str();
    connection.password = login.hasPassword ? login.password.c_str() : nullptr;
  }
  connection.params.timeoutSeconds = getTelvicTimeoutVal();

  std::string textBuffer;
  std::string accumulated;
  char done = 'N';
  char send = 'N';
  int lastStatus = 0;
  int lastReply = 0;
  int counter = 0;
  int result = 0;
  while (done == 'N') {
    result = processor(argc, argv, &textBuffer, lastStatus, lastReply, &counter, &done, &send,
                       &connection);
    if (done == 'Y') break;
    // A non-zero result without done skips the request and calls the processor again; only the
    // processor ends the loop.
    if (result != 0) continue;
    std::string request = "<request><QV_Get><userid>";
    appendXmlText(request, connection.userid != nullptr ? connection.userid : "");
    request += "</userid><password>";
    appendXmlText(request, connection.password != nullptr ? connection.password : "");
    request += "</password><table>Y6HUB.UTCTIME</table><sql>";
    appendXmlText(request, textBuffer);
    request += "</sql></QV_Get></request>";
    // Requests gather until the processor sets send to 'Y': after 'N', 'N', 'Y' three go out in
    // one call. Each carries the password, hence the wiping of both strings.
    accumulated += request;
    CRY_Cleanse(request);
    lastStatus = 0;
    if (send == 'Y') {
      lastReply = issueSoapRequest(connection, &textBuffer, accumulated, &lastStatus, &counter);
      CRY_Cleanse(accumulated);
    }
  }
  // The processor may finish with gathered requests that were not sent.
  CRY_Cleanse(accumulated);

  if (textBuffer.empty()) {
    LOQ1_TRACE(loq1::kFlow, "pRequest has NULL Value.");
  } else {
    // The final text is id, file flag, count, arguments. With flag S, a subcommand typed as LIST
    // takes its message from zewlistErr.xml.
    std::vector<std::string> fields = splitAt(textBuffer);
    if (fields.size() < 2 || fields[1].empty()) {
      LOQ1_TRACE(loq1::kError,
                 "fileFlag is not set by subcommand processor. It should 'S' or 'C'");
      displayMsg("013E", {}, nullptr, 1, 0, 1);
      result = 8;
    } else {
      std::vector<std::string> arguments =
          argumentsFrom(fields, 3, fields.size() > 2 ? countOf(fields[2]) : 0);
      replaceHp(&arguments, authorised == 0 ? &login : nullptr);
      std::string catalogue =
          fields[1] == "S" ? "zew" + ToLower(argv[1]) + "Err.xml" : "zewcliErr.xml";
      displayMsg(fields[0].c_str(), arguments, catalogue.c_str(), 1,
                 static_cast<int>(arguments.size()), 1);
    }
  }
  // Refreshing after the run makes the time-out count from its end. It must come before the wipe
  // below, because the password is written back with the token. Its result does not change the
  // exit code.
  if (authorised == 0) updateSecurityFile(login);
  CRY_Cleanse(login.password);
  return result;
}
