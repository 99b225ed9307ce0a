/*
 * Reads, writes and searches the list of hubs, and makes and checks the password hashes of their
 * users. loadRegistry takes a text of one setting per line, in which a hub line opens an entry and
 * the lines after it fill that entry; saveRegistry writes the same form back, leaving out
 * attributes that still have their default. hashPassword and checkPassword share a text format
 * that carries its own iteration count and salt. configureSqlite has to run before SQLite is first
 * used in the process.
 */
#include "platform/hub/hub_registry.h"

#include <sqlite3.h>

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"

namespace hub {
namespace {

// Used for new hashes only; checkPassword takes the count from the stored text, so this can change
// and old hashes still match.
constexpr int kIterations = 20000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Base 0 lets a number be written as 16, 0x10 or 020. An empty text is refused first, as strtoll
// would leave end on its closing zero and give 0.
bool parseInt32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

std::string toHex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// An empty text succeeds with no bytes, so callers have to test for that. The digits a3 give 10 *
// 16 + 3 = 163.
bool fromHex(const std::string& text, std::vector<unsigned char>* out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// hash needs room for kHashBytes bytes.
bool derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* hash) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(kHashBytes), hash) == 1;
}

}  // namespace

// These are also the ids loadRegistry accepts, and saveRegistry omits values equal to them.
// Changing a value here thus changes what an already saved registry without that line means.
const std::map<int32_t, int32_t>& defaultProbeAttributes() {
  // A current hub that does not validate users: versions above 350, 103 at least 400, 11 and 12
  // at least 1, 112 = 0.
  static const std::map<int32_t, int32_t> defaults{{11, 1},    {12, 1},    {100, 610}, {103, 610},
                                                   {108, 0},   {110, 610}, {111, 0},   {112, 0}};
  return defaults;
}

// The pointer is to the entry inside hubs, so it must not be kept across changes to that list.
HubEntry* HubRegistry::find(const std::string& name) {
  for (HubEntry& e : hubs)
    if (e.name == name) return &e;
  return nullptr;
}
const HubEntry* HubRegistry::find(const std::string& name) const {
  return const_cast<HubRegistry*>(this)->find(name);
}
// Hubs without a socket are skipped, so an empty name finds none of them.
const HubEntry* HubRegistry::findBySocket(const std::string& socket) const {
  for (const HubEntry& e : hubs)
    if (!e.socket.empty() && e.socket == socket) return &e;
  return nullptr;
}
const HubEntry* HubRegistry::local() const {
  for (const HubEntry& e : hubs)
    if (e.local) return &e;
  return nullptr;
}

namespace {
// Far above any registry of hubs a machine holds.
constexpr size_t kMaxRegistryFileSize = 4 * 1024 * 1024;
}  // namespace

std::optional<HubRegistry> loadRegistry(const std::filesystem::path& file, std::string* error) {
  HubRegistry registry;
  // Opened without waiting and read only when it is a bounded regular file: a FIFO or a device
  // in its place never holds a server's start up.
  std::string text;
  if (int problem = fileaccess::readBoundedFile(file.string(), kMaxRegistryFileSize, &text);
      problem != 0) {
    // No file yet means an empty registry, not an error.
    if (problem == ENOENT) return registry;
    *error = "cannot read " + file.string() + ": " + std::strerror(problem);
    return std::nullopt;
  }
  std::istringstream in(text);
  std::string line;
  int lineNumber = 0;
  auto fail = [&](const std::string& why) {
    *error = file.string() + " line " + std::to_string(lineNumber) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++lineNumber;
    line = trim(line);
    // A # starts a comment only at the head of a line; after a value it belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find_first_of(" \t");
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? std::string() : trim(line.substr(blank));
    if (key == "hub") {
      if (value.empty()) return fail("hub without a name");
      if (registry.find(value)) return fail("hub " + value + " given twice");
      HubEntry entry;
      entry.name = value;
      entry.attributes = defaultProbeAttributes();
      registry.hubs.push_back(std::move(entry));
      continue;
    }
    if (registry.hubs.empty()) return fail("\"" + key + "\" before the first hub");
    HubEntry& entry = registry.hubs.back();
    if (key == "socket") {
      entry.socket = value;
    } else if (key == "node") {
      entry.node = value;
    } else if (key == "database") {
      entry.database = value;
    } else if (key == "local") {
      if (value != "yes" && value != "no") return fail("local takes yes or no");
      entry.local = value == "yes";
      if (entry.local) {
        // Entries are compared by address, so repeating local yes in the same hub is accepted.
        for (const HubEntry& other : registry.hubs)
          if (&other != &entry && other.local) return fail("a second local hub");
      }
    } else if (key == "attribute") {
      std::istringstream words(value);
      std::string idText, valueText, extra;
      words >> idText >> valueText >> extra;
      int32_t id = 0, v = 0;
      if (!parseInt32(idText, &id) || !parseInt32(valueText, &v) || !extra.empty())
        return fail("attribute takes an id and a number");
      if (!defaultProbeAttributes().count(id)) return fail("unknown attribute id " + idText);
      entry.attributes[id] = v;
    } else if (key == "user") {
      std::istringstream words(value);
      HubUser user;
      std::string extra;
      words >> user.name >> user.passwordHash >> extra;
      if (user.name.empty() || user.passwordHash.empty() || !extra.empty())
        return fail("user takes a name and a password hash");
      // A repeated user replaces the earlier hash; the cleared name then keeps the user from being
      // added again below.
      for (HubUser& u : entry.users) {
        if (u.name == user.name) {
          u = user;
          user.name.clear();
        }
      }
      if (!user.name.empty()) entry.users.push_back(user);
    } else {
      return fail("unknown setting \"" + key + "\"");
    }
  }
  return registry;
}

