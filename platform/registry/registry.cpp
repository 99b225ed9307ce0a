/*
 * Stores a tree of keys as directories and keeps each key's values in one checksummed file inside
 * its directory. A key object is only a path, found component by component without regard to case
 * below one root directory. Value changes take the key's file lock, read the whole file, apply the
 * change and replace the file by a rename; readers take no lock, because the rename leaves them
 * either the old file or the new one. Creating and deleting keys exclude each other through a lock
 * in the root directory, which deletion takes before the key's own lock.
 */
#include "platform/registry/registry.h"

#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace registry {

// Lets the free functions here read a Key's root and fill in both paths after a successful lookup.
struct KeyAccess {
  static std::string& root(Key& key) { return key.root_; }
  static const std::string& root(const Key& key) { return key.root_; }
  static std::string& directory(Key& key) { return key.directory_; }
};

namespace {

constexpr char kDefaultRoot[] = "/var/lib/dacoru/registry";
constexpr char kValuesFile[] = ".values";
constexpr char kValuesTemporary[] = ".values.tmp";
constexpr char kLockFile[] = ".lock";
// Has no terminating zero, so sizeof gives exactly the eight bytes that are written and compared.
constexpr char kMagic[8] = {'Z', 'R', 'E', 'G', 'V', 'A', 'L', '1'};

std::mutex& rootMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by rootMutex. While it holds no value, the environment setting or the default applies.
std::optional<std::string>& rootOverride() {
  static std::optional<std::string> value;
  return value;
}

// The variable is read once, on first use; changing it later has no effect. An empty variable
// counts as unset.
const std::string& rootFromSetting() {
  static const std::string value = [] {
    const char* setting = std::getenv("ZOX0_REGISTRY_DIR");
    return std::string(setting != nullptr && *setting != '\0' ? setting : kDefaultRoot);
  }();
  return value;
}

// ENOTDIR counts as not found, because a path that runs through a plain file names no key. Codes
// without a case of their own become the general I/O failure.
Status statusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Letters fold to upper case, as the system's own sorted lists do (so "_" sorts after letters).
char foldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters fold; bytes of other characters must match exactly.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return foldAscii(x) == foldAscii(y); });
}

// Order without regard to case; names that differ only in case in byte order.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
  bool less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        return static_cast<unsigned char>(foldAscii(x)) < static_cast<unsigned char>(foldAscii(y));
      });
  if (less) return true;
  // The tie-break makes the order total: "ABC" always comes before "abc", whatever order the
  // directory is read in.
  if (equalIgnoringCase(a, b)) return a < b;
  return false;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Refusing a leading dot rules out "." and ".." and keeps key names apart from the store's own dot
// files; refusing "/" keeps a component inside its parent directory.
bool validKeyComponent(const std::string& name) {
  if (name.empty() || name.size() > kMaxKeyNameLength || name[0] == '.') return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || isControl(c); });
}

// Unlike a key component, a value name may be empty.
bool validValueName(const std::string& name) {
  return name.size() <= kMaxValueNameLength && std::none_of(name.begin(), name.end(), isControl);
}

// The components of a key path, or nullopt when one is refused.
std::optional<std::vector<std::string>> splitKeyPath(const std::string& path) {
  std::vector<std::string> components;
  // An empty path is valid and means the parent key itself, which is different from the refusal by
  // nullopt.
  if (path.empty()) return components;
  if (path.size() > kMaxKeyPathLength) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    // For "A\B" the first pass takes one character and continues at 2, and the second takes the
    // rest. A leading, doubled or trailing backslash yields an empty component, which is refused.
    std::string component = path.substr(start, end == std::string::npos ? end : end - start);
    if (!validKeyComponent(component)) return std::nullopt;
    components.push_back(std::move(component));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return components;
}

