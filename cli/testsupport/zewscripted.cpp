// A test processor driven by a script (option -f): one line per call,
//   <return value> <send Y|N> <done Y|N|other> <text to the rest of the line>
// Each call appends "status=<lastStatus> reply=<lastReply> counter=<counter> login=<0|1>" to the
// file named by option -o, when given. Past the script's end the processor is done.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zew/zew.h"

namespace {

std::string optionValue(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (ToLower(argv[i]) == name) return argv[i + 1];
  }
  return {};
}

}  // namespace

extern "C" int zewScripted(int argc, char** argv, std::string* text, int lastStatus,
                           int lastReply, int* counter, char* done, char* send,
                           const ConnectionInfo* connection) {
  static int call = 0;
  std::string log = optionValue(argc, argv, "-o");
  if (!log.empty()) {
    std::ofstream(log, std::ios::app) << "status=" << lastStatus << " reply=" << lastReply
                                      << " counter=" << *counter
                                      << " login=" << (connection->host != nullptr) << "\n";
  }
  std::ifstream script(optionValue(argc, argv, "-f"));
  std::string line;
  for (int i = 0; i <= call; ++i) {
    if (!std::getline(script, line)) {
      *done = 'Y';
      text->clear();
      return 0;
    }
  }
  ++call;
  int result = 0;
  char sendFlag = 'N', doneFlag = 'N';
  int used = 0;
  if (std::sscanf(line.c_str(), "%d %c %c %n", &result, &sendFlag, &doneFlag, &used) < 3) {
    *done = 'Y';
    return 99;
  }
  *send = sendFlag;
  *done = doneFlag;
  *text = line.substr(static_cast<size_t>(used));
  return result;
}
