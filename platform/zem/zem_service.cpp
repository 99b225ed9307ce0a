/*
 * Turns an ini file path into a service name once, in the constructor, and uses that name for
 * every call into the service records. No record is cached, so each getter reads the current one.
 * The svc calls report status 0 for success.
 */
#include "platform/zem/zem_service.h"

#include <strings.h>

#include "platform/service/service_records.h"
#include "platform/trace/trace.h"

namespace ZEM {

ServiceConfig::ServiceConfig(const String& iniPath) {
  std::string path = iniPath.toUtf8();
  // Both separators are accepted, so a Windows path is split too. A path ending in a separator
  // leaves an empty name.
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "zudqot.INI" has 10 characters and is cut to 6, giving "zudqot". The size test keeps the
  // pointer inside the string, and leaves a file named just ".ini" as it is.
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".ini") == 0)
    name.resize(name.size() - 4);
  serviceName_ = String(name);
}

bool ServiceConfig::getStartupAccount(String& account) const {
  svc::ServiceRecord record;
  int32_t status = svc::openServiceRecord(serviceName_.toUtf8(), &record);
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Error: service %s not readable (%d)", serviceName_.c_str(), status);
    return false;
  }
  // Reached only after a successful read, so account keeps its old value on failure.
  account = String(record.account);
  return true;
}

bool ServiceConfig::setStartupAccount(const String& user, const String& /*password*/) {
  int32_t status = svc::setServiceAccount(serviceName_.toUtf8(), user.toUtf8());
  if (status != 0)
    LOQ1_TRACE(loq1::kError, "Error: account of service %s not set (%d)", serviceName_.c_str(),
               status);
  return status == 0;
}

bool ServiceConfig::canInteractWithDesktop() const {
  svc::ServiceRecord record;
  // The flag is looked at only when the record was opened; a failed open gives false without a
  // trace.
  return svc::openServiceRecord(serviceName_.toUtf8(), &record) == 0 && record.interactive;
}

bool ServiceConfig::setInteractWithDesktop(bool interactive) {
  int32_t status = svc::setServiceInteractive(serviceName_.toUtf8(), interactive);
  if (status != 0)
    LOQ1_TRACE(loq1::kError, "Error: desktop flag of service %s not set (%d)",
               serviceName_.c_str(), status);
  return status == 0;
}

}  // namespace ZEM
