// The consumer requests: application descriptions, data subscriptions and provider status.
//
// Each handler has a request form (a message from the current requester) and a reply form
// (message null: another handler answers a parked waiter at its recorded address and connection).
// Request forms answer on the requester's own connection when the request came over TCP: an
// answer sent by UDP to a TCP client's address reaches nobody.
#include <cstring>
#include <optional>
#include <string>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_request_fields.h"
#include "agent/dch/server/dch_server.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

// The application name of a consumer request: 3 to 20 characters; nullopt (traced) otherwise.
std::optional<std::string> consumerApplName(const DchField& field) {
  std::string name = fieldText(field);
  if (name.size() < kApplNameMin || name.size() > kApplNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid applName length: %d\n", traceLength(name.size()));
    return std::nullopt;
  }
  return name;
}

}  // namespace

void DCHserver::dc_getApplications(const uint8_t* message, size_t length, const char* applName,
                                   const void* clientAddr, int32_t clientAddrLen,
                                   int32_t connectedSockFD) {
  const bool requestForm = message != nullptr;
  std::optional<std::string> name;
  if (requestForm) {
    DchMessageReader reader = requestFields(message, length);
    DchField field;
    if (reader.next(&field) == DCH_applName) {
      name = consumerApplName(field);
      if (!name) return;
    } else {
      LOQ1_TRACE(loq1::kFlow, "applName not specified so querying for all applications.\n");
    }
    clientAddr = _ipcClientAddr;
    clientAddrLen = _ipcClientAddrLen;
    connectedSockFD = _connectedSockFD;
  } else if (applName != nullptr) {
    name = applName;
  }

  std::optional<std::string> text = _buckets->getApplInfo(name ? name->c_str() : nullptr);
  if (text) {
    sendInfoText(*text, "Application", clientAddr, clientAddrLen, connectedSockFD);
    return;
  }
  if (!requestForm) {
    LOQ1_TRACE(loq1::kError, "Error: redriven but no applName <%s> found.\n",
               name ? name->c_str() : "");
    return;
  }
  if (!name) {
    // Only a waiter for one named application is ever answered later.
    LOQ1_TRACE(loq1::kError,
               "Error: information on all applications not complete yet; request not parked\n");
    return;
  }
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>\n", name->c_str());
  LOQ1_TRACE(loq1::kFlow, "Putting on waiting list\n");
  _waitList->addEntry(*name, "NULL", DCH_dc_getAppl, _ipcClientAddr, _ipcClientAddrLen,
                      _connectedSockFD, "NULL", 1);
}

std::optional<std::string> DCHserver::infoRequestName(const uint8_t* message, size_t length,
                                                      const char* applName,
                                                      const void** clientAddr,
                                                      int32_t* clientAddrLen,
                                                      int32_t* connectedSockFD) {
  if (message == nullptr) return std::string(applName != nullptr ? applName : "");
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return std::nullopt;
  auto given = consumerApplName(field);
  if (!given) return std::nullopt;
  *clientAddr = _ipcClientAddr;
  *clientAddrLen = _ipcClientAddrLen;
  *connectedSockFD = _connectedSockFD;
  return given;
}

void DCHserver::sendInfoText(const std::string& text, const char* kind, const void* clientAddr,
                             int32_t clientAddrLen, int32_t connectedSockFD) {
  // Sized from the text: the applications of a busy agent describe themselves at length.
  DchMessageBuilder reply(text.size() + kInfoReplyExtra);
  reply.addText(DCH_infoText, text);
  sendTo(reply.data(), reply.size(), clientAddr, clientAddrLen, connectedSockFD);
  LOQ1_TRACE(loq1::kFlow, "%s Info message sent to client: %d bytes\n", kind,
             static_cast<int>(reply.size()));
}

