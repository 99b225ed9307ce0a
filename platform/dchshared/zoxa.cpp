/*
 * Process-wide helpers around small pieces of shared state: an instance name, a published port and
 * the set of connections the process has registered as its own. The name and the connection set
 * each have their own mutex, while the port is a single atomic, so no call here needs two of these
 * locks at once. The rest reads settings from the environment, wraps locking with trace lines and
 * turns exceptions into return codes, and builds, shortens and splits subnode names.
 */
#include "platform/dchshared/zoxa.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/trace/trace.h"

namespace {
std::mutex instanceMutex;
std::string& instanceName() {
  static std::string* name = new std::string();  // never destroyed: read until exit
  return *name;
}
}  // namespace

void ZOXA_SetInstanceName(const char* name) {
  std::lock_guard<std::mutex> lock(instanceMutex);
  instanceName() = name != nullptr ? name : "";
}

// Returns a copy made under the lock, so a later change of the name cannot disturb the caller.
std::string ZOXA_GetInstanceName() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  return instanceName();
}

namespace {
// Stays 0 until a port has been published.
std::atomic<uint16_t> publishedDchPort{0};
}  // namespace

void ZOXA_SetPublishedDchPort(uint16_t port) { publishedDchPort.store(port); }

uint16_t ZOXA_GetPublishedDchPort() { return publishedDchPort.load(); }

namespace {
// A multiset, because the same pair of ends may be registered more than once and each registration
// needs its own removal.
struct OwnConnections {
  std::mutex mutex;
  std::multiset<std::pair<uint64_t, uint64_t>> ends;
};
OwnConnections& ownConnections() {
  static OwnConnections* own = new OwnConnections();  // never destroyed: used during exit
  return *own;
}
// An end by its address and port only: the padding of a socket address says nothing.
uint64_t endKey(const sockaddr_in& end) {
  // The 32-bit address sits above the 16-bit port, so two different ends never share a key. Both
  // stay in network byte order, which is enough for comparing.
  return (uint64_t{end.sin_addr.s_addr} << 16) | end.sin_port;
}
std::pair<uint64_t, uint64_t> connectionKey(const sockaddr_in& local, const sockaddr_in& remote) {
  return {endKey(local), endKey(remote)};
}
}  // namespace

void ZOXA_RegisterOwnConnection(const sockaddr_in& local, const sockaddr_in& remote) {
  OwnConnections& own = ownConnections();
  std::lock_guard<std::mutex> lock(own.mutex);
  own.ends.insert(connectionKey(local, remote));
}

void ZOXA_UnregisterOwnConnection(const sockaddr_in& local, const sockaddr_in& remote) {
  OwnConnections& own = ownConnections();
  std::lock_guard<std::mutex> lock(own.mutex);
  // Erasing through the iterator takes out one entry; erasing by key would remove every equal one.
  // A pair registered twice is therefore still found after one removal. An unknown pair is
  // ignored.
  auto found = own.ends.find(connectionKey(local, remote));
  if (found != own.ends.end()) own.ends.erase(found);
}

// The order of the ends matters: a connection registered as (A, B) is not found as (B, A).
bool ZOXA_IsOwnConnection(const sockaddr_in& local, const sockaddr_in& remote) {
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return false;
  OwnConnections& own = ownConnections();
  std::lock_guard<std::mutex> lock(own.mutex);
  return own.ends.count(connectionKey(local, remote)) != 0;
}

// The value is read anew on each call and compared as exact text, so "01" is reported and treated
// as 1 through the fallback, not by parsing.
int ZOXA_GetIPCtype() {
  const char* value = VEN1_GetEnv("ZOXA_DCH_IPCTYPE", nullptr);
  if (value == nullptr) return 1;
  if (std::strcmp(value, "1") == 0) return 1;
  if (std::strcmp(value, "2") == 0) return 2;
  LOQ1_TRACE(loq1::kError, "Warning: ZOXA_DCH_IPCTYPE value <%s> is not 1 or 2, using 1 (sockets)",
             value);
  return 1;
}

int XO_Debug() {
  const char* value = VEN1_GetEnv("ZOXA_DEBUG", nullptr);
  if (value == nullptr) return 0;
  if (std::strcmp(value, "0") == 0) return 0;
  if (std::strcmp(value, "1") == 0) return 1;
  if (std::strcmp(value, "2") == 0) return 2;
  LOQ1_TRACE(loq1::kError, "Warning: ZOXA_DEBUG value <%s> is not 0, 1 or 2, using 0", value);
  return 0;
}

zeg::Mutex& ZOXA_GetEnvVarsInitLock() {
  static zeg::Mutex* lock = new zeg::Mutex();  // never destroyed: threads may take it at exit
  return *lock;
}

