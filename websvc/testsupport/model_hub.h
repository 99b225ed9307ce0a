// Test helpers over the fixture hub (platform/hub/testsupport): more hubs in its registry, hubs
// on data of a test's own, and counts from the stand-in's statement log. Tests only.
#pragma once

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/hub/hub_load.h"
#include "platform/hub/hub_registry.h"
#include "platform/hub/sql1.h"
#include "platform/hub/testsupport/fixture_hub.h"

namespace model_testing {

// Adds a hub entry (its node named as the hub, a socket of its own) on the database directory
// `database` of the fixture's folder, with the default probe values changed by `attributes` and
// the given users (name, password).
inline void addHub(const hub_testing::FixtureHub& fixture, const std::string& name,
                   const std::map<int32_t, int32_t>& attributes = {},
                   const std::string& database = "data",
                   const std::vector<std::pair<std::string, std::string>>& users = {}) {
  std::string error;
  std::optional<hub::HubRegistry> registry = hub::loadRegistry(fixture.registry(), &error);
  if (!registry) throw std::runtime_error(error);
  hub::HubEntry entry;
  entry.name = name;
  entry.socket = "ip.pipe:#127.0.0.1[" + std::to_string(20000 + registry->hubs.size()) + "]";
  entry.node = name;
  entry.database = database;
  entry.attributes = hub::defaultProbeAttributes();
  for (const auto& [id, value] : attributes) entry.attributes[id] = value;
  for (const auto& [user, password] : users) entry.users.push_back({user, hub::hashPassword(password)});
  registry->hubs.push_back(entry);
  if (!hub::saveRegistry(fixture.registry(), *registry, &error)) throw std::runtime_error(error);
}

// Loads fixture text (sections "application NAME" of SQL) into the database directory `database`
// of the fixture's folder.
inline void loadData(const hub_testing::FixtureHub& fixture, const std::string& database,
                     const std::string& text) {
  std::filesystem::path file = fixture.directory() / (database + ".fixture");
  std::ofstream(file) << text;
  std::string error;
  if (!hub::loadFixture(file, fixture.directory() / database, &error)) {
    throw std::runtime_error(error);
  }
}

// Statements prepared on the hub whose text contains `fragment`.
inline int countStatements(const char* hubName, const std::string& fragment) {
  int count = 0;
  for (const SQL1_LogEntry& entry : SQL1_StatementLog(hubName)) {
    if (entry.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace model_testing
