// The run directory of the master agent and its wrapper: the process-id stash, the AgentX master
// socket and the wrapper's named events live there. One setting names it, VELTRO_RUN_DIR
// (default "/run/quimbo"). It must be owned by the effective user and writable by nobody else
// (prepareOwnerOnlyDirectory of platform/namedevent); it is created with mode 0700 when missing.
//
// One process at a time owns it: ClaimRunDirectory locks the file "quimbo.lock" there (an
// advisory lock that the system drops when the process ends, however it ends). Whatever the files
// of the directory are while a process owns it, they are that process's or left by one that has
// ended, so the owner may replace them; a process that does not own it touches nothing there.
#pragma once

#include <string>

namespace veltro {

// The setting's value, read once per process.
const std::string& RunDirectory();

// Makes the run directory owner-only and locks it for the rest of this process (the file
// "quimbo.lock", which holds the owner's process id and is never removed). True when this
// process owns it now or already did; false with the reason when the directory is refused or
// another live process owns it. Thread-safe.
bool ClaimRunDirectory(std::string* error);

}  // namespace veltro