// lstat looks at the entry itself, so a link to a directory is not accepted as a key.
bool isDirectory(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The names of the subkey directories of `directory` (links and our own dot files left out).
Status listSubkeys(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The caller has already resolved this key, so a missing directory means that it was deleted
  // since.
  if (fd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : statusFromErrno(errno);
  // On success the stream owns the descriptor and closedir closes it; only the failure path closes
  // it by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return statusFromErrno(error);
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool directoryEntry = entry->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it has to be looked up.
    if (entry->d_type == DT_UNKNOWN) directoryEntry = isDirectory(directory + "/" + name);
    if (directoryEntry) names->push_back(std::move(name));
  }
  ::closedir(dir);
  // Sorting gives enumKey the same index for the same key as long as the set of subkeys does not
  // change.
  std::sort(names->begin(), names->end(), lessIgnoringCase);
  return ERROR_SUCCESS;
}

// The on-disk name of the subkey `name` of `directory`: the exact name when it exists, else the
// first (in byte order) that equals it without regard to case.
Status findSubkey(const std::string& directory, const std::string& name, std::string* found) {
  // An exact match wins without reading the directory, and it is what keeps names that differ only
  // in case reachable separately.
  if (isDirectory(directory + "/" + name)) {
    *found = name;
    return ERROR_SUCCESS;
  }
  std::vector<std::string> names;
  Status status = listSubkeys(directory, &names);
  if (status != ERROR_SUCCESS) return status;
  std::optional<std::string> best;
  for (const std::string& candidate : names) {
    // With "FOO" and "Foo" on disk, asking for "foo" gives "FOO", since "O" (0x4F) is below "o"
    // (0x6F).
    if (equalIgnoringCase(candidate, name) && (!best || candidate < *best)) best = candidate;
  }
  if (!best) return ERROR_FILE_NOT_FOUND;
  *found = *best;
  return ERROR_SUCCESS;
}

// An advisory lock held on one file while the object lives (closing the descriptor drops it).
class FileLock {
 public:
  // Creates the lock file when needed and waits for the lock. ERROR_KEY_DELETED when the
  // directory is gone, or was deleted while this waited.
  Status acquire(const std::string& directory) {
    std::string path = directory + "/" + kLockFile;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.valid()) return errno == ENOENT ? ERROR_KEY_DELETED : statusFromErrno(errno);
    // flock belongs to the open file, and each acquire opens the lock file anew. Two threads of
    // one process therefore exclude each other too, and a thread that locks the same key twice
    // waits for itself forever.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return statusFromErrno(errno);
    }
    struct stat status;
    if (::fstat(fd_.get(), &status) != 0) return statusFromErrno(errno);
    // deleteKey unlinks the lock file while it holds the lock. A waiter then gets the lock on a
    // file without a name, and the zero link count reveals it.
    if (status.st_nlink == 0) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
  }

 private:
  fileaccess::FileDescriptor fd_;
};

// The data is kept as raw bytes, including any terminating zeros the writer put in.
struct Value {
  std::string name;
  uint32_t type = REG_NONE;
  std::string data;
};

// The common reflected CRC-32, so "123456789" gives 0xCBF43926. The table is built once, on first
// use.
uint32_t crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Writes the low byte first on any host: 0x12345678 becomes 78 56 34 12.
void putWord(std::string* out, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((word >> shift) & 0xFF));
}

// Holds a reference, so the bytes must outlive the reader. A read that fails leaves the position
// where it was.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool word(uint32_t* value) {
    // The position never passes the size, so the subtraction cannot wrap; adding to the position
    // instead could overflow for large lengths.
    if (bytes_.size() - position_ < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      *value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
    }
    position_ += 4;
    return true;
  }
  bool text(uint32_t length, std::string* value) {
    if (bytes_.size() - position_ < length) return false;
    value->assign(bytes_, position_, length);
    position_ += length;
    return true;
  }
  size_t position() const { return position_; }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

