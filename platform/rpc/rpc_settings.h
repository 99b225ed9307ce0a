// Settings of the RPC runtime, read once per process from the environment (README lists them).
// Tests replace them with rpcSetSettings before the calls they concern.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct RpcSettings {
  std::chrono::milliseconds connectTimeout{10000};  // ZOB_RPC_CONNECT_TIMEOUT (seconds)
  std::chrono::milliseconds callTimeout{120000};    // ZOB_RPC_CALL_TIMEOUT: reply after request sent
  std::chrono::milliseconds readTimeout{30000};     // ZOB_RPC_READ_TIMEOUT: silence inside a frame
  std::chrono::milliseconds frameTimeout{300000};   // a whole request frame must arrive within this
  std::chrono::milliseconds idleTimeout{60000};     // ZOB_RPC_IDLE_TIMEOUT: kept-open connection
  uint32_t maxConnections = 256;                    // ZOB_RPC_MAX_CONNECTIONS: per server
  uint64_t maxBufferedBytes = 256ull << 20;          // request bytes a server holds at once
  std::string listenAddress = "127.0.0.1";          // ZOB_RPC_LISTEN_ADDRESS: a local IPv4 address
  bool ipUsable = true;                             // ZOB_RPC_FAMILIES: "ip", "ip.pipe" or both
  bool ipPipeUsable = true;
  // ZOB_LLB_PORT: the local broker's well-known port, where zob_brokerd listens and broker calls
  // find this host's daemon (0 to 65535; 0 lets the daemon pick one, and clients find none).
  uint16_t brokerPort = 1918;
  std::string globalBroker;  // ZOB_GLB_ADDRESS: socket name of the global broker; empty = none
};

// The current settings (read from the environment on first use).
RpcSettings rpcSettings();
// The same, as the calling thread's copy: valid until this thread's next call of it.
const RpcSettings& rpcCurrentSettings();
// Replaces the settings for calls and listeners started afterwards.
void rpcSetSettings(const RpcSettings& settings);

// Largest stub data of one frame: the largest sample (65,535 blocks of 512 bytes) and room for its
// other fields. A longer body is refused before anything is allocated for it.
constexpr uint32_t kRpcMaxBody = 65535u * 512u + 65536u;
