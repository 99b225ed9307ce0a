/*
 * Writes export requests as entries into a spool directory, where an entry is a set of files
 * sharing one stem. A SpoolEntry first reserves the stem with a locked ".part" file, then takes in
 * copies of the source files, and finally Commit fills the reservation and renames it to its final
 * name. The final name therefore appears last and marks a complete entry; an entry destroyed
 * before that deletes its files. History and command exports copy a file pair and record the call
 * in ".args", while mail puts everything into a single ".mail" file. The spool directory and size
 * cap are process-wide settings behind one mutex.
 */
#include "platform/histexport/histexport.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"

const char* const kZabExportUsage =
    "USAGE : xportel history-file\n"
    "  Copies history-file and its meta-file history-file.hdr into the export spool directory\n"
    "  (ZAB_SPOOL_DIR, default ./zabspool).\n";

namespace {

// Both limits bound how far NameListText reads through a caller's list that lacks its end mark.
constexpr size_t kMaxNames = 4096;
constexpr size_t kMaxNameBytes = 4096;
constexpr int kMaxStemAttempts = 1000;
// A reservation younger than this may not be locked by its maker yet: never taken for a leftover.
constexpr time_t kLeftoverAge = 60;

// Guards g_spool_directory and g_size_cap. Readers take a copy under the lock and work with that.
std::mutex g_settings_mutex;
std::string g_spool_directory;  // set by ZAB_SetSpoolDirectory; empty: environment or default
uint64_t g_size_cap = kZabDefaultSizeCap;
// Part of every stem, so two entries of this process differ even within the same second.
std::atomic<unsigned> g_sequence{0};

uint64_t SizeCap() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_size_cap;
}

// Bytes outside printable ASCII and the backslash become \xHH, so every value stays on one line.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The backslash is escaped as well, so that a \x0A in the record can only stand for an escaped
    // byte. For example, a line feed between "a" and "b" gives a\x0Ab, and a backslash itself
    // gives \x5C.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      // Four characters and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Removes the entries that a process ended by kill -9 (or a crash) left half written: a
// reservation "<stem>.args.part" or "<stem>.mail.part" that no process holds locked any longer and
// that is older than kLeftoverAge, with every "<stem>.*" file.
void RemoveLeftovers(const std::string& directory) {
  // Works in two passes: the first lists all names and picks the abandoned stems, the second
  // deletes. A directory that cannot be listed is left as it is.
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  std::vector<std::string> stems;
  const time_t now = std::time(nullptr);
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    // Every name is kept, not just the reservations, because the second pass also has to find the
    // copied files of a stem.
    names.push_back(name);
    std::string stem;
    for (const char* suffix : {".args.part", ".mail.part"}) {
      size_t length = std::strlen(suffix);
      if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
        // "s.args.part" gives the stem "s". Names with neither ending leave the stem empty and are
        // skipped below.
        stem = name.substr(0, name.size() - length);
      }
    }
    if (stem.empty()) continue;
    std::string path = directory + "/" + name;
    fileaccess::OpenOptions options;
    options.followLinks = false;
    fileaccess::FileDescriptor reservation;
    struct stat status {};
    // The age is tested before the lock, so a reservation changed 59 seconds ago is skipped and
    // one of 60 seconds goes on to the lock test. LOCK_NB makes a reservation still held by a
    // running export fail at once instead of blocking this one.
    if (fileaccess::openChecked(path, fileaccess::Kind::kRegularFile, &reservation, options) != 0 ||
        ::fstat(reservation.get(), &status) != 0 || now - status.st_mtime < kLeftoverAge ||
        ::flock(reservation.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    stems.push_back(stem);
  }
  ::closedir(listing);
  for (const std::string& stem : stems) {
    LOQ1_TRACE(loq1::kError, "Removing the unfinished spool entry \"%s\"", stem.c_str());
    for (const std::string& name : names) {
      // The dot belongs to the comparison: without it the stem "hist-x-7-1" would also match the
      // files of "hist-x-7-12". The reservation itself matches and goes too.
      if (name.size() > stem.size() && name.compare(0, stem.size() + 1, stem + ".") == 0) {
        ::unlink((directory + "/" + name).c_str());
      }
    }
  }
}

