// The examples of agent/dch/PROTOCOL.md, sent to a real DCH server on a free loopback port: every
// reply must be the bytes the document gives.
//
// How the document marks its examples (the reference repeats these rules for its readers):
//  - A fenced block whose info string is "dch-request <client>" is a message a client sends; one
//    whose info string is "dch-reply <client>" is the next message that client must receive.
//    <client> is "tcp:<name>" or "udp:<name>": each name is one client socket of the example
//    session (a TCP connection, or a UDP socket), created when first used.
//  - Inside a block, "#" starts a comment; the rest of a line is bytes in hex, in tokens of an
//    even number of hex digits ("0010 00000002 1010"), "XX*N" for N bytes of value XX, and "??"
//    for a byte that varies from run to run (the handle). The bytes that "??" matched in a reply
//    are remembered, and the "??" of a later request stand for them, in order. Every block's
//    length word must be its size.
//  - The blocks run in document order on one server started for the session. After a request
//    that the document does not follow with a reply for the same client, the test confirms that
//    the server has taken it (and sent that client nothing) by a probe on the same client: an
//    unregistration of an unknown application, whose status reply -1 must be the next message.
//    The same probe ends the session on every client, so no message the document does not show
//    is left over.
//  - Replies that come by UDP must come from 127.0.0.1 and from a port other than the DCH port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchshared/dch_protocol.h"

#ifndef DCH_PROTOCOL_REFERENCE
#error "DCH_PROTOCOL_REFERENCE must name agent/dch/PROTOCOL.md"
#endif

namespace {

constexpr int kAnyByte = -1;
constexpr int kReplyTimeoutMs = 10000;

struct Example {
  bool request = false;
  bool udp = false;
  std::string client;      // "tcp:name" or "udp:name"
  std::vector<int> bytes;  // 0 to 255, or kAnyByte
  int line = 0;            // of the opening fence
};

// Bytes as hex, 16 to a line; kAnyByte shows as "??".
template <typename Byte>
std::string hexOf(const std::vector<Byte>& bytes) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    int byte = static_cast<int>(bytes[i]);
    if (byte == kAnyByte) {
      text += "??";
    } else {
      std::snprintf(pair, sizeof pair, "%02x", byte);
      text += pair;
    }
    text += (i + 1) % 16 == 0 ? "\n" : " ";
  }
  return text;
}

// Reads one token of a block into `out`; false when it is not one of the three forms.
bool readToken(const std::string& token, std::vector<int>* out) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  size_t star = token.find('*');
  if (star != std::string::npos) {
    if (star != 2 || star + 1 >= token.size()) return false;
    int high = hexValue(token[0]);
    int low = hexValue(token[1]);
    if (high < 0 || low < 0) return false;
    int count = 0;
    for (size_t i = star + 1; i < token.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(token[i])) || count > 100000) return false;
      count = count * 10 + (token[i] - '0');
    }
    out->insert(out->end(), static_cast<size_t>(count), high * 16 + low);
    return true;
  }
  if (token.size() % 2 != 0) return false;
  for (size_t i = 0; i < token.size(); i += 2) {
    if (token[i] == '?' && token[i + 1] == '?') {
      out->push_back(kAnyByte);
      continue;
    }
    int high = hexValue(token[i]);
    int low = hexValue(token[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(high * 16 + low);
  }
  return true;
}

// The example blocks of the document in order; a description of the first fault in `*error`.
std::vector<Example> readExamples(std::istream& in, std::string* error) {
  std::vector<Example> examples;
  std::string text;
  int lineNumber = 0;
  std::optional<Example> open;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNumber) + ": " + why;
    return std::vector<Example>();
  };
  while (std::getline(in, text)) {
    ++lineNumber;
    if (!open) {
      for (const char* kind : {"```dch-request ", "```dch-reply "}) {
        if (text.rfind(kind, 0) != 0) continue;
        Example example;
        example.request = std::string(kind) == "```dch-request ";
        example.client = text.substr(std::strlen(kind));
        while (!example.client.empty() && example.client.back() == ' ') example.client.pop_back();
        if (example.client.rfind("tcp:", 0) != 0 && example.client.rfind("udp:", 0) != 0) {
          return fail("the client of an example is tcp:<name> or udp:<name>");
        }
        example.udp = example.client.rfind("udp:", 0) == 0;
        example.line = lineNumber;
        open = example;
      }
      continue;
    }
    if (text.rfind("```", 0) == 0) {
      if (open->bytes.size() < 4) return fail("an example holds less than a length word");
      uint32_t word = 0;
      for (int i = 0; i < 4; ++i) {
        if (open->bytes[static_cast<size_t>(i)] == kAnyByte) return fail("a varying length word");
        word = (word << 8) | static_cast<uint32_t>(open->bytes[static_cast<size_t>(i)]);
      }
      if (word != open->bytes.size()) {
        return fail("the length word says " + std::to_string(word) + " but the example has " +
                    std::to_string(open->bytes.size()) + " bytes");
      }
      examples.push_back(*open);
      open.reset();
      continue;
    }
    std::istringstream tokens(text.substr(0, text.find('#')));
    std::string token;
    while (tokens >> token) {
      if (!readToken(token, &open->bytes)) return fail("cannot read <" + token + ">");
    }
  }
  if (open) return fail("an example is not closed");
  return examples;
}

