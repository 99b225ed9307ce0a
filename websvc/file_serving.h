// File serving: every request that is neither a POST nor an action is answered with a file of the
// served directory (served_directory.h), or with a page saying that it was not found. Also the
// small file class of the export request and the short-name converter.
//
// Names are lower-cased before the file is looked up: on Linux, served files must have lower-case
// names. A name is refused ("Illegal filename specified") when it begins with "." or holds ".."
// after URL decoding, or when it resolves (through a symbolic link, say) outside the served
// directory. What is not a regular file is not found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "websvc/text_buffer.h"

class HttpResponse;
class WSQL_Hub;

// What a request path names: a file name below the served directory, or why there is none.
struct ServedName {
  enum Kind { kFile, kIllegal, kNoFile } kind;
  std::string name;  // for kFile: relative, lower-case, never beginning with "." nor holding ".."
};
// Maps a (decoded) path to the file it names for a hub of service name `serviceName`: the text
// from the first "/" at or after the service name in the lower-cased path, else ZAF_DEFAULTFILE
// ("/zafhsoap.htm"); its "/" dropped; "zafxhubs.xml" standing for ZAF_HUB_FILE; "" for
// "default.htm".
ServedName mapPathToName(const std::string& pathInfo, const char* serviceName);

// Answers the request of `writer` received for `hub`; always 0 (the request counts as served).
int serveFile(HttpResponse* writer, WSQL_Hub* hub);
// The same for a hub whose (lower-case) service name is `serviceName`.
int serveFileForService(HttpResponse* writer, const char* serviceName);

// The entity type of a file name: by the text behind its first "." (compared without case);
// 2 without "."; 44 for an extension not in the table.
int getMediaType(const char* fileName);

// Whether the server serves `name` (relative to the served directory) as one of its own pages:
// what it sends as HTML or a style sheet, the XSL, XUL and WSDL documents that pages are made of,
// and the default page (ZAF_DEFAULTFILE). Names compare without case.
bool isServedAsPage(std::string_view name);

// Writes into `out` (at least 18 bytes) the first at most 8 characters of `name` up to its first
// ".", upper-cased, a ".", and the first at most 8 characters of `extension` (null counts as
// empty), upper-cased.
void convertFilename(const char* extension, const char* name, char* out);

// A file opened by name for reading (mode 1) or writing (mode 2). A relative name is taken in the
// served directory. close() closes the stream; the destructor closes one left open.
class WSQL_File {
 public:
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;
  // The system's bound on a path (PATH_MAX less its zero): paths have no smaller fixed room.
  static constexpr size_t kMaxPath = 4095;

  WSQL_File(const char* name, int mode);
  virtual ~WSQL_File();
  WSQL_File(const WSQL_File&) = delete;
  WSQL_File& operator=(const WSQL_File&) = delete;

  // 0; 5 when the file cannot be opened (recorded on the writer as a client error); 6 for a
  // mode other than 1 and 2.
  int open(HttpResponse* writer);
  // 0, or 8 when fewer bytes were written (a server error on the writer). Nothing without a stream.
  int write(const char* data, size_t length, HttpResponse* writer);
  // Closes the stream: 0, or 8 when what was still buffered could not be written (a server
  // error on the writer, when there is one). 0 without a stream.
  int close(HttpResponse* writer = nullptr);
  // Reads up to *length bytes: 0, 5 at the end of the file, 8 on a read error.
  int read(char* buffer, size_t* length, HttpResponse* writer);
  // Reads the whole file into a new buffer: the status of the last read (5 after a complete
  // read), or 7 without memory.
  int read(std::unique_ptr<TextBuffer>* buffer, HttpResponse* writer);
  // One line of at most size - 1 characters: 0, 5 at the end, 8 on a read error.
  int readRecord(char* buffer, int size);
  // The size of the file plus 1, or 0 when it cannot be found.
  int getFileSize();
  // Fills the full path once: the name itself when it holds a "/" or "\\" or has ":" as its second
  // of more than 2 characters, else the served directory, "/" and the name. A path longer than
  // kMaxPath stays empty (the file cannot be opened).
  int buildPath();

  const std::string& fullPath() const { return fullPath_; }
  uint32_t byteCount() const { return byteCount_; }

 private:
  int readStatus(HttpResponse* writer);

  int mode_;
  uint32_t byteCount_ = 0;
  std::string name_;
  std::string fullPath_;
  bool pathBuilt_ = false;
  std::FILE* stream_ = nullptr;
};
