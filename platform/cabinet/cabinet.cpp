/*
 * Reads a cabinet through libmspack, whose file callbacks here serve the source from a file or
 * from memory and write only the one target an extract names. Opening creates the decompressor,
 * reads the headers and copies each entry into a list that runs parallel to the library's own file
 * records. Extracting sets the allowed target, its size and its mode in the shared context, runs
 * the library and clears the permission again. Callbacks leave their errno in that context, where
 * it is combined with the library's code into one errno result.
 */
#include "platform/cabinet/cabinet.h"

#include <errno.h>
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <type_traits>
#include <cstring>

#include "platform/fileaccess/checked_open.h"

namespace cabinet {

namespace {

// The name under which libmspack asks for the cabinet itself; any other read is refused.
constexpr char kSourceName[] = "cabinet-source";

}  // namespace

namespace {

// The mspack_system handed to libmspack and the context of its callbacks. Standard layout with
// `system` first, so the library's `self` pointer converts back to it.
struct SystemWithContext {
  mspack_system system;
  Cabinet::Context* context;
};

}  // namespace

// State shared by one Cabinet and its callbacks. It stays at one heap address, because the library
// and `system` both keep pointers into it.
struct Cabinet::Context {
  SystemWithContext system;
  std::string sourcePath;          // the file, or empty with memory input
  // Borrowed, not copied, so the caller's bytes must outlive their use here; non-null selects
  // memory input.
  const unsigned char* memory = nullptr;
  size_t memorySize = 0;
  std::string allowedTarget;       // the one path extract may write, empty between extracts
  uint64_t targetSize = 0;         // the size the entry declares: never more is written
  mode_t targetMode = 0644;
  int lastError = 0;               // errno of the last failing callback
  mscab_decompressor* decompressor = nullptr;
  mscabd_cabinet* cabinet = nullptr;
  // Owned by `cabinet`; files[i] is the library's record for entries_[i].
  std::vector<mscabd_file*> files;
};

namespace {

// What stands behind libmspack's opaque mspack_file pointer. The open callbacks create it and
// closeFile deletes it.
struct Handle {
  Cabinet::Context* context;
  int fd;       // -1 for memory input
  off_t position;  // memory input only
  uint64_t written = 0;  // the target only
};

Cabinet::Context* contextOf(mspack_system* system) {
  static_assert(std::is_standard_layout_v<SystemWithContext>);
  return reinterpret_cast<SystemWithContext*>(system)->context;
}

mspack_file* openTarget(Cabinet::Context* context, const char* name) {
  if (context->allowedTarget.empty() || context->allowedTarget != name) {
    context->lastError = EACCES;
    return nullptr;
  }
  struct stat status;
  // lstat looks at a link itself, not at what it points to. If it fails, the open below reports
  // the error.
  if (::lstat(name, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      context->lastError = EISDIR;
      return nullptr;
    }
    // A new file, so that a link left at the target never leads the write elsewhere.
    if (::unlink(name) != 0) {
      context->lastError = errno;
      return nullptr;
    }
  }
  // O_EXCL makes this fail if something has appeared at the name since the unlink. The process
  // umask still narrows the mode.
  int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, context->targetMode);
  if (fd < 0) {
    context->lastError = errno;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(new Handle{context, fd, 0});
}

mspack_file* openFile(mspack_system* system, const char* name, int mode) {
  Cabinet::Context* context = contextOf(system);
  if (mode == MSPACK_SYS_OPEN_WRITE) return openTarget(context, name);
  if (mode != MSPACK_SYS_OPEN_READ || std::strcmp(name, kSourceName) != 0) {
    context->lastError = EACCES;
    return nullptr;
  }
  if (context->memory != nullptr) {
    return reinterpret_cast<mspack_file*>(new Handle{context, -1, 0});
  }
  // A FIFO or device named as the cabinet is refused without waiting in its open.
  fileaccess::FileDescriptor source;
  int error = fileaccess::openChecked(context->sourcePath, fileaccess::Kind::kRegularFile, &source);
  if (error != 0) {
    // A directory given as the cabinet is a bad argument; EISDIR is kept for a directory at the
    // extract target.
    context->lastError = error == EISDIR ? EINVAL : error;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(new Handle{context, source.release(), 0});
}

void closeFile(mspack_file* file) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  if (handle == nullptr) return;
  // The close callback returns nothing, so the context is where its error goes.
  if (handle->fd >= 0 && ::close(handle->fd) != 0) handle->context->lastError = errno;
  delete handle;
}

int readFile(mspack_file* file, void* buffer, int bytes) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  if (bytes < 0) return -1;
  if (handle->fd < 0) {
    const Cabinet::Context* context = handle->context;
    size_t position = static_cast<size_t>(handle->position);
    // A seek may have left the position past the end, which counts as nothing available. With 100
    // bytes, position 90 and a request for 32, this gives 10, and the next read gives 0.
    size_t available = position < context->memorySize ? context->memorySize - position : 0;
    size_t count = std::min(available, static_cast<size_t>(bytes));
    if (count > 0) std::memcpy(buffer, context->memory + position, count);
    handle->position += static_cast<off_t>(count);
    return static_cast<int>(count);
  }
  // libmspack takes a short read for the end of the file, so read until full or at the end.
  int total = 0;
  while (total < bytes) {
    ssize_t count = ::read(handle->fd, static_cast<char*>(buffer) + total,
                           static_cast<size_t>(bytes - total));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      handle->context->lastError = errno;
      return -1;
    }
    if (count == 0) break;
    total += static_cast<int>(count);
  }
  return total;
}

