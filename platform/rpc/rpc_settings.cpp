/*
 * Builds the RPC settings from environment variables and serves them to callers through per-thread
 * copies of one process-wide record. The first reader fills that record under the mutex; if
 * rpcSetSettings stored one earlier, the environment is not read at all. Each later replacement
 * moves a counter on, which makes threads refresh their copies at their next call.
 */
#include "platform/rpc/rpc_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

// A whole decimal number in [low, high]; otherwise the default, with a warning.
uint64_t readNumber(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
  const char* text = VEN1_GetEnv(name, nullptr);
  if (!text || !*text) return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull negates a number with a minus sign instead of failing, so signs are refused outright.
  // errno catches overflow, and *end catches trailing text: "30s" stops at the s and gives the
  // fallback.
  if (errno != 0 || *end != '\0' || *text == '-' || *text == '+' || value < low || value > high) {
    LOQ1_TRACE(loq1::kError, "Warning: %s <%s> is not a number from %llu to %llu; using %llu", name,
               text, static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return value;
}

RpcSettings fromEnvironment() {
  RpcSettings s;
  using std::chrono::seconds;
  s.connectTimeout = seconds(readNumber("ZOB_RPC_CONNECT_TIMEOUT", 10, 1, 3600));
  s.callTimeout = seconds(readNumber("ZOB_RPC_CALL_TIMEOUT", 120, 1, 86400));
  s.readTimeout = seconds(readNumber("ZOB_RPC_READ_TIMEOUT", 30, 1, 3600));
  s.idleTimeout = seconds(readNumber("ZOB_RPC_IDLE_TIMEOUT", 60, 1, 86400));
  s.maxConnections = static_cast<uint32_t>(readNumber("ZOB_RPC_MAX_CONNECTIONS", 256, 1, 4096));
  const char* address = VEN1_GetEnv("ZOB_RPC_LISTEN_ADDRESS", nullptr);
  if (address && *address) s.listenAddress = address;
  s.brokerPort = static_cast<uint16_t>(readNumber("ZOB_LLB_PORT", kIpPipeWellKnownPort, 0, 65535));
  const char* global = VEN1_GetEnv("ZOB_GLB_ADDRESS", nullptr);
  if (global) s.globalBroker = global;
  const char* families = VEN1_GetEnv("ZOB_RPC_FAMILIES", nullptr);
  if (families && *families) {
    // Both flags start false, so "ip" alone turns ip.pipe off. Items are compared exactly, blanks
    // included, and one unknown item leaves both families usable.
    bool ip = false, ipPipe = false, valid = true;
    std::stringstream list(families);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (item == "ip") {
        ip = true;
      } else if (item == "ip.pipe") {
        ipPipe = true;
      } else {
        valid = false;
      }
    }
    if (valid && (ip || ipPipe)) {
      s.ipUsable = ip;
      s.ipPipeUsable = ipPipe;
    } else {
      LOQ1_TRACE(loq1::kError, "Warning: ZOB_RPC_FAMILIES <%s> is not a list of ip, ip.pipe; using both",
                 families);
    }
  }
  return s;
}

std::mutex settingsMutex;
RpcSettings* current = nullptr;  // never freed: read by listen threads until the process ends
// Bumped by every change; each thread keeps a copy and takes the lock only when it is stale.
std::atomic<uint64_t> generation{1};

struct ThreadCopy {
  // Below the counter's starting value of 1, so a thread's first call always fills its copy.
  uint64_t generation = 0;
  RpcSettings settings;
};

}  // namespace

const RpcSettings& rpcCurrentSettings() {
  thread_local ThreadCopy copy;
  uint64_t now = generation.load(std::memory_order_acquire);
  if (copy.generation != now) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (!current) current = new RpcSettings(fromEnvironment());
    copy.settings = *current;
    // Read again under the mutex that guards every bump, so the number matches the settings just
    // copied even if a change came after the first load.
    copy.generation = generation.load(std::memory_order_relaxed);
  }
  return copy.settings;
}

RpcSettings rpcSettings() { return rpcCurrentSettings(); }

void rpcSetSettings(const RpcSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  if (!current) {
    current = new RpcSettings(settings);
  } else {
    *current = settings;
  }
  // Bumped while the lock is still held: a thread that sees the new number waits for the mutex,
  // then copies the new settings.
  generation.fetch_add(1, std::memory_order_release);
}
