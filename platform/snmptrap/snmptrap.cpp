/*
 * Sends one SNMP v2c trap over UDP, from an untrusted-looking text form of the destination down to
 * a datagram. sendTrap parses the destination and the enterprise OID, resolves the host to an IPv4
 * address, then builds a session and a PDU with net-snmp and sends it. Checks and the look-up come
 * before the library is touched, so a refused trap costs no library work. The settings, the
 * library set-up and the start of the up-time clock are made once per process, and a mutex lets
 * one trap at a time into the library.
 */
#include "platform/snmptrap/snmptrap.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpIPBaseDomain.h>
#include <net-snmp/library/snmpUDPDomain.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/trace/trace.h"

namespace zoxs {
namespace {

constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxCommunityLength = 64;
constexpr size_t kMaxOidParts = 128;

bool isHostCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A leading '-' or '.' is refused, and so is any character outside the host set, which rules out
// slashes, spaces and the brackets of an IPv6 literal.
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength || host.front() == '-' || host.front() == '.') {
    return false;
  }
  for (char c : host) {
    if (!isHostCharacter(c)) return false;
  }
  return true;
}

// Decimal digits only, 1 to 65535.
std::optional<uint16_t> parsePort(const std::string& text) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range check. A
  // sign is not a digit, so "+5" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A host name's first IPv4 address, waited for at most `timeout`. The look-up runs on a thread
// of its own that is left to finish when the wait gives up (a resolver call cannot be stopped);
// the state it writes is shared, so it never outlives what it touches.
std::optional<in_addr> resolveHost(const std::string& host, std::chrono::milliseconds timeout) {
  in_addr address{};
  // An IPv4 literal is answered at once, without a thread or a resolver call.
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;

  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<in_addr> address;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // Both captures are copies: after a time-out the caller's host string and its pointer to the
    // state may be gone while the look-up still runs.
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* found = nullptr;
      std::optional<in_addr> result;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr &&
          found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
        result = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      }
      if (found != nullptr) freeaddrinfo(found);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->address = result;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started; the caller sees the same result as for a host that did not
    // resolve.
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers a look-up that finished before the wait began, as well as spurious
  // wake-ups.
  if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
    LOQ1_TRACE(loq1::kError, "Error: trap host <%s> not resolved within %lld ms", host.c_str(),
               static_cast<long long>(timeout.count()));
    return std::nullopt;
  }
  if (!lookup->address) LOQ1_TRACE(loq1::kError, "Error: trap host <%s> not resolved", host.c_str());
  return lookup->address;
}

// The library is set up once, so that it reads no configuration and keeps no state of its own
// on disk for this process.
void setUpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    // No init_snmp: it would load MIB files, which a trap with numeric OIDs does not need.
  });
}

// Converts part by part, because the library's oid element is a type of its own and the vector's
// memory cannot simply be passed on as it is.
std::vector<oid> toLibraryOid(const std::vector<uint32_t>& parts) {
  return std::vector<oid>(parts.begin(), parts.end());
}

// Hundredths of a second since the first trap of the process.
u_long upTime() {
  // Initialised before the second clock reading, so the first trap reports 0. Later, 12345 ms give
  // 1234 ticks; the modulo wraps the count at 2^32, as the 32-bit TimeTicks type requires.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<u_long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10 % 0x100000000LL);
}

// Lets a unique_ptr own the session, so that each return after the opening closes it and, with it,
// the transport.
struct SessionClose {
  void operator()(void* session) const { snmp_sess_close(session); }
};

}  // namespace

std::optional<TrapPeer> parseTrapDestination(const std::string& destination) {
  TrapPeer peer;
  size_t colon = destination.find(':');
  if (colon == std::string::npos) {
    peer.host = destination;
  } else {
    peer.host = destination.substr(0, colon);
    auto port = parsePort(destination.substr(colon + 1));
    if (!port) return std::nullopt;
    peer.port = *port;
  }
  if (!validHost(peer.host)) return std::nullopt;
  return peer;
}