// Returns 0 with the mutex held, or a nonzero code without it. A caller that ignores the result
// could go on to unlock a mutex it does not hold.
int ZOXA_GetLock(zeg::Mutex& mutex, const void* owner) {
  try {
    mutex.lock();
  } catch (const std::system_error& e) {
    LOQ1_TRACE(loq1::kError, "Error: lock @%p for @%p failed: %s", static_cast<void*>(&mutex),
               owner, e.what());
    // An exception carrying code 0 becomes -1, so that a failure cannot look like success.
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  LOQ1_TRACE(loq1::kStorage, "Lock @%p taken by @%p", static_cast<void*>(&mutex), owner);
  return 0;
}

int ZOXA_GetLock(zeg::Mutex* mutex, const void* owner) {
  if (mutex == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: lock is NULL for @%p", owner);
    return -1;
  }
  return ZOXA_GetLock(*mutex, owner);
}

int ZOXA_ReleaseLock(zeg::Mutex& mutex, const void* owner) {
  mutex.unlock();
  // Traced after the unlock to keep the hold short, so another thread's "taken" line may appear
  // before this one. Just the address of the mutex is used here.
  LOQ1_TRACE(loq1::kStorage, "Lock @%p released by @%p", static_cast<void*>(&mutex), owner);
  return 0;
}

int ZOXA_ReleaseLock(zeg::Mutex* mutex, const void* owner) {
  if (mutex == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: lock is NULL for @%p", owner);
    return -1;
  }
  return ZOXA_ReleaseLock(*mutex, owner);
}

// Hashes the name with 32-bit FNV-1a, whose multiplication wraps by design, and writes the
// remainder modulo 36^5 as exactly five base-36 digits. Different names can give the same text. A
// null name gives an empty string instead of five digits.
std::string ZOXA_ComputeChecksumOnAttrGroup(const char* groupName) {
  if (groupName == nullptr) return "";
  uint32_t hash = 2166136261u;
  for (const char* p = groupName; *p != '\0'; ++p) {
    hash ^= static_cast<uint8_t>(*p);
    hash *= 16777619u;
  }
  constexpr uint32_t kBase = 36;
  constexpr uint32_t kModulus = kBase * kBase * kBase * kBase * kBase;
  uint32_t value = hash % kModulus;
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(5, '0');
  // Fills from the last digit backwards; leading places keep their '0'. A value of 37 gives
  // "00011".
  for (int i = 4; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[value % kBase];
    value /= kBase;
  }
  return text;
}

// Builds source:application+release+suffix and shortens it to kSubnodeNameMax by cutting the
// source first, then the application, then the suffix; the colon and the release are never cut.
// subnodeName needs room for kSubnodeNameMax characters and a terminator, and untouchedName, when
// given, for kSubnodeNameUntouchedMax and a terminator. On -1 neither buffer is written.
int ZOXA_SetSubnodeName(const char* application, const char* /*group*/, const char* source,
                        const char* release, char* subnodeName, char* untouchedName,
                        const char* suffix) {
  if (application == nullptr || source == nullptr || release == nullptr ||
      subnodeName == nullptr || *application == '\0' || *source == '\0' ||
      std::strlen(release) != 2) {
    LOQ1_TRACE(loq1::kError, "Error: cannot build subnode name from <%s> <%s> <%s>",
               application != nullptr ? application : "(null)",
               source != nullptr ? source : "(null)", release != nullptr ? release : "(null)");
    return -1;
  }
  std::string sourcePart(source);
  std::string applicationPart(application);
  std::string suffixPart(suffix != nullptr ? suffix : "");
  std::string full = sourcePart + ":" + applicationPart + release + suffixPart;

  if (untouchedName != nullptr) {
    // Taken before any shortening below, and bounded by its own limit.
    std::string untouched = full.substr(0, kSubnodeNameUntouchedMax);
    std::memcpy(untouchedName, untouched.c_str(), untouched.size() + 1);
  }

  size_t excess = full.size() > kSubnodeNameMax ? full.size() - kSubnodeNameMax : 0;
  if (excess > 0) {
    // The source loses characters from its front and keeps at least its last one; it was checked
    // as non-empty, so the subtraction cannot wrap. With a limit of 32, a source of 30, an
    // application of 5 and a release of 2 make 38, so the source drops its first 6.
    size_t cut = std::min(excess, sourcePart.size() - 1);
    sourcePart.erase(0, cut);
    excess -= cut;
  }
  // The application loses characters from its end, down to 3. The size test also keeps the
  // unsigned subtraction from wrapping for shorter names. A source of 5 and an application of 30
  // leave 1 and 28 at a limit of 32.
  if (excess > 0 && applicationPart.size() > 3) {
    size_t cut = std::min(excess, applicationPart.size() - 3);
    applicationPart.resize(applicationPart.size() - cut);
    excess -= cut;
  }
  if (excess > 0) {
    // Reached once source and application are at their minimum; the suffix may disappear entirely.
    size_t cut = std::min(excess, suffixPart.size());
    suffixPart.resize(suffixPart.size() - cut);
    excess -= cut;
  }
  // Source and application keep at least 4 characters with ":" and release: 7 of 32.
  std::string name = sourcePart + ":" + applicationPart + release + suffixPart;
  if (name.size() != full.size()) {
    LOQ1_TRACE(loq1::kDetail, "Subnode name <%s> shortened to <%s>", full.c_str(), name.c_str());
  }
  std::memcpy(subnodeName, name.c_str(), name.size() + 1);
  return 0;
}

std::string ZOXA_GetSrcNameFromSubNodeName(const char* subnodeName) {
  if (subnodeName == nullptr) return "";
  std::string name(subnodeName);
  // Splits at the last colon, so a source may hold colons itself: "a:b:ABC01" gives "a:b". An
  // empty source, or fewer than 3 characters after the colon, gives an empty result. A source
  // shortened when the name was built comes back shortened.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos || colon == 0 || name.size() - colon - 1 < 3) return "";
  return name.substr(0, colon);
}

std::string ZOXA_GetApplKeyFromSubNodeName(const char* subnodeName) {
  if (subnodeName == nullptr) return "";
  std::string name(subnodeName);
  size_t colon = name.rfind(':');
  // The same test as in ZOXA_GetSrcNameFromSubNodeName, so a given name yields both parts or
  // neither.
  if (colon == std::string::npos || colon == 0 || name.size() - colon - 1 < 3) return "";
  // Shortening leaves the first 3 characters of an application in place, so this key is the same
  // for full and shortened names: "host:ABCDE01" gives "ABC".
  return name.substr(colon + 1, 3);
}