void DCHserver::dc_getApplAttributes(const uint8_t* message, size_t length, const char* applName,
                                     const void* clientAddr, int32_t clientAddrLen,
                                     int32_t connectedSockFD) {
  const bool requestForm = message != nullptr;
  std::optional<std::string> name =
      infoRequestName(message, length, applName, &clientAddr, &clientAddrLen, &connectedSockFD);
  if (!name) return;
  const std::string* text = _buckets->getAttrInfo(*name);
  if (text != nullptr) {
    LOQ1_TRACE(loq1::kDetail, "attrInfo <%d><%s>\n", static_cast<int>(text->size()), text->c_str());
    sendInfoText(*text, "Attribute", clientAddr, clientAddrLen, connectedSockFD);
    return;
  }
  if (!requestForm) {
    LOQ1_TRACE(loq1::kError, "Error: redriven but no applName <%s> found.\n", name->c_str());
    return;
  }
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>\n", name->c_str());
  LOQ1_TRACE(loq1::kFlow, "Putting on waiting list\n");
  _waitList->addEntry(*name, "NULL", DCH_dc_getAttrInfo, _ipcClientAddr, _ipcClientAddrLen,
                      _connectedSockFD, "NULL", 1);
}

void DCHserver::dc_getApplHelp(const uint8_t* message, size_t length, const char* applName,
                               const void* clientAddr, int32_t clientAddrLen,
                               int32_t connectedSockFD) {
  std::optional<std::string> name =
      infoRequestName(message, length, applName, &clientAddr, &clientAddrLen, &connectedSockFD);
  if (!name) return;
  const std::string* text = _buckets->getApplHelp(*name);
  if (text != nullptr) {
    LOQ1_TRACE(loq1::kDetail, "applHelp %d<%s>\n", static_cast<int>(text->size()), text->c_str());
    sendInfoText(*text, "Attribute", clientAddr, clientAddrLen, connectedSockFD);
    return;
  }
  // Nothing answers a parked help request later, so it is not parked: the entry would only
  // take room until its connection closed, or for ever for a UDP requester.
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>; help request not parked\n",
             name->c_str());
}

int DCHserver::dc_waitOnData(const uint8_t* message, size_t length, uint32_t handle,
                             const void* clientAddr, int32_t clientAddrLen,
                             int32_t connectedSockFD) {
  if (message == nullptr) {
    if (disconnecting_ != 0 && connectedSockFD == disconnecting_) return 0;
    int32_t dataLength = _buckets->getData(_valuesBuf, handle, 1);
    if (dataLength <= 0) {
      LOQ1_TRACE(loq1::kError, "Error: getData for handle %u returned %d\n", handle, dataLength);
      return 0;
    }
    int sent = sendTo(_valuesBuf.data(), static_cast<size_t>(dataLength), clientAddr,
                      clientAddrLen, connectedSockFD);
    LOQ1_TRACE(loq1::kFlow, "dc_waitOnData response sent to client: %d bytes\n", dataLength);
    return sent;
  }

  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return 0;
  auto applName = consumerApplName(field);
  if (!applName) return 0;
  upperCase(*applName);
  if (!readField(reader, &field, DCH_attrGroup, "DCH_attrGroup")) return 0;
  std::string attrGroup = fieldText(field);
  if (attrGroup.size() > kAttrGroupMax) {
    LOQ1_TRACE(loq1::kError, "Error: attrGroup length %d > max length %d\n",
               traceLength(attrGroup.size()), static_cast<int>(kAttrGroupMax));
    return 0;
  }
  upperCase(attrGroup);
  if (!readField(reader, &field, DCH_status, "DCH_status")) return 0;
  int32_t status = field.asInt32();
  if (status == 1) {
    LOQ1_TRACE(loq1::kFlow, "Putting on waiting list: applName <%s> attrGroup <%s>\n",
               applName->c_str(), attrGroup.c_str());
    if (_waitList->addEntry(*applName, attrGroup, DCH_dc_waitOnData, _ipcClientAddr,
                            _ipcClientAddrLen, _connectedSockFD, "NULL", 1) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: Adding entry for applName <%s> attrGroup <%s>\n",
                 applName->c_str(), attrGroup.c_str());
    }
  } else if (status == 0) {
    LOQ1_TRACE(loq1::kFlow, "Removing from waiting list: applName <%s> attrGroup <%s>\n",
               applName->c_str(), attrGroup.c_str());
    if (_waitList->removeEntry2(DCH_dc_waitOnData, *applName, attrGroup, _ipcClientAddr,
                                _ipcClientAddrLen, _connectedSockFD) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: removing entry for <%x> and <%s> and <%s>\n",
                 DCH_dc_waitOnData, applName->c_str(), attrGroup.c_str());
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: status of <%x> unrecognizable.\n", status);
  }
  if (XO_Debug() == 1) _waitList->printList();
  return 0;
}

