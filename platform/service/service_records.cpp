/*
 * Keeps each service's record as a registry key whose path is built from the service's name. Names
 * are checked before a path is made, since a backslash in one would lead to a different key.
 * Opening, changing and deleting turn the registry's "not found" into
 * ERROR_SERVICE_DOES_NOT_EXIST, while creation relies on createKey's created flag to tell a new
 * record from an existing one.
 */
#include "platform/service/service_records.h"

#include <vector>

#include "platform/registry/registry.h"
#include "platform/trace/trace.h"

namespace svc {

namespace {

std::string recordPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Opens an existing record's key.
int32_t openRecordKey(const std::string& name, registry::Key* key) {
  if (!isValidServiceName(name)) return ERROR_INVALID_NAME;
  registry::Status status = registry::openKey(registry::RootKey::kLocalMachine, recordPath(name), key);
  return status == registry::ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : status;
}

// Deletes `path` below `parent` depth first.
registry::Status deleteTree(const registry::Key& parent, const std::string& path) {
  registry::Key key;
  registry::Status status = registry::openKey(parent, path, &key);
  if (status != registry::ERROR_SUCCESS) return status;
  // The names are collected before the first deletion, so the listing is not disturbed by the keys
  // that go.
  std::vector<std::string> children;
  status = registry::enumKeys(key, &children);
  if (status != registry::ERROR_SUCCESS) return status;
  for (const std::string& child : children) {
    status = deleteTree(key, child);
    // A child that vanished in the meantime counts as deleted.
    if (status != registry::ERROR_SUCCESS && status != registry::ERROR_FILE_NOT_FOUND) return status;
  }
  return registry::deleteKey(parent, path);
}

}  // namespace

bool isValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass; as negative chars they would
  // fall below 0x20 and be refused.
  for (unsigned char c : name)
    if (c == '\\' || c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

int32_t createServiceRecord(const std::string& name, const ServiceRecord& record) {
  if (!isValidServiceName(name)) return ERROR_INVALID_NAME;
  registry::Key key;
  bool created = false;
  registry::Status status =
      registry::createKey(registry::RootKey::kLocalMachine, recordPath(name), &key, &created);
  if (status != registry::ERROR_SUCCESS) return status;
  if (!created) return ERROR_SERVICE_EXISTS;
  uint32_t type = kServiceOwnProcess | (record.interactive ? kServiceInteractiveProcess : 0);
  status = registry::setString(key, "ObjectName", record.account);
  if (status == registry::ERROR_SUCCESS) status = registry::setDword(key, "Type", type);
  if (status != registry::ERROR_SUCCESS) {
    // Takes back the half-written key; left behind, it would make the next attempt fail with
    // ERROR_SERVICE_EXISTS.
    registry::deleteKey(registry::RootKey::kLocalMachine, recordPath(name));
    return status;
  }
  LOQ1_TRACE(loq1::kFlow, "Service record %s created", name.c_str());
  return 0;
}

int32_t openServiceRecord(const std::string& name, ServiceRecord* record) {
  registry::Key key;
  int32_t status = openRecordKey(name, &key);
  if (status != 0) return status;
  // Filled apart from the caller's record, which stays unchanged when either value cannot be read.
  ServiceRecord read;
  status = registry::queryString(key, "ObjectName", &read.account);
  uint32_t type = 0;
  if (status == registry::ERROR_SUCCESS) status = registry::queryDword(key, "Type", &type);
  if (status != registry::ERROR_SUCCESS) return status;
  read.interactive = (type & kServiceInteractiveProcess) != 0;
  *record = read;
  return 0;
}

int32_t deleteServiceRecord(const std::string& name) {
  if (!isValidServiceName(name)) return ERROR_INVALID_NAME;
  registry::Status status = deleteTree(registry::RootKey::kLocalMachine, recordPath(name));
  if (status == registry::ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (status == registry::ERROR_SUCCESS)
    LOQ1_TRACE(loq1::kFlow, "Service record %s deleted", name.c_str());
  return status;
}

int32_t setServiceAccount(const std::string& name, const std::string& account) {
  registry::Key key;
  int32_t status = openRecordKey(name, &key);
  if (status != 0) return status;
  return registry::setString(key, "ObjectName", account);
}

int32_t setServiceInteractive(const std::string& name, bool interactive) {
  registry::Key key;
  int32_t status = openRecordKey(name, &key);
  if (status != 0) return status;
  return registry::modifyValue(key, "Type", [&](bool exists, uint32_t* type, std::string* data) {
    // The starting point when "Type" is missing or is not a four-byte REG_DWORD.
    uint32_t value = kServiceOwnProcess;
    if (exists && *type == registry::REG_DWORD && data->size() == 4) {
      value = 0;
      // The bytes are little-endian, so the highest comes first here: 10 01 00 00 gives 0, 0, 0x1
      // and then 0x110. Clearing the desktop flag leaves 0x10, written back below as 10 00 00 00.
      for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*data)[i]);
    }
    value = interactive ? (value | kServiceInteractiveProcess) : (value & ~kServiceInteractiveProcess);
    *type = registry::REG_DWORD;
    data->clear();
    for (int i = 0; i < 4; ++i) data->push_back(static_cast<char>(value >> (8 * i)));
    return registry::ERROR_SUCCESS;
  });
}

}  // namespace svc
