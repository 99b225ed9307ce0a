#include "framework/proxy/registration_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "framework/base/condition_codes.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/rpc/rpc.h"
#include "platform/trace/trace.h"

namespace {
// Kept by the reader: at most this many characters of each text line.
constexpr size_t kLineMax = 255;       // a 256-byte line buffer
constexpr size_t kShortLineMax = 9;    // the "*" and type lines
constexpr size_t kReadNameMax = 127;
constexpr size_t kReadAffinityMax = 43;
constexpr size_t kReadThrunodeMax = 127;
constexpr size_t kReadProductMax = 7;
constexpr size_t kReadVersionMax = 9;

enum class Line { kRead, kEnd, kTooLong };

// One line without its end (LF or CRLF); a last line without a newline counts. A line longer than
// `limit` is consumed to its end and reported.
Line readLine(FILE* file, size_t limit, std::string* line) {
  line->clear();
  bool any = false, tooLong = false;
  int c;
  while ((c = fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() > limit) {
      tooLong = true;
      continue;
    }
    line->push_back(static_cast<char>(c));
  }
  if (!any) return Line::kEnd;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (tooLong || line->size() > limit) return Line::kTooLong;
  return Line::kRead;
}

// A whole decimal number in 32 bits (written with "%d", so negative values appear).
bool parseNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long number = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < INT32_MIN || number > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// Who opens the file decides the line that tells it could not be opened.
enum class Opener { kList, kRecord };

int cannotOpen(const char* path, int error, Opener opener) {
  if (opener == Opener::kRecord) {
    LOQ1_TRACE(loq1::kError, "Unable to open regfile %s for appending, status = %d.", path, error);
  } else {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, status = %d", path, error);
  }
  return static_cast<int>(agx::kProxyRegistrationFileUnusable);
}

// Takes the lock of the file at `path` (created empty when missing): an exclusive flock of the
// file itself, held by *fd, so that writers in this and other processes replace it one at a time.
// A writer that waited for a file which was replaced meanwhile takes the lock of the new one.
// 0, or errno (EINVAL for anything but a regular file).
int lockFile(const char* path, fileaccess::FileDescriptor* fd) {
  while (true) {
    if (int rc = fileaccess::openForWriting(path, true, 0644, fd)) return rc;
    int rc = 0;
    do {
      rc = flock(fd->get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    struct stat held {}, named {};
    if (fstat(fd->get(), &held) != 0) return errno;
    if (stat(path, &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return 0;
    fd->reset();
  }
}

// Writes a new file beside `path` with `body`, flushes it to disk and renames it over `path`, all
// under the file's lock. 0, kProxyRegistrationFileUnusable when the file cannot be locked or the
// new file cannot be made, or errno of a failed write.
int rewriteFile(const char* path, const std::function<int(FILE*)>& body, Opener opener = Opener::kList) {
  fileaccess::FileDescriptor lock;
  if (int rc = lockFile(path, &lock)) return cannotOpen(path, rc, opener);
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return cannotOpen(path, errno, opener);
  fchmod(fd, 0644);
  FILE* file = fdopen(fd, "w");
  if (!file) {
    int error = errno;
    close(fd);
    unlink(temporary.c_str());
    return cannotOpen(path, error, opener);
  }
  int rc = body(file);
  if (rc == 0 && fflush(file) != 0) rc = errno ? errno : EIO;
  if (rc == 0 && fsync(fileno(file)) != 0) rc = errno;
  if (fclose(file) != 0 && rc == 0) rc = errno ? errno : EIO;
  if (rc == 0 && rename(temporary.c_str(), path) != 0) rc = errno;
  if (rc != 0) {
    unlink(temporary.c_str());
    LOQ1_TRACE(loq1::kError, "Registration file %s kept as it was, status = %d", path, rc);
    return rc;
  }
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  int dirFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 0;
}

std::once_flag listOnce;
std::atomic<RegistrationList*> processList{nullptr};

void copyField(char* destination, size_t size, const std::string& text) {
  size_t length = std::min(text.size(), size - 1);
  memcpy(destination, text.data(), length);
  destination[length] = '\0';
}
}  // namespace

RegistrationList::RegistrationList() : OrderedArray(QVAGX_strcmp, 50) {}

RegistrationList::~RegistrationList() {
  WriterLock();
  for (long i = 0; i < Count(); ++i) delete static_cast<std::shared_ptr<RegBind>*>((*this)[static_cast<int>(i)]);
  WriterUnlock();
}

int RegistrationList::Add(const std::shared_ptr<RegBind>& record) {
  if (!record) return 4;
  WriterLock();
  auto* held = static_cast<std::shared_ptr<RegBind>*>(FindEntry(record->Name()));
  if (held && (*held)->Type() != 0 && (*held)->Type() != 4) {
    int answer = 4;
    if ((*held)->Type() == record->Type()) {
      (*held)->NewBindAddress(*record);
      answer = 3;
    }
    WriterUnlock();
    return answer;
  }
  if (held) {
    RemoveEntry(record->Name());
    delete held;  // its last holder releases the record
  }
  auto* holder = new std::shared_ptr<RegBind>(record);
  int rc = AddEntry((*holder)->Name(), holder);
  WriterUnlock();
  if (rc != 0) {
    delete holder;
    return 4;
  }
  return 0;
}

long RegistrationList::Size() {
  ReaderLock();
  long size = Count();
  ReaderUnlock();
  return size;
}

std::shared_ptr<RegBind> RegistrationList::Find(const char* name) {
  if (!name) return nullptr;
  ReaderLock();
  auto* held = static_cast<std::shared_ptr<RegBind>*>(FindEntry(name));
  std::shared_ptr<RegBind> found = held ? *held : nullptr;
  ReaderUnlock();
  return found;
}

int RegistrationList::Remove(const char* name, std::shared_ptr<RegBind>* removed) {
  if (!name) return 2;
  WriterLock();
  auto* held = static_cast<std::shared_ptr<RegBind>*>(FindEntry(name));
  if (!held) {
    WriterUnlock();
    return 2;
  }
  std::shared_ptr<RegBind> record = *held;
  int rc = RemoveEntry(name);
  delete held;
  WriterUnlock();
  if (removed) *removed = record;
  return rc;
}

int RegistrationList::ForEach(int (*function)(void*, RegBind*), void* userData) {
  ReaderLock();
  int answer = 0;
  for (long i = 0; i < Count() && answer == 0; ++i) {
    answer = function(userData, static_cast<std::shared_ptr<RegBind>*>((*this)[static_cast<int>(i)])->get());
  }
  ReaderUnlock();
  return answer;
}

void RegistrationList::GetMatchingEntries(uint32_t* cursor, uint32_t maximum, uint32_t* count,
                                          NodeLookupEntry* entries) {
  ReaderLock();
  uint32_t filled = 0;
  long index = *cursor;
  for (; index < Count() && filled < maximum; ++index, ++filled) {
    const RegBind& record = **static_cast<std::shared_ptr<RegBind>*>((*this)[static_cast<int>(index)]);
    NodeLookupEntry& entry = entries[filled];
    copyField(entry.name, sizeof entry.name, record.Name());
    const char* listener = record.ListenerAddress();
    copyField(entry.listenerAddress, sizeof entry.listenerAddress, listener ? listener : "");
    copyField(entry.affinity, sizeof entry.affinity, record.Affinity());
    entry.flags = record.Flags();
  }
  *count = filled;
  *cursor = index < Count() ? static_cast<uint32_t>(index) : 0;
  ReaderUnlock();
}

void RegistrationList::PrintThis(bool contents) {
  ReaderLock();
  LOQ1_Printf(loq1::kError, "\t>>> Count = %d\n", static_cast<int>(Count()));
  if (contents) {
    LOQ1_Printf(loq1::kError, "\tContents:");
    for (long i = 0; i < Count(); ++i) {
      LOQ1_Printf(loq1::kError, "\t\tNode: %s\n",
                  (*static_cast<std::shared_ptr<RegBind>*>((*this)[static_cast<int>(i)]))->Name());
    }
  }
  LOQ1_Printf(loq1::kError, ">>> End of RegistrationList\n");
  ReaderUnlock();
}

int RegistrationList::readEntry(FILE* file) {
  std::string line;
  Line got = readLine(file, kShortLineMax, &line);
  if (got == Line::kEnd) return -1;
  if (line.empty() || line[0] != '*') {
    LOQ1_TRACE(loq1::kError, "Each entry must start with *!");
    return static_cast<int>(agx::kProxyBadRegistrationEntry);
  }
  got = readLine(file, kShortLineMax, &line);
  if (got == Line::kEnd) {
    LOQ1_TRACE(loq1::kError, "Error reading registration file, status = %d", errno);
    return static_cast<int>(agx::kProxyRegistrationFileUnusable);
  }
  uint32_t type = 0;
  if (got != Line::kRead || !parseNumber(line, &type) || type > 2) {
    LOQ1_TRACE(loq1::kError, "Bad type line in registration file: <%.9s>", line.c_str());
    return static_cast<int>(agx::kProxyBadRegistrationEntry);
  }

  // The text lines of the entry: name, affinity, version, flags, then one or three by kind.
  const size_t extra = type == 0 ? 0 : type == 1 ? 1 : 3;
  std::string lines[7];
  for (size_t i = 0; i < 4 + extra; ++i) {
    got = readLine(file, kLineMax, &lines[i]);
    if (got == Line::kEnd) {
      LOQ1_TRACE(loq1::kError, "Error reading registration file, status = %d", errno);
      return static_cast<int>(agx::kProxyRegistrationFileUnusable);
    }
    if (got == Line::kTooLong) {
      LOQ1_TRACE(loq1::kError, "Registration file line longer than %d characters",
                 static_cast<int>(kLineMax));
      return static_cast<int>(agx::kProxyBadRegistrationEntry);
    }
  }
  uint32_t version = 0, flags = 0;
  if (!parseNumber(lines[2], &version) || !parseNumber(lines[3], &flags)) {
    LOQ1_TRACE(loq1::kError, "Bad number in the registration entry of %.127s", lines[0].c_str());
    return static_cast<int>(agx::kProxyBadRegistrationEntry);
  }
  std::string name = lines[0].substr(0, kReadNameMax);
  std::string affinity = lines[1].substr(0, kReadAffinityMax);

  std::shared_ptr<RegBind> record;
  if (type == 0) {
    record = NodeEntry::Create(name.c_str(), version, flags, affinity.c_str());
  } else if (type == 1) {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    const std::string& text = lines[4];
    // The file holds numeric names ("ip:#127.0.0.1[38213]"); a host name here would send the
    // reader to the resolver, so it is refused like any unreadable address.
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text[colon + 1] != '#') {
      st = rpc_status::kInvalidName;
    } else {
      socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address, &length,
                        &st);
    }
    if (st != 0) {
      LOQ1_TRACE(loq1::kError, "Invalid socket address: %s, status=%x", text.c_str(), st);
      length = 0;
    }
    record = RPCBind::Create(name.c_str(), version, flags, affinity.c_str(), &address, length, "");
  } else {
    std::string thrunode = lines[4].substr(0, kReadThrunodeMax);
    std::string product = lines[5].substr(0, kReadProductMax);
    std::string subnodeVersion = lines[6].substr(0, kReadVersionMax);
    record = SubnodeEntry::Create(name.c_str(), thrunode.c_str(), affinity.c_str(),
                                  product.c_str(), subnodeVersion.c_str(), flags);
  }
  if (!record) return static_cast<int>(agx::kProxyBadRegistrationEntry);
  return Add(record);  // on 3 the record read is dropped here
}

int RegistrationList::ReadFile(const char* path) {
  if (!path) path = kRegistrationFileName;
  FILE* file = fileaccess::openReadableStream(path);
  if (!file) {
    LOQ1_TRACE(loq1::kError, "Error opening %s, status = %d", path, errno);
    return static_cast<int>(agx::kProxyRegistrationFileUnusable);
  }
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || info.st_size > kRegistrationFileMaxBytes) {
    LOQ1_TRACE(loq1::kError, "Registration file %s is not a regular file of at most %ld bytes",
               path, kRegistrationFileMaxBytes);
    fclose(file);
    return static_cast<int>(agx::kProxyRegistrationFileUnusable);
  }
  bool duplicates = false;
  int rc;
  while ((rc = readEntry(file)) == 0 || rc == 3) {
    if (rc == 3) duplicates = true;
  }
  fclose(file);
  if (rc != -1) return rc;  // stopped early: the file stays as it is
  if (duplicates) WriteFile(path);
  return 0;
}

int RegistrationList::WriteFile(const char* path) {
  if (!path) path = kRegistrationFileName;
  return rewriteFile(path, [this](FILE* file) {
    ReaderLock();
    int rc = 0;
    for (long i = 0; i < Count() && rc == 0; ++i) {
      const RegBind& record = **static_cast<std::shared_ptr<RegBind>*>((*this)[static_cast<int>(i)]);
      rc = record.writeRegistration(file);
      LOQ1_TRACE(loq1::kStorage, "Wrote entry %d of %d node: %s, status = %d",
                 static_cast<int>(i + 1), static_cast<int>(Count()), record.Name(), rc);
    }
    ReaderUnlock();
    return rc;
  });
}

namespace {

// Appends an entry (written by `writeEntry`) to the file at `path`: the old content and the entry
// go to a new file that replaces the old one. The old content is read under the file's lock, so
// no other writer's entry is lost.
int appendEntry(const char* path, const std::function<int(FILE*)>& writeEntry, Opener opener) {
  if (!path) path = kRegistrationFileName;
  return rewriteFile(
      path,
      [path, &writeEntry, opener](FILE* file) {
        if (FILE* old = fileaccess::openReadableStream(path)) {
          char chunk[8192];
          size_t got;
          int rc = 0;
          while (rc == 0 && (got = fread(chunk, 1, sizeof chunk, old)) > 0) {
            if (fwrite(chunk, 1, got, file) != got) rc = errno ? errno : EIO;
          }
          if (rc == 0 && ferror(old)) rc = EIO;
          fclose(old);
          if (rc != 0) return rc;
        } else if (errno != ENOENT) {
          return cannotOpen(path, errno, opener);
        }
        return writeEntry(file);
      },
      opener);
}

}  // namespace

int RegistrationList::AppendRecord(const char* path, const RegBind& record) {
  return appendEntry(
      path,
      [this, &record](FILE* file) {
        ReaderLock();
        int rc = record.writeRegistration(file);
        ReaderUnlock();
        return rc;
      },
      Opener::kList);
}

int RegBind::PersistRegistration(const char* path) const {
  return appendEntry(path, [this](FILE* file) { return writeRegistration(file); }, Opener::kRecord);
}

// ---- The process-wide list

void ZUN_CreateRegistrationList() {
  std::call_once(listOnce, [] {
    ZUN_RegistrationLock();
    processList.store(new RegistrationList());  // lives until the process ends
  });
}

RegistrationList* ZUN_RegistrationList() { return processList.load(); }

int ZUN_FindRegistration(const char* name, int, std::shared_ptr<RegBind>* record) {
  RegistrationList* list = ZUN_RegistrationList();
  if (!list) return 1;
  std::shared_ptr<RegBind> found = list->Find(name);
  bool held = found != nullptr;
  if (record) *record = std::move(found);
  return held ? 0 : 2;
}

int ZUN_AddRegistration(const char*, int, const std::shared_ptr<RegBind>& record) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->Add(record) : 1;
}

