// A hub registry in a temporary directory with the fixture hub loaded, for tests. While it lives,
// the hub calls read its registry (SQL1_SetRegistryPath); the destructor restores the setting and
// removes the directory. One at a time per process.
//
// Hubs of the registry (all on the same fixture databases):
//   "HUB_ALPHA"  socket kAlphaSocket, node "HUB_ALPHA", the local hub, does not validate users
//   "HUB_GUARD"  socket kGuardSocket, node "HUB_GUARD", validates users (attribute 112 = 1);
//                users kUser / kPassword and "OPERATOR" / "op-secret"
//   "HUB_OLD"    socket kOldSocket, node "HUB_OLD", attribute 103 = 300 (not version compatible)
#pragma once

#include <filesystem>
#include <string>

namespace hub_testing {

inline constexpr const char* kAlphaSocket = "ip.pipe:#127.0.0.1[1918]";
inline constexpr const char* kGuardSocket = "ip.pipe:#127.0.0.1[1928]";
inline constexpr const char* kOldSocket = "ip.pipe:#127.0.0.1[1938]";
inline constexpr const char* kUser = "SYSADMIN";
inline constexpr const char* kPassword = "s3cret-pw";

// The folder of the fixture hub's files (hub.fixture and the ATR files).
std::filesystem::path fixtureDirectory();

class FixtureHub {
 public:
  FixtureHub();
  ~FixtureHub();
  FixtureHub(const FixtureHub&) = delete;
  FixtureHub& operator=(const FixtureHub&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path registry() const { return directory_ / "hubs.registry"; }
  // The server path text of a hub, as the web-services server builds it from the lookup.
  static std::string serverPath(const char* socket);

 private:
  std::filesystem::path directory_;
};

}  // namespace hub_testing
