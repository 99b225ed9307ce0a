/*
 * Checks the service record functions against a registry root that each test's fixture sets up
 * anew. One test takes a record from creation to deletion and also reads its raw values; the other
 * checks that missing records and refused names give the right error and leave both the caller's
 * data and the registry untouched.
 */
#include "platform/service/service_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/testsupport/scoped_registry_root.h"

namespace {

namespace fs = std::filesystem;

class ServiceRecords : public ::testing::Test {
 protected:
  registry::ScopedRegistryRoot registry_;
  // Has to stay below registry_, since members are initialised in the order of declaration.
  const fs::path& root_ = registry_.path();
};

TEST_F(ServiceRecords, CreateReadChangeAndDelete) {
  ASSERT_EQ(svc::createServiceRecord("zudqot_inst1", {"LocalSystem", true}), 0);
  // The second record differs in both fields, so the read below also shows that the refused call
  // overwrote nothing.
  EXPECT_EQ(svc::createServiceRecord("zudqot_inst1", {"other", false}), svc::ERROR_SERVICE_EXISTS);
  svc::ServiceRecord record;
  ASSERT_EQ(svc::openServiceRecord("ZUDQOT_INST1", &record), 0) << "names ignore case";
  EXPECT_EQ(record.account, "LocalSystem");
  EXPECT_TRUE(record.interactive);

  ASSERT_EQ(svc::setServiceAccount("zudqot_inst1", ".\\agentuser"), 0);
  ASSERT_EQ(svc::setServiceInteractive("zudqot_inst1", false), 0);
  ASSERT_EQ(svc::openServiceRecord("zudqot_inst1", &record), 0);
  EXPECT_EQ(record.account, ".\\agentuser");
  EXPECT_FALSE(record.interactive);
  registry::Key key;
  ASSERT_EQ(registry::openKey(registry::RootKey::kLocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\zudqot_inst1", &key),
            registry::ERROR_SUCCESS);
  uint32_t type = 0;
  // Read directly because openServiceRecord gives only the desktop flag and would not show a lost
  // 0x10.
  ASSERT_EQ(registry::queryDword(key, "Type", &type), registry::ERROR_SUCCESS);
  EXPECT_EQ(type, svc::kServiceOwnProcess) << "the desktop bit alone is cleared";
  ASSERT_EQ(svc::setServiceInteractive("zudqot_inst1", true), 0);
  ASSERT_EQ(registry::queryDword(key, "Type", &type), registry::ERROR_SUCCESS);
  EXPECT_EQ(type, svc::kServiceOwnProcess | svc::kServiceInteractiveProcess);

  // A record with a key below it (as a service's parameters) goes whole.
  registry::Key below;
  // Two levels deep, so the deletion has to recurse beyond the direct children.
  ASSERT_EQ(registry::createKey(key, "Parameters\\Deeper", &below), registry::ERROR_SUCCESS);
  ASSERT_EQ(svc::deleteServiceRecord("zudqot_inst1"), 0);
  EXPECT_EQ(svc::openServiceRecord("zudqot_inst1", &record), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(svc::deleteServiceRecord("zudqot_inst1"), svc::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceRecords, MissingRecordsAndRefusedNames) {
  // Starts with values other than the defaults, so that a failed open which wrote to the record
  // would show.
  svc::ServiceRecord record{"kept", true};
  EXPECT_EQ(svc::openServiceRecord("nothing", &record), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(record.account, "kept");
  EXPECT_EQ(svc::setServiceAccount("nothing", "x"), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(svc::setServiceInteractive("nothing", true), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  // The last name is one byte over the limit of 256, and the one before it holds a tab, a control
  // character.
  for (const std::string& bad : std::vector<std::string>{"", "..", ".hidden", "a\\b", "a/b", "tab\there", std::string(257, 'x')}) {
    EXPECT_EQ(svc::createServiceRecord(bad, {}), svc::ERROR_INVALID_NAME) << bad;
    EXPECT_EQ(svc::openServiceRecord(bad, &record), svc::ERROR_INVALID_NAME) << bad;
    EXPECT_EQ(svc::deleteServiceRecord(bad), svc::ERROR_INVALID_NAME) << bad;
  }
  // Neither the failed look-ups nor the refused creations may leave even a parent key behind.
  EXPECT_FALSE(fs::exists(root_ / "HKEY_LOCAL_MACHINE" / "SYSTEM"));
}

}  // namespace