// The layout is the marker, the count, then for each value the name length, name, type, data
// length and data, and last a checksum. An empty list takes 8 + 4 + 4 = 16 bytes; one value with a
// one-byte name and four data bytes adds 4 + 1 + 4 + 4 + 4 = 17. decodeValues must change together
// with this.
std::string encodeValues(const std::vector<Value>& values) {
  std::string out(kMagic, sizeof kMagic);
  putWord(&out, static_cast<uint32_t>(values.size()));
  for (const Value& value : values) {
    putWord(&out, static_cast<uint32_t>(value.name.size()));
    out += value.name;
    putWord(&out, value.type);
    putWord(&out, static_cast<uint32_t>(value.data.size()));
    out += value.data;
  }
  // The checksum is computed before its own four bytes are appended, so it covers everything ahead
  // of it.
  putWord(&out, crc32(out));
  return out;
}

Status decodeValues(const std::string& bytes, std::vector<Value>* values) {
  values->clear();
  // 16 bytes is the smallest valid file: marker, count and checksum. The check also keeps the
  // subtraction below from wrapping.
  if (bytes.size() < sizeof kMagic + 8 || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    return ERROR_REGISTRY_CORRUPT;
  }
  std::string body = bytes.substr(0, bytes.size() - 4);
  Reader tail(bytes);
  std::string skipped;
  uint32_t storedCrc = 0;
  tail.text(static_cast<uint32_t>(body.size()), &skipped);
  tail.word(&storedCrc);
  // Checked before the count and lengths are used, so a damaged file is refused before its fields
  // are read.
  if (storedCrc != crc32(body)) return ERROR_REGISTRY_CORRUPT;

  Reader reader(body);
  reader.text(sizeof kMagic, &skipped);
  uint32_t count = 0;
  if (!reader.word(&count)) return ERROR_REGISTRY_CORRUPT;
  for (uint32_t i = 0; i < count; ++i) {
    Value value;
    uint32_t nameLength = 0, dataLength = 0;
    // The limits are those that modifyValue applies when writing. One bad value refuses the whole
    // file, and the caller never gets a partial list.
    if (!reader.word(&nameLength) || nameLength > kMaxValueNameLength ||
        !reader.text(nameLength, &value.name) || !validValueName(value.name) ||
        !reader.word(&value.type) || !reader.word(&dataLength) || dataLength > kMaxValueBytes ||
        !reader.text(dataLength, &value.data)) {
      values->clear();
      return ERROR_REGISTRY_CORRUPT;
    }
    values->push_back(std::move(value));
  }
  // Bytes left over after the last value mean that the count and the content disagree.
  if (reader.position() != body.size()) {
    values->clear();
    return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

// Opens of the key's files never follow a link put in their place, and never wait on a FIFO or
// device put there: the open is non-blocking and the kind is checked on the descriptor.
fileaccess::OpenOptions keyFileOptions() {
  fileaccess::OpenOptions options;
  options.followLinks = false;
  return options;
}

// The key's values; none when it has no values file yet.
Status readValues(const std::string& directory, std::vector<Value>* values) {
  values->clear();
  std::string bytes;
  int error = fileaccess::readBoundedFile(directory + "/" + kValuesFile, kMaxKeyBytes, &bytes,
                                          keyFileOptions());
  switch (error) {
    case 0:
      return decodeValues(bytes, values);
    case ENOENT:
      // A missing file has two meanings: a key that has no values yet, or a key whose directory is
      // gone.
      return isDirectory(directory) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    // A link, a directory, a FIFO or device, or a file above the bound: not a values file.
    case ELOOP:
    case EISDIR:
    case EINVAL:
    case EFBIG:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return statusFromErrno(error);
  }
}

// Replaces the values file whole: temporary file, fsync, rename, fsync of the directory. The
// caller holds the key's lock, so the temporary name is its own.
Status writeValues(const std::string& directory, const std::vector<Value>& values) {
  std::string bytes = encodeValues(values);
  // The same bound as in readValues, checked before any file is touched, so a list that could not
  // be read back is never stored.
  if (bytes.size() > kMaxKeyBytes) return ERROR_NOT_ENOUGH_QUOTA;
  std::string temporary = directory + "/" + kValuesTemporary;
  fileaccess::FileDescriptor fd;
  if (int error = fileaccess::openForWriting(temporary, false, 0644, &fd, keyFileOptions())) {
    return error == ENOENT ? ERROR_KEY_DELETED : statusFromErrno(error);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the real name on
  // a file with incomplete content.
  if (!zox::writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    // Saved first, because closing and unlinking may change errno.
    int error = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return statusFromErrno(error);
  }
  fd.reset();
  if (::rename(temporary.c_str(), (directory + "/" + kValuesFile).c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return statusFromErrno(error);
  }
  int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Makes the rename itself durable. A failure here is not reported, as the new values are already
  // in place.
  if (directoryFd >= 0) {
    ::fsync(directoryFd);
    ::close(directoryFd);
  }
  return ERROR_SUCCESS;
}

std::vector<Value>::iterator findValue(std::vector<Value>& values, const std::string& name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const Value& value) { return equalIgnoringCase(value.name, name); });
}

const char* rootKeyName(RootKey root) {
  return root == RootKey::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Makes the directory and its missing parents.
bool makeDirectories(const std::string& path) {
  if (isDirectory(path)) return true;
  size_t slash = path.find_last_of('/');
  // Parents are made from the top down; the recursion ends at the first existing directory or at
  // the leading slash.
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) {
    return false;
  }
  // Another process may create the directory between the check and this call, which is fine as
  // long as it is a real directory.
  return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path));
}

