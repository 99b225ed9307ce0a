/*
 * Checks name parsing, printing, comparison, ports and family selection through the public calls,
 * with real RpcSocketAddress values instead of mocks. The parse helper reads a name and prints it
 * back in numeric form, so a table row can verify both directions at once. Rows and tests that use
 * "localhost" or a reverse lookup depend on the machine's resolver. The last test changes the
 * runtime's settings, which the other calls read too, and has to put them back.
 */
#include "platform/rpc/rpc_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_status.h"

namespace {

struct Parsed {
  uint32_t status;
  uint16_t family;
  uint16_t port;
  std::string host;
};

// The address starts zeroed and a failed socket__from_name leaves it so; family and port therefore
// read 0 and the host stays empty on a rejected name.
Parsed parse(uint32_t family, const std::string& text, uint32_t port) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address;
  uint32_t st = 0;
  socket__from_name(family, text.c_str(), static_cast<uint32_t>(text.size()), port, &address,
                    &length, &st);
  Parsed p{st, address.family, address.port, {}};
  if (st == 0) {
    char name[100];
    uint32_t nameLength = sizeof name;
    uint32_t ignored;
    socket__to_numeric_name(&address, length, name, &nameLength, nullptr, &ignored);
    p.host = name;
  }
  return p;
}

TEST(RpcSocketTest, NameForms) {
  struct Case {
    uint32_t family;
    std::string text;
    uint32_t port;
    Parsed expected;
  };
  // The accepted rows pin down precedence: a bracketed 0 beats the port argument 9, and the
  // argument counts only when there are no brackets. The rejected rows cover a family conflict, an
  // unknown prefix, a port one above the limit, empty, unclosed and non-digit brackets, a bad
  // address byte and a missing host.
  const Case cases[] = {
      {0, "ip:#127.0.0.1[38213]", 0, {0, 2, 38213, "ip:#127.0.0.1"}},
      {0, "ip.pipe:#127.0.0.1[4095]", 0, {0, 34, 4095, "ip.pipe:#127.0.0.1"}},
      {0, "ip:localhost[1918]", 0, {0, 2, 1918, "ip:#127.0.0.1"}},
      {0, "IP.PIPE:#127.0.0.2", 7, {0, 34, 7, "ip.pipe:#127.0.0.2"}},
      {0, "ip:localhost", 99, {0, 2, 99, "ip:#127.0.0.1"}},
      {0, "localhost", 5, {0, 2, 5, "ip:#127.0.0.1"}},
      {34, "#127.0.0.1[12]", 0, {0, 34, 12, "ip.pipe:#127.0.0.1"}},
      {2, "ip:#127.0.0.1[0]", 9, {0, 2, 0, "ip:#127.0.0.1"}},
      {34, "ip:#127.0.0.1", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "sna:#127.0.0.1", 0, {rpc_status::kFamilyNotUsable, 0, 0, ""}},
      {0, "ip:#127.0.0.1[65536]", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "ip:#127.0.0.1[]", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "ip:#127.0.0.1[12", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "ip:#127.0.0.1[1x]", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "ip:#300.0.0.1", 0, {rpc_status::kInvalidName, 0, 0, ""}},
      {0, "ip:", 0, {rpc_status::kInvalidName, 0, 0, ""}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.family, c.text, c.port);
    EXPECT_EQ(p.status, c.expected.status) << c.text;
    // A rejected name yields no address, so there is nothing further to compare.
    if (c.expected.status != 0) continue;
    EXPECT_EQ(p.family, c.expected.family) << c.text;
    EXPECT_EQ(p.port, c.expected.port) << c.text;
    EXPECT_EQ(p.host, c.expected.host) << c.text;
  }
}

TEST(RpcSocketTest, TextLengthBoundsTheName) {
  // Only the first `length` characters count, as when a caller passes part of a line.
  const char text[] = "ip:#127.0.0.1[38213]garbage";
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, text, 20, 0, &address, &length, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(address.port, 38213);
}

// A listener's printed address must survive a round trip, since socket__from_name has to read what
// rpcPrintableAddress writes.
TEST(RpcSocketTest, PrintableAddressReadsBack) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, "ip.pipe:#127.0.0.1[38213]", 25, 0, &address, &length, &st);
  ASSERT_EQ(st, 0u);
  std::string printable = rpcPrintableAddress(address);
  EXPECT_EQ(printable, "ip.pipe:#127.0.0.1[38213]");
  Parsed again = parse(0, printable, 0);
  EXPECT_EQ(again.status, 0u);
  EXPECT_EQ(again.family, kFamilyIpPipe);
  EXPECT_EQ(again.port, 38213);
}

