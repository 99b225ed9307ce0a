/*
 * Checks how ServiceConfig derives a service name from a path and how it reads and changes the
 * service's record. The record test moves from no record, through creating one, to changing both
 * fields, so its steps depend on their order. It ends by searching the registry's files for the
 * password.
 */
#include "platform/zem/zem_service.h"
#include "platform/zem/zem_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/testsupport/scoped_registry_root.h"
#include "platform/service/service_records.h"

namespace {

namespace fs = std::filesystem;
using ZEM::ServiceConfig;
using ZEM::String;

// googletest builds a new fixture for each test, so each gets its own ScopedRegistryRoot.
class ZemService : public ::testing::Test {
 protected:
  registry::ScopedRegistryRoot registry_;
  // Must stay declared after registry_: members are initialised in declaration order, and this
  // reference is bound through registry_.
  const fs::path& root_ = registry_.path();
};

// Covers a plain path, an upper-case extension without a directory, backslash separators and a
// name without an extension.
TEST_F(ZemService, ServiceNameComesFromTheIniFileName) {
  struct Case {
    const char* path;
    const char* service;
  } cases[] = {
      {"/opt/brisk/vopytr6/zuxqot_inst1.ini", "zuxqot_inst1"},
      {"zudqot.INI", "zudqot"},
      {"C:\\brisk\\vopytr6\\zudqot_a.ini", "zudqot_a"},
      {"/dir/noextension", "noextension"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServiceConfig(String(c.path)).getServiceName(), String(c.service)) << c.path;
  // The u"" literal goes through the char16_t constructor, which delegates to the String one.
  EXPECT_EQ(ServiceConfig(u"/a/zudqot_w.ini").getServiceName(), String("zudqot_w"));
}

TEST_F(ZemService, AccountAndDesktopFlagRoundTripThroughTheRecord) {
  ServiceConfig service(String("/opt/brisk/vopytr6/zudqot_inst1.ini"));
  String account("untouched");
  EXPECT_FALSE(service.getStartupAccount(account)) << "no record yet";
  EXPECT_EQ(account, String("untouched"));
  // With no record, the setters must fail rather than create one; the later createServiceRecord
  // call relies on the name still being free.
  EXPECT_FALSE(service.setStartupAccount("user", "pw"));
  EXPECT_FALSE(service.canInteractWithDesktop());
  EXPECT_FALSE(service.setInteractWithDesktop(true));

  ASSERT_EQ(svc::createServiceRecord("zudqot_inst1", {"LocalSystem", false}), 0);
  ASSERT_TRUE(service.getStartupAccount(account));
  EXPECT_EQ(account, String("LocalSystem"));
  EXPECT_FALSE(service.canInteractWithDesktop());
  ASSERT_TRUE(service.setInteractWithDesktop(true));
  EXPECT_TRUE(service.canInteractWithDesktop());

  // The password text must match the one searched for below, or the search would prove nothing.
  ASSERT_TRUE(service.setStartupAccount(".\\agent", "the password"));
  ASSERT_TRUE(service.getStartupAccount(account));
  EXPECT_EQ(account, String(".\\agent"));
  // The password is kept nowhere in the registry.
  for (const auto& file : fs::recursive_directory_iterator(root_)) {
    if (!file.is_regular_file()) continue;
    std::string bytes;
    // An unreadable file ends the test here, so it cannot pass as one without the password.
    ASSERT_EQ(ZEM::Util::readFile(String(file.path().string()), bytes), 0);
    EXPECT_EQ(bytes.find("the password"), std::string::npos) << file.path();
  }
}

}  // namespace