std::optional<std::vector<uint32_t>> parseNumericOid(const std::string& text) {
  std::vector<uint32_t> parts;
  size_t position = 0;
  // The comparison includes the end of the text so that a trailing dot is noticed: in "1." the
  // second round starts at position 2, finds an empty part and refuses it. After a normal last
  // part, position is size + 1 and the loop ends.
  while (position <= text.size()) {
    size_t end = text.find('.', position);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(position, end - position);
    // Ten digits are enough for 4294967295 and fit easily in 64 bits, so the range check below
    // sees the true value.
    if (part.empty() || part.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    parts.push_back(static_cast<uint32_t>(value));
    if (parts.size() > kMaxOidParts) return std::nullopt;
    position = end + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

const TrapSettings& TrapSettings::fromEnvironment() {
  static const TrapSettings settings = [] {
    TrapSettings read;
    if (const char* community = VEN1_GetEnv("ZOXS_TRAP_COMMUNITY", nullptr)) {
      size_t length = std::strlen(community);
      if (length >= 1 && length <= kMaxCommunityLength) {
        read.community = community;
      } else {
        LOQ1_TRACE(loq1::kError,
                   "Warning: ZOXS_TRAP_COMMUNITY must have 1 to %zu characters; the default is "
                   "in effect.",
                   kMaxCommunityLength);
      }
    }
    if (const char* enterprise = VEN1_GetEnv("ZOXS_TRAP_ENTERPRISE", nullptr)) {
      auto parsed = parseNumericOid(enterprise);
      // One part fewer than the parser's limit, since sendTrap appends a 1 for the text's varbind:
      // 127 parts become 128.
      if (parsed && parsed->size() < kMaxOidParts) {
        read.enterprise = enterprise;
      } else {
        LOQ1_TRACE(loq1::kError,
                   "Warning: ZOXS_TRAP_ENTERPRISE <%s> is not a numeric OID; %s is in effect.",
                   enterprise, read.enterprise.c_str());
      }
    }
    return read;
  }();
  return settings;
}

int sendTrap(const TrapSettings& settings, const char* destination, const char* text) {
  if (destination == nullptr || text == nullptr) return -1;
  auto peer = parseTrapDestination(destination);
  if (!peer) {
    LOQ1_TRACE(loq1::kError, "Error: trap destination <%s> refused: \"host\" or \"host:port\" expected",
               destination);
    return -1;
  }
  auto enterprise = parseNumericOid(settings.enterprise);
  // Checked here too, because a caller can pass settings that did not come from fromEnvironment.
  if (!enterprise || enterprise->size() >= kMaxOidParts || settings.community.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: trap settings not usable (enterprise <%s>)",
               settings.enterprise.c_str());
    return -1;
  }
  // Done before the mutex is taken, so that a slow look-up does not hold up traps to other hosts.
  auto address = resolveHost(peer->host, settings.resolveTimeout);
  if (!address) return -1;

  setUpLibrary();
  // The library's session set-up shares state between threads; traps are few, so one at a time.
  static std::mutex libraryMutex;
  std::lock_guard<std::mutex> libraryLock(libraryMutex);
  netsnmp_ep endpoint{};
  endpoint.a.sin.sin_family = AF_INET;
  endpoint.a.sin.sin_addr = *address;
  endpoint.a.sin.sin_port = htons(peer->port);
  // The 0 marks the address as the remote peer to send to, not a local one to listen on.
  netsnmp_transport* transport = netsnmp_udp_transport(&endpoint, 0);
  if (transport == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: no UDP transport for trap destination <%s>", destination);
    return -1;
  }
  netsnmp_session setup;
  snmp_sess_init(&setup);
  setup.version = SNMP_VERSION_2c;
  // The session's community field is a pointer to non-const bytes, hence a local copy, declared
  // before the session so that it outlives it.
  std::string community = settings.community;
  setup.community = reinterpret_cast<u_char*>(community.data());
  setup.community_len = community.size();
  // The session takes the transport, also when it cannot be opened.
  std::unique_ptr<void, SessionClose> session(snmp_sess_add(&setup, transport, nullptr, nullptr));
  if (!session) {
    LOQ1_TRACE(loq1::kError, "Error: SNMP session for trap destination <%s> not opened", destination);
    return -1;
  }

  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
  if (pdu == nullptr) return -1;
  static const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  static const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  u_long ticks = upTime();
  // With the enterprise 1.3.6.1.3.1 the trap OID is just that, and the text goes under
  // 1.3.6.1.3.1.1.
  std::vector<oid> trapOid = toLibraryOid(*enterprise);
  std::vector<oid> textOid = trapOid;
  textOid.push_back(1);
  // A v2c trap must begin with sysUpTime.0 and snmpTrapOID.0 in this order; the text follows. The
  // chain stops at the first variable that cannot be added.
  bool built =
      snmp_pdu_add_variable(pdu, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS,
                            &ticks, sizeof(ticks)) != nullptr &&
      snmp_pdu_add_variable(pdu, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                            trapOid.data(), trapOid.size() * sizeof(oid)) != nullptr &&
      snmp_pdu_add_variable(pdu, textOid.data(), textOid.size(), ASN_OCTET_STR, text,
                            std::strlen(text)) != nullptr;
  // A successful send hands the PDU to the library, which frees it; after a failure it is still
  // owned here. Freeing it on both paths would be a double free.
  if (!built || snmp_sess_send(session.get(), pdu) == 0) {
    snmp_free_pdu(pdu);
    LOQ1_TRACE(loq1::kError, "Error: trap to <%s> not sent", destination);
    return -1;
  }
  LOQ1_TRACE(loq1::kFlow, "Trap sent to <%s>", destination);
  // Traps are not acknowledged, so 0 means that the datagram was handed to the system, not that a
  // receiver got it.
  return 0;
}

}  // namespace zoxs

int ZOXS_RapidTrapEmit(const char* destination, const char* text) {
  return zoxs::sendTrap(zoxs::TrapSettings::fromEnvironment(), destination, text);
}
