// The command library of the administration client (the zew61 calls): command-line validation
// against a subcommand table, catalogue messages, prompts, text helpers of the help, and the
// sending of the requests that subcommand processors yield.
//
// Files, all below the directory that ZEWFILEPATH names:
//   zewcmdTable.xml          the subcommand table (README.md shows its form)
//   <locale>/<catalogue>     message catalogues: <catalogue><message id="...">text</message>...
//   <locale>/zew...Hlp.xml   help files (read by the client itself)
// A catalogue is looked for in the message locale's directory, then its parent locale's, then
// en_US. "%1" .. "%n" in a text are replaced by the arguments.
//
// One thread; the library keeps one piece of state, the authorisation flag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/soapclient/soapclient.h"

// The logged-in connection that the client hands to processors and to issueSoapRequest. The five
// texts are null when no valid login exists (password also when the login holds none); they point
// into texts the client keeps for the whole run.
struct ConnectionInfo {
  const char* protocol = nullptr;  // "http://" or "https://"
  const char* port = nullptr;
  const char* host = nullptr;
  const char* userid = nullptr;
  const char* password = nullptr;
  zaf1_httpRequestParams params;
};

// A subcommand processor, the entry point that the subcommand table names in a processor library
// (exported with C linkage). textBuffer carries the SQL text of one request (return 0) or, with
// *done == 'Y', the final message "id@flag@count@arg...".
using ZEW_Processor = int (*)(int argc, char** argv, std::string* textBuffer, int lastStatus,
                              int lastReply, int* requestCounter, char* done, char* send,
                              const ConnectionInfo* connectionInfo);

// Checks the command line (argv[1] is the subcommand). 0: valid; *text is "library@entry" for a
// processed subcommand, empty for login and logout. Otherwise a refusal, *text "id@count@args..."
// or "@@" when an argument cannot be carried in that form; 9 means that no help is to follow.
int inputValidation(int argc, char** argv, std::string* text);

// Shows message `id` from `catalogue` (null: the library's own, "zewMsg.xml") with the first
// `count` arguments. Ids ending in "E" go to standard error, others to standard output, as
// "<id>: <text>"; a message not found shows its id and its arguments. Always 0.
int displayMsg(const char* id, const std::vector<std::string>& arguments, const char* catalogue,
               int reserved1, int count, int reserved2);

// Sends each "<request>...</request>" of `requests` as its own POST, in order, to the connection's
// "<protocol><host>:<port>//vhx/soap". textBuffer receives the reply bodies one after the other;
// *status the first failure (0 none, the HTTP status of a reply other than 200, 4 when no server
// was reached, 2 without a login), *counter is advanced by the requests sent. Returns *status.
int issueSoapRequest(const ConnectionInfo& connection, std::string* textBuffer,
                     const std::string& requests, int* status, int* counter);

void setUserAuthorization(int flag);
int getUserAuthorization();

// Prompts (standard output) and reads one line of at most maxLength characters from the terminal
// (echo off for the password) or, when standard input is not a terminal, from standard input.
// Longer input is cut. Empty at the end of input.
std::string getUserName(size_t maxLength, int reserved);
std::string getPassword(size_t maxLength);

// A lower-cased copy (ASCII letters).
std::string ToLower(std::string_view text);
// The UTF-8 form of a UTF-16 help text; unpaired surrogates become U+FFFD.
std::string fillWithCDATA(std::u16string text);
// The printable form of a help text: each run of white space that holds a line break (the
// file's indentation) becomes one space, leading and trailing white space is dropped, and the
// two-character escapes "\n" and "\t" become a line feed and a tab.
std::string translateWhitsSpace(std::string_view value);

// The directory of a message locale's files below ZEWFILEPATH, with the locale's parent and
// en_US as fall-backs: the first of them where `file` exists, or empty.
std::string zewFindLocalizedFile(const std::string& root, const std::string& localeName,
                                 const std::string& file);
