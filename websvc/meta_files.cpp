#include "websvc/meta_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/file_serving.h"
#include "websvc/hub_file.h"
#include "websvc/replacement_file.h"
#include "websvc/served_directory.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

thread_local int executeDepth = 0;
thread_local int metaNesting = 0;
thread_local int subRequestCount = 0;

// Writes `bytes` whole to `path` (mode "wb"): 0, or 8 with the failure traced as the export
// always traced it.
int writeWholeFile(const std::string& path, std::string_view bytes) {
  // The directory is a setting: a FIFO found there never holds the worker waiting for a reader.
  FilePointer file(fileaccess::openWritableStream(path, false));
  if (!file) {
    int error = errno;
    LOQ1_TRACE(loq1::kError, "Unable to open \"%s\" - %d\\\"%s\"", path.c_str(), error,
               std::strerror(error));
    return 8;
  }
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  int closed = std::fclose(file.release());
  if (written != bytes.size() || closed != 0) {
    int error = errno;
    LOQ1_TRACE(loq1::kError, "Error writing \"%s\" - %d\\\"%s\"", path.c_str(), error,
               std::strerror(error));
    return 8;
  }
  return 0;
}

}  // namespace

int readMetaFile(const char* name, std::string* contents) {
  contents->clear();
  if (name == nullptr || *name == '\0') return 0;
  LOQ1_TRACE(loq1::kFlow, "Opening \"%s\"", name);
  std::string path = confineToServedDirectory(name, true);
  if (path.empty()) {
    LOQ1_TRACE(loq1::kFlow, "Unable to open \"%s\" - not a file of the served directory", name);
    return 1;
  }
  // The path has its links resolved: a link found in its place now was put there since, and is
  // not followed. A fifo or device put there does not block the open.
  fileaccess::OpenOptions options;
  options.followLinks = false;
  std::string text;
  int error = fileaccess::readBoundedFile(path, kMaxMetaFileSize, &text, options);
  if (error == EFBIG) {
    LOQ1_TRACE(loq1::kFlow, "Unable to open \"%s\" - larger than %zu bytes", name,
               kMaxMetaFileSize);
    return 1;
  }
  if (error == EINVAL || error == EISDIR) {
    LOQ1_TRACE(loq1::kFlow, "Unable to open \"%s\" - not a regular file", name);
    return 1;
  }
  if (error != 0) {
    LOQ1_TRACE(loq1::kFlow, "Unable to open \"%s\" - %s", name, std::strerror(error));
    return 1;
  }
  LOQ1_TRACE(loq1::kFlow, "File size = %d", static_cast<int>(text.size()) + 1);
  // The reader's text ends at its first zero, as a C text would.
  text.resize(std::strlen(text.c_str()));
  // A stored request carries its user's password: the trace names the file, not its text.
  LOQ1_TRACE(loq1::kDetail, "Input:  %zu bytes from \"%s\"", text.size(), name);
  *contents = std::move(text);
  return 0;
}

std::string exportTargetPath(std::string_view expandedName) {
  if (expandedName.find('\\') != std::string_view::npos ||
      (expandedName.size() > 2 && expandedName[1] == ':')) {
    return {};
  }
  std::string path = confineToServedDirectory(expandedName, false);
  if (path.empty()) return {};
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(WSQL_Get_Directory(), error);
  std::string relative = error ? std::string(expandedName)
                                : std::filesystem::path(path).lexically_relative(root).string();
  if (WSQL_Is_Hub_List_File(path) || isServedAsPage(relative) || isServedAsPage(expandedName)) {
    LOQ1_TRACE(loq1::kError, "Export to \"%s\" refused: a file of the server's own",
               path.c_str());
    return {};
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    LOQ1_TRACE(loq1::kError, "Export to \"%s\" refused: not a regular file", path.c_str());
    return {};
  }
  return path;
}

int writeExportFile(const std::string& path, std::string_view contents) {
  // Written through a descriptor of the directory that exportTargetPath checked, reached from the
  // served directory without following a link: a directory swapped for a link since the check
  // is refused instead of leading the file outside.
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(WSQL_Get_Directory(), error);
  if (error) return 5;
  std::filesystem::path relative = std::filesystem::path(path).lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return 5;
  // A hidden name (never served) of a fixed length, whatever the length of the target's name.
  std::optional<ReplacementFile> temp =
      ReplacementFile::createBelow(root.string(), relative.parent_path().string(), ".export.",
                                   relative.filename().string());
  if (!temp) return 5;
  if (std::fwrite(contents.data(), 1, contents.size(), temp->stream()) != contents.size() ||
      !temp->finish()) {
    return 8;
  }
  return temp->replace(relative.filename().string()) == 0 ? 0 : 8;
}