void DCHserver::dc_waitForDPStatus(const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_status, "DCH_status")) return;
  int32_t status = field.asInt32();
  if (status == 1) {
    if (_waitList->addEntry("NULL", "NULL", DCH_dc_waitForDPStatus, _ipcClientAddr,
                            _ipcClientAddrLen, _connectedSockFD, "NULL", 1) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: Adding entry for <%x> and <%s>\n", DCH_dc_waitForDPStatus,
                 "NULL");
    }
    LOQ1_TRACE(loq1::kFlow, "Calling sendCurrentStatus.\n");
    if (_buckets->sendCurrentStatus(*this, _ipcClientAddr, _ipcClientAddrLen, _connectedSockFD) !=
        0) {
      LOQ1_TRACE(loq1::kError, "Error: Searching for existing attrInfoList.\n");
    }
  } else if (status == 0) {
    if (_waitList->removeEntry2(DCH_dc_waitForDPStatus, "NULL", "NULL", _ipcClientAddr,
                                _ipcClientAddrLen, _connectedSockFD) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: removing entry for <%x> and <%s>\n", DCH_dc_waitForDPStatus,
                 "NULL");
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: status of <%x> unrecognizable.\n", status);
  }
}

void DCHserver::dc_waitForDPStatus(const char* applName, const char* attrGroup,
                                   const char* sourceName, const char* hostAddr,
                                   const char* hostInfo, uint16_t requestType,
                                   const void* clientAddr, int32_t clientAddrLen,
                                   int32_t connectedSockFD) {
  sendDPStatus(applName, attrGroup, sourceName, hostAddr, hostInfo, requestType, clientAddr,
               clientAddrLen, connectedSockFD);
}

int DCHserver::sendDPStatus(const char* applName, const char* attrGroup, const char* sourceName,
                            const char* hostAddr, const char* hostInfo, uint16_t requestType,
                            const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD) {
  if (disconnecting_ != 0 && connectedSockFD == disconnecting_) return 0;
  if (hostAddr == nullptr || *hostAddr == '\0') {
    LOQ1_TRACE(loq1::kDetail, "hostAddr value not provided, using _ipcClientName <%s>\n",
               _ipcClientName);
    hostAddr = _ipcClientName;
  }
  if (hostInfo == nullptr || *hostInfo == '\0') {
    LOQ1_TRACE(loq1::kDetail, "hostInfo value not provided, using NULL string\n");
    hostInfo = "NULL";
  }
  DchMessageBuilder status(kDpStatusMessageSize);
  bool built = status.addText(DCH_applName, applName != nullptr ? applName : "") &&
               status.addText(DCH_attrGroup, attrGroup != nullptr ? attrGroup : "") &&
               status.addText(DCH_sourceName, sourceName != nullptr ? sourceName : "") &&
               status.addText(DCH_hostAddr, std::string(hostAddr).substr(0, kHostAddrMax)) &&
               status.addText(DCH_hostInfo, std::string(hostInfo).substr(0, kHostInfoMax)) &&
               status.addInt16(DCH_requestType, static_cast<int16_t>(requestType));
  if (!built) {
    LOQ1_TRACE(loq1::kError, "Error: DP-status message for [%s][%s] does not fit\n",
               applName != nullptr ? applName : "", attrGroup != nullptr ? attrGroup : "");
    return 0;
  }
  int sent = sendTo(status.data(), status.size(), clientAddr, clientAddrLen, connectedSockFD);
  LOQ1_TRACE(loq1::kFlow, "dc_waitForDPStatus response sent to client: %d bytes\n",
             static_cast<int>(status.size()));
  return sent;
}

}  // namespace dch
