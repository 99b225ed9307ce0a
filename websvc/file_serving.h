// File serving: every request that is neither a POST nor an action is answered with a file of the
// served directory (served_directory.h), or with a page saying that it was not found. Also the
// short-name converter.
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