// Opens the key, creating missing components when `create` is set.
Status resolveKey(const Key& parent, const std::string& subKey, bool create, Key* key,
                  bool* created) {
  if (!parent.isOpen() || key == nullptr) return ERROR_INVALID_PARAMETER;
  std::optional<std::vector<std::string>> components = splitKeyPath(subKey);
  if (!components) return ERROR_INVALID_PARAMETER;
  // The last slash tells a predefined key from a deeper one. With the root "/r",
  // "/r/HKEY_LOCAL_MACHINE" has it at 2, the root's length, while any subkey has it further right.
  std::string directory = parent.directory();
  // The predefined root keys always exist; their directories come into being on first use.
  bool predefined = directory.rfind('/') == KeyAccess::root(parent).size();
  // Held until the return when creating, so that finding a component missing and making it is one
  // step against other creators and deleters. A plain open never takes it.
  FileLock rootLock;
  if (create) {
    if (!makeDirectories(KeyAccess::root(parent))) return statusFromErrno(errno);
    Status status = rootLock.acquire(KeyAccess::root(parent));
    if (status != ERROR_SUCCESS) return status;
    if (predefined && ::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      return statusFromErrno(errno);
    }
  }
  if (!isDirectory(directory)) {
    if (!predefined) return ERROR_KEY_DELETED;
    // With an empty path, a predefined key opens successfully even before its directory exists.
    if (!components->empty()) return ERROR_FILE_NOT_FOUND;
  }
  // Ends up telling whether the last component was created. For "A\B\C" with only A present it
  // goes false, true, true, since everything below a new directory is new as well.
  bool made = false;
  for (const std::string& component : *components) {
    std::string found;
    Status status = findSubkey(directory, component, &found);
    if (status == ERROR_FILE_NOT_FOUND && create) {
      // A new key keeps the caller's spelling; an existing one keeps the spelling on disk.
      if (::mkdir((directory + "/" + component).c_str(), 0755) != 0) return statusFromErrno(errno);
      found = component;
      made = true;
    } else if (status != ERROR_SUCCESS) {
      return status;
    } else {
      made = false;
    }
    directory += "/" + found;
  }
  // Written only on success and from a local copy of the path, so `key` may be the same object as
  // the parent.
  KeyAccess::root(*key) = KeyAccess::root(parent);
  KeyAccess::directory(*key) = directory;
  if (created != nullptr) *created = made;
  return ERROR_SUCCESS;
}

