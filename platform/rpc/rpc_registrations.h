// Server registrations: objects and their types, the managers of (type, interface), and the
// look-up a listen thread makes for every call. Internal to the runtime's serving side; the calls
// that change registrations are in rpc.h.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_types.h"

namespace rpc_internal {

struct Registration {
  const RpcInterfaceSpec* spec = nullptr;
  NcsUuid type{};
  rpc_server_epv_t serverVector = nullptr;
  const void* managerVector = nullptr;
};

// What serves a request frame: a registration, or the reject status that answers it.
struct Dispatch {
  uint32_t rejectStatus = 0;
  Registration registration{};
};

// A listen thread's copy of the registrations, refreshed when they change, so that the threads
// do not meet on the registrations' lock for every call. Used by its own thread only.
class RegistrationCache {
 public:
  // The interface inquiry every listener answers by itself, or the registered manager of the
  // frame's object type and interface.
  Dispatch find(const FrameHeader& frame);

 private:
  uint64_t generation_ = 0;
  std::vector<Registration> registrations_;
  std::vector<std::pair<NcsUuid, NcsUuid>> objects_;  // object, type
};

}  // namespace rpc_internal