bool isRedirectAllowed(const char* endpoint) {
  if (endpoint == nullptr || *endpoint == '\0') return false;
  std::string_view list = VEN1_GetEnv("ZAF_REDIRECT_ENDPOINTS", "");
  std::string_view wanted = endpoint;
  size_t position = 0;
  while (position < list.size()) {
    size_t begin = list.find_first_not_of(" \t,", position);
    if (begin == std::string_view::npos) break;
    size_t end = list.find_first_of(" \t,", begin);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(begin, end - begin) == wanted) return true;
    position = end;
  }
  return false;
}

std::string_view soapReplyBody(std::string_view reply) {
  size_t marker = reply.find("<SOAP-ENV:Body");
  if (marker == std::string_view::npos) return reply;
  size_t begin = reply.find('<', marker + 1);
  if (begin == std::string_view::npos) return reply;
  size_t end = reply.find("</SOAP-ENV:Body", begin);
  if (end == std::string_view::npos) return reply;
  return reply.substr(begin, end - begin);
}

ExecuteDepthGuard::ExecuteDepthGuard() : depth_(++executeDepth) {}
ExecuteDepthGuard::~ExecuteDepthGuard() { --executeDepth; }

MetaRequestScope::MetaRequestScope() {
  if (metaNesting++ == 0) subRequestCount = 0;
}
MetaRequestScope::~MetaRequestScope() { --metaNesting; }

bool MetaRequestScope::takeSubRequest() { return ++subRequestCount <= kMaxMetaSubRequests; }

std::string snapshotDirectory() {
  const char* directory = VEN1_GetEnv("ZAF_SNAPSHOT_DIR", "");
  return directory == nullptr || *directory == '\0' ? std::string(".") : std::string(directory);
}

std::string snapshotRecordPath() {
  return (std::filesystem::path(snapshotDirectory()) / "zafsnap").string();
}

std::string snapshotMetaPath() {
  return (std::filesystem::path(snapshotDirectory()) / "zafsnap.hdr").string();
}

std::string snapshotUserIdField(std::string_view userId) {
  std::string field(kSnapshotUserIdLength, '\0');
  userId.copy(field.data(), kSnapshotUserIdLength);
  return field;
}

std::string buildSnapshotRecord(std::string_view userIdField, int64_t wallSeconds,
                                std::string_view result) {
  std::string record(kSnapshotRecordLength, ' ');
  userIdField.substr(0, kSnapshotUserIdLength).copy(record.data(), kSnapshotUserIdLength);
  time_t seconds = static_cast<time_t>(wallSeconds);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[64];
  int length = std::snprintf(stamp, sizeof stamp, "%03d%02d%02d%02d%02d%02d%03d", local.tm_year,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, 0);
  // The stamp and its zero, as formatted in place, fill the time column and the first data byte.
  std::memcpy(record.data() + kSnapshotUserIdLength, stamp,
              std::min<size_t>(static_cast<size_t>(length) + 1, kSnapshotTimeLength + 1));
  std::string_view data = result.substr(0, kSnapshotDataLength);
  data.copy(record.data() + kSnapshotUserIdLength + kSnapshotTimeLength, data.size());
  return record;
}

int writeHistoryMetafile() { return writeWholeFile(snapshotMetaPath(), kSnapshotMetaLine); }

int writeHistoryData(std::string_view userIdField, std::string_view result, zox::Clock& clock) {
  return writeWholeFile(snapshotRecordPath(),
                        buildSnapshotRecord(userIdField, clock.wallSeconds(), result));
}

std::mutex& snapshotLock() {
  static std::mutex lock;
  return lock;
}

std::string historyNodeNameList(const WSQL_LocalHubDescription& description) {
  std::string list;
  for (const std::string& name : description.nodeNames) {
    list.append(name, 0, std::min<size_t>(name.size(), 128));
    list.push_back('\0');
  }
  list.push_back('\0');
  return list;
}