TEST(RpcSocketTest, ToNameGivesTheFamilyAndAHostName) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, "ip:#127.0.0.1[80]", 17, 0, &address, &length, &st);
  char name[100];
  uint32_t nameLength = sizeof name, port = 0;
  socket__to_name(&address, length, name, &nameLength, &port, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(std::string(name).rfind("ip:", 0), 0u);
  EXPECT_GT(nameLength, 3u);
  EXPECT_EQ(port, 80u);
  char tiny[5];
  uint32_t tinyLength = sizeof tiny;
  socket__to_numeric_name(&address, length, tiny, &tinyLength, &port, &st);
  EXPECT_EQ(st, rpc_status::kBufferTooSmall);
}

TEST(RpcSocketTest, EqualPortAndNetaddr) {
  RpcSocketAddress a{}, b{};
  uint32_t la = sizeof a, lb = sizeof b, st = 0;
  socket__from_name(0, "ip:#127.0.0.1[10]", 17, 0, &a, &la, &st);
  socket__from_name(0, "ip:#127.0.0.1[11]", 17, 0, &b, &lb, &st);
  EXPECT_TRUE(socket__equal(&a, la, &b, lb, socket_equal::kNetaddr, &st));
  // Flags 0 includes the port, so 10 against 11 differs although the previous check, on the
  // network address alone, matched.
  EXPECT_FALSE(socket__equal(&a, la, &b, lb, 0, &st));
  socket__set_port(&b, &lb, 10, &st);
  EXPECT_EQ(socket__inq_port(&b, lb, &st), 10u);
  EXPECT_TRUE(socket__equal(&a, la, &b, lb, 0, &st));
  RpcSocketAddress pipe{};
  uint32_t lp = sizeof pipe;
  socket__from_name(0, "ip.pipe:#127.0.0.1[10]", 22, 0, &pipe, &lp, &st);
  // The addresses and ports agree here; the differing family alone makes the result false.
  EXPECT_FALSE(socket__equal(&a, la, &pipe, lp, socket_equal::kNetaddr, &st));
  uint8_t other[4] = {127, 0, 0, 2};
  socket__set_netaddr(&b, &lb, other, 4, &st);
  EXPECT_FALSE(socket__equal(&a, la, &b, lb, socket_equal::kNetaddr, &st));
}

TEST(RpcSocketTest, WellKnownPortOfIpPipe) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, "ip.pipe:#127.0.0.1", 18, 0, &address, &length, &st);
  socket__set_wk_port(&address, &length, 1, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(socket__inq_port(&address, length, &st), kIpPipeWellKnownPort);
  // 1918 is 0x77E, and its bits all lie within 0xFFF, so the OR gives 4095.
  EXPECT_EQ(socket__inq_port(&address, length, &st) | 0xFFF, 4095u);
  EXPECT_EQ(rpcWellKnownPortSlot(kFamilyIpPipe), 31);
  EXPECT_EQ(rpcWellKnownPortSlot(kFamilyIp), 2);
  EXPECT_EQ(rpcWellKnownPortSlot(40), -1);
}

TEST(RpcSocketTest, FamiliesAndTheSettingThatNarrowsThem) {
  uint32_t st = 1;
  // The length 7 ends the text just before the colon, the way socket__from_name passes a prefix.
  EXPECT_EQ(socket__family_from_name("ip.pipe:#1.2.3.4", 7, &st), 34u);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(socket__family_from_name("ip:x", 2, &st), 2u);
  EXPECT_EQ(socket__family_from_name("dds", 3, &st), 0u);
  EXPECT_EQ(st, rpc_status::kFamilyNotUsable);

  RpcSettings saved = rpcSettings();
  uint32_t families[10], count = 10;
  socket__valid_families(&count, families, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(families[0], 2u);
  EXPECT_EQ(families[1], 34u);
  // The count is both input and output, so it is set again before each call; room for one cannot
  // take two families.
  count = 1;
  socket__valid_families(&count, families, &st);
  EXPECT_EQ(st, rpc_status::kBufferTooSmall);

  RpcSettings narrowed = saved;
  narrowed.ipUsable = false;
  // From here until the saved settings return, only EXPECT is used: a failing ASSERT would leave
  // the test early and keep ip disabled for the tests that follow.
  rpcSetSettings(narrowed);
  count = 10;
  socket__valid_families(&count, families, &st);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(families[0], 34u);
  uint8_t netaddr[kNetaddrMax];
  uint32_t netaddrLength = sizeof netaddr;
  socket__inq_my_netaddr(kFamilyIp, netaddr, &netaddrLength, &st);
  EXPECT_EQ(st, rpc_status::kFamilyNotUsable);
  rpcSetSettings(saved);
  socket__inq_my_netaddr(kFamilyIp, netaddr, &netaddrLength, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(netaddrLength, 4u);
  // Relies on the default listen address being a loopback one that starts with 127 and ends in 1.
  EXPECT_EQ(netaddr[0], 127);
  EXPECT_EQ(netaddr[3], 1);
}

}  // namespace