int ZUN_RemoveRegistration(const char* name, int, std::shared_ptr<RegBind>* removed) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->Remove(name, removed) : 1;
}

int ZUN_ForEachRegistration(int, int (*function)(void*, RegBind*), void* userData) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->ForEach(function, userData) : 1;
}

int ZUN_GetMatchingEntries(uint32_t* cursor, int, uint32_t maximum, uint32_t* count,
                           NodeLookupEntry* entries) {
  RegistrationList* list = ZUN_RegistrationList();
  if (list) list->GetMatchingEntries(cursor, maximum, count, entries);
  return 0;
}

int ZUN_ReadRegistrationFile(const char* path) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->ReadFile(path) : 0;
}

int ZUN_WriteRegistrationFile(const char* path) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->WriteFile(path) : 0;
}

int ZUN_AppendRegistration(const char* path, const RegBind& record) {
  RegistrationList* list = ZUN_RegistrationList();
  return list ? list->AppendRecord(path, record) : 0;
}

void QVAGX_PrintRegistration() {
  RegistrationList* list = ZUN_RegistrationList();
  if (!list) {
    LOQ1_Printf(loq1::kError, "Registration list object not available");
    return;
  }
  list->PrintThis(true);
}

int ZUN_GetRegistration(const char* target, rpc_handle_t* handle) {
  if (!target || !*target) {
    LOQ1_Printf(loq1::kError, "Input target is null or empty!");
    return 1;
  }
  if (!handle) {
    LOQ1_Printf(loq1::kError, "Input parm in_handle is null!");
    return 1;
  }
  *handle = 0;
  std::shared_ptr<RegBind> record;
  if (ZUN_FindRegistration(target, 0, &record) != 0) {
    LOQ1_TRACE(loq1::kFlow, "No registration found for target '%s'!", target);
    return 207;
  }
  switch (record->Type()) {
    case 1: {
      RpcSocketAddress address{};
      uint32_t length = static_cast<const RPCBind&>(*record).Address(&address);
      if (length == 0) {
        LOQ1_Printf(loq1::kError, "Invalid socket len %u, target '%s'!", length, target);
        return 64;
      }
      uint32_t st = 0;
      rpc_handle_t made = rpc__bind(&uuid__nil, &address, length, &st);
      if (st != 0) {
        LOQ1_Printf(loq1::kError, "rpc__bind() failed, node '%s', error: 0x%x ", target, st);
        return 153;
      }
      *handle = made;
      return 0;
    }
    case 2:
      LOQ1_TRACE(loq1::kFlow, "Target '%s' not a heartbeat node!", target);
      return 55;
    case 0:
    case 4:
      LOQ1_TRACE(loq1::kFlow, "Target '%s' not online.", target);
      return 60;
    default:
      LOQ1_Printf(loq1::kError, "Unknown RegBind object type %d, target '%s'!", record->Type(),
                  target);
      return 64;
  }
}

int ZILCOMAG(const char* target, rpc_handle_t* handle) { return ZUN_GetRegistration(target, handle); }
