// quimbo's start, run and end: configures the master agent from the program's location, the
// registry value "ConfigDir" and the command line, stashes the process id, runs the agent
// interactively or as the service "Dravik", and relays the named events, power events and stop
// requests to it.
#pragma once

namespace masterwrap {

// The whole program; its result is the exit code (0, or -1 which a shell sees as 255).
// Call first thing in main: it blocks SIGINT, SIGTERM and SIGHUP before any thread exists.
int QuimboMain(int argc, char** argv);

// The setting that names the vendor's enterprise OID, and its default.
constexpr const char* kEnterpriseOidSetting = "VELTRO_ENTERPRISE_OID";
constexpr const char* kDefaultEnterpriseOid = "1.3.6.1.4.1.32473";

}  // namespace masterwrap