// True when some file of the spool already begins with "<stem>.": the stem belongs to another
// entry, made by another process that had the same process id in the same second.
bool StemInUse(const std::string& directory, const std::string& stem, const std::string& reservation) {
  DIR* listing = ::opendir(directory.c_str());
  // A directory that cannot be listed proves nothing about the stem, so it counts as taken and
  // Reserve tries another.
  if (listing == nullptr) return true;
  bool used = false;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    // The caller's own reservation begins with the stem as well and has to be left out, or every
    // stem would look taken.
    if (name != reservation && name.size() > stem.size() && name.compare(0, stem.size() + 1, stem + ".") == 0) {
      used = true;
    }
  }
  ::closedir(listing);
  return used;
}

// One spool entry: a reserved stem, the files written under it, and the final step that makes the
// entry complete. Until Commit, destruction removes every file of the entry.
class SpoolEntry {
 public:
  ~SpoolEntry() {
    if (committed_) return;
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    for (const auto& path : written_) std::filesystem::remove(path, ignored);
  }

  // Creates the spool directory when missing, removes what interrupted exports left, and
  // reserves a stem: "<stem><last suffix>.part" created exclusively and locked for the entry's
  // life, on a stem that no other file of the spool uses (an entry of another process with the
  // same process id in the same second keeps its own). Answers kZabOk or kZabSpoolFailed.
  int Reserve(const char* kind, const std::string& last_suffix) {
    directory_ = ZAB_SpoolDirectory();
    // An existing directory is the normal case. Only the last path component is created, so its
    // parent has to exist.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
      LOQ1_TRACE(loq1::kError, "Unable to create spool directory \"%s\" - %d\\\"%s\"",
                 directory_.c_str(), errno, std::strerror(errno));
      return kZabSpoolFailed;
    }
    RemoveLeftovers(directory_);
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &local);
    for (int attempt = 0; attempt < kMaxStemAttempts; ++attempt) {
      // Gives for example "hist-", 14 digits of local time, "-4321-0" for process 4321 and its
      // first reservation.
      stem_ = std::string(kind) + "-" + when + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(g_sequence.fetch_add(1));
      std::string part = PathOf(last_suffix + ".part");
      // O_EXCL lets just one process create a given name. The loser gets EEXIST and goes round
      // again with the next sequence number.
      int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fileaccess::FileDescriptor reserved(fd);
        // The search for other files runs after the reservation exists, so a second process
        // checking the same stem can see this one. A stem that is refused has its reservation
        // removed here, since written_ does not know it yet.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            StemInUse(directory_, stem_, stem_ + last_suffix + ".part")) {
          ::unlink(part.c_str());
          continue;
        }
        // Keeping the descriptor keeps the lock, which is what stops RemoveLeftovers in other
        // processes from deleting a long-running export.
        last_ = std::move(reserved);
        last_suffix_ = last_suffix;
        written_.push_back(part);
        return kZabOk;
      }
      if (errno != EEXIST) {
        LOQ1_TRACE(loq1::kError, "Unable to create \"%s\" - %d\\\"%s\"", part.c_str(), errno,
                   std::strerror(errno));
        return kZabSpoolFailed;
      }
    }
    return kZabSpoolFailed;
  }

  const std::string& stem() const { return stem_; }
  std::string PathOf(const std::string& suffix) const { return directory_ + "/" + stem_ + suffix; }

  // Copies `source` into "<stem>.<base name of source>"; answers a result code.
  int CopyIn(const std::string& source, std::string* reason) {
    // Only the last path component is used: "/data/h1" is copied to "<stem>.h1". A path ending in
    // a slash has no last component and is refused.
    std::string base = std::filesystem::path(source).filename().string();
    if (base.empty()) {
      *reason = "not a file name";
      return kZabMissingFile;
    }
    // The copy "<stem>.<base>" must not be the entry's own last file, which Commit writes over it.
    if ("." + base == last_suffix_ || "." + base == last_suffix_ + ".part") {
      *reason = "a name that the spool entry keeps for its record";
      return kZabUsage;
    }
    fileaccess::FileDescriptor in;
    if (int error = fileaccess::openChecked(source, fileaccess::Kind::kRegularFile, &in)) {
      *reason = error == EINVAL || error == EISDIR ? "not a regular file" : std::strerror(error);
      return kZabMissingFile;
    }
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) {
      *reason = std::strerror(errno);
      return kZabMissingFile;
    }
    // Read once, so a change of the setting during the copy does not affect this file.
    const uint64_t cap = SizeCap();
    if (static_cast<uint64_t>(status.st_size) > cap) {
      *reason = "larger than the export size cap";
      return kZabTooLarge;
    }
    std::string target = PathOf("." + base);
    fileaccess::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      *reason = std::string("spool: ") + std::strerror(errno);
      return kZabSpoolFailed;
    }
    // Recorded as soon as the file exists, so every failure further down leaves a partial copy
    // that the destructor removes.
    written_.push_back(target);
    std::vector<char> buffer(64 * 1024);
    uint64_t copied = 0;
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        *reason = std::strerror(errno);
        return kZabMissingFile;
      }
      if (n == 0) break;
      copied += static_cast<uint64_t>(n);
      // Checked before writing, so the copy never exceeds the cap even when the size taken by
      // fstat is out of date.
      if (copied > cap) {  // the file grew while it was copied
        *reason = "larger than the export size cap";
        return kZabTooLarge;
      }
      if (!zox::writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        *reason = std::string("spool: ") + std::strerror(errno);
        return kZabSpoolFailed;
      }
    }
    // Some file systems report a failed write only at close, so the copy counts as done only after
    // that succeeds.
    if (int error = out.close()) {
      *reason = std::string("spool: ") + std::strerror(error);
      return kZabSpoolFailed;
    }
    return kZabOk;
  }

  // Writes `content` into the reserved last file and gives it its final name.
  int Commit(const std::string& content) {
    // The content is complete and the file closed before the rename, so whoever sees the final
    // name finds the whole record. Closing gives up the lock; until the rename, the fresh
    // modification time keeps RemoveLeftovers away.
    if (!zox::writeAll(last_.get(), content) || last_.close() != 0) {
      return kZabSpoolFailed;
    }
    std::string part = PathOf(last_suffix_ + ".part");
    std::string final_name = PathOf(last_suffix_);
    // Never over a record: the final name must still be free.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) != 0) {
      return kZabSpoolFailed;
    }
    // Set only after the rename: from here on the destructor leaves the files in place.
    committed_ = true;
    return kZabOk;
  }

 private:
  std::string directory_;
  std::string stem_;
  std::string last_suffix_;
  fileaccess::FileDescriptor last_;
  std::vector<std::string> written_;
  bool committed_ = false;
};

