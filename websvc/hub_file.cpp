#include "websvc/hub_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/xml_dom.h"
#include "framework/base/agx_text.h"
#include "framework/base/linked_list.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"
#include "websvc/replacement_file.h"
#include "websvc/served_directory.h"
#include "websvc/utility.h"

namespace {

constexpr const char* kDefaultHubFile = "zafxhubs.xml";
constexpr size_t kLinePiece = 4096;  // lines are read in pieces of at most 4095 characters

// Both rewrites of the hub list file, one at a time.
std::mutex rewriteLock;
// Guards the listing of added hubs against the end of the server run.
std::mutex additionsLock;
bool additionsOpen = false;

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string inDirectory(const char* directory, const char* name) {
  std::string path = directory == nullptr ? WSQL_Get_Directory() : directory;
  path += "/";
  path += name;
  return path;
}

std::string hubFileName() { return VEN1_GetEnv("ZAF_HUB_FILE", kDefaultHubFile); }

// Printable text: no control characters (UTF-8 sequences pass), at most the limit.
bool isPrintableText(const char* text, bool mayBeEmpty) {
  if (text == nullptr) return mayBeEmpty;
  size_t length = std::strlen(text);
  if (length > kWsqlHubTextLimit || (length == 0 && !mayBeEmpty)) return false;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> elementValue(ZAF_XML& fragment, const char* tag) {
  const char* value = nullptr;
  size_t length = 0;
  if (fragment.getElementValue(tag, &value, &length, nullptr, ZAF_XML::kAnyParent) != 0) {
    return std::nullopt;
  }
  return std::string(value, length);
}

// The User children of the fragment's element `tag`, or nullopt when it has none.
std::optional<std::vector<std::string>> userList(ZAF_XML& fragment, const char* tag,
                                                 const char* listName) {
  if (fragment.getElementValue(tag, nullptr, nullptr, nullptr, ZAF_XML::kAnyParent) != 0) {
    return std::nullopt;
  }
  size_t count = 0;
  if (fragment.getArrayImmediate("User", &count, nullptr) != 0 || count == 0) return std::nullopt;
  std::vector<std::string> users;
  do {
    const char* value = nullptr;
    size_t length = 0;
    if (fragment.getNodeValue(nullptr, &value, &length) == 0) {
      users.emplace_back(value, length);
      LOQ1_TRACE(loq1::kFlow, "Added \"%s\" to %s list", users.back().c_str(), listName);
    }
  } while (fragment.nextNode() == 0);
  return users;
}

// The whole hub list file (or its temporary or backup file) at `path`: the one checked,
// bounded read of files that others may put in the served directory, so that a FIFO, a device or
// a link to one in its place never holds the server, and a huge file never fills its memory. 0,
// or an errno value (traced).
int readHubFileText(const std::string& path, std::string* text) {
  int error = fileaccess::readBoundedFile(path, kWsqlMaxHubFileSize, text);
  if (error != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to read %s, errno=%d%s", path.c_str(), error,
               error == EFBIG ? " (larger than the hub list file may be)"
               : error == EINVAL ? " (not a regular file)"
                                 : "");
  }
  return error;
}

// The same from a hub list file opened by WSQL_OpenFile (a regular file), from its start.
int readHubFileText(FILE* file, std::string* text) {
  int error = fileaccess::readBoundedDescriptor(::fileno(file), kWsqlMaxHubFileSize, text);
  if (error != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to read the hub list file, errno=%d%s", error,
               error == EFBIG ? " (larger than the hub list file may be)" : "");
  }
  return error;
}

// Calls `copyLine` with every line of `text` in pieces of at most kLinePiece - 1 characters, as
// fgets would read them.
void forEachLinePiece(const std::string& text, const std::function<void(const char*)>& copyLine) {
  size_t position = 0;
  std::string piece;
  while (position < text.size()) {
    size_t newline = text.find('\n', position);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    end = std::min(end, position + kLinePiece - 1);
    piece.assign(text, position, end - position);
    copyLine(piece.c_str());
    position = end;
  }
}

// A temporary file of a unique name beside the hub list file, with the file's permissions.
std::optional<ReplacementFile> openTempFile(const std::string& fileName) {
  return ReplacementFile::create(WSQL_Get_Directory(), "_" + fileName + ".",
                                 inDirectory(nullptr, fileName.c_str()));
}

// Whether the finished rewrite at `path` parses: only then may it replace the hub list file, which
// the next start reads.
bool parsesAsXml(const std::string& path) {
  std::string text;
  if (readHubFileText(path, &text) != 0) return false;
  ZAF_XML document;
  document.initializeXML();
  if (document.parseMessage(text.data(), text.size()) != 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: the rewritten hub list file would not parse: %s; kept as it was",
               document.getErrorText());
    return false;
  }
  return true;
}

