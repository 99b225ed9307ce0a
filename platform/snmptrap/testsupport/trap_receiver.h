// Test support: a trap receiver on 127.0.0.1 and a BER walk that decodes a received trap far
// enough to find its version, PDU, community, OIDs and string values. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace traptest {

// A datagram socket on 127.0.0.1 at a port the system chose.
class TrapReceiver {
 public:
  TrapReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TrapReceiver() { close(fd_); }
  uint16_t port() const { return port_; }
  // The next datagram within `timeoutMs`; nullopt when none came.
  std::optional<std::vector<uint8_t>> receive(int timeoutMs) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) != 1) return std::nullopt;
    std::vector<uint8_t> datagram(70000);
    ssize_t got = recv(fd_, datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(got));
    return datagram;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// What a BER walk finds: every OCTET STRING and OBJECT IDENTIFIER, in order, and the PDU tag.
struct Decoded {
  std::vector<std::string> strings;
  std::vector<std::string> oids;  // dotted
  int version = -1;
  int pduTag = -1;
};

inline bool walk(const uint8_t* data, size_t size, Decoded& out, int depth) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 2) return false;
    uint8_t tag = data[at++];
    size_t length = data[at++];
    if (length & 0x80) {
      size_t bytes = length & 0x7f;
      if (bytes == 0 || bytes > 4 || size - at < bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | data[at++];
    }
    if (size - at < length) return false;
    const uint8_t* value = data + at;
    if (tag == 0x30 || (tag & 0xe0) == 0xa0) {  // SEQUENCE or a PDU
      if ((tag & 0xe0) == 0xa0) out.pduTag = tag;
      if (!walk(value, length, out, depth + 1)) return false;
    } else if (tag == 0x02 && depth == 1 && out.version < 0) {
      out.version = length == 1 ? value[0] : -2;
    } else if (tag == 0x04) {
      out.strings.emplace_back(reinterpret_cast<const char*>(value), length);
    } else if (tag == 0x06 && length > 0) {
      std::string dotted = std::to_string(value[0] / 40) + "." + std::to_string(value[0] % 40);
      uint64_t part = 0;
      for (size_t i = 1; i < length; ++i) {
        part = (part << 7) | (value[i] & 0x7f);
        if (!(value[i] & 0x80)) {
          dotted += "." + std::to_string(part);
          part = 0;
        }
      }
      out.oids.push_back(dotted);
    }
    at += length;
  }
  return true;
}

// nullopt when the datagram is not well-formed BER.
inline std::optional<Decoded> decode(const std::vector<uint8_t>& datagram) {
  Decoded out;
  if (!walk(datagram.data(), datagram.size(), out, 0)) return std::nullopt;
  return out;
}

}  // namespace traptest