// Copies a history file and its meta-file into `entry` and commits `args`.
int ExportFilePair(SpoolEntry& entry, const std::string& history_file, const std::string& args,
                   std::string* failed_file, std::string* reason) {
  // The copies come before the record. For "h1" the files are "h1" and "h1.hdr"; if the second
  // fails, the record is never committed and the caller's entry removes the first copy when it is
  // destroyed.
  for (const std::string& file : {history_file, history_file + ".hdr"}) {
    int rc = entry.CopyIn(file, reason);
    if (rc != kZabOk) {
      *failed_file = file;
      return rc;
    }
  }
  if (entry.Commit(args) != kZabOk) {
    *failed_file = entry.PathOf(".args");
    *reason = std::strerror(errno);
    return kZabSpoolFailed;
  }
  return kZabOk;
}

// The list is a run of zero-terminated names closed by an empty one: "a", "bc", "" gives "a,bc". A
// null list gives an empty text.
std::string NameListText(const char* name_list) {
  if (name_list == nullptr) return "";
  std::string out;
  const char* p = name_list;
  for (size_t count = 0; count < kMaxNames && *p != '\0'; ++count) {
    size_t length = strnlen(p, kMaxNameBytes);
    if (count > 0) out += ",";
    out += Escaped(std::string_view(p, length));
    if (length == kMaxNameBytes) break;  // no terminating zero within the bound: stop reading
    // Steps over the name and its zero to the next name or the closing empty one.
    p += length + 1;
  }
  return out;
}

}  // namespace

