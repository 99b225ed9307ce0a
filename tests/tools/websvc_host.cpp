// The web-services library's host program, for people and the end-to-end tests:
//
//   websvc_host test [NAME=VALUE]...               the server in "test" mode
//   websvc_host START <description> [NAME=VALUE]...  the server with the local hub described in a file
//   websvc_host                                     the service "BriskWebServer" (under systemd)
//
// In the first two, SIGINT and SIGTERM stop the server (zafstop on the signal thread) and the
// program ends 0 once zafstart has returned. NAME=VALUE words are the host's parameters (the
// server asks VALIDATE: YES or NO). Every listener's bound address is printed on standard output
// as it starts listening; the trace goes where ZYT_TRACE sends it (its file, else standard error).
//
// The description file holds "key=value" lines (blank lines and lines beginning "#" are skipped):
//   alias=LOCAL  name=HUB_LOCAL  version=...  secondVersion=...  flags=0x110  nodes=NODE1,NODE2
// At its start the program raises its soft limit of open descriptors to 16384 (or the hard limit,
// when lower): persisted requests and connections need more than the usual 1024.
// Exit codes: 0 after the server ended; 1 when the service could not start (outside a service
// manager); 2 for a usage error (a first word other than "test" or "START", any case, included;
// the library traces it as an unsupported parameter) or a bad description file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <strings.h>
#include <sys/resource.h>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/service/service_manager.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/server.h"
#include "websvc/web_service.h"

namespace {

// Descriptors the server may need at its bounds: each persisted request keeps a hub path of its
// own (three descriptors) until it expires, 1024 of them by default (ZAF_MAX_PERSISTED), and each
// listener keeps up to 256 connections. The usual soft limit of 1024 is far too low for that.
constexpr rlim_t kDescriptorsWanted = 16384;

// Raises the soft limit of open descriptors towards kDescriptorsWanted, as far as the hard limit
// allows; never lowers it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kDescriptorsWanted
                                                  : std::min(limit.rlim_max, kDescriptorsWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "websvc_host: cannot raise the descriptor limit to %llu\n",
                   static_cast<unsigned long long>(wanted));
    }
  }
}

constexpr size_t kMaxDescriptionBytes = 64 * 1024;
constexpr size_t kMaxNodeNames = 1024;

int usage(const char* message) {
  std::fprintf(stderr,
               "websvc_host: %s\nusage: websvc_host test [NAME=VALUE]...\n"
               "       websvc_host START <description file> [NAME=VALUE]...\n"
               "       websvc_host   (the service BriskWebServer, under systemd)\n",
               message);
  return 2;
}

bool parseNumber(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || number < low || number > high) return false;
  *value = number;
  return true;
}

// Reads the local hub's description; false with a message on stderr.
bool readDescription(const char* path, WSQL_LocalHubDescription* description) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "websvc_host: cannot open %s\n", path);
    return false;
  }
  std::string text(kMaxDescriptionBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxDescriptionBytes) {
    std::fprintf(stderr, "websvc_host: %s is larger than %zu bytes\n", path, kMaxDescriptionBytes);
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    long long n = 0;
    bool good = equals != std::string::npos;
    if (!good) {
    } else if (key == "alias") {
      description->alias = value;
      good = !value.empty() && value.size() <= 255;
    } else if (key == "name") {
      description->name = value;
      good = !value.empty() && value.size() <= 255;
    } else if (key == "version") {
      good = parseNumber(value, INT32_MIN, INT32_MAX, &n);
      description->version = static_cast<int32_t>(n);
    } else if (key == "secondVersion") {
      good = parseNumber(value, INT32_MIN, INT32_MAX, &n);
      description->secondVersion = static_cast<int32_t>(n);
    } else if (key == "flags") {
      good = parseNumber(value, 0, UINT32_MAX, &n);
      description->flags = static_cast<uint32_t>(n);
    } else if (key == "nodes") {
      description->nodeNames.clear();
      std::istringstream names(value);
      std::string node;
      while (good && std::getline(names, node, ',')) {
        good = !node.empty() && node.size() <= 32 && description->nodeNames.size() < kMaxNodeNames;
        description->nodeNames.push_back(node);
      }
    } else {
      good = false;
    }
    if (!good) {
      std::fprintf(stderr, "websvc_host: %s line %d: bad entry <%s>\n", path, number,
                   line.substr(0, 80).c_str());
      return false;
    }
  }
  if (description->alias.empty() || description->name.empty()) {
    std::fprintf(stderr, "websvc_host: %s must give alias and name\n", path);
    return false;
  }
  return true;
}