// Runs `change` on the key's values under its lock and writes them back when it succeeds.
Status rewriteValues(const Key& key, const std::function<Status(std::vector<Value>&)>& change) {
  if (!key.isOpen()) return ERROR_INVALID_PARAMETER;
  FileLock lock;
  Status status = lock.acquire(key.directory());
  if (status != ERROR_SUCCESS) return status;
  std::vector<Value> values;
  // Reading under the lock is what keeps two concurrent writers from losing one another's change.
  status = readValues(key.directory(), &values);
  if (status != ERROR_SUCCESS) return status;
  // The callback runs with the key's lock held, so it must not write to the same key: that would
  // wait for this lock forever.
  status = change(values);
  if (status != ERROR_SUCCESS) return status;
  return writeValues(key.directory(), values);
}

Status readValue(const Key& key, const std::string& name, Value* found) {
  if (!key.isOpen() || !validValueName(name)) return ERROR_INVALID_PARAMETER;
  std::vector<Value> values;
  Status status = readValues(key.directory(), &values);
  if (status != ERROR_SUCCESS) return status;
  auto it = findValue(values, name);
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  *found = std::move(*it);
  return ERROR_SUCCESS;
}

// Together with the process id it gives each deletion a name of its own, across threads and
// processes.
std::atomic<unsigned> trashCounter{0};

}  // namespace

// directory_ is built from root_, so root_ must stay declared first in the class. The root is
// fixed here; a later setRootDirectory does not move existing keys.
Key::Key(RootKey root) : root_(rootDirectory()), directory_(root_ + "/" + rootKeyName(root)) {}

void setRootDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(rootMutex());
  if (directory.empty()) {
    rootOverride().reset();
  } else {
    rootOverride() = directory;
  }
}

std::string rootDirectory() {
  std::lock_guard<std::mutex> guard(rootMutex());
  // Returns a copy, because the override may change as soon as the mutex is released.
  return rootOverride() ? *rootOverride() : rootFromSetting();
}

Status openKey(const Key& parent, const std::string& subKey, Key* key) {
  return resolveKey(parent, subKey, false, key, nullptr);
}

Status createKey(const Key& parent, const std::string& subKey, Key* key, bool* created) {
  return resolveKey(parent, subKey, true, key, created);
}

Status deleteKey(const Key& parent, const std::string& subKey) {
  // An empty path would name the parent itself.
  if (subKey.empty()) return ERROR_INVALID_PARAMETER;
  if (!parent.isOpen() || !splitKeyPath(subKey)) return ERROR_INVALID_PARAMETER;
  const std::string& root = KeyAccess::root(parent);
  FileLock rootLock;
  // Keeps createKey out, so no subkey can appear between the checks below and the rename. Without
  // a root directory there is nothing to delete, which is reported as not found.
  Status status = rootLock.acquire(root);
  if (status != ERROR_SUCCESS) return status == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : status;
  Key key;
  // openKey takes no lock; createKey at this point would wait for the root lock held here.
  status = openKey(parent, subKey, &key);
  if (status != ERROR_SUCCESS) return status;

  // Only our own files may be in the way: a subkey (or anything else) keeps the key.
  std::vector<std::string> subkeys;
  status = listSubkeys(key.directory(), &subkeys);
  if (status != ERROR_SUCCESS) return status;
  if (!subkeys.empty()) return ERROR_ACCESS_DENIED;
  // The subkey list leaves out plain files, links and dot names, so a second pass looks at each
  // entry and refuses what the store did not put there.
  DIR* dir = ::opendir(key.directory().c_str());
  if (dir == nullptr) return statusFromErrno(errno);
  bool foreign = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != kValuesFile && name != kValuesTemporary &&
        name != kLockFile) {
      foreign = true;
    }
  }
  ::closedir(dir);
  if (foreign) return ERROR_ACCESS_DENIED;

  // Hold the key's lock so no writer is half-way; move the key out of the tree first, so that
  // a writer that comes later finds it gone rather than recreating its files.
  FileLock keyLock;
  // Value writers take only the key's lock and creators only the root's, so taking the root's
  // first and the key's second cannot form a cycle.
  status = keyLock.acquire(key.directory());
  if (status != ERROR_SUCCESS) return status;
  // The leading dot makes this an invalid key name, and listings skip it, so the directory is
  // never seen as a key while it is being emptied.
  std::string trash = root + "/.deleted." + std::to_string(::getpid()) + "." +
                      std::to_string(trashCounter.fetch_add(1));
  if (::rename(key.directory().c_str(), trash.c_str()) != 0) return statusFromErrno(errno);
  // The lock is still held here; unlinking its file is what tells the writers waiting for it that
  // the key is gone.
  for (const char* name : {kValuesFile, kValuesTemporary, kLockFile}) {
    ::unlink((trash + "/" + name).c_str());
  }
  if (::rmdir(trash.c_str()) != 0) return statusFromErrno(errno);
  return ERROR_SUCCESS;
}

