// A file-backed registry of keys and typed values, in place of the system registry.
//
// Keys form a tree under two predefined roots (the local machine and the current user); each key
// holds named values of the types below. Key and value names are found without regard to ASCII
// case and keep the case they were created with. Status codes are the system registry's error
// numbers, so callers test the same numbers they would test there.
//
// Storage (see README.md): the root directory comes from the setting ZOX0_REGISTRY_DIR (read once;
// tests call setRootDirectory). A key is a directory, its values one file that is rewritten whole
// (temporary file, fsync, rename) under an advisory lock on the key, so processes that set values
// of one key at the same time lose none of them; readers never lock and see one whole version.
// Creating and deleting keys is serialised by a lock on the root directory.
//
// Every function may be called from several threads and processes at once. A Key is a plain
// value (where the key lives); it holds no open file and needs no closing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace registry {

// Status codes: the system registry's error numbers.
using Status = int32_t;
constexpr Status ERROR_SUCCESS = 0;
constexpr Status ERROR_FILE_NOT_FOUND = 2;        // no such key or value
constexpr Status ERROR_ACCESS_DENIED = 5;         // no rights; or a key to delete has subkeys
constexpr Status ERROR_INVALID_PARAMETER = 87;    // a refused name, or a value too large
constexpr Status ERROR_DISK_FULL = 112;
constexpr Status ERROR_MORE_DATA = 234;           // the caller's buffer is too small
constexpr Status ERROR_NO_MORE_ITEMS = 259;       // enumeration past the last item
constexpr Status ERROR_REGISTRY_CORRUPT = 1015;   // a values file damaged on disk
constexpr Status ERROR_REGISTRY_IO_FAILED = 1016; // any other failure of the file system
constexpr Status ERROR_KEY_DELETED = 1018;        // the key was deleted after it was opened
constexpr Status ERROR_UNSUPPORTED_TYPE = 1630;   // a typed query met a value of another type
constexpr Status ERROR_NOT_ENOUGH_QUOTA = 1816;   // the key's values would exceed kMaxKeyBytes

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;         // text with its terminating zero byte
constexpr uint32_t REG_EXPAND_SZ = 2;  // text holding %NAME% references to the environment
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;      // 32 bits, little-endian
constexpr uint32_t REG_MULTI_SZ = 7;   // texts, each ended by a zero byte, then one more zero byte

// Limits. A key or value name longer than these, or a value larger, is refused with
// ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameLength = 255;     // one component of a key path
constexpr size_t kMaxKeyPathLength = 4096;    // a whole relative key path
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxValueBytes = 1024 * 1024;
constexpr size_t kMaxKeyBytes = 16 * 1024 * 1024;  // all values of one key, as stored

enum class RootKey { kLocalMachine, kCurrentUser };

// Where a key lives. Made from a root (valid at once) or by openKey / createKey.
class Key {
 public:
  Key() = default;
  Key(RootKey root);  // NOLINT: implicit, so a root can be passed wherever a key is expected

  bool isOpen() const { return !directory_.empty(); }
  // The key's directory on disk.
  const std::string& directory() const { return directory_; }

 private:
  friend struct KeyAccess;
  std::string root_;       // the registry root directory the key belongs to
  std::string directory_;  // root_ + "/" + root key name [+ "/" + subkey directories]
};

// The registry's root directory: set by setRootDirectory, else ZOX0_REGISTRY_DIR, else
// "/var/lib/dacoru/registry". An empty text returns to the setting. Keys opened before a change
// stay where they were.
void setRootDirectory(const std::string& directory);
std::string rootDirectory();

// Key paths are relative to `parent`, components separated by "\". A component that is empty,
// begins with ".", holds "/" or a control character, or is longer than kMaxKeyNameLength is
// refused with ERROR_INVALID_PARAMETER. An empty path means `parent` itself.

// Opens an existing key: ERROR_FILE_NOT_FOUND when any component is missing.
Status openKey(const Key& parent, const std::string& subKey, Key* key);

// Opens the key, creating it and every missing component (with the names as given). *created,
// when given, tells whether the last component was made.
Status createKey(const Key& parent, const std::string& subKey, Key* key, bool* created = nullptr);

// Deletes the key `subKey` (not empty) below `parent` with its values; ERROR_ACCESS_DENIED when
// it has subkeys, ERROR_FILE_NOT_FOUND when it does not exist.
Status deleteKey(const Key& parent, const std::string& subKey);

// Value names: at most kMaxValueNameLength bytes, no control characters; "" is the key's default
// value.

// Reads a value. *type (when given) gets its type. With data null, *size (when given) gets the
// number of bytes the value needs. With data, *size is the buffer's size on entry and the value's
// size on return; a buffer too small gives ERROR_MORE_DATA and the needed size, and is left as it
// was.
Status queryValue(const Key& key, const std::string& name, uint32_t* type, void* data,
                  uint32_t* size);

// A REG_SZ or REG_EXPAND_SZ value as text (without its terminating zero bytes); with `expand`,
// a REG_EXPAND_SZ value has its %NAME% references replaced from the environment. Other types
// give ERROR_UNSUPPORTED_TYPE. *type, when given, gets the stored type.
Status queryString(const Key& key, const std::string& name, std::string* value,
                   bool expand = false, uint32_t* type = nullptr);
// A REG_MULTI_SZ value as its texts; a REG_DWORD value.
Status queryMultiString(const Key& key, const std::string& name, std::vector<std::string>* values);
Status queryDword(const Key& key, const std::string& name, uint32_t* value);

// Sets a value (created, or replaced in place keeping its first name's case).
Status setValue(const Key& key, const std::string& name, uint32_t type, const void* data,
                uint32_t size);
// REG_SZ (or REG_EXPAND_SZ) with one terminating zero byte.
Status setString(const Key& key, const std::string& name, const std::string& value,
                 uint32_t type = REG_SZ);
// REG_MULTI_SZ; a text holding a zero byte is refused (ERROR_INVALID_PARAMETER).
Status setMultiString(const Key& key, const std::string& name,
                      const std::vector<std::string>& values);
Status setDword(const Key& key, const std::string& name, uint32_t value);

// Reads, changes and writes one value under the key's lock, so that no other writer comes in
// between. `change` gets whether the value exists, its type and bytes (REG_NONE and empty when it
// does not); it answers ERROR_SUCCESS to have them written, or any other status to leave the
// value as it was (that status is then the result).
using ValueChange = std::function<Status(bool exists, uint32_t* type, std::string* data)>;
Status modifyValue(const Key& key, const std::string& name, const ValueChange& change);

Status deleteValue(const Key& key, const std::string& name);

// Subkey names sorted without regard to case (byte order between names that differ only in
// case); enumKey gives the one at `index`, ERROR_NO_MORE_ITEMS past the last.
Status enumKeys(const Key& key, std::vector<std::string>* names);
Status enumKey(const Key& key, uint32_t index, std::string* name);

// Values in the order they were first set; ERROR_NO_MORE_ITEMS past the last.
Status enumValue(const Key& key, uint32_t index, std::string* name, uint32_t* type,
                 std::string* data);

// The text with every %NAME% whose variable is set replaced by its value; other text, unset
// names and a lone "%" stay as written.
std::string expandEnvironmentStrings(const std::string& text);

}  // namespace registry
