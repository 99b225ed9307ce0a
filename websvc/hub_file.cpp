#include "websvc/hub_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"
#include "websvc/served_directory.h"
#include "websvc/text_buffer.h"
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

// A temporary file of a unique name beside the hub list file, with the file's permissions.
struct TempFile {
  std::string name;  // in the served directory
  File file;
};

std::optional<TempFile> openTempFile(const std::string& fileName) {
  std::string pattern = inDirectory(nullptr, ("_" + fileName + ".XXXXXX").c_str());
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", pattern.c_str(), errno);
    return std::nullopt;
  }
  struct stat original {};
  if (::stat(inDirectory(nullptr, fileName.c_str()).c_str(), &original) == 0) {
    ::fchmod(fd, original.st_mode & 07777);
  }
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    ::close(fd);
    ::unlink(path.data());
    return std::nullopt;
  }
  std::string full(path.data());
  return TempFile{full.substr(full.rfind('/') + 1), File(stream)};
}

// Closes the temporary file; false (file removed) when anything failed to reach it.
bool finishTempFile(TempFile& temp) {
  bool good = std::ferror(temp.file.get()) == 0;
  good = std::fflush(temp.file.get()) == 0 && good;
  good = ::fsync(::fileno(temp.file.get())) == 0 && good;
  good = std::fclose(temp.file.release()) == 0 && good;
  if (!good) {
    LOQ1_TRACE(loq1::kError, "Error: could not write %s, errno=%d", temp.name.c_str(), errno);
    ::unlink(inDirectory(nullptr, temp.name.c_str()).c_str());
  }
  return good;
}

bool copyFile(const std::string& from, const std::string& to) {
  File in(std::fopen(from.c_str(), "rb"));
  if (!in) return false;
  File out(std::fopen(to.c_str(), "wb"));
  if (!out) return false;
  char buffer[8192];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    if (std::fwrite(buffer, 1, count, out.get()) != count) return false;
  }
  if (std::ferror(in.get()) != 0) return false;
  return std::fclose(out.release()) == 0;
}

// Reads the next "#<number>" of a delhub list; 0 when there is none.
int nextListNumber(const char** list) {
  const char* text = *list;
  if (text == nullptr || *text != '#') return 0;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text + 1, &end, 10);
  if (end == text + 1 || errno != 0 || number < 0 || number > 1000000) return 0;
  *list = end;
  return static_cast<int>(number);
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
// it was; then the backup and the rename. `afterSave` (when given) runs under the same lock once
// the new file is in place; when it answers non-zero, the previous file is put back from the backup
// and its status answered. -1 when a file cannot be opened, read or written.
int rewriteHubFile(const std::function<void(const char* line, FILE* out)>& copyLine,
                   const std::function<int()>& complete = nullptr,
                   const std::function<int()>& afterSave = nullptr) {
  std::lock_guard<std::mutex> rewrite(rewriteLock);
  std::string file = hubFileName();
  std::string backup = "_" + file + "~";
  File in(WSQL_OpenFile(file.c_str(), nullptr, "read"));
  if (!in) return -1;
  std::optional<TempFile> temp = openTempFile(file);
  if (!temp) return -1;
  char line[kLinePiece];
  while (std::fgets(line, sizeof line, in.get()) != nullptr) copyLine(line, temp->file.get());
  int refused = 0;
  if (std::ferror(in.get()) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: could not read %s, errno=%d", file.c_str(), errno);
    refused = -1;
  } else if (complete) {
    refused = complete();
  }
  if (refused != 0) {
    temp->file.reset();
    ::unlink(inDirectory(nullptr, temp->name.c_str()).c_str());
    return refused;
  }
  in.reset();
  if (!finishTempFile(*temp)) return -1;
  int status = WSQL_Backup_and_Save(file.c_str(), backup.c_str(), temp->name.c_str());
  if (status != 0 || !afterSave) return status;
  status = afterSave();
  if (status != 0) restorePreviousFile(file, backup);
  return status;
}

}  // namespace

FILE* WSQL_OpenFile(const char* name, const char* directory, const char* mode) {
  std::string path = inDirectory(directory, name);
  LOQ1_TRACE(loq1::kDetail, "Using %s as path to hubs file", path.c_str());
  FILE* file = std::fopen(path.c_str(), std::strcmp(mode, "read") == 0 ? "r" : "w");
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
  TextBuffer text;
  char piece[1024];
  size_t count;
  while ((count = std::fread(piece, 1, sizeof piece - 1, file)) > 0) {
    if (text.append(piece, count) != 0) return nullptr;
  }
  ZAF_XML document;
  document.initializeXML();
  size_t hubs = 0;
  if (document.parseMessage(text.data(), text.length()) != 0) {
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
  int target = nextListNumber(&rest);
  if (target < 1) {
    // "#0" or no number would drop the lines before the first hub (the root element among them).
    LOQ1_TRACE(loq1::kError, "Error: hub list <%s> does not begin with # and a hub number",
               list == nullptr ? "" : list);
    return 6;
  }
  int count = 0;
  bool lastWrittenEmpty = false;
  return rewriteHubFile([&](const char* line, FILE* out) {
    const char* open = std::strchr(line, '<');
    bool drop = false;
    if (open != nullptr && caseCompareN(open + 1, "HUB", 3) == 0) {
      ++count;
      drop = count == target;
    } else if (count == target && open != nullptr) {
      if (open[1] == '/' && caseCompareN(open + 2, "HUB", 3) == 0) target = nextListNumber(&rest);
      drop = true;
    }
    if (!drop && line[0] == '\n') {
      drop = lastWrittenEmpty;
      lastWrittenEmpty = true;
    } else if (!drop) {
      lastWrittenEmpty = false;
    }
    if (!drop) std::fputs(line, out);
  });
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
