// A SOAP server for tests: the fixture hub's registry and catalogue, the request engine, and
// listeners on free loopback ports for HUB_ALPHA ("alpha"), HUB_GUARD ("guard", validates users),
// HUB_OLD ("old", not version compatible) and HUB_NONE ("none", unknown to the registry). post()
// sends a body over HTTP and reads the reply back with expat. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "platform/hub/sql1.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "websvc/request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/listening_hubs.h"
#include "websvc/testsupport/xml_reply.h"

namespace soap_testing {

enum HubIndex : size_t { kAlpha = 0, kGuard = 1, kOld = 2, kNone = 3 };

struct SoapReply {
  int status = 0;  // HTTP status; 0 when nothing came back
  std::string body;
  XmlReply xml;
  // The fault string, or "" for a success envelope.
  std::string fault() const {
    auto texts = xml.texts("faultstring");
    return texts.empty() ? std::string() : texts.front();
  }
  bool success() const { return body.find("SOAP-CHK:Success") != std::string::npos && fault().empty(); }
};

inline std::string envelope(const std::string& inner) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The handle on the reply's TABLE element, or "" when the request was not kept.
inline std::string handleOf(const SoapReply& reply) {
  const XmlElement* table = reply.xml.first("TABLE");
  if (table == nullptr) return {};
  auto found = table->attributes.find("handle");
  return found == table->attributes.end() ? std::string() : found->second;
}

// The elements of the fixture hub's user.
inline std::string credentials() {
  return std::string("<userid>") + hub_testing::kUser + "</userid><password>" +
         hub_testing::kPassword + "</password>";
}

class SoapServer {
 public:
  explicit SoapServer(zox::Clock& clock) {
    engine_testing::fixtureCatalog();
    EXPECT_EQ(WSQL_Request::initialize(clock), 0);
    hubs_ = std::make_unique<ListeningHubs>(std::vector<HubNames>{{"HUB_ALPHA", "soapalpha", "alpha"},
                                                                  {"HUB_GUARD", "soapguard", "guard"},
                                                                  {"HUB_OLD", "soapold", "old"},
                                                                  {"HUB_NONE", "soapnone", "none"}});
  }
  ~SoapServer() {
    hubs_->stop();
    hubs_.reset();
    WSQL_Request::terminate();
  }

  SoapReply post(const std::string& body, size_t hub = kAlpha) {
    httplib::Client client("127.0.0.1", hubs_->port(hub));
    client.set_read_timeout(60, 0);
    SoapReply reply;
    auto result = client.Post("/soap", body, "text/xml");
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.xml = parseXmlReply(reply.body);
    return reply;
  }

  ListeningHubs& hubs() { return *hubs_; }

 private:
  hub_testing::FixtureHub fixture_;
  std::unique_ptr<ListeningHubs> hubs_;
};

// Statements prepared on the hub whose text contains `fragment`.
inline std::vector<std::string> statementsWith(const char* hub, const std::string& fragment) {
  std::vector<std::string> found;
  for (const SQL1_LogEntry& entry : SQL1_StatementLog(hub)) {
    if (entry.text.find(fragment) != std::string::npos) found.push_back(entry.text);
  }
  return found;
}

}  // namespace soap_testing
