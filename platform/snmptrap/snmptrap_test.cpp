// Real traps over loopback: a UDP socket on a free port receives the datagram, which the test
// decodes far enough to find the community, the trap OID and the text.
#include "platform/snmptrap/snmptrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/snmptrap/testsupport/trap_receiver.h"

namespace {

using traptest::Decoded;
using traptest::TrapReceiver;

// Pairs accepted forms, with and without a port, with near misses. The port 65535 is the upper
// bound, while 0 and 99999 lie just outside the range or pass the digit limit and fail on value.
TEST(SnmpTrap, DestinationForms) {
  struct {
    const char* text;
    bool accepted;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 162},
      {"127.0.0.1:1162", true, "127.0.0.1", 1162},
      {"trap-host.example_1", true, "trap-host.example_1", 162},
      {"localhost:65535", true, "localhost", 65535},
      {"", false, "", 0},
      {"unix:/tmp/x", false, "", 0},
      {"tcp:127.0.0.1", false, "", 0},
      {"udp:127.0.0.1:162", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:99999", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:+5", false, "", 0},
      {":162", false, "", 0},
      {"/tmp/socket", false, "", 0},
      {"-host", false, "", 0},
      {"host name", false, "", 0},
      {"[::1]:162", false, "", 0},
  };
  for (const auto& c : cases) {
    auto peer = zoxs::parseTrapDestination(c.text);
    ASSERT_EQ(c.accepted, peer.has_value()) << c.text;
    // Refused rows end here, so their empty host and port 0 are never compared.
    if (!peer) continue;
    EXPECT_EQ(c.host, peer->host) << c.text;
    EXPECT_EQ(c.port, peer->port) << c.text;
  }
}

// Covers the limits of a part and of the count. 4294967296 has ten digits like the largest valid
// part, so the value check refuses it, not the length check; "1" fails for having a single part.
TEST(SnmpTrap, NumericOids) {
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 6, 1, 3, 1}), zoxs::parseNumericOid("1.3.6.1.3.1"));
  EXPECT_EQ((std::vector<uint32_t>{1, 4294967295u}), zoxs::parseNumericOid("1.4294967295"));
  for (const char* bad : {"", "1", "1.", ".1.3", "1..3", "1.3.x", "1.4294967296", "1.-3"}) {
    EXPECT_FALSE(zoxs::parseNumericOid(bad)) << bad;
  }
}

// Goes through the public function and thus the environment's settings. The expected community and
// OIDs are the defaults, so the test needs both ZOXS_TRAP variables to be unset or equal to them.
TEST(SnmpTrap, TrapArrivesWithItsTextCommunityAndOid) {
  TrapReceiver receiver;
  std::string destination = "127.0.0.1:" + std::to_string(receiver.port());
  std::string text = "DEST(" + destination + ") SIT(Disk_Full) LIST(free=2%)";
  ASSERT_EQ(0, ZOXS_RapidTrapEmit(destination.c_str(), text.c_str()));
  // The 5000 ms are an upper bound; the call returns as soon as the datagram is there.
  auto datagram = receiver.receive(5000);
  ASSERT_TRUE(datagram);
  auto decoded = traptest::decode(*datagram);
  ASSERT_TRUE(decoded);
  const Decoded& trap = *decoded;
  EXPECT_EQ(1, trap.version);      // v2c
  EXPECT_EQ(0xa7, trap.pduTag);    // SNMPv2-Trap-PDU
  // The community and the text are the two OCTET STRINGs of the message, in that order.
  ASSERT_EQ(2u, trap.strings.size());
  EXPECT_EQ("public", trap.strings[0]);
  EXPECT_EQ(text, trap.strings[1]);
  // sysUpTime.0, snmpTrapOID.0 with the enterprise as its value, then the text's varbind.
  std::vector<std::string> oids = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.3.1",
                                   "1.3.6.1.3.1.1"};
  // The enterprise shows up twice: third as a value, and as the prefix of the fourth OID, which
  // names the text.
  EXPECT_EQ(oids, trap.oids);
}

// Uses explicit settings, so the environment has no part in it, and "localhost", which takes the
// resolver thread instead of the literal shortcut. The 4500 characters need a long-form BER length
// (4500 is 0x1194, two bytes).
TEST(SnmpTrap, SettingsAndLongTextAndHostName) {
  TrapReceiver receiver;
  zoxs::TrapSettings settings;
  settings.community = "c0mmunity";
  settings.enterprise = "1.3.6.1.4.1.55555.7";
  std::string text(4500, 'x');
  std::string destination = "localhost:" + std::to_string(receiver.port());
  ASSERT_EQ(0, zoxs::sendTrap(settings, destination.c_str(), text.c_str()));
  auto datagram = receiver.receive(5000);
  ASSERT_TRUE(datagram);
  auto decoded = traptest::decode(*datagram);
  ASSERT_TRUE(decoded);
  const Decoded& trap = *decoded;
  ASSERT_EQ(2u, trap.strings.size());
  EXPECT_EQ("c0mmunity", trap.strings[0]);
  EXPECT_EQ(text, trap.strings[1]);
  ASSERT_EQ(4u, trap.oids.size());
  EXPECT_EQ("1.3.6.1.4.1.55555.7", trap.oids[2]);
  EXPECT_EQ("1.3.6.1.4.1.55555.7.1", trap.oids[3]);
}

TEST(SnmpTrap, RefusedDestinationsSendNothing) {
  // A datagram socket where "unix:..." would lead: it must stay empty.
  auto dir = std::filesystem::temp_directory_path() /
             ("snmptrap_test_" + std::to_string(getpid()));
  // The process id in the name keeps parallel test runs apart.
  std::filesystem::create_directories(dir);
  std::string path = (dir / "x").string();
  int unixFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(0, bind(unixFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

  TrapReceiver receiver;
  std::string port = std::to_string(receiver.port());
  std::vector<std::string> refused = {"unix:" + path,           "tcp:127.0.0.1",
                                      "tcp:127.0.0.1:" + port,   "udp:127.0.0.1:" + port,
                                      "127.0.0.1:0",             "127.0.0.1:99999",
                                      path,                      ""};
  // Several entries carry the receiver's real port or the socket's real path, so a destination
  // that slipped through would leave a datagram to find.
  for (const std::string& destination : refused) {
    EXPECT_EQ(-1, ZOXS_RapidTrapEmit(destination.c_str(), "text")) << destination;
  }
  EXPECT_EQ(-1, ZOXS_RapidTrapEmit(nullptr, "text"));
  // The destination is valid here, so the null text alone causes the refusal.
  EXPECT_EQ(-1, ZOXS_RapidTrapEmit(("127.0.0.1:" + port).c_str(), nullptr));
  // Sending is synchronous: anything sent would be queued by now.
  pollfd waiting{unixFd, POLLIN, 0};
  EXPECT_EQ(0, poll(&waiting, 1, 0));
  // A wait of 0 only looks at what is already queued.
  EXPECT_FALSE(receiver.receive(0));
  close(unixFd);
  std::filesystem::remove_all(dir);
}

// The destination is valid and has a listener, so the -1 can only come from the enterprise, whose
// parts are not digits.
TEST(SnmpTrap, BadSettingsSendNothing) {
  zoxs::TrapSettings settings;
  settings.enterprise = "not.an.oid";
  TrapReceiver receiver;
  std::string destination = "127.0.0.1:" + std::to_string(receiver.port());
  EXPECT_EQ(-1, zoxs::sendTrap(settings, destination.c_str(), "text"));
  EXPECT_FALSE(receiver.receive(0));
}

}  // namespace