// Trace lines that tell a listener's address go to standard output; the others as far as
// ZYT_TRACE asks for them to where it sends them: its file, else standard error.
void printListenerAddresses() {
  unsigned wanted = LOQ1_Level();
  std::FILE* traceOut = stderr;
  std::string file = LOQ1_SettingFile(std::getenv("ZYT_TRACE"));
  if (!file.empty()) {
    if (std::FILE* opened = std::fopen(file.c_str(), "a")) {
      traceOut = opened;  // kept open to the process's end
    } else {
      std::fprintf(stderr, "Warning: trace file <%s> cannot be opened; tracing to stderr\n",
                   file.c_str());
    }
  }
  LOQ1_Configure(std::to_string(wanted | loq1::kFlow).c_str());
  static std::mutex outputMutex;
  LOQ1_SetSink([wanted, traceOut](unsigned level, const std::string& line) {
    std::lock_guard<std::mutex> hold(outputMutex);
    bool address = line.find(" listens on ") != std::string::npos;
    if (address) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
    // On a terminal the address is not shown twice; a trace file keeps every line asked for.
    if ((level & wanted) != 0 && (!address || traceOut != stderr)) {
      std::fprintf(traceOut, "%s\n", line.c_str());
      std::fflush(traceOut);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  svc::ignoreBrokenPipe();
  raiseDescriptorLimit();
  if (argc == 1) {
    // The service: SIGTERM is the stop control, read by the dispatcher.
    svc::blockStopSignals(false);
    WSQL_Anchor anchor;
    anchor.hasParameters = false;
    unsigned failed = 0;
    WSQL_SetServiceDispatcher([&](unsigned* error) {
      int rc = WSQL_RunService(error);
      if (rc == 0) failed = *error;
      return rc;
    });
    zafstart(&anchor);
    if (failed != 0) {
      std::fprintf(stderr, "websvc_host: %s not started by a service manager (error %u)\n",
                   kWebServiceName, failed);
      return 1;
    }
    return 0;
  }

  svc::blockStopSignals(true);
  std::string mode = argv[1];
  int first = 2;
  WSQL_LocalHubDescription description;
  bool hosted = strcasecmp(mode.c_str(), "START") == 0;
  bool known = WSQL_SupportedMode(mode.c_str());
  if (hosted) {
    if (argc < 3) return usage("START needs a description file");
    if (!readDescription(argv[2], &description)) return 2;
    first = 3;
  }
  std::map<std::string, std::string> parameters;
  for (int i = first; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr || equals == argv[i]) return usage("parameters are NAME=VALUE");
    parameters[std::string(argv[i], static_cast<size_t>(equals - argv[i]))] = equals + 1;
  }
  WSQL_SetHostServices({[&](WSQL_Anchor& anchor) {
                          if (!hosted) return 1;
                          anchor.localHub = &description;
                          return 0;
                        },
                        [&](const char* name, const char* value) {
                          auto found = parameters.find(name);
                          return found != parameters.end() && found->second == value ? 0 : 1;
                        }});
  printListenerAddresses();

  WSQL_Anchor anchor;
  anchor.hasParameters = true;
  anchor.parm0 = mode;
  std::atomic<bool> stopAsked{false};
  svc::SignalWatcher watcher([&](int) {
    stopAsked = true;
    zafstop(&anchor);
  });
  if (!watcher.started()) {
    std::fprintf(stderr, "websvc_host: cannot watch for signals\n");
    return 1;
  }
  if (!stopAsked) zafstart(&anchor);
  watcher.stop();
  LOQ1_SetSink(nullptr);
  return known ? 0 : 2;
}
