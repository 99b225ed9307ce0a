// Hubs made in a test, listed as the hub list, with their listeners started in this process on
// free loopback ports; stopped, joined and deleted at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/linked_list.h"
#include "platform/datahub/datahub.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"

struct HubNames {
  std::string name, serviceName, alias;
};

class ListeningHubs {
 public:
  explicit ListeningHubs(const std::vector<HubNames>& hubs) {
    for (const HubNames& names : hubs) {
      hubs_.push_back(std::make_unique<WSQL_Hub>(names.name, names.serviceName, names.alias));
      list_.AppendEntry(hubs_.back().get());
    }
    WSQL_Set_Hub_List(&list_);
    EXPECT_EQ(WSQL_ZAQ_StartServers(), 0);
    for (auto& hub : hubs_) {
      ZAQ1_Address address;
      EXPECT_TRUE(ZAQ1_WaitPublished(hub->getServiceName().c_str(), std::chrono::seconds(20),
                                     &address))
          << hub->getServiceName();
      addresses_.push_back(address);
    }
  }
  ~ListeningHubs() { stop(); }

  // Deletes the listeners and joins their threads; the stop's status.
  int stop() {
    if (stopped_) return stopStatus_;
    stopped_ = true;
    stopStatus_ = WSQL_ZAQ_StopServer();
    for (auto& hub : hubs_) {
      if (hub->listenerThread().joinable()) hub->listenerThread().join();
    }
    WSQL_Set_Hub_List(nullptr);
    list_.Clear();
    return stopStatus_;
  }

  int port(size_t i = 0) const { return addresses_.at(i).port; }
  const ZAQ1_Address& address(size_t i = 0) const { return addresses_.at(i); }
  WSQL_Hub& hub(size_t i = 0) { return *hubs_.at(i); }

 private:
  std::vector<std::unique_ptr<WSQL_Hub>> hubs_;
  LinkedList list_;
  std::vector<ZAQ1_Address> addresses_;
  bool stopped_ = false;
  int stopStatus_ = 0;
};