bool copyFile(const std::string& from, const std::string& to) {
  std::string text;
  if (readHubFileText(from, &text) != 0) return false;
  fileaccess::OpenOptions options;
  options.followLinks = false;
  fileaccess::FileDescriptor out;
  if (fileaccess::openForWriting(to, false, 0600, &out, options) != 0) return false;
  return zox::writeAll(out.get(), text) && out.close() == 0;
}

// Reads the next "#<number>" of a delhub list: the number, or 0 when there is none or it is not
// above `previous` (the numbers must rise; one that does not ends the removal).
int nextListNumber(const char** list, int previous) {
  const char* text = *list;
  if (text == nullptr || *text != '#') return 0;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text + 1, &end, 10);
  if (end == text + 1 || errno != 0 || number < 0 || number > 1000000) return 0;
  *list = end;
  return number > previous ? static_cast<int>(number) : 0;
}

// Puts the previous hub list file back from the backup that WSQL_Backup_and_Save just made.
void restorePreviousFile(const std::string& file, const std::string& backup) {
  std::string from = inDirectory(nullptr, backup.c_str());
  std::string to = inDirectory(nullptr, file.c_str());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: could not rename %s to %s: RC=%d", from.c_str(), to.c_str(),
               errno);
  }
}

// One rewrite of the hub list file under the rewrite lock: every line piece (at most 4095
// characters) goes through `copyLine`, which writes what it keeps into the temporary file; then
// `complete` (when given) may refuse the copy with a status of its own, which leaves the file as
// it was; the copy must parse (else -1, the file as it was); then the backup and the rename.
// `afterSave` (when given) runs under the same lock once the new file is in place; when it answers
// non-zero, the previous file is put back from the backup and its status answered. -1 when a file
// cannot be opened, read or written.
int rewriteHubFile(const std::function<void(const char* line, FILE* out)>& copyLine,
                   const std::function<int()>& complete = nullptr,
                   const std::function<int()>& afterSave = nullptr) {
  std::lock_guard<std::mutex> rewrite(rewriteLock);
  std::string file = hubFileName();
  std::string backup = "_" + file + "~";
  std::string text;
  {
    File in(WSQL_OpenFile(file.c_str(), nullptr, "read"));
    if (!in || readHubFileText(in.get(), &text) != 0) return -1;
  }
  std::optional<ReplacementFile> temp = openTempFile(file);
  if (!temp) return -1;
  forEachLinePiece(text, [&](const char* line) { copyLine(line, temp->stream()); });
  if (complete) {
    if (int refused = complete()) return refused;
  }
  if (!temp->finish() || !parsesAsXml(temp->path())) return -1;
  std::string tempName = temp->name();
  temp->forget();  // WSQL_Backup_and_Save renames it, or removes it when it fails
  int status = WSQL_Backup_and_Save(file.c_str(), backup.c_str(), tempName.c_str());
  if (status != 0 || !afterSave) return status;
  status = afterSave();
  if (status != 0) restorePreviousFile(file, backup);
  return status;
}

}  // namespace

FILE* WSQL_OpenFile(const char* name, const char* directory, const char* mode) {
  std::string path = inDirectory(directory, name);
  LOQ1_TRACE(loq1::kDetail, "Using %s as path to hubs file", path.c_str());
  // Checked opens: a FIFO, a device or a link to one in the file's place is refused at once
  // instead of holding the server in its open or read.
  FILE* file = std::strcmp(mode, "read") == 0 ? fileaccess::openReadableStream(path)
                                                : fileaccess::openWritableStream(path, false);
  if (file == nullptr) {
    int error = errno;
    WSQL_Anchor* anchor = WSQL_GetCurrentAnchor();
    if (anchor != nullptr && anchor->hosted() && std::strcmp(name, kDefaultHubFile) == 0 &&
        error == ENOENT) {
      LOQ1_TRACE(loq1::kDetail, "Unable to open %s, errno=%d (ENOENT)", path.c_str(), error);
    } else {
      LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", path.c_str(), error);
    }
    errno = error;
  }
  return file;
}

LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file) {
  std::string text;
  if (readHubFileText(file, &text) != 0) return nullptr;
  ZAF_XML document;
  document.initializeXML();
  size_t hubs = 0;
  if (document.parseMessage(text.data(), text.size()) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: hub list file does not parse: %s", document.getErrorText());
    return nullptr;
  }
  if (document.getArray("HUB", &hubs) != 0) return nullptr;
  LinkedList* list = nullptr;
  do {
    ZAF_XML* fragment = document.createFragment(nullptr);  // owned by the document
    if (fragment == nullptr) continue;
    std::optional<std::string> alias = elementValue(*fragment, "Alias");
    std::optional<std::string> name = elementValue(*fragment, "VHX_Name");
    if (!alias || !name) {
      LOQ1_TRACE(loq1::kError, "Error: a HUB of the hub list file has no %s; the rest is ignored",
                 alias ? "VHX_Name" : "Alias");
      break;
    }
    std::string serviceName = elementValue(*fragment, "Service_Name").value_or("");
    if (AGX_CaseCompare(alias->c_str(), "soap") == 0) {
      serviceName = "soap";
      if (anchor != nullptr) anchor->flags |= WSQL_Anchor::kSoapHub;
    }
    auto* hub = new WSQL_Hub(*name, serviceName, *alias, nullptr);
    if (fragment->getElementValue("Access", nullptr, nullptr, nullptr, ZAF_XML::kAnyParent) == 0) {
      hub->setQueryUsers(userList(*fragment, "Query", "Query"));
      hub->setUpdateUsers(userList(*fragment, "Update", "Update"));
    }
    if (list == nullptr) list = new LinkedList();
    list->AppendEntry(hub);
  } while (document.nextNode() == 0);
  return list;
}

LinkedList* WSQL_build_hub_list(WSQL_Anchor* anchor) {
  LinkedList* list = nullptr;
  std::string name = hubFileName();
  {
    // The temporary files of rewrites that a killed server left; none is under way now.
    std::lock_guard<std::mutex> rewrite(rewriteLock);
    std::size_t removed =
        zox::removeLeftoverTemporaries(inDirectory(nullptr, ("_" + name).c_str()));
    if (removed > 0) {
      LOQ1_TRACE(loq1::kFlow, "Removed %zu unfinished rewrites of %s", removed, name.c_str());
    }
  }
  if (File file{WSQL_OpenFile(name.c_str(), nullptr, "read")}) {
    list = WSQL_process_hub_file(anchor, file.get());
  }
  if (anchor != nullptr && anchor->hosted() && (anchor->flags & WSQL_Anchor::kSoapHub) == 0 &&
      anchor->localHub != nullptr) {
    const WSQL_LocalHubDescription& local = *anchor->localHub;
    LOQ1_TRACE(loq1::kFlow, "Web service for Local VHX_Name=%s Service_Name=soap Alias_Name=%s",
               local.name.c_str(), local.alias.c_str());
    auto* hub = new WSQL_Hub(local.name, "soap", local.alias, nullptr);
    hub->setServerPath(local.name, local.alias);
    if (list == nullptr) list = new LinkedList();
    list->AppendEntry(hub);
  }
  if (list == nullptr && anchor != nullptr && !anchor->hosted()) {
    std::string address = "ip:brisk";
    std::string task = VEN1_GetEnv("ZAF_TASK_NAME", "websql");
    std::string sites = VEN1_GetEnv("ZOB_GLBSITES", "./glb_site.txt");
    std::string parent = std::string(WSQL_Get_Directory()) + "/..";
    if (File file{WSQL_OpenFile(sites.c_str(), parent.c_str(), "read")}) {
      char line[1024];
      while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (length > 0) {
          address = line;
          break;
        }
      }
    }
    list = new LinkedList();
    list->AppendEntry(new WSQL_Hub(address, task, task, nullptr));
  }
  return list;
}

WSQL_Hub* startServerThread(const char* alias) {
  LinkedList* list = WSQL_Get_Hub_List();
  if (list == nullptr || alias == nullptr) return nullptr;
  LinkedListIter iterator(list);
  while (auto* hub = static_cast<WSQL_Hub*>(iterator.Next())) {
    LOQ1_TRACE(loq1::kDetail, "Search alias: \"%s\"", hub->getAlias().c_str());
    if (AGX_CaseCompare(hub->getAlias().c_str(), alias) == 0) return hub;
  }
  return nullptr;
}

bool WSQL_Is_Hub_List_File(const std::string& path) {
  namespace fs = std::filesystem;
  std::string file = hubFileName();
  std::error_code error;
  auto resolved = [&error](const std::string& name) {
    return fs::weakly_canonical(inDirectory(nullptr, name.c_str()), error).string();
  };
  if (path == resolved(file) || path == resolved("_" + file + "~")) return true;
  std::string temporary = resolved("_" + file + ".");
  return !temporary.empty() && path.compare(0, temporary.size(), temporary) == 0;
}

void WSQL_Open_Hub_Additions() {
  std::lock_guard<std::mutex> hold(additionsLock);
  additionsOpen = true;
}

bool WSQL_Close_Hub_Additions_If_Empty(LinkedList* list) {
  std::lock_guard<std::mutex> hold(additionsLock);
  if (list != nullptr && list->size() != 0) return false;
  additionsOpen = false;
  return true;
}

