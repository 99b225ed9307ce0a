// The trap function of the SNMP and discovery support library: one SNMP v2c trap whose one
// string value is a text, sent at once to a destination named "host" or "host:port".
//
// The destination is checked and turned into an IPv4 UDP peer here: the host is an IPv4 address
// or a host name (letters, digits, '-', '_' and '.'), the port 1 to 65535 (162 when left out).
// Anything else ("unix:/tmp/x", "tcp:127.0.0.1", a port of 0, a path) is refused before anything
// is sent. A host name is resolved with a bounded wait. The library underneath only ever gets the
// resolved address, never the destination text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Sends one trap with `text` to `destination`, with the process's trap settings
// (zoxs::trapSettingsFromEnvironment, read once). 0 on success; -1 when the destination is
// refused or cannot be resolved, the text is null or the trap cannot be sent. Any thread.
int ZOXS_RapidTrapEmit(const char* destination, const char* text);

namespace zoxs {

constexpr uint16_t kDefaultTrapPort = 162;

struct TrapPeer {
  std::string host;  // as written: an IPv4 address or a host name
  uint16_t port = kDefaultTrapPort;
};

// "host" or "host:port" as above; nullopt for anything else.
std::optional<TrapPeer> parseTrapDestination(const std::string& destination);

struct TrapSettings {
  // ZOXS_TRAP_COMMUNITY: the v2c community (1 to 64 characters). Never traced.
  std::string community = "public";
  // ZOXS_TRAP_ENTERPRISE: the numeric OID that names the trap (snmpTrapOID.0); the text goes in
  // the varbind <enterprise>.1.
  std::string enterprise = "1.3.6.1.3.1";
  // How long a host name may take to resolve.
  std::chrono::milliseconds resolveTimeout{3000};

  // The settings above from the environment, read once per process; a value that is not valid
  // keeps the default (traced).
  static const TrapSettings& fromEnvironment();
};

// The numeric OID "a.b.c..." (2 to 128 parts, each below 2^32); nullopt otherwise.
std::optional<std::vector<uint32_t>> parseNumericOid(const std::string& text);

// ZOXS_RapidTrapEmit with explicit settings.
int sendTrap(const TrapSettings& settings, const char* destination, const char* text);

}  // namespace zoxs