std::vector<Example> readDocument(std::string* error) {
  std::ifstream in(DCH_PROTOCOL_REFERENCE);
  if (!in) {
    *error = std::string("cannot open ") + DCH_PROTOCOL_REFERENCE;
    return {};
  }
  return readExamples(in, error);
}

// One client socket of the session.
struct SessionClient {
  SessionClient(uint16_t port, bool udp) : socket(port, !udp), udp(udp) {}
  servertest::Client socket;
  bool udp;
};

// Runs the examples against the DCH server on `port`; empty when every reply was as documented,
// else what went wrong first.
class Session {
 public:
  explicit Session(uint16_t port) : port_(port) {}

  std::string run(const std::vector<Example>& examples) {
    for (size_t i = 0; i < examples.size(); ++i) {
      const Example& example = examples[i];
      SessionClient& client = clientFor(example);
      if (!client.socket.valid()) return at(example, "the client socket could not be opened");
      std::string fault = example.request ? send(example, client) : expect(example, client);
      if (!fault.empty()) return fault;
      bool replyFollows = i + 1 < examples.size() && !examples[i + 1].request &&
                          examples[i + 1].client == example.client;
      if (example.request && !replyFollows) {
        fault = probe(client);
        if (!fault.empty()) return at(example, fault);
      }
    }
    for (auto& [name, client] : clients_) {
      std::string fault = probe(*client);
      if (!fault.empty()) return "at the end of the session, " + name + ": " + fault;
    }
    return {};
  }

 private:
  static std::string at(const Example& example, const std::string& what) {
    return "example at line " + std::to_string(example.line) + " (" + example.client + "): " + what;
  }

  SessionClient& clientFor(const Example& example) {
    auto found = clients_.find(example.client);
    if (found == clients_.end()) {
      found = clients_.emplace(example.client, std::make_unique<SessionClient>(port_, example.udp))
                  .first;
    }
    return *found->second;
  }

  std::string send(const Example& example, SessionClient& client) {
    std::vector<uint8_t> bytes;
    size_t nextRemembered = 0;
    for (int byte : example.bytes) {
      if (byte != kAnyByte) {
        bytes.push_back(static_cast<uint8_t>(byte));
        continue;
      }
      if (nextRemembered >= remembered_.size()) {
        return at(example, "more \"??\" than the bytes remembered from an earlier reply");
      }
      bytes.push_back(remembered_[nextRemembered++]);
    }
    if (!client.socket.send(bytes)) return at(example, "the request could not be sent");
    return {};
  }

