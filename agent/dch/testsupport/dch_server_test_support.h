// Helpers shared by the DCH server's tests: request builders, a decoder of replies, a server
// without transport that records its answers, and plain UDP/TCP clients on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_server_test_access.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace servertest {

using Bytes = std::vector<uint8_t>;

// ---- requests --------------------------------------------------------------------------------

struct GroupSpec {
  std::string name;
  std::string help = "group help";
  char type = 'P';
  int32_t ttl = 300;
  std::string dpType = "SNMP";
  char clearValues = 'N';
  std::string attrRegister = "ALPHA,D,32,e,f,alpha help;COUNT,C,4,e,f,count help";
};

inline Bytes registerRequest(const std::string& applName, const std::vector<GroupSpec>& groups,
                             const std::string& applHelp = "application help") {
  auto m = DchMessageBuilder::request(dch::dp_register, 1 << 20);
  m.addText(dch::DCH_applName, applName);
  m.addText(dch::DCH_helpText, applHelp);
  for (const auto& g : groups) {
    m.addText(dch::DCH_attrGroup, g.name);
    m.addText(dch::DCH_helpText, g.help);
    m.addText(dch::DCH_attributesType, std::string(1, g.type));
    m.addInt32(dch::DCH_TTL, g.ttl);
    m.addText(dch::DCH_dpType, g.dpType);
    m.addText(dch::DCH_clearValues, std::string(1, g.clearValues));
    m.addText(dch::DCH_attrRegister, g.attrRegister);
  }
  return m.bytes();
}

// `count` groups of 32 attributes with long help texts: the help answer of an application
// registered with them is about 7 KiB a group.
inline std::vector<GroupSpec> longHelpGroups(int count) {
  std::vector<GroupSpec> groups;
  for (int i = 0; i < count; ++i) {
    GroupSpec spec;
    spec.name = "G" + std::to_string(i);
    spec.help = std::string(200, static_cast<char>('a' + i % 26));
    spec.attrRegister.clear();
    for (int a = 0; a < 32; ++a) {
      if (a > 0) spec.attrRegister += ";";
      spec.attrRegister += "A" + std::to_string(a) + ",D,32,e,f," + std::string(200, 'x');
    }
    groups.push_back(spec);
  }
  return groups;
}

inline Bytes onlineRequest(const std::string& applName, const std::string& group,
                           std::optional<std::string> source,
                           std::optional<std::string> hostAddr = std::string("ip:#host[1]"),
                           std::optional<std::string> hostInfo = std::string("Linux~x")) {
  auto m = DchMessageBuilder::request(dch::dp_online, 4096);
  m.addText(dch::DCH_applName, applName);
  m.addText(dch::DCH_attrGroup, group);
  if (source) m.addText(dch::DCH_sourceName, *source);
  if (hostAddr) m.addText(dch::DCH_hostAddr, *hostAddr);
  if (hostInfo) m.addText(dch::DCH_hostInfo, *hostInfo);
  return m.bytes();
}

struct Pair {
  std::string name;
  std::string text;              // for text attributes
  std::optional<int32_t> number;  // for integer attributes
};

inline Bytes dataRequest(uint32_t handle, std::optional<uint16_t> control,
                         const std::vector<Pair>& pairs) {
  auto m = DchMessageBuilder::request(dch::dp_data, 65536);
  m.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  if (control) m.addInt16(dch::DCH_controlField, static_cast<int16_t>(*control));
  for (const auto& p : pairs) {
    m.addText(dch::DCH_attrName, p.name);
    if (p.number) {
      int32_t v = *p.number;
      m.addValue(dch::DCH_attrValue, &v, 4, 'C');
    } else {
      m.addText(dch::DCH_attrValue, p.text);
    }
  }
  return m.bytes();
}

inline Bytes handleRequest(uint16_t type, uint32_t handle) {
  auto m = DchMessageBuilder::request(type, 256);
  m.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  return m.bytes();
}

inline Bytes applRequest(uint16_t type, std::optional<std::string> applName) {
  auto m = DchMessageBuilder::request(type, 256);
  if (applName) m.addText(dch::DCH_applName, *applName);
  return m.bytes();
}

inline Bytes waitOnDataRequest(const std::string& applName, const std::string& group,
                               int32_t status) {
  auto m = DchMessageBuilder::request(dch::dc_waitOnData, 256);
  m.addText(dch::DCH_applName, applName);
  m.addText(dch::DCH_attrGroup, group);
  m.addInt32(dch::DCH_status, status);
  return m.bytes();
}

inline Bytes waitForDPStatusRequest(int32_t status) {
  auto m = DchMessageBuilder::request(dch::dc_waitForDPStatus, 256);
  m.addInt32(dch::DCH_status, status);
  return m.bytes();
}

// ---- replies ---------------------------------------------------------------------------------

struct Field {
  uint16_t tag;
  std::string bytes;
  int32_t number;  // for 2- and 4-byte values
};

// Every field of a message from byte 4; empty when the message is malformed.
inline std::vector<Field> decode(const Bytes& message) {
  std::vector<Field> fields;
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField f;
  int tag;
  while ((tag = reader.next(&f)) > 0) {
    Field out{static_cast<uint16_t>(tag), std::string(f.bytes()), 0};
    if (dch::numericWidth(static_cast<uint16_t>(tag)) != 0) {
      out.number = f.length == 2 ? f.asInt16() : f.asInt32();
    } else if (f.length == 2 || f.length == 4) {
      // Values of integer attributes travel big-endian.
      uint32_t v = 0;
      for (uint32_t i = 0; i < f.length; ++i) v = (v << 8) | f.value[i];
      out.number = f.length == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
    }
    fields.push_back(out);
  }
  if (reader.malformed()) fields.clear();
  return fields;
}

