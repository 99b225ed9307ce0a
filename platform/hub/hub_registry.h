// The hub registry file: which hubs exist, how the location broker answers for them, where their
// databases are, their probe attribute values and their users. Text, one setting a line:
//
//   # comment
//   hub HUB_ALPHA                      starts an entry (the name as SQL1_LbLookup is asked for it)
//   socket ip.pipe:#127.0.0.1[1918]    the socket text the lookup answers
//   node HUB_ALPHA                     the hub's node name
//   database alpha                     database directory; relative to the registry file's folder
//   local yes                          this entry is the local hub (at most one)
//   attribute 103 610                  probe attribute value (ids 11 12 100 103 108 110 111 112)
//   user SYSADMIN pbkdf2-sha256$20000$<salt hex>$<hash hex>
//
// Blanks around values are removed; a value runs to the end of its line. Probe attributes that an
// entry does not give take the defaults of a current hub that does not validate users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hub {

struct HubUser {
  std::string name;
  std::string passwordHash;  // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
};

struct HubEntry {
  std::string name;
  std::string socket;
  std::string node;
  std::string database;  // as written in the file
  bool local = false;
  std::map<int32_t, int32_t> attributes;  // every probe id, defaults filled in
  std::vector<HubUser> users;
};

// Probe attribute ids and their defaults.
const std::map<int32_t, int32_t>& defaultProbeAttributes();

struct HubRegistry {
  std::vector<HubEntry> hubs;

  HubEntry* find(const std::string& name);
  const HubEntry* find(const std::string& name) const;
  const HubEntry* findBySocket(const std::string& socket) const;
  const HubEntry* local() const;
};

// Reads the file. A missing file is an empty registry; an unreadable one or a malformed line
// (unknown key, a setting before the first "hub", a bad number, an unknown attribute id, a second
// local hub, a duplicate hub name) gives nullopt with the reason in *error.
std::optional<HubRegistry> loadRegistry(const std::filesystem::path& file, std::string* error);
// Writes the file in full through a temporary file and a rename, readable by its owner only (it
// holds the users' password hashes). False with *error on failure.
bool saveRegistry(const std::filesystem::path& file, const HubRegistry& registry, std::string* error);

// The database directory of an entry: its "database" value, relative to the registry file's folder.
std::filesystem::path databaseDirectory(const std::filesystem::path& registryFile,
                                        const HubEntry& entry);

// An application name, which names a database file and its schema: 1 to 9 letters, digits or
// "_", starting with a letter; not MAIN or TEMP (SQLite's own schemas).
bool isApplicationName(const std::string& name);

// Salted password hashes (PBKDF2-HMAC-SHA256, 16-byte random salt).
std::string hashPassword(const std::string& password);
bool checkPassword(const std::string& password, const std::string& hash);

// SQLite's process-wide settings, made once before its first use by this layer: no memory
// statistics (they keep one mutex that every allocation of every connection takes).
void configureSqlite();

}  // namespace hub