  // The next message for the client: TCP, a whole message by its length word; UDP, one
  // datagram, which must come from the server's host and not from the DCH port.
  std::optional<std::vector<uint8_t>> receive(SessionClient& client, std::string* fault) {
    if (!client.udp) {
      auto message = servertest::readTcpMessage(client.socket.fd(), kReplyTimeoutMs);
      if (!message) *fault = "no reply within the time-out";
      return message;
    }
    pollfd readable{client.socket.fd(), POLLIN, 0};
    if (poll(&readable, 1, kReplyTimeoutMs) <= 0) {
      *fault = "no datagram within the time-out";
      return std::nullopt;
    }
    std::vector<uint8_t> buffer(65536);
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t n = recvfrom(client.socket.fd(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n <= 0) {
      *fault = "the datagram could not be read";
      return std::nullopt;
    }
    if (sender.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(sender.sin_port) == port_) {
      *fault = "a UDP reply came from the DCH port or from another host";
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  std::string expect(const Example& example, SessionClient& client) {
    std::string fault;
    auto message = receive(client, &fault);
    if (!message) return at(example, fault);
    bool same = message->size() == example.bytes.size();
    std::vector<uint8_t> matched;
    for (size_t i = 0; same && i < message->size(); ++i) {
      if (example.bytes[i] == kAnyByte) {
        matched.push_back((*message)[i]);
      } else if (example.bytes[i] != (*message)[i]) {
        same = false;
      }
    }
    if (!same) {
      return at(example, "the reply differs.\nexpected:\n" + hexOf(example.bytes) +
                             "\nreceived:\n" + hexOf(*message));
    }
    if (!matched.empty()) remembered_ = matched;
    return {};
  }

  std::string probe(SessionClient& client) {
    auto request = DchMessageBuilder::request(dch::dp_unregister, 64);
    request.addText(dch::DCH_applName, "NOSUCHAPPL");
    auto reply = DchMessageBuilder(32);
    reply.addInt32(dch::DCH_status, dch::DCH_FAILED);
    if (!client.socket.send(request.bytes())) return "the probe could not be sent";
    std::string fault;
    auto message = receive(client, &fault);
    if (!message) return "probe: " + fault;
    if (*message != reply.bytes()) {
      return "a message came before the probe's reply:\n" + hexOf(*message);
    }
    return {};
  }

  uint16_t port_;
  std::map<std::string, std::unique_ptr<SessionClient>> clients_;
  std::vector<uint8_t> remembered_;
};

class ProtocolReferenceTest : public livetest::LiveServerTest {};

TEST_F(ProtocolReferenceTest, EveryExampleGetsTheDocumentedReply) {
  std::string error;
  std::vector<Example> examples = readDocument(&error);
  ASSERT_TRUE(error.empty()) << error;
  size_t requests = 0;
  for (const Example& example : examples) requests += example.request ? 1 : 0;
  ASSERT_GT(requests, 0u) << "no dch-request blocks found in " << DCH_PROTOCOL_REFERENCE;
  ASSERT_GT(examples.size() - requests, 0u) << "no dch-reply blocks found";

  Session session(server_->getPort());
  std::string fault = session.run(examples);
  EXPECT_TRUE(fault.empty()) << fault;
}

// The comparison can fail: the document's examples with one reply byte changed are refused at
// that example.
TEST_F(ProtocolReferenceTest, AChangedReplyByteIsReported) {
  std::string error;
  std::vector<Example> examples = readDocument(&error);
  ASSERT_TRUE(error.empty()) << error;
  Example* changed = nullptr;
  for (Example& example : examples) {
    if (!example.request && example.bytes.back() != kAnyByte) {
      changed = &example;
      break;
    }
  }
  ASSERT_NE(changed, nullptr);
  changed->bytes.back() ^= 0x01;

  Session session(server_->getPort());
  std::string fault = session.run(examples);
  EXPECT_NE(fault.find("example at line " + std::to_string(changed->line)), std::string::npos)
      << fault;
  EXPECT_NE(fault.find("the reply differs"), std::string::npos) << fault;
}

TEST(ProtocolReferenceReader, RefusesBlocksItCannotRead) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"```dch-request tcp:a\n0000000c 0010 00000002\n```\n", "length word says 12"},
      {"```dch-request a\n00000004\n```\n", "tcp:<name> or udp:<name>"},
      {"```dch-reply tcp:a\n00000005 0g\n```\n", "cannot read <0g>"},
      {"```dch-reply tcp:a\n????????\n```\n", "a varying length word"},
      {"```dch-request udp:a\n00000004\n", "not closed"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::string error;
    EXPECT_TRUE(readExamples(in, &error).empty()) << c.text;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " gave: " << error;
  }
  std::istringstream good("text\n```dch-reply udp:b\n00000008 # word\n  00*2 ????  # rest\n```\n");
  std::string error;
  std::vector<Example> examples = readExamples(good, &error);
  ASSERT_EQ(examples.size(), 1u) << error;
  EXPECT_TRUE(examples[0].udp);
  EXPECT_EQ(examples[0].line, 2);
  EXPECT_EQ(examples[0].bytes, (std::vector<int>{0, 0, 0, 8, 0, 0, kAnyByte, kAnyByte}));
}

}  // namespace
