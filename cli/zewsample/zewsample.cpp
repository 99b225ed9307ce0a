// Sample subcommand processors of the administration client, loaded by name from the processor
// directory: listNodes (one request) and listSituations (two requests in one send).
#include <cstring>
#include <string>

#include "platform/zew/zew.h"

namespace {

// The value after option `name` (any case), or empty.
std::string optionValue(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (ToLower(argv[i]) == name) return argv[i + 1];
  }
  return {};
}

// Quotes a text for an SQL string literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string finalMessage(int lastStatus) {
  if (lastStatus != 0) return "002E@S@1@" + std::to_string(lastStatus);
  return "001I@S@1@HP";
}

}  // namespace

extern "C" int zewListNodes(int argc, char** argv, std::string* text, int lastStatus, int,
                            int*, char* done, char* send, const ConnectionInfo*) {
  static int calls = 0;
  if (++calls > 1) {
    *done = 'Y';
    *text = finalMessage(lastStatus);
    return lastStatus == 0 ? 0 : 2;
  }
  *text = "SELECT NODE, ONLINE FROM Y6HUB.INODESTS";
  std::string node = optionValue(argc, argv, "-n");
  if (!node.empty()) *text += " WHERE NODE = " + quoted(node);
  *send = 'Y';
  return 0;
}

extern "C" int zewListSituations(int argc, char** argv, std::string* text, int lastStatus, int,
                                 int*, char* done, char* send, const ConnectionInfo*) {
  static int calls = 0;
  ++calls;
  if (calls > 2) {
    *done = 'Y';
    *text = finalMessage(lastStatus);
    return lastStatus == 0 ? 0 : 2;
  }
  std::string node = optionValue(argc, argv, "-n");
  std::string where = node.empty() ? "" : " WHERE ORIGINNODE = " + quoted(node);
  if (calls == 1) {
    *text = "SELECT SITNAME, ORIGINNODE, DELTASTAT FROM Y6HUB.ISITSTSH" + where;
  } else {
    *text = "SELECT SITNAME, ORIGINNODE, LCLTMSTMP FROM Y6HUB.TSITSTSH" + where;
    *send = 'Y';
  }
  return 0;
}
