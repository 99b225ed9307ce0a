/*
 * Launches a data-provider program from a text command line and checks help texts for control
 * characters. The command line becomes a vector of words, then a null-terminated array of pointers
 * into those words, which posix_spawnp receives with signal attributes set for the child. An
 * unusable line or a failed start is traced and gives -1.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dchclient/zoxa_process.h"
#include "platform/trace/trace.h"

extern char** environ;

namespace {

// Splits at blanks and tabs; "..." groups words. False for an unbalanced quote.
bool splitCommandLine(const char* line, std::vector<std::string>* words) {
  std::string word;
  // Kept apart from word.empty() so that a pair of quotes with nothing between them still counts
  // as a word: a "" b gives three words. Quotes inside a word join up, so a"b c"d gives ab cd.
  bool inWord = false;
  bool quoted = false;
  for (const char* p = line; *p != '\0'; ++p) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words->push_back(word);
  return true;
}

}  // namespace

long ZOXA_StartDPprocess(const char* commandLine) {
  std::vector<std::string> words;
  if (commandLine == nullptr || !splitCommandLine(commandLine, &words) || words.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: unusable data-provider command line <%s>",
               commandLine != nullptr ? commandLine : "(null)");
    return -1;
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must stay unchanged until the spawn call
  // has returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program starts with no signal blocked and the stop signals at their defaults, whatever
  // the caller's thread blocks (the agent blocks SIGINT and SIGTERM for its signal thread).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Caught signals fall back to their defaults at exec, but ignored ones stay ignored, so these
  // are reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error number comes back as the result, not in errno.
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: starting data provider <%s> failed: %s", commandLine,
               std::strerror(rc));
    return -1;
  }
  LOQ1_TRACE(loq1::kFlow, "Started data provider <%s>, pid %ld", commandLine,
             static_cast<long>(pid));
  return static_cast<long>(pid);
}

int ZOXA_validateHelpText(const char* text) {
  if (text == nullptr) return 0;
  // Read as unsigned, so bytes from 0x80 up (UTF-8 text) pass instead of comparing as negative.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 && *p != '\t') {
      LOQ1_TRACE(loq1::kError, "Error: help text holds the control character 0x%02x", *p);
      return 1;
    }
  }
  return 0;
}