int writeFile(mspack_file* file, void* buffer, int bytes) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  if (handle->fd < 0 || bytes < 0) return -1;
  // Data beyond the size the entry declares is refused, so the declared sizes bound the output.
  if (handle->written + static_cast<uint64_t>(bytes) > handle->context->targetSize) {
    handle->context->lastError = EFBIG;
    return -1;
  }
  // The chunk fits: with a declared size of 100 and 90 written, 10 bytes get here and 11 do not.
  handle->written += static_cast<uint64_t>(bytes);
  int total = 0;
  while (total < bytes) {
    ssize_t count = ::write(handle->fd, static_cast<const char*>(buffer) + total,
                            static_cast<size_t>(bytes - total));
    if (count < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, since retrying it could loop forever.
    if (count <= 0) {
      handle->context->lastError = count < 0 ? errno : EIO;
      // A count short of `bytes` is enough for libmspack to report a write error.
      return total > 0 ? total : -1;
    }
    total += static_cast<int>(count);
  }
  return total;
}

int seekFile(mspack_file* file, off_t offset, int mode) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  if (handle->fd >= 0) {
    int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET
                 : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR
                                               : SEEK_END;
    if (::lseek(handle->fd, offset, whence) < 0) {
      handle->context->lastError = errno;
      return -1;
    }
    return 0;
  }
  off_t base = mode == MSPACK_SYS_SEEK_START ? 0
               : mode == MSPACK_SYS_SEEK_CUR ? handle->position
                                             : static_cast<off_t>(handle->context->memorySize);
  // The limit is tested by subtraction because signed overflow is undefined; `base` is never
  // negative, so a negative offset cannot overflow. With 100 bytes, -10 from the end gives 90,
  // while -101 gives -1 and is refused. A position past the end is allowed.
  if ((offset > 0 && base > std::numeric_limits<off_t>::max() - offset) || base + offset < 0) {
    handle->context->lastError = EINVAL;
    return -1;
  }
  handle->position = base + offset;
  return 0;
}

off_t tellFile(mspack_file* file) {
  Handle* handle = reinterpret_cast<Handle*>(file);
  if (handle->fd >= 0) return ::lseek(handle->fd, 0, SEEK_CUR);
  return handle->position;
}

// libmspack's remarks on damaged input; the error code says what matters.
void ignoreMessage(mspack_file*, const char*, ...) {}

void* allocate(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void release(void* pointer) { std::free(pointer); }
// The library passes the source first, the reverse of memcpy.
void copyBytes(void* source, void* destination, size_t bytes) {
  std::memcpy(destination, source, bytes);
}

// The library's code decides, and the callback's errno refines it for file operations alone. A
// write refused as too large gives EFBIG, while a checksum error gives EBADMSG whatever errno was
// left behind.
int errorNumber(int mspackError, int lastError) {
  switch (mspackError) {
    case MSPACK_ERR_OK:
      return 0;
    case MSPACK_ERR_OPEN:
    case MSPACK_ERR_WRITE:
    case MSPACK_ERR_SEEK:
      return lastError != 0 ? lastError : EIO;
    case MSPACK_ERR_READ:
      // A read that ends early is a truncated cabinet.
      return lastError != 0 ? lastError : EBADMSG;
    case MSPACK_ERR_NOMEMORY:
      return ENOMEM;
    case MSPACK_ERR_ARGS:
    case MSPACK_ERR_SIGNATURE:
      return EINVAL;
    default:  // data format, checksum, decompression
      return EBADMSG;
  }
}

// ISO-8859-1 to UTF-8, or a check of UTF-8; then "\" to "/". False for malformed UTF-8.
bool convertName(const char* stored, bool utf8, std::string* name) {
  name->clear();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(stored);
  size_t length = std::strlen(stored);
  for (size_t i = 0; i < length;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      // Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so this replacement cannot hit
      // the middle of one.
      name->push_back(c == '\\' ? '/' : static_cast<char>(c));
      ++i;
    } else if (!utf8) {
      // Every ISO-8859-1 byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
      name->push_back(static_cast<char>(0xC0 | (c >> 6)));
      name->push_back(static_cast<char>(0x80 | (c & 0x3F)));
      ++i;
    } else {
      // Continuation bytes that follow this lead byte; 0 marks a byte that cannot start a
      // sequence.
      size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
      if (extra == 0 || i + extra >= length) return false;
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. For
      // E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      uint32_t codePoint = c & (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) return false;
        codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
      }
      // The smallest code point that needs each length. C0 AF decodes to 0x2F, below 0x80, so an
      // overlong "/" is refused; surrogates and values above 0x10FFFF are refused as well.
      static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
      if (codePoint < kSmallest[extra] || codePoint > 0x10FFFF ||
          (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return false;
      }
      name->append(stored + i, extra + 1);
      i += extra + 1;
    }
  }
  return true;
}

}  // namespace

