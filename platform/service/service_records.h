// Service records: what the service manager keeps of each installed service (its start-up
// account and whether it may interact with the desktop), as one registry key per service under
// the local machine's "SYSTEM\CurrentControlSet\Services\<name>" (platform/registry).
//
// Values of a record: "ObjectName" (REG_SZ, the start-up account) and "Type" (REG_DWORD: 0x10, a
// service of its own process, with 0x100 when it may interact with the desktop). No password is
// kept: a Linux service manager runs a unit as a user without one (README.md).
//
// Results are the system's error numbers: 0, or ERROR_SERVICE_DOES_NOT_EXIST for a missing record,
// ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME, or a registry error number (platform/registry).
// Any thread or process may call them at once (the registry serialises writers).
#pragma once

#include <cstdint>
#include <string>

namespace svc {

constexpr int32_t ERROR_INVALID_NAME = 123;
constexpr int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int32_t ERROR_SERVICE_EXISTS = 1073;

constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;

// The registry key of all records, below the local machine.
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceRecord {
  std::string account;       // "LocalSystem" for the system account
  bool interactive = false;  // may interact with the desktop
};

// A service name: 1 to 256 bytes, no "\", "/" or control character, not beginning with ".".
bool isValidServiceName(const std::string& name);

// Creates a record; ERROR_SERVICE_EXISTS when there is one.
int32_t createServiceRecord(const std::string& name, const ServiceRecord& record);
// Reads a record.
int32_t openServiceRecord(const std::string& name, ServiceRecord* record);
// Deletes a record with everything below its key.
int32_t deleteServiceRecord(const std::string& name);
// Changes the start-up account (the password a caller has is not kept).
int32_t setServiceAccount(const std::string& name, const std::string& account);
// Changes the desktop flag, keeping the rest of "Type".
int32_t setServiceInteractive(const std::string& name, bool interactive);

}  // namespace svc
