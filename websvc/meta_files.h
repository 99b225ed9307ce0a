// What the meta requests (QV_Export, QV_EMail, QV_Redirect, QV_Execute) need besides the request
// engine: reading the files a client names, the export's target file, the redirect allow-list,
// the part of a SOAP reply that is passed on, the nesting bound of executed files, and the
// one-record history snapshot ("zafsnap" and its meta-file "zafsnap.hdr") that the history export
// reads.
//
// Every function may be called from any thread. The snapshot files are shared by every export of
// the process: a caller that writes "zafsnap" and hands it on holds snapshotLock() for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/agentutil/clock.h"

struct WSQL_LocalHubDescription;

// Largest file a meta request reads (prefix, suffix, attached and executed files).
constexpr size_t kMaxMetaFileSize = 4 * 1024 * 1024;

// Reads the file `name` of the served directory into *contents: 0; 1 when the name is refused
// (see confineToServedDirectory), names no regular file, the file is larger than
// kMaxMetaFileSize, or it cannot be read (each traced). With a null or empty name nothing is read
// and the answer is 0 with empty contents.
int readMetaFile(const char* name, std::string* contents);

// The path that an export writes for its (expanded) file name, or empty when the name is refused
// (traced): one holding "\\" or a drive letter, every name that confineToServedDirectory refuses,
// the hub list file with its backup and temporary files, a file the server serves as a page of its
// own (isServedAsPage), and a place held by something other than a regular file.
std::string exportTargetPath(std::string_view expandedName);

// Puts `contents` in the place of the file at `path` (an exportTargetPath) through a temporary file
// beside it, so that the file is the old one or the whole new one: 0; 5 when the temporary file
// cannot be made; 8 when it cannot be written or renamed (each traced; the old file stays). The
// directory is reached from the served directory one component at a time without following a
// link, and written through its descriptor: a directory swapped for a link since the check is
// refused (5).
int writeExportFile(const std::string& path, std::string_view contents);

// True when `endpoint` is listed, exactly, in the setting ZAF_REDIRECT_ENDPOINTS (endpoints
// separated by blanks or commas; empty by default, which allows none).
bool isRedirectAllowed(const char* endpoint);

// What a redirect passes on of a SOAP reply: the text from the first "<" after "<SOAP-ENV:Body" up
// to the following "</SOAP-ENV:Body"; the whole reply when either marker is missing.
std::string_view soapReplyBody(std::string_view reply);

// The nesting of executed files on the calling thread: each live guard is one level. A request
// runs its file only while allowed().
class ExecuteDepthGuard {
 public:
  static constexpr int kMaxDepth = 4;
  ExecuteDepthGuard();
  ~ExecuteDepthGuard();
  ExecuteDepthGuard(const ExecuteDepthGuard&) = delete;
  ExecuteDepthGuard& operator=(const ExecuteDepthGuard&) = delete;
  bool allowed() const { return depth_ <= kMaxDepth; }

 private:
  int depth_;
};

// Bound of one meta request, the meta requests of the files it executes included: the
// sub-requests it runs ("request" elements). The reply it gathers has the bound of every reply
// (WSQL_MaxReplySize).
constexpr int kMaxMetaSubRequests = 256;

// Marks a meta request running on the calling thread. The outermost one starts a new count of
// sub-requests; takeSubRequest() counts one more and is false once the count is above
// kMaxMetaSubRequests.
class MetaRequestScope {
 public:
  MetaRequestScope();
  ~MetaRequestScope();
  MetaRequestScope(const MetaRequestScope&) = delete;
  MetaRequestScope& operator=(const MetaRequestScope&) = delete;
  static bool takeSubRequest();
};

// The history snapshot.
constexpr size_t kSnapshotUserIdLength = 16;
constexpr size_t kSnapshotTimeLength = 16;
constexpr size_t kSnapshotDataLength = 32000;
constexpr size_t kSnapshotRecordLength = kSnapshotUserIdLength + kSnapshotTimeLength +
                                         kSnapshotDataLength;
inline constexpr char kSnapshotMetaLine[] =
    "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";

// The directory of "zafsnap" and "zafsnap.hdr": the setting ZAF_SNAPSHOT_DIR, else the current
// directory.
std::string snapshotDirectory();
// The full names of the two files in snapshotDirectory().
std::string snapshotRecordPath();
std::string snapshotMetaPath();

// The 16-byte user-id field of a user id: its first 16 bytes, zeros after them.
std::string snapshotUserIdField(std::string_view userId);

// One record: filled with blanks; the user-id field (16 bytes, copied as given); the local time
// of `wallSeconds` as "%03d%02d%02d%02d%02d%02d%03d" (years since 1900, month 1 to 12, day, hour,
// minute, second, 000) with its terminating zero on the first byte of XMLDATA; the first at most
// 32000 bytes of `result` from there on.
std::string buildSnapshotRecord(std::string_view userIdField, int64_t wallSeconds,
                                std::string_view result);

// Writes the meta-file line (no line end): 0, or 8 when the file was not written (traced).
int writeHistoryMetafile();
// Writes one record to "zafsnap": 0, or 8 when the file was not wholly written (traced).
int writeHistoryData(std::string_view userIdField, std::string_view result, zox::Clock& clock);

// Held by an export across writing "zafsnap" and handing it to the history export.
std::mutex& snapshotLock();

// The node name list of the history export: each name of the description (at most 128 bytes)
// followed by a zero, and one more zero at the end.
std::string historyNodeNameList(const WSQL_LocalHubDescription& description);
