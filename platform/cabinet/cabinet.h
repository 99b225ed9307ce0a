// Reading cabinet files, in place of the setup library's cabinet iteration.
//
// A Cabinet lists the entries of one cabinet file (or of cabinet bytes in memory) and writes one
// entry at a time to a path the caller chooses. All input and output goes through this layer's
// own file callbacks for libmspack: the source is read from the path or the memory given, and
// nothing else is ever opened for reading; an entry is written only to the target named in
// extract, which is created new (an existing file or link there is removed first, never written
// through) with O_NOFOLLOW. The caller makes the target's parent directory and decides whether an
// entry's name is acceptable: names are handed back as stored, only re-encoded.
//
// Spanned sets are not followed: an entry continued from or into another cabinet fails to
// extract. Errors are errno values: the one of the failing system call where there is one, else
// EINVAL (not a cabinet, bad arguments), EBADMSG (damaged or truncated data), ENOMEM, EILSEQ (an
// entry name that claims UTF-8 and is not).
//
// A Cabinet is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cabinet {

struct Entry {
  // UTF-8 (names without the cabinet's UTF-8 flag are read as ISO-8859-1), with every "\"
  // turned into "/". Empty, absolute or "..": as stored.
  std::string name;
  uint32_t size = 0;
  // The cabinet's read-only, hidden, system, archive, executable and UTF-8 name flags.
  uint16_t attributes = 0;
  // The folder (compressed stream) that holds the entry, counted from 0 in stored order, and
  // the entry's offset in the folder's decoded bytes. Decoding an entry decodes its folder from
  // the start up to it, unless the entry extracted before it was of the same folder and ended at
  // or before its offset.
  uint32_t folder = 0;
  uint32_t offset = 0;
};

// The executable flag of Entry::attributes: the entry is written with mode 0755, else 0644
// (less the umask).
constexpr uint16_t kAttributeExecutable = 0x40;
constexpr uint16_t kAttributeUtf8Name = 0x80;

class Cabinet {
 public:
  // The cabinet file at `path`. nullptr and *error when it cannot be read or is not a cabinet.
  static std::unique_ptr<Cabinet> open(const std::string& path, int* error);
  // The cabinet held in `size` bytes at `data`, which must stay unchanged while the object lives.
  static std::unique_ptr<Cabinet> openMemory(const void* data, size_t size, int* error);

  ~Cabinet();
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // In the order the cabinet stores them.
  const std::vector<Entry>& entries() const { return entries_; }
  // The cabinet names a previous or a next cabinet of a set.
  bool isPartOfSet() const { return partOfSet_; }
  // The cabinet's size as its header declares it: what is read of the file, whatever follows.
  uint64_t declaredSize() const { return declaredSize_; }

  // Writes entry `index` to `targetPath`: 0, or an errno value. Never more than the entry's
  // declared size is written (EFBIG), so the sizes of entries() bound what extracting them
  // writes. A failure may leave a partly written target.
  int extract(size_t index, const std::string& targetPath);

  struct Context;

 private:
  Cabinet();
  static std::unique_ptr<Cabinet> openSource(std::unique_ptr<Cabinet> cabinet, int* error);

  std::unique_ptr<Context> context_;
  std::vector<Entry> entries_;
  bool partOfSet_ = false;
  uint64_t declaredSize_ = 0;
};

}  // namespace cabinet
