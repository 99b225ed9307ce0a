// ZEM::ServiceConfig: the start-up account and desktop flag of the service of one agent instance,
// read and changed in its service record (platform/service/service_records.h). The service is
// named by the instance's ini file: "zudqot_inst1.ini" (in any directory) names the service
// "zudqot_inst1".
#pragma once

#include "platform/zem/zem_string.h"

namespace ZEM {

class ServiceConfig {
 public:
  explicit ServiceConfig(const String& iniPath);
  explicit ServiceConfig(const char16_t* iniPath) : ServiceConfig(String(iniPath)) {}

  // The service name taken from the ini file's name (empty when the path names none).
  const String& getServiceName() const { return serviceName_; }

  // False when the service has no record (or it cannot be read).
  bool getStartupAccount(String& account) const;
  // Sets the account. The password is not kept anywhere: a service manager on this system runs a
  // service as a user without one. False when the service has no record.
  bool setStartupAccount(const String& user, const String& password);
  // False also when the service has no record.
  bool canInteractWithDesktop() const;
  bool setInteractWithDesktop(bool interactive);

 private:
  String serviceName_;
};

}  // namespace ZEM
