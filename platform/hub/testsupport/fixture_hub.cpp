/*
 * Sets up a throwaway hub for a test and takes it down again. The constructor makes a unique
 * directory, loads the fixture data into its "data" folder, saves a registry of three hubs that
 * share that data, and only then points the SQL1 calls at the saved file. The destructor goes the
 * other way: it resets the registry path first, then deletes the files.
 */
#include "platform/hub/testsupport/fixture_hub.h"

#include <stdexcept>
#include <unistd.h>

#include "platform/hub/hub_load.h"
#include "platform/hub/hub_registry.h"
#include "platform/hub/sql1.h"

namespace hub_testing {

std::filesystem::path fixtureDirectory() { return HUB_FIXTURE_DIR; }

FixtureHub::FixtureHub() {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "fixture_hub_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  std::string error;
  if (!hub::loadFixture(fixtureDirectory() / "hub.fixture", directory_ / "data", &error))
    throw std::runtime_error(error);
  hub::HubRegistry hubs;
  auto add = [&](const char* name, const char* socket) -> hub::HubEntry& {
    hub::HubEntry e;
    e.name = name;
    e.socket = socket;
    e.node = name;
    e.database = "data";
    e.attributes = hub::defaultProbeAttributes();
    hubs.hubs.push_back(e);
    return hubs.hubs.back();
  };
  add("HUB_ALPHA", kAlphaSocket).local = true;
  // The reference leads into the registry's own entry, and a later push_back may move entries, so
  // guard is finished with before HUB_OLD is added.
  hub::HubEntry& guard = add("HUB_GUARD", kGuardSocket);
  guard.attributes[112] = 1;
  guard.users.push_back({kUser, hub::hashPassword(kPassword)});
  guard.users.push_back({"OPERATOR", hub::hashPassword("op-secret")});
  add("HUB_OLD", kOldSocket).attributes[103] = 300;
  if (!hub::saveRegistry(registry(), hubs, &error)) throw std::runtime_error(error);
  SQL1_SetRegistryPath(this->registry().string());
}

FixtureHub::~FixtureHub() {
  SQL1_SetRegistryPath("");
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

std::string FixtureHub::serverPath(const char* socket) {
  return std::string("NCS:{SOCKET=") + socket +
         "} QV/DS:{SERVER=SRVR01 USER=ZAF TERMPATH=INVOWNER OWNER=ZAF}";
}

}  // namespace hub_testing
