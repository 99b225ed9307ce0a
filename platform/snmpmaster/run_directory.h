// The run directory of the master agent and its wrapper: the process-id stash, the AgentX master
// socket and the wrapper's named events live there. One setting names it, VELTRO_RUN_DIR
// (default "/run/quimbo"). It must be owned by the effective user and writable by nobody else
// (prepareOwnerOnlyDirectory of platform/namedevent); it is created with mode 0700 when missing.
#pragma once

#include <string>

namespace veltro {

// The setting's value, read once per process.
const std::string& RunDirectory();

}  // namespace veltro
