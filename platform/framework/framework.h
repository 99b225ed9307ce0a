// The one process-wide framework object behind the calls of zil.h.
//
//   auto framework = zil::Framework::create(zil::FrameworkOptions::fromEnvironment());
//   ... AGX_RegisterAgentLoader(...); zilmain(...) on a thread; AGX_Shutdown(1); join ...
//   framework.reset();   // closes what is left, deletes the registered managers
//
// At most one exists at a time; tests create and destroy it repeatedly. It must outlive every
// thread that calls into the framework (the agent's own threads included).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zil {

class Control;
class FrameworkImpl;

// Settings of the layer (see README.md for the environment variables).
struct FrameworkOptions {
  std::string controlSocket;          // ZIL_CONTROL_SOCKET: Unix socket path; empty, no channel
  int workerThreads = 4;              // ZIL_WORKER_THREADS: 1 to 32
  bool utf8Server = false;            // ZIL_UTF8_SERVER: "Y" the server takes UTF-8 rows
  size_t messageLogSize = 256;        // ZIL_MESSAGE_LOG: 1 to 100000 entries
  int clientIdleSeconds = 30;         // ZIL_CONTROL_IDLE: 1 to 3600
  int maxClients = 8;                 // ZIL_CONTROL_CLIENTS: 1 to 64
  size_t maxRowsPerSet = 100000;      // ZIL_MAX_ROWS: 1 to 10000000 rows per sample or push set
  std::string productVersion = "06.10.00";  // ZIL_PRODUCT_VERSION: "vv.rr.mm"
  std::string hostName;               // ZIL_HOSTNAME: empty, the system's host name
  // The clock of the interval schedule; tests drive it and call Framework::clockAdvanced.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;

  // Reads the variables above; a value that is not valid keeps the default (traced).
  static FrameworkOptions fromEnvironment();
};

class Framework {
 public:
  // nullptr when a framework object exists already.
  static std::unique_ptr<Framework> create(FrameworkOptions options);
  ~Framework();

  // The commands of the control channel as a C++ API.
  Control& control();
  // Makes the interval schedule look at its clock again (after a test moved it).
  void clockAdvanced();

  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

 private:
  explicit Framework(std::unique_ptr<FrameworkImpl> impl);
  std::unique_ptr<FrameworkImpl> impl_;
};

// One rule for numbers in settings and commands: decimal digits only (no sign, no blanks), at
// least one, within [min, max]. False otherwise.
bool parseUnsigned(const std::string& text, unsigned long long min, unsigned long long max,
                   unsigned long long* out);

}  // namespace zil
