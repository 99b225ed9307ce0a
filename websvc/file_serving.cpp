/*
 * Turns a request path into a file name, finds that file below the served directory and sends it,
 * or a page saying why not. serveFile passes the hub's service name to serveFileForService, which
 * runs the steps in a fixed order: map the path, confine the name to the directory, open the file,
 * scan it for a password element, send it. The order matters because a refusal has to be decided
 * before the first header is written. The media type of the name decides both the entity type sent
 * and, through isServedAsPage, whether the restricting policy header is added.
 */
#include "websvc/file_serving.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/served_directory.h"

namespace fs = std::filesystem;

namespace {

struct MediaType {
  const char* extension;
  int entityType;
};
// Searched from the top without regard to case. Extensions not listed here get 44 from
// getMediaType.
constexpr MediaType kMediaTypes[] = {
    {"htm", 6}, {"html", 6}, {"txt", 2},  {"zav", 2},  {"xml", 17},
    {"xsl", 17}, {"xul", 17}, {"wsdl", 17}, {"css", 16}, {"pdf", 60},
};

void refuse(HttpResponse* writer) {
  writer->writeErrorPage(kHttpStatusBadRequest, "Illegal filename specified", 0);
}

// Both forms go out with kHttpStatusOk or the plain XML header, so it is the body that tells the
// client. The name and the xsl parameter come from the request and are escaped before they enter
// the markup.
void sendNotFound(HttpResponse* writer, const std::string& name) {
  // Needed before getParameter, which reads what this call has parsed.
  writer->parseQueryString();
  const char* xsl = writer->getParameter("xsl");
  if (xsl != nullptr) {
    writer->writeXMLHeader(0, nullptr);
    writer->appendText("<?xml-stylesheet type=\"text/xsl\" href=\"");
    writer->appendText(escapeForXml(xsl).c_str());
    writer->appendText(
        "\" ?>\n<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
  } else {
    std::string shown = escapeForXml(name);
    writer->writeHeaders(kHttpStatusOk, kEntityHtml, 0, 0, nullptr);
    writer->appendText("<HTML><HEAD><TITLE>File ");
    writer->appendText(shown.c_str());
    writer->appendText(" not found</TITLE></HEAD><BODY><H3>File ");
    writer->appendText(("<EM>" + shown + "</EM>").c_str());
    writer->appendText(" not found</H3> </BODY></HTML>");
  }
  writer->flushBuffer();
}

// What a browser may do with a served file that is not one of the server's own pages: a file an
// update user exported (an .xml holding XHTML and a script, say) is shown, never run as script
// in the server's origin, nor allowed to send forms or open plug-ins.
constexpr const char* kFilePolicy =
    "sandbox allow-same-origin; script-src 'none'; object-src 'none'; form-action 'none'";

void sendFile(HttpResponse* writer, std::FILE* file, const std::string& name) {
  size_t size = 0;
  // Room for the most that can be sent: the type option, the policy and the modification date. A
  // further header needs a larger array.
  ResponseHeader headers[3];
  int headerCount = 0;
  // Every file is taken as the type it is sent with, never as what its bytes look like.
  headers[headerCount++] = {kHeaderContentTypeOptions, 7, "nosniff"};
  if (!isServedAsPage(name)) {
    headers[headerCount++] = {kHeaderContentSecurityPolicy,
                              static_cast<uint32_t>(std::strlen(kFilePolicy)), kFilePolicy};
  }
  // Declared outside the block below because the header entry only points to this text, which must
  // still exist when writeHeaders runs. A date such as "Thu, 01 Jan 1970 00:00:00 GMT" takes 29
  // characters.
  char modified[101] = "";
  struct stat status {};
  // Asks the open stream, not the path, so size and date belong to the very file that is read
  // below. If the call fails, the size stays 0 and no date is sent.
  if (fstat(fileno(file), &status) == 0) {
    size = static_cast<size_t>(status.st_size);
    struct tm utc {};
    gmtime_r(&status.st_mtime, &utc);
    headers[headerCount++] = {
        kHeaderLastModified,
        static_cast<uint32_t>(
            std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &utc)),
        modified};
  }
  int entityType = getMediaType(name.c_str());
  LOQ1_TRACE(loq1::kFlow, "Serving file: %s, size=%zu, media=%d", name.c_str(), size, entityType);
  writer->writeHeaders(kHttpStatusOk, static_cast<uint32_t>(entityType),
                       static_cast<uint32_t>(size), headerCount, headers);

  TextBuffer* buffer = writer->getBuffer();
  std::vector<char> own;
  char* piece;
  size_t pieceSize;
  // Reads straight into the response's own buffer when it has room, which saves an allocation;
  // otherwise a local buffer of the default size is used.
  if (buffer != nullptr && buffer->maxLength() > 0) {
    piece = buffer->data();
    pieceSize = buffer->maxLength();
  } else {
    own.resize(TextBuffer::kDefaultCapacity);
    piece = own.data();
    pieceSize = own.size();
  }
  // A short read means the end of the file. With pieces of 4096 bytes, a file of 10000 goes out as
  // 4096, 4096 and 1808. A file of exactly 8192 gives two full pieces, and the third read returns
  // 0 and ends the loop.
  while (true) {
    size_t count = std::fread(piece, 1, pieceSize, file);
    if (count == 0) break;
    uint32_t length = static_cast<uint32_t>(count);
    writer->writeClient(piece, &length);
    if (count < pieceSize) {
      LOQ1_TRACE(loq1::kDetail, "finished file: %s Sent %zu bytes", name.c_str(), count);
      break;
    }
    LOQ1_TRACE(loq1::kDetail, "file: %s Sent %zu bytes", name.c_str(), count);
  }
  // The file's bytes were read over the buffer's storage, so it is emptied before anything else
  // uses it.
  if (buffer != nullptr) buffer->clear();
}

// Whether the file holds an element named "password" (any case, any prefix): a stored request
// with its credentials. Read through the open stream, which is then rewound.
bool holdsPasswordElement(std::FILE* file) {
  // Bounds the memory used for a name when a "<" is followed by a long run of name characters.
  constexpr size_t kLongestName = 64;
  // The name and the flag are kept outside the read loop, so a tag that is split between two
  // pieces of 16384 bytes is still recognised.
  std::string name;
  bool inName = false;
  bool found = false;
  char piece[16384];
  size_t count;
  while (!found && (count = std::fread(piece, 1, sizeof piece, file)) > 0) {
    for (size_t i = 0; i < count && !found; ++i) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      if (inName && (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':')) {
        if (name.size() < kLongestName) name += static_cast<char>(std::tolower(c));
        continue;
      }
      if (inName) {
        // Drops a namespace prefix. For "<ns:Password>" the collected name is "ns:password", the
        // last colon is at 2, and the comparison starts at 3. "<passwords>" does not match, and
        // neither does "</password>", where the "/" ends the name while it is still empty.
        size_t colon = name.rfind(':');
        found = name.compare(colon == std::string::npos ? 0 : colon + 1, std::string::npos,
                             "password") == 0 &&
                (std::isspace(c) || c == '>' || c == '/');
      }
      inName = c == '<';
      name.clear();
    }
  }
  // The same stream is sent afterwards, so it has to start again at the first byte.
  std::rewind(file);
  return found;
}

}  // namespace

