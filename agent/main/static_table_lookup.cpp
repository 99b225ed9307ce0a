/*
 * Installs a look-up that asks for the probe list on every call, so a list created or replaced
 * after installation is still the one used.
 */
#include "agent/main/static_table_lookup.h"

#include "agent/core/settings.h"
#include "agent/core/user_data_list.h"
#include "agent/main/application_probes.h"
#include "agent/tables/y6hub_rmtfile.h"

void connectRmtfileToProbes() {
  setRmtfileDefinitionLookup([](const char* name) -> std::shared_ptr<userDataList> {
    applicationProbeList* probes = getApplicationProbeList();
    if (probes == nullptr || name == nullptr) return nullptr;
    return probes->getUDLPtr(name);
  });
}