Cabinet::Cabinet() : context_(std::make_unique<Context>()) {
  // Filled by position, so the order must match mspack_system; its last field has to be null.
  context_->system.system = mspack_system{openFile,      closeFile, readFile, writeFile,
                                          seekFile,      tellFile,  ignoreMessage, allocate,
                                          release,       copyBytes, nullptr};
  context_->system.context = context_.get();
}

// Also runs for a half-opened Cabinet, hence the null checks. The cabinet is closed before the
// decompressor that made it, while the context their callbacks use still exists.
Cabinet::~Cabinet() {
  if (context_->decompressor != nullptr) {
    if (context_->cabinet != nullptr) {
      context_->decompressor->close(context_->decompressor, context_->cabinet);
    }
    mspack_destroy_cab_decompressor(context_->decompressor);
  }
}

std::unique_ptr<Cabinet> Cabinet::open(const std::string& path, int* error) {
  std::unique_ptr<Cabinet> cabinet(new Cabinet());
  cabinet->context_->sourcePath = path;
  return openSource(std::move(cabinet), error);
}

std::unique_ptr<Cabinet> Cabinet::openMemory(const void* data, size_t size, int* error) {
  std::unique_ptr<Cabinet> cabinet(new Cabinet());
  // Null data must still select memory input, so it gets a non-null address with size 0; otherwise
  // openFile would try the empty path.
  static const unsigned char kNoBytes = 0;
  cabinet->context_->memory = data != nullptr ? static_cast<const unsigned char*>(data) : &kNoBytes;
  cabinet->context_->memorySize = data != nullptr ? size : 0;
  return openSource(std::move(cabinet), error);
}

// Owns the Cabinet while opening it, so each failing return destroys it and frees what was made so
// far.
std::unique_ptr<Cabinet> Cabinet::openSource(std::unique_ptr<Cabinet> cabinet, int* error) {
  Context& context = *cabinet->context_;
  int selftest = MSPACK_ERR_OK;
  // Checks that the library was built with the same off_t size as this code, on which the seek and
  // tell callbacks depend.
  MSPACK_SYS_SELFTEST(selftest);
  if (selftest != MSPACK_ERR_OK) {
    *error = ENOSYS;
    return nullptr;
  }
  context.decompressor = mspack_create_cab_decompressor(&context.system.system);
  if (context.decompressor == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  // The fixed name stands for either kind of source; openFile finds the real one in the context.
  context.cabinet = context.decompressor->open(context.decompressor, kSourceName);
  if (context.cabinet == nullptr) {
    *error = errorNumber(context.decompressor->last_error(context.decompressor), context.lastError);
    // A null result must come with a nonzero error, even if the library recorded none.
    if (*error == 0) *error = EINVAL;
    return nullptr;
  }
  const mscabd_cabinet* header = context.cabinet;
  cabinet->partOfSet_ = header->prevname != nullptr || header->nextname != nullptr ||
                        (header->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) != 0;
  cabinet->declaredSize_ = header->length;
  for (mscabd_file* file = header->files; file != nullptr; file = file->next) {
    Entry entry;
    entry.size = file->length;
    entry.offset = file->offset;
    // Adds one for each folder ahead of the entry's own. A folder that is not in the list gives
    // the number of folders.
    for (const mscabd_folder* folder = header->folders; folder != nullptr && folder != file->folder;
         folder = folder->next) {
      ++entry.folder;
    }
    entry.attributes = static_cast<uint16_t>(file->attribs);
    // One malformed name fails the whole open.
    if (!convertName(file->filename, (file->attribs & MSCAB_ATTRIB_UTF_NAME) != 0, &entry.name)) {
      *error = EILSEQ;
      return nullptr;
    }
    cabinet->entries_.push_back(std::move(entry));
    // Pushed together with the entry, so one index serves both lists.
    context.files.push_back(file);
  }
  *error = 0;
  return cabinet;
}

// Permission, limits and errno sit in the shared context, so a Cabinet can run one extract at a
// time.
int Cabinet::extract(size_t index, const std::string& targetPath) {
  if (index >= context_->files.size() || targetPath.empty()) return EINVAL;
  Context& context = *context_;
  context.allowedTarget = targetPath;
  context.targetSize = entries_[index].size;
  context.targetMode = (entries_[index].attributes & kAttributeExecutable) != 0 ? 0755 : 0644;
  // Cleared so that an errno from an earlier call is not reported for this one.
  context.lastError = 0;
  int result = context.decompressor->extract(context.decompressor, context.files[index],
                                             targetPath.c_str());
  // Done on success and failure alike; from here openTarget refuses every name.
  context.allowedTarget.clear();
  return errorNumber(result, context.lastError);
}

}  // namespace cabinet