int ZAB_ExportHistory(uint32_t flags, const char* historyFile, intptr_t reserved3,
                      intptr_t reserved4, intptr_t reserved5, intptr_t reserved6,
                      intptr_t reserved7, intptr_t reserved8, const char* hubAlias,
                      intptr_t reserved10, intptr_t reserved11, intptr_t reserved12,
                      const char* nameList, intptr_t reserved14, intptr_t reserved15) {
  LOQ1_SCOPE();
  if (historyFile == nullptr || *historyFile == '\0') return kZabUsage;
  char flag_text[16];
  std::snprintf(flag_text, sizeof flag_text, "0x%08" PRIX32, flags);
  // The record holds the escaped name, while the copy below opens the name exactly as the caller
  // gave it.
  std::string args = "call=ZAB_ExportHistory\nflags=" + std::string(flag_text) +
                     "\nhistory=" + Escaped(historyFile) + "\n";
  const intptr_t reserved[] = {reserved3, reserved4, reserved5, reserved6, reserved7,
                               reserved8, reserved10, reserved11, reserved12, reserved14,
                               reserved15};
  // One-based parameter positions, in step with reserved[]; both arrays have to change together.
  // Positions 9 and 13 are absent because they are hubAlias and nameList, which get their own
  // lines below.
  const int positions[] = {3, 4, 5, 6, 7, 8, 10, 11, 12, 14, 15};
  for (size_t i = 0; i < std::size(reserved); ++i) {
    args += "arg" + std::to_string(positions[i]) + "=" + std::to_string(reserved[i]) + "\n";
  }
  args += "alias=" + Escaped(hubAlias ? hubAlias : "") + "\n";
  args += "names=" + NameListText(nameList) + "\n";

  // Lives on the stack so that each early return below also cleans up the uncommitted files.
  SpoolEntry entry;
  int rc = entry.Reserve("hist", ".args");
  if (rc != kZabOk) return rc;
  std::string failed_file, reason;
  rc = ExportFilePair(entry, historyFile, args, &failed_file, &reason);
  if (rc != kZabOk) {
    LOQ1_TRACE(loq1::kError, "Unable to export \"%s\" - %s", failed_file.c_str(), reason.c_str());
  }
  return rc;
}