// With null data only the type and size are reported. For a 10-byte value and *size of 4, the call
// sets *size to 10, copies nothing and returns ERROR_MORE_DATA, so the caller can retry with a
// larger buffer.
Status queryValue(const Key& key, const std::string& name, uint32_t* type, void* data,
                  uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  Value value;
  Status status = readValue(key, name, &value);
  if (status != ERROR_SUCCESS) return status;
  if (type != nullptr) *type = value.type;
  uint32_t needed = static_cast<uint32_t>(value.data.size());
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, value.data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

Status queryString(const Key& key, const std::string& name, std::string* value, bool expand,
                   uint32_t* type) {
  Value stored;
  Status status = readValue(key, name, &stored);
  if (status != ERROR_SUCCESS) return status;
  // Set before the type check, so a caller that gets ERROR_UNSUPPORTED_TYPE still learns what is
  // stored.
  if (type != nullptr) *type = stored.type;
  if (stored.type != REG_SZ && stored.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  // setString stores a terminating zero and other writers may store several or none; all trailing
  // ones are dropped, and zeros inside the text stay.
  std::string text = stored.data;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  *value = (expand && stored.type == REG_EXPAND_SZ) ? expandEnvironmentStrings(text) : text;
  return ERROR_SUCCESS;
}

Status queryMultiString(const Key& key, const std::string& name, std::vector<std::string>* values) {
  Value stored;
  Status status = readValue(key, name, &stored);
  if (status != ERROR_SUCCESS) return status;
  if (stored.type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  values->clear();
  // Texts end at zero bytes; the list ends at an empty text or at the end of the data.
  size_t start = 0;
  // For the bytes a, 0, b, c, 0, 0 the passes take "a" from 0 to 1 and "bc" from 2 to 4, then stop
  // at 5, where the text is empty.
  while (start < stored.data.size()) {
    size_t end = stored.data.find('\0', start);
    if (end == std::string::npos) end = stored.data.size();
    if (end == start) break;
    values->push_back(stored.data.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

Status queryDword(const Key& key, const std::string& name, uint32_t* value) {
  Value stored;
  Status status = readValue(key, name, &stored);
  if (status != ERROR_SUCCESS) return status;
  // The size is checked too, so the read below cannot fail. The bytes are low byte first, as
  // setDword writes them.
  if (stored.type != REG_DWORD || stored.data.size() != 4) return ERROR_UNSUPPORTED_TYPE;
  Reader reader(stored.data);
  reader.word(value);
  return ERROR_SUCCESS;
}

Status setValue(const Key& key, const std::string& name, uint32_t type, const void* data,
                uint32_t size) {
  if (size > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
  // Null data with size 0 stores an empty value.
  std::string bytes(static_cast<const char*>(data), data != nullptr ? size : 0);
  // Replaces whatever was there, whether or not the value existed; the name and size limits are
  // applied in modifyValue.
  return modifyValue(key, name, [&](bool, uint32_t* storedType, std::string* stored) {
    *storedType = type;
    *stored = bytes;
    return ERROR_SUCCESS;
  });
}

Status setString(const Key& key, const std::string& name, const std::string& value, uint32_t type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  // The terminating zero counts as data, so "ab" is stored as three bytes.
  std::string bytes = value + '\0';
  return setValue(key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Status setMultiString(const Key& key, const std::string& name,
                      const std::vector<std::string>& values) {
  std::string bytes;
  for (const std::string& value : values) {
    // An empty text would end the list early when it is read back, and a zero inside a text would
    // split it in two.
    if (value.empty() || value.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
    bytes += value;
    bytes += '\0';
  }
  // {"a", "bc"} becomes six bytes, and an empty list becomes a single zero byte.
  bytes += '\0';
  return setValue(key, name, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Status setDword(const Key& key, const std::string& name, uint32_t value) {
  std::string bytes;
  putWord(&bytes, value);
  return setValue(key, name, REG_DWORD, bytes.data(), 4);
}

Status modifyValue(const Key& key, const std::string& name, const ValueChange& change) {
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  return rewriteValues(key, [&](std::vector<Value>& values) {
    auto it = findValue(values, name);
    bool exists = it != values.end();
    uint32_t type = exists ? it->type : REG_NONE;
    std::string data = exists ? it->data : std::string();
    // The callback works on copies, and a status other than success leaves the stored file as it
    // was. For a new value it starts from REG_NONE and empty data.
    Status status = change(exists, &type, &data);
    if (status != ERROR_SUCCESS) return status;
    // Checked after the callback, which may have grown the data; decodeValues refuses a file that
    // holds a larger value.
    if (data.size() > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    if (exists) {
      // An existing value keeps its position and the spelling of its name, even when the caller's
      // differs in case; a new one goes to the end.
      it->type = type;
      it->data = std::move(data);
    } else {
      values.push_back(Value{name, type, std::move(data)});
    }
    return ERROR_SUCCESS;
  });
}

Status deleteValue(const Key& key, const std::string& name) {
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  return rewriteValues(key, [&](std::vector<Value>& values) {
    auto it = findValue(values, name);
    // Any status but success makes rewriteValues return before it writes, so the file stays
    // untouched.
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(it);
    return ERROR_SUCCESS;
  });
}

Status enumKeys(const Key& key, std::vector<std::string>* names) {
  if (!key.isOpen() || names == nullptr) return ERROR_INVALID_PARAMETER;
  return listSubkeys(key.directory(), names);
}

// Lists the directory anew on each call, so a key created or deleted between two calls shifts the
// indexes after it.
Status enumKey(const Key& key, uint32_t index, std::string* name) {
  std::vector<std::string> names;
  Status status = enumKeys(key, &names);
  if (status != ERROR_SUCCESS) return status;
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  *name = names[index];
  return ERROR_SUCCESS;
}

// The index follows the order in the file, which is the order in which the values were first set.
// Each call reads the file again, and null outputs are skipped.
Status enumValue(const Key& key, uint32_t index, std::string* name, uint32_t* type,
                 std::string* data) {
  if (!key.isOpen()) return ERROR_INVALID_PARAMETER;
  std::vector<Value> values;
  Status status = readValues(key.directory(), &values);
  if (status != ERROR_SUCCESS) return status;
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  if (name != nullptr) *name = values[index].name;
  if (type != nullptr) *type = values[index].type;
  if (data != nullptr) *data = values[index].data;
  return ERROR_SUCCESS;
}

std::string expandEnvironmentStrings(const std::string& text) {
  std::string out;
  size_t position = 0;
  while (position < text.size()) {
    size_t open = text.find('%', position);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, position, open - position);
    std::string name = text.substr(open + 1, close - open - 1);
    // For "50%%HOME%" the first pair is empty, so "50%" is kept and the scan resumes at the second
    // "%", which then opens HOME. An unset variable is kept as written in the same way.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      // The scan goes on behind the reference, so percent signs inside the variable's value are
      // not expanded again.
      out += value;
      position = close + 1;
    } else {
      // Not a reference: keep the "%" and let the closing one start the next reference.
      out += '%';
      out += name;
      position = close;
    }
  }
  // Copies the rest, including a single "%" that has no partner.
  out.append(text, position, std::string::npos);
  return out;
}

}  // namespace registry