bool saveRegistry(const std::filesystem::path& file, const HubRegistry& registry,
                  std::string* error) {
  std::ostringstream out;
  out << "# Hub registry: see platform/hub/hub_registry.h\n";
  for (const HubEntry& e : registry.hubs) {
    out << "hub " << e.name << "\n";
    if (!e.socket.empty()) out << "socket " << e.socket << "\n";
    if (!e.node.empty()) out << "node " << e.node << "\n";
    if (!e.database.empty()) out << "database " << e.database << "\n";
    if (e.local) out << "local yes\n";
    // With the default 610 for id 100, a stored 610 writes nothing and 620 writes attribute 100
    // 620.
    for (const auto& [id, value] : e.attributes) {
      auto d = defaultProbeAttributes().find(id);
      if (d == defaultProbeAttributes().end() || d->second != value)
        out << "attribute " << id << " " << value << "\n";
    }
    for (const HubUser& u : e.users) out << "user " << u.name << " " << u.passwordHash << "\n";
  }
  // It holds the users' password hashes: readable by its owner only.
  if (!zox::replaceFileAtomically(file.string(), out.str(), 0600)) {
    *error = "cannot write " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Without a database setting the hub's name is the directory. For the file /srv/a/hubs and the
// name HUB the result is /srv/a/HUB; an absolute path is taken as it is.
std::filesystem::path databaseDirectory(const std::filesystem::path& registryFile,
                                        const HubEntry& entry) {
  std::filesystem::path db(entry.database.empty() ? entry.name : entry.database);
  if (db.is_absolute()) return db;
  return registryFile.parent_path() / db;
}

bool isApplicationName(const std::string& name) {
  if (name.empty() || name.size() > 9 || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  // SQLite uses main and temp for its own schemas whatever their letter case, hence strcasecmp.
  return strcasecmp(name.c_str(), "MAIN") != 0 && strcasecmp(name.c_str(), "TEMP") != 0;
}

// An empty result means the random source or the derivation failed. Each call draws a new salt, so
// one password gives different texts.
std::string hashPassword(const std::string& password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  unsigned char hash[kHashBytes];
  if (!derive(password, salt, kIterations, hash)) return {};
  std::string out = "pbkdf2-sha256$" + std::to_string(kIterations) + "$" +
                    toHex(salt.data(), salt.size()) + "$" + toHex(hash, kHashBytes);
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

bool checkPassword(const std::string& password, const std::string& stored) {
  // pbkdf2-sha256$<iterations>$<salt>$<hash>
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(stored);
  while (std::getline(in, part, '$')) parts.push_back(part);
  // A text with nothing after the last $ yields three parts and is refused here.
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int32_t iterations = 0;
  // The count comes from the stored text, and the upper bound limits how long one check can take.
  if (!parseInt32(parts[1], &iterations) || iterations < 1000 || iterations > 10000000) return false;
  std::vector<unsigned char> salt, expected;
  // The comparison below reads kHashBytes from both sides, so a shorter hash has to be refused
  // here.
  if (!fromHex(parts[2], &salt) || salt.empty() || !fromHex(parts[3], &expected) ||
      expected.size() != kHashBytes)
    return false;
  unsigned char hash[kHashBytes];
  if (!derive(password, salt, iterations, hash)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool same = CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
  // OPENSSL_cleanse is not optimised away, as a plain memset before the return could be.
  OPENSSL_cleanse(hash, sizeof hash);
  return same;
}

void configureSqlite() {
  static std::once_flag once;
  // sqlite3_config works only before the library is initialised and is not thread-safe, so it runs
  // once, and callers have to come here before they open a database. The setting turns off
  // SQLite's memory statistics.
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace hub