int ZAB_SendMail(int flag, const char* server, const char* receiver, const char* sender,
                 const char* subject, const char* message, const char* attachmentTitle,
                 const char* resultText, int64_t resultLength) {
  LOQ1_SCOPE();
  // Server, receiver and sender are required. Subject, message and attachment title may be null
  // and are then written as empty text.
  auto present = [](const char* text) { return text != nullptr && *text != '\0'; };
  if (!present(server) || !present(receiver) || !present(sender)) return kZabUsage;
  // A null result text is accepted only together with length 0.
  if (resultLength < 0 || (resultText == nullptr && resultLength > 0)) return kZabUsage;
  // Each of these values fills one header line, so a line break inside would begin another header.
  // The message is not tested, as it follows the blank line that ends the headers.
  for (const char* header : {server, receiver, sender, subject, attachmentTitle}) {
    if (header != nullptr && std::strpbrk(header, "\r\n") != nullptr) return kZabUsage;
  }
  // The length is known not to be negative here, so the cast keeps its value. The cap applies to
  // the attachment, not to the message.
  if (static_cast<uint64_t>(resultLength) > SizeCap()) return kZabTooLarge;

  auto text = [](const char* value) { return std::string(value ? value : ""); };
  // The attachment follows the message without a separator of its own, so the length header is
  // what tells them apart: with length 5, the last five bytes of the file are the attachment.
  std::string mail = "X-Zab-Flag: " + std::to_string(flag) + "\nX-Zab-Server: " + server +
                     "\nTo: " + receiver + "\nFrom: " + sender + "\nSubject: " + text(subject) +
                     "\nX-Zab-Attachment-Title: " + text(attachmentTitle) +
                     "\nX-Zab-Attachment-Length: " + std::to_string(resultLength) + "\n\n" +
                     text(message) + "\n";
  // Appending by length keeps zero bytes inside the result text.
  if (resultLength > 0) mail.append(resultText, static_cast<size_t>(resultLength));

  SpoolEntry entry;
  int rc = entry.Reserve("mail", ".mail");
  if (rc != kZabOk) return rc;
  if (entry.Commit(mail) != kZabOk) {
    LOQ1_TRACE(loq1::kError, "Unable to write mail \"%s\" - %d\\\"%s\"",
               entry.PathOf(".mail").c_str(), errno, std::strerror(errno));
    return kZabSpoolFailed;
  }
  return kZabOk;
}

int ZAB_ExportCommand(int argc, char* argv[]) {
  LOQ1_SCOPE();
  // Exactly one argument is accepted. A leading '-' is taken for an option, so a file of such a
  // name has to be given as "./-name".
  if (argc != 2 || argv == nullptr || argv[1] == nullptr || argv[1][0] == '\0' ||
      argv[1][0] == '-') {
    std::fputs(kZabExportUsage, stderr);
    return kZabUsage;
  }
  const std::string history_file = argv[1];
  std::string args = "call=ZAB_ExportCommand\n";
  for (int i = 0; i < argc; ++i) {
    args += "argv" + std::to_string(i) + "=" + Escaped(argv[i] ? argv[i] : "") + "\n";
  }
  SpoolEntry entry;
  int rc = entry.Reserve("cmd", ".args");
  if (rc != kZabOk) {
    std::fprintf(stderr, "%s : cannot write the spool directory\n", ZAB_SpoolDirectory().c_str());
    return rc;
  }
  std::string failed_file, reason;
  rc = ExportFilePair(entry, history_file, args, &failed_file, &reason);
  if (rc != kZabOk) {
    std::fprintf(stderr, "%s : %s\n", failed_file.c_str(), reason.c_str());
    return rc;
  }
  // An empty suffix gives the directory and stem that all files of the entry begin with; no file
  // has this bare name.
  std::printf("Exported %s to %s\n", history_file.c_str(), entry.PathOf("").c_str());
  return kZabOk;
}

// Null or an empty path clears the setting, and the environment or the default applies again. An
// entry already reserved keeps the directory it started with.
void ZAB_SetSpoolDirectory(const char* path) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_spool_directory = path ? path : "";
}

std::string ZAB_SpoolDirectory() {
  {
    // The inner block releases the lock before the environment is read. The order is the set
    // directory, then ZAB_SPOOL_DIR when not empty, then "zabspool" relative to the working
    // directory.
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (!g_spool_directory.empty()) return g_spool_directory;
  }
  const char* from_environment = std::getenv("ZAB_SPOOL_DIR");
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return "zabspool";
}

// Zero restores the default cap. The previous value is returned so that a caller can put it back
// later.
uint64_t ZAB_SetExportSizeCap(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  uint64_t previous = g_size_cap;
  g_size_cap = bytes == 0 ? kZabDefaultSizeCap : bytes;
  return previous;
}