ServedName mapPathToName(const std::string& pathInfo, const char* serviceName) {
  std::string path = pathInfo;
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name;
  // A null or empty service name matches at 0, so the name then starts at the first "/" of the
  // path. For service "svc", "/svc/Page.HTM" gives "/page.htm", while "/svc" has no "/" after the
  // service name and takes the default file.
  size_t match = path.find(serviceName == nullptr ? "" : serviceName);
  size_t slash = match == std::string::npos ? std::string::npos : path.find('/', match);
  if (slash != std::string::npos) {
    name = path.substr(slash);
  } else {
    name = VEN1_GetEnv("ZAF_DEFAULTFILE", "/zafhsoap.htm");
  }
  // Text cut from the path holds at least its "/", so only the setting can lead here.
  if (name.empty()) return {ServedName::kNoFile, ""};
  name.erase(0, 1);
  // Replaced after the lower-casing, so the configured file name keeps its case, but before the
  // checks below, which therefore apply to it as well.
  if (name == "zafxhubs.xml") name = VEN1_GetEnv("ZAF_HUB_FILE", "zafxhubs.xml");
  // Any ".." refuses the name, even inside a word as in "a..b.htm". A zero byte is refused because
  // C functions would take the name as ending there.
  if ((!name.empty() && name[0] == '.') || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return {ServedName::kIllegal, name};
  }
  // A path that ends right after the service's "/", such as "/svc/", names the default page.
  if (name.empty()) name = "default.htm";
  return {ServedName::kFile, name};
}