int WSQL_Add_New_Hub(const char* name, const char* serviceName, const char* alias,
                     const char* port) {
  if (!isPrintableText(name, false) || !isPrintableText(serviceName, true) ||
      !isPrintableText(alias, false) || (port != nullptr && !isPrintableText(port, false))) {
    LOQ1_TRACE(loq1::kError, "Error: hub names must be printable text of at most %zu bytes",
               kWsqlHubTextLimit);
    return 6;
  }
  // The hub as the file keeps it: the name with the port in brackets, every value escaped.
  std::string fullName = std::string(name) + (port != nullptr ? "[" + std::string(port) + "]" : "");
  std::string block = "\n<HUB>\n<VHX_Name>" + escapeForXml(fullName) + "</VHX_Name>\n" +
                      "<Service_Name>" + escapeForXml(serviceName == nullptr ? "" : serviceName) +
                      "</Service_Name>\n<Alias>" + escapeForXml(alias) + "</Alias>\n</HUB>\n\n";
  auto hub = std::make_unique<WSQL_Hub>(name, serviceName == nullptr ? "" : serviceName, alias,
                                        port);
  // All or nothing: the hub is started only once the file keeps it, and the file is put back when
  // it cannot be started. Held throughout, so the server's end waits for a whole addition.
  std::lock_guard<std::mutex> hold(additionsLock);
  LinkedList* list = WSQL_Get_Hub_List();
  if (!additionsOpen || list == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: the server is not running; hub %s not added", alias);
    return 5;
  }
  bool inserted = false;
  auto copyLine = [&](const char* line, FILE* out) {
    const char* open = std::strchr(line, '<');
    if (!inserted && open != nullptr && open[1] == '/' &&
        caseCompareN(open + 2, "ENTERPRISE", 10) == 0) {
      std::fwrite(line, 1, static_cast<size_t>(open - line), out);
      std::fputs(block.c_str(), out);
      std::fputs(open, out);
      inserted = true;
    } else {
      std::fputs(line, out);
    }
  };
  auto complete = [&]() {
    if (inserted) return 0;
    LOQ1_TRACE(loq1::kError,
               "Error: the hub list file %s has no ENTERPRISE end tag; hub %s not added",
               hubFileName().c_str(), alias);
    return -1;
  };
  auto start = [&]() {
    try {
      hub->listenerThread() = std::thread(start_http_server_thread, hub.get());
    } catch (const std::system_error& e) {
      LOQ1_TRACE(loq1::kError, "Error: can't start new hub thread; rc(%d)", e.code().value());
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    list->AppendEntry(hub.release());
    return 0;
  };
  return rewriteHubFile(copyLine, complete, start);
}

int WSQL_Remove_Hubs(const char* list) {
  const char* rest = list;
  int target = nextListNumber(&rest, 0);
  if (target < 1) {
    // "#0" or no number would drop the lines before the first hub (the root element among them).
    LOQ1_TRACE(loq1::kError, "Error: hub list <%s> does not begin with # and a hub number",
               list == nullptr ? "" : list);
    return 6;
  }
  int count = 0;
  bool lastWrittenEmpty = false;
  // Every hub the list names must be there: a list naming one that is not changes nothing.
  auto complete = [&]() {
    if (target == 0) return 0;
    LOQ1_TRACE(loq1::kError, "Error: the hub list file has no hub %d to remove; nothing removed",
               target);
    return 5;
  };
  return rewriteHubFile([&](const char* line, FILE* out) {
    const char* open = std::strchr(line, '<');
    bool drop = false;
    if (open != nullptr && caseCompareN(open + 1, "HUB", 3) == 0) {
      ++count;
      drop = count == target;
    } else if (count == target && open != nullptr) {
      if (open[1] == '/' && caseCompareN(open + 2, "HUB", 3) == 0) {
        target = nextListNumber(&rest, target);
      }
      drop = true;
    }
    if (!drop && line[0] == '\n') {
      drop = lastWrittenEmpty;
      lastWrittenEmpty = true;
    } else if (!drop) {
      lastWrittenEmpty = false;
    }
    if (!drop) std::fputs(line, out);
  }, complete);
}

int WSQL_Backup_and_Save(const char* fileName, const char* backupName, const char* tempName) {
  std::string file = inDirectory(nullptr, fileName);
  std::string backup = inDirectory(nullptr, backupName);
  std::string temp = inDirectory(nullptr, tempName);
  ::unlink(backup.c_str());
  if (::link(file.c_str(), backup.c_str()) != 0 && !copyFile(file, backup)) {
    int error = errno != 0 ? errno : EIO;
    LOQ1_TRACE(loq1::kError, "Error: could not copy %s to %s: RC=%d", file.c_str(),
               backup.c_str(), error);
    ::unlink(backup.c_str());
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int error = errno;
    LOQ1_TRACE(loq1::kError, "Error: could not rename %s to %s: RC=%d", temp.c_str(),
               file.c_str(), error);
    ::unlink(temp.c_str());
    return error;
  }
  return 0;
}