inline const Field* find(const std::vector<Field>& fields, uint16_t tag) {
  for (const auto& f : fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

// ---- a server without transport -------------------------------------------------------------

struct Sent {
  Bytes bytes;
  int32_t connection;
};

inline sockaddr_in address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

class Harness {
 public:
  explicit Harness(dch::DCHserverOptions options = {}) {
    options.exitHandler = [this](int code) { exits.push_back(code); };
    server = dch::DCHserverTestAccess::withoutTransport(
        std::move(options), [this](const uint8_t* data, size_t length, int32_t connection) {
          sent.push_back({Bytes(data, data + length), connection});
        });
  }
  // Hands one request to the server as the request loop would, from `from` on `connection`.
  void request(const Bytes& message, const char* from = "127.0.0.1", uint16_t port = 40000,
               int32_t connection = 0) {
    sockaddr_in a = address(from, port);
    dch::DCHserverTestAccess::handleQueuedRequest(*server, message.data(), static_cast<int>(message.size()),
                                reinterpret_cast<const uint8_t*>(&a), sizeof(a), from, connection);
  }
  // The status (and handle) of the last reply.
  std::pair<int32_t, uint32_t> lastStatus() const {
    if (sent.empty()) return {-999, 0};
    auto fields = decode(sent.back().bytes);
    const Field* status = find(fields, dch::DCH_status);
    const Field* handle = find(fields, dch::DCH_handle);
    return {status ? status->number : -999, handle ? static_cast<uint32_t>(handle->number) : 0};
  }
  int32_t call(const Bytes& message, const char* from = "127.0.0.1", uint16_t port = 40000,
               int32_t connection = 0) {
    sent.clear();
    request(message, from, port, connection);
    return lastStatus().first;
  }
  uint32_t online(const std::string& appl, const std::string& group, const std::string& source) {
    sent.clear();
    request(onlineRequest(appl, group, source));
    auto [status, handle] = lastStatus();
    return status == 0 ? handle : 0;
  }

  std::unique_ptr<dch::DCHserver> server;
  std::vector<Sent> sent;
  std::vector<int> exits;
};

// ---- waiting for another thread ------------------------------------------------------------

// Waits until `condition` holds, looking every millisecond, at most `timeout`; true when it
// held. For states of the server's threads that have no event to wait on.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- loopback clients ------------------------------------------------------------------------

// Reads one whole DCH message (length word first) from a TCP connection.
inline std::optional<Bytes> readTcpMessage(int fd, int timeoutMs = 10000) {
  Bytes head = ipctest::receiveExactly(fd, 4, timeoutMs);
  if (head.size() != 4) return std::nullopt;
  uint32_t total = dchMessageLength(head.data(), 4);
  if (total < 4 || total > (1u << 24)) return std::nullopt;
  Bytes rest = ipctest::receiveExactly(fd, total - 4, timeoutMs);
  if (rest.size() != total - 4) return std::nullopt;
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

inline std::optional<Bytes> readDatagram(int fd, int timeoutMs = 10000) {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes buffer(65536);
  ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// One client of the server's port, by UDP or by TCP.
class Client {
 public:
  Client(uint16_t port, bool tcp) : port_(port), tcp_(tcp) {
    fd_ = tcp ? ipctest::tcpConnect(port) : ipctest::udpSocket();
  }
  bool send(const Bytes& message) {
    return tcp_ ? ipctest::sendAll(fd_.get(), message) : ipctest::sendDatagram(fd_.get(), port_, message);
  }
  std::optional<Bytes> receive(int timeoutMs = 10000) {
    return tcp_ ? readTcpMessage(fd_.get(), timeoutMs) : readDatagram(fd_.get(), timeoutMs);
  }
  // Sends and waits for a status reply: (status, handle); status -999 when none came.
  std::pair<int32_t, uint32_t> call(const Bytes& message) {
    if (!send(message)) return {-999, 0};
    auto reply = receive();
    if (!reply) return {-999, 0};
    auto fields = decode(*reply);
    const Field* status = find(fields, dch::DCH_status);
    const Field* handle = find(fields, dch::DCH_handle);
    return {status ? status->number : -999, handle ? static_cast<uint32_t>(handle->number) : 0};
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  bool valid() const { return fd_.valid(); }

 private:
  uint16_t port_;
  bool tcp_;
  ipctest::Fd fd_;
};

// Outside peers (plain loopback connections, none of them the process's own) that hold every
// connection slot the server keeps for outside peers: connections opened one at a time, each
// answering a request, until one is refused (closed unanswered), which is not kept. Gives up
// after four times the server's limit, a refusal that never comes.
inline std::vector<Client> fillOutsideSlots(uint16_t port) {
  std::vector<Client> held;
  while (held.size() < 4 * static_cast<size_t>(kIpcMaxClients)) {
    Client client(port, true);
    if (!client.valid()) break;
    if (client.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first != -1) break;
    held.push_back(std::move(client));
  }
  return held;
}

}  // namespace servertest