int serveFileForService(HttpResponse* writer, const char* serviceName) {
  const char* pathInfo = writer->getPathInfo();
  LOQ1_TRACE(loq1::kDetail, "Serving file with path info = %s", pathInfo == nullptr ? "" : pathInfo);
  ServedName served = mapPathToName(pathInfo == nullptr ? "" : pathInfo, serviceName);
  if (served.kind == ServedName::kNoFile) {
    writer->writeErrorPage(kHttpStatusBadRequest, "No file was specified.", 0);
    return 0;
  }
  if (served.kind == ServedName::kIllegal) {
    refuse(writer);
    return 0;
  }
  const std::string& name = served.name;

  std::string fullPath = std::string(WSQL_Get_Directory()) + "/" + name;
  bool missing = false;
  std::string real = confineToServedDirectory(name, true, &missing);
  std::FILE* file = nullptr;
  // An empty result has two meanings: without the missing flag the name is refused, with it the
  // request goes on to the not-found answer below.
  if (real.empty() && !missing) {
    LOQ1_TRACE(loq1::kFlow, "Note: %s is no file of the served directory", fullPath.c_str());
    refuse(writer);
    return 0;
  }
  if (!real.empty()) {
    // Checked on the open descriptor, not on the name: a FIFO or link swapped in after the
    // look-up is neither waited on nor followed.
    fileaccess::OpenOptions options;
    options.followLinks = false;
    file = fileaccess::openReadableStream(real, options);
  }
  // Reached both for a missing name and for a file that could not be opened, so the client gets
  // the same answer for the two.
  if (file == nullptr) {
    LOQ1_TRACE(loq1::kFlow, "No such file: %s", fullPath.c_str());
    sendNotFound(writer, name);
    return 0;
  }
  // Comes before sendFile, because once its headers are out the error page could no longer replace
  // the answer.
  if (holdsPasswordElement(file)) {
    LOQ1_TRACE(loq1::kError, "File %s holds a password and is not served", fullPath.c_str());
    writer->writeErrorPage(kHttpStatusBadRequest, "File holds a password and is not served", 0);
  } else {
    sendFile(writer, file, name);
  }
  std::fclose(file);
  return 0;
}

int serveFile(HttpResponse* writer, WSQL_Hub* hub) {
  return serveFileForService(writer, hub->getServiceName().c_str());
}

int getMediaType(const char* fileName) {
  // The extension begins at the first point, so "page.old.htm" is looked up as "old.htm" and gets
  // 44.
  const char* dot = std::strchr(fileName, '.');
  if (dot == nullptr) return 2;
  for (const MediaType& type : kMediaTypes) {
    if (strcasecmp(dot + 1, type.extension) == 0) return type.entityType;
  }
  return 44;
}

bool isServedAsPage(std::string_view name) {
  // A string_view need not end in a zero byte, which getMediaType and strchr depend on.
  std::string text(name);
  auto entityType = static_cast<uint32_t>(getMediaType(text.c_str()));
  if (entityType == kEntityHtml || entityType == kEntityCss) return true;
  const char* dot = std::strchr(text.c_str(), '.');
  // The table gives "xml" the same entity type as "xsl", "xul" and "wsdl", so the extension has to
  // be compared again: "report.xml" is not a page by this rule, "report.xsl" is.
  if (entityType == kEntityXml && dot != nullptr) {
    for (const char* pageDocument : {"xsl", "xul", "wsdl"}) {
      if (strcasecmp(dot + 1, pageDocument) == 0) return true;
    }
  }
  std::string defaultPage = VEN1_GetEnv("ZAF_DEFAULTFILE", "/zafhsoap.htm");
  // The setting is written like a path, but name is relative: "/zafhsoap.htm" has to become
  // "zafhsoap.htm" before the two can be equal.
  if (!defaultPage.empty() && defaultPage[0] == '/') defaultPage.erase(0, 1);
  return strcasecmp(text.c_str(), defaultPage.c_str()) == 0;
}

void convertFilename(const char* extension, const char* name, char* out) {
  size_t n = 0;
  // The limits here and below give at most 8 + 1 + 8 characters and the final zero, the 18 bytes
  // that out must hold. "longfilename.old" with extension "atr" becomes "LONGFILE.ATR".
  for (size_t i = 0; i < 8 && name[i] != '\0' && name[i] != '.'; ++i) {
    out[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  }
  out[n++] = '.';
  // Replaced before the loop reads it; the trace at the end prints it too.
  if (extension == nullptr) extension = "";
  for (size_t i = 0; i < 8 && extension[i] != '\0'; ++i) {
    out[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[i])));
  }
  out[n] = '\0';
  LOQ1_TRACE(loq1::kFlow, "\"%s\" and \"%s\" converted to \"%s\"", extension, name, out);
}
