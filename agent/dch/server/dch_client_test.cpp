// The DCH client library against the real DCH server on a loopback port: providers register,
// bring sources online, send data and go; consumers wait for data and for provider status.
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchclient/testsupport/dch_client_test_support.h"
#include "platform/dchshared/zoxa.h"
#include "platform/dchclient/zoxa_process.h"

namespace {

using namespace std::chrono_literals;

class DchClientServerTest : public livetest::LiveServerTest {
 protected:
  static DchApplicationDefinition application(const std::string& name,
                                              const std::vector<std::string>& groups) {
    DchApplicationDefinition definition{name, name + " help", {}};
    for (const std::string& group : groups) {
      definition.groups.push_back(
          {group, group + " help", 'S', 300, "APIS", 'N', "NAME,D,32, , ,Name of the row;COUNT,C,4, , ,Row number"});
    }
    return definition;
  }

  static std::vector<uint8_t> row(const std::string& name, int32_t count) {
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
    int status = 0;
    dp_formatData(&status, bytes, size, "NAME", name.c_str(), 0, 'D');
    dp_formatData(&status, bytes, size, "COUNT", &count, 4, 'C');
    return bytes;
  }

  // The source name and COUNT value of a data message; false when it does not parse.
  static bool readData(const uint8_t* message, size_t size, std::string* source, int32_t* count) {
    DchMessageReader reader(message, size, 4);
    DchField field;
    if (reader.next(&field) != dch::DCH_sourceName) return false;
    *source = field.text(32);
    if (reader.next(&field) != dch::DCH_controlField) return false;
    if (reader.next(&field) != dch::DCH_value) return false;  // NAME
    if (reader.next(&field, 'C') != dch::DCH_value || field.length != 4) return false;
    *count = field.asInt32();
    return true;
  }

  // `provider` registers `name` with the one group G1 and brings its source "src1" online.
  static void bringOnline(DchClient& provider, const std::string& name, uint32_t* handle) {
    int status = 0;
    ASSERT_EQ(0, provider.dp_register(&status, application(name, {"G1"})));
    ASSERT_EQ(0, provider.dp_online(&status, handle, name, "G1", "src1"));
  }

  using Rows = std::vector<std::pair<std::string, int32_t>>;
  // The rows (source, COUNT) a data wait of the agent's own for `application`/`group` receives
  // as it is placed, in the order of the sources; the wait is destroyed again.
  static Rows rowsOnPlacing(const char* application, const char* group) {
    Rows rows;
    DchWait* wait = dc_waitOnDataInitialize(application, group);
    EXPECT_NE(nullptr, wait);
    if (wait == nullptr) return rows;
    EXPECT_EQ(0, wait->confirm(application, 10000));
    std::vector<uint8_t> message;
    while (wait->next(message, 0) == 0) {
      std::string source;
      int32_t count = 0;
      EXPECT_TRUE(readData(message.data(), message.size(), &source, &count));
      rows.emplace_back(source, count);
    }
    dc_waitOnDataDestroy(wait);
    return rows;
  }

  // A consumer's request for the rows of `application`/`group`, as a client sends it by UDP.
  static std::vector<uint8_t> waitOnData(const std::string& application, const std::string& group) {
    DchMessageBuilder wait = DchMessageBuilder::request(dch::dc_waitOnData, 4096);
    wait.addText(dch::DCH_applName, application);
    wait.addText(dch::DCH_attrGroup, group);
    wait.addInt32(dch::DCH_status, 1);
    return wait.bytes();
  }

  // The next datagram on `fd`; nullopt when none comes within 10 seconds.
  static std::optional<std::vector<uint8_t>> receive(int fd) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 10000) != 1) return std::nullopt;
    std::vector<uint8_t> datagram(65536);
    ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
    if (n <= 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    return datagram;
  }

  // The ICMP destination-unreachable messages this host has taken in so far.
  static uint64_t unreachableReportsReceived() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (names.rfind("Icmp:", 0) != 0) continue;
      std::istringstream nameFields(names);
      std::istringstream valueFields(values);
      std::string name;
      std::string value;
      while (nameFields >> name && valueFields >> value) {
        if (name == "InDestUnreachs") return std::stoull(value);
      }
    }
    return 0;
  }
};

TEST_F(DchClientServerTest, ProviderRequestsGetTheServersStatuses) {
  DchClient provider(endpoint_);
  int status = 99;
  uint32_t handle = 0;
  EXPECT_EQ(0, provider.dp_register(&status, application("CLTA", {"G1", "G2"})));
  EXPECT_EQ(0, status);
  EXPECT_EQ(1, provider.dp_register(&status, application("CLTA", {"G1", "G2"})));
  EXPECT_EQ(dch::DCH_ALREADY_OR_MISSING, status);

  struct Online {
    const char* appl;
    const char* group;
    int status;
  } cases[] = {{"NOPE", "G1", dch::DCH_APPL_NOT_REGISTERED},
               {"CLTA", "G9", dch::DCH_NO_SUCH_GROUP},
               {"CLTA", "G1", dch::DCH_OK}};
  for (const Online& c : cases) {
    SCOPED_TRACE(std::string(c.appl) + "/" + c.group);
    handle = 0;
    EXPECT_EQ(c.status == 0 ? 0 : 1, provider.dp_online(&status, &handle, c.appl, c.group, "src1"));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.status == 0, handle != 0);
  }
  EXPECT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", 1)));
  EXPECT_EQ(0, status);
  EXPECT_EQ(1, provider.dp_unregister(&status, "CLTA"));
  EXPECT_EQ(dch::DCH_SOURCE_ONLINE, status);
  EXPECT_EQ(0, provider.dp_offline(&status, handle));
  EXPECT_EQ(0, provider.dp_unregister(&status, "CLTA"));
  EXPECT_EQ(0, status);
}

TEST_F(DchClientServerTest, ConsumersReceiveStatusAndDataAndSeeTheDefinition) {
  DchClient provider(endpoint_);
  int status = 0;
  ASSERT_EQ(0, provider.dp_register(&status, application("CLTB", {"G1"})));

  int length = 0;
  char* text = nullptr;
  ASSERT_EQ(0, dc_getApplAttributes(&length, &text, "CLTB", 0));
  ASSERT_NE(nullptr, text);
  EXPECT_NE(nullptr, std::strstr(text, "G1,NAME,D,32:COUNT,C,4:")) << text;
  std::free(text);

  DchWait* statusWait = dc_waitForDPStatusInitialize();
  ASSERT_NE(nullptr, statusWait);
  DchWait* dataWait = dc_waitOnDataInitialize("CLTB", "G1");
  ASSERT_NE(nullptr, dataWait);
  ASSERT_EQ(0, dataWait->confirm("CLTB", 10000));
  ASSERT_EQ(0, statusWait->confirm("CLTB", 10000));

  uint32_t handle = 0;
  // A host address may hold commas: the status text must still split into its six fields.
  ASSERT_EQ(0, provider.dp_online(&status, &handle, "CLTB", "G1", "src1", "ip:#a,b[1]", "inf"));
  std::optional<std::string> online = dc_waitForDPStatus(statusWait);
  ASSERT_TRUE(online.has_value());
  std::optional<DchDPStatus> event = dcSplitDPStatus(*online);
  ASSERT_TRUE(event.has_value()) << *online;
  EXPECT_EQ("CLTB", event->applName);
  EXPECT_EQ("G1", event->attrGroup);
  EXPECT_EQ("src1", event->sourceName);
  EXPECT_EQ("ip:#a,b[1]", event->hostAddr);
  EXPECT_EQ(0x1015, event->requestType);

  for (int32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", i)));
  }
  std::vector<uint8_t> buffer(8192);
  for (int32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(0, dc_waitOnData(dataWait, buffer.data(), buffer.size()));
    std::string source;
    int32_t count = 0;
    ASSERT_TRUE(readData(buffer.data(), dchMessageLength(buffer.data(), 4), &source, &count));
    EXPECT_EQ("src1", source);
    EXPECT_EQ(i, count);
  }

  ASSERT_EQ(0, provider.dp_offline(&status, handle));
  DchDPStatus offline;
  ASSERT_EQ(0, dcWaitForDPStatusEvent(statusWait, &offline, 10000));
  EXPECT_EQ(0x1025, offline.requestType);
  EXPECT_EQ("src1", offline.sourceName);

  // A new status waiter first hears of every source that was ever online.
  DchWait* lateWait = dc_waitForDPStatusInitialize();
  ASSERT_NE(nullptr, lateWait);
  DchDPStatus known;
  ASSERT_EQ(0, dcWaitForDPStatusEvent(lateWait, &known, 10000));
  EXPECT_EQ("CLTB", known.applName);
  EXPECT_EQ(0x1025, known.requestType);

  dc_waitForDPStatusDestroy(lateWait);
  dc_waitForDPStatusDestroy(statusWait);
  dc_waitOnDataDestroy(dataWait);
}

// The rows a provider sent before the agent placed its wait for the group reach that wait when it
// is placed: the current row of each online source, while it is within the group's time to live,
// and again when the wait is placed anew. An outside consumer's wait gets no such rows.
TEST_F(DchClientServerTest, TheAgentsWaitReceivesTheCurrentRowsOfItsGroupWhenPlaced) {
  DchClient provider(endpoint_);
  int status = 0;
  ASSERT_EQ(0, provider.dp_register(&status, application("CLTN", {"G1", "G2"})));
  std::map<std::string, uint32_t> handles;
  for (const char* source : {"src1", "src2", "src3", "src4"}) {
    ASSERT_EQ(0, provider.dp_online(&status, &handles[source], "CLTN", "G1", source));
  }
  uint32_t otherGroup = 0;
  ASSERT_EQ(0, provider.dp_online(&status, &otherGroup, "CLTN", "G2", "src1"));
  ASSERT_EQ(0, provider.dp_data(&status, handles["src1"], dch::kControlData, row("src1", 1)));
  ASSERT_EQ(0, provider.dp_data(&status, handles["src2"], dch::kControlData, row("src2", 2)));
  ASSERT_EQ(0, provider.dp_data(&status, handles["src2"], dch::kControlData, row("src2", 3)));
  ASSERT_EQ(0, provider.dp_data(&status, handles["src4"], dch::kControlData, row("src4", 4)));
  ASSERT_EQ(0, provider.dp_data(&status, otherGroup, dch::kControlData, row("src1", 9)));
  ASSERT_EQ(0, provider.dp_offline(&status, handles["src4"]));
  advanceClock(200s);

  // An outside consumer: the answer to its next request is the first thing it receives.
  ipctest::Fd outside = ipctest::udpSocket();
  DchMessageBuilder attributes = DchMessageBuilder::request(dch::dc_getApplAttributes, 256);
  attributes.addText(dch::DCH_applName, "CLTN");
  ASSERT_TRUE(ipctest::sendDatagram(outside.get(), endpoint_.port, waitOnData("CLTN", "G1")));
  ASSERT_TRUE(ipctest::sendDatagram(outside.get(), endpoint_.port, attributes.bytes()));
  std::optional<std::vector<uint8_t>> first = receive(outside.get());
  ASSERT_TRUE(first.has_value());
  DchMessageReader reader(first->data(), first->size(), 4);
  DchField field;
  EXPECT_EQ(dch::DCH_infoText, reader.next(&field)) << "the outside consumer received a row";

  EXPECT_EQ((Rows{{"src1", 1}, {"src2", 3}}), rowsOnPlacing("CLTN", "G1"));
  EXPECT_EQ((Rows{{"src1", 1}, {"src2", 3}}), rowsOnPlacing("CLTN", "G1")) << "placed again";
  ASSERT_EQ(0, provider.dp_data(&status, handles["src3"], dch::kControlData, row("src3", 5)));
  advanceClock(150s);  // src1 and src2 are now 350 s old, past the time to live of 300 s
  EXPECT_EQ((Rows{{"src3", 5}}), rowsOnPlacing("CLTN", "G1"));
}

// An event is told to the agent's wait once: a wait placed again gets only the events that have
// not reached the agent's wait yet.
TEST_F(DchClientServerTest, TheAgentsWaitReceivesAnEventRowOnlyOnce) {
  DchClient provider(endpoint_);
  int status = 0;
  DchApplicationDefinition events = application("CLTE", {"EV"});
  events.groups[0].attributesType = 'E';
  ASSERT_EQ(0, provider.dp_register(&status, events));
  uint32_t handle = 0;
  ASSERT_EQ(0, provider.dp_online(&status, &handle, "CLTE", "EV", "src1"));
  ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", 1)));
  EXPECT_EQ((Rows{{"src1", 1}}), rowsOnPlacing("CLTE", "EV"));
  EXPECT_EQ(Rows{}, rowsOnPlacing("CLTE", "EV")) << "placed again";
  ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", 2)));
  EXPECT_EQ((Rows{{"src1", 2}}), rowsOnPlacing("CLTE", "EV"));
}

TEST_F(DchClientServerTest, CancelledWaitsReturnAtOnce) {
  DchWait* dataWait = dc_waitOnDataInitialize("CLTC", "G1");
  DchWait* statusWait = dc_waitForDPStatusInitialize();
  ASSERT_NE(nullptr, dataWait);
  ASSERT_NE(nullptr, statusWait);
  std::vector<uint8_t> buffer(8192);
  // Neither wait has a time-out and nothing comes for them: only the cancel can end them.
  dchtest::CallingThread dataThread;
  dchtest::CallingThread statusThread;
  auto data = std::async(std::launch::async, [&] {
    dataThread.record();
    return dc_waitOnData(dataWait, buffer.data(), buffer.size());
  });
  auto dpStatus = std::async(std::launch::async, [&] {
    statusThread.record();
    return dc_waitForDPStatus(statusWait);
  });
  ASSERT_TRUE(dataThread.waitUntilAsleep());
  ASSERT_TRUE(statusThread.waitUntilAsleep());
  EXPECT_EQ(std::future_status::timeout, data.wait_for(0s));
  EXPECT_EQ(std::future_status::timeout, dpStatus.wait_for(0s));
  dc_waitOnDataCancel(dataWait);
  dc_waitForDPStatusCancel(statusWait);
  ASSERT_EQ(std::future_status::ready, data.wait_for(10s));
  ASSERT_EQ(std::future_status::ready, dpStatus.wait_for(10s));
  EXPECT_EQ(-1, data.get());
  EXPECT_FALSE(dpStatus.get().has_value());
  dc_waitOnDataDestroy(dataWait);
  dc_waitForDPStatusDestroy(statusWait);
}

// The provider program, a process of its own, registers an application and its rows reach a
// consumer waiting here.
TEST_F(DchClientServerTest, ProviderProgramRowsReachAWaitingConsumer) {
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::filesystem::path program =
      std::filesystem::path(self).parent_path() / "../../tests/tools/dch_provider";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("dch_provider_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "def.txt") << "application CLTP Test provider\n"
                                    "group G1 S 300 APIS N Rows of the test\n"
                                    "attributes NAME,D,32, , ,Name;COUNT,C,4, , ,Number\n"
                                    "source prov1\n";
  std::ofstream(dir / "rows.txt") << "G1|first|1\nG1|second|2\nG1|third|3\nquit\n";

  // The wait is parked before the program starts; a registered application lets it confirm.
  DchClient helper(endpoint_);
  int status = 0;
  ASSERT_EQ(0, helper.dp_register(&status, application("CLTH", {"G1"})));
  DchWait* wait = dc_waitOnDataInitialize("CLTP", "G1");
  ASSERT_NE(nullptr, wait);
  ASSERT_EQ(0, wait->confirm("CLTH", 10000));

  setenv("ZOXA_DCH_ADDR", "127.0.0.1", 1);
  setenv("ZOXA_DCH_PORT", std::to_string(endpoint_.port).c_str(), 1);
  std::string line = program.string() + " " + (dir / "def.txt").string() + " --input " +
                     (dir / "rows.txt").string();
  long pid = ZOXA_StartDPprocess(line.c_str());
  ASSERT_GT(pid, 0);
  std::vector<uint8_t> buffer(8192);
  for (int32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(0, dc_waitOnData(wait, buffer.data(), buffer.size()));
    std::string source;
    int32_t count = 0;
    ASSERT_TRUE(readData(buffer.data(), dchMessageLength(buffer.data(), 4), &source, &count));
    EXPECT_EQ("prov1", source);
    EXPECT_EQ(i, count);
  }
  int wstatus = 0;
  ASSERT_EQ(pid, ::waitpid(static_cast<pid_t>(pid), &wstatus, 0));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  dc_waitOnDataDestroy(wait);
  std::filesystem::remove_all(dir);
}

// 16 providers, each with its own group, and 4 consumers, each waiting on 4 of the groups, run
// at once for 10 seconds over TCP: every row sent arrives, in order, per source.
TEST_F(DchClientServerTest, SixteenProvidersAndFourConsumersLoseNoRow) {
  constexpr int kProviders = 16;
  constexpr int kGroupsPerConsumer = 4;
  const auto runFor = 10s;

  std::vector<std::unique_ptr<DchClient>> providers;
  std::vector<uint32_t> handles(kProviders);
  auto nameOf = [](int i) { return "STR" + std::to_string(10 + i); };
  for (int i = 0; i < kProviders; ++i) {
    providers.push_back(std::make_unique<DchClient>(endpoint_));
    int status = 0;
    std::string group = "G" + std::to_string(i);
    ASSERT_EQ(0, providers[i]->dp_register(&status, application(nameOf(i), {group})));
    ASSERT_EQ(0, providers[i]->dp_online(&status, &handles[i], nameOf(i), group,
                                         "src" + std::to_string(i)));
  }
  std::vector<DchWait*> waits(kProviders);
  for (int i = 0; i < kProviders; ++i) {
    waits[i] = dc_waitOnDataInitialize(nameOf(i).c_str(), ("G" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, waits[i]);
    ASSERT_EQ(0, waits[i]->confirm(nameOf(i), 10000));
  }

  std::vector<int32_t> sent(kProviders, 0);
  std::mutex countMutex;
  std::condition_variable countChanged;
  std::vector<int32_t> received(kProviders, 0);  // guarded by countMutex
  std::vector<int> outOfOrder(kProviders, 0);    // guarded by countMutex
  std::atomic<bool> sendFailed{false};
  std::vector<std::thread> threads;
  const auto stopAt = std::chrono::steady_clock::now() + runFor;
  for (int i = 0; i < kProviders; ++i) {
    threads.emplace_back([&, i] {
      int status = 0;
      int32_t count = 0;
      while (std::chrono::steady_clock::now() < stopAt) {
        if (providers[i]->dp_data(&status, handles[i], dch::kControlData,
                                  row("src" + std::to_string(i), count + 1)) != 0) {
          sendFailed = true;
          return;
        }
        ++count;
      }
      sent[i] = count;
    });
  }
  // Each consumer waits on its own 4 groups, one reader per wait.
  std::vector<std::thread> readers;
  for (int c = 0; c < kProviders / kGroupsPerConsumer; ++c) {
    for (int g = 0; g < kGroupsPerConsumer; ++g) {
      int i = c * kGroupsPerConsumer + g;
      readers.emplace_back([&, i] {
        std::vector<uint8_t> buffer(8192);
        while (dc_waitOnData(waits[i], buffer.data(), buffer.size()) == 0) {
          std::string source;
          int32_t count = 0;
          bool parsed =
              readData(buffer.data(), dchMessageLength(buffer.data(), 4), &source, &count);
          std::lock_guard<std::mutex> lock(countMutex);
          if (!parsed || source != "src" + std::to_string(i) || count != received[i] + 1) {
            ++outOfOrder[i];
          }
          received[i] = count;
          countChanged.notify_all();
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(sendFailed.load());
  // Every row was answered by the server, and its data message sent before the answer; wait for
  // the readers to catch up, then end them.
  {
    std::unique_lock<std::mutex> lock(countMutex);
    countChanged.wait_for(lock, 60s, [&] {
      for (int i = 0; i < kProviders; ++i) {
        if (received[i] < sent[i]) return false;
      }
      return true;
    });
  }
  for (DchWait* wait : waits) dc_waitOnDataCancel(wait);
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < kProviders; ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    EXPECT_GT(sent[i], 0);
    EXPECT_EQ(sent[i], received[i]);
    EXPECT_EQ(0, outOfOrder[i]);
    dc_waitOnDataDestroy(waits[i]);
  }
}

// The agent's data waits at the default maxima (64 applications of 64 groups) are all placed,
// beside the waiting list's bound for one host, and take only one of the DCH's connections: a
// client from outside is still served, and a row sent to each group reaches that group's wait.
TEST_F(DchClientServerTest, DataWaitsAtTheDefaultMaximaShareOneConnection) {
  constexpr int kApplications = 64;
  constexpr int kGroups = 64;
  auto nameOf = [](int a) { return "MAX" + std::to_string(10 + a); };
  auto groupOf = [](int g) { return "G" + std::to_string(g); };
  DchClient provider(endpoint_);
  int status = 0;
  for (int a = 0; a < kApplications; ++a) {
    std::vector<std::string> groups;
    for (int g = 0; g < kGroups; ++g) groups.push_back(groupOf(g));
    ASSERT_EQ(0, provider.dp_register(&status, application(nameOf(a), groups))) << a;
  }
  std::vector<DchWait*> waits;
  for (int a = 0; a < kApplications; ++a) {
    for (int g = 0; g < kGroups; ++g) {
      waits.push_back(dc_waitOnDataInitialize(nameOf(a).c_str(), groupOf(g).c_str()));
      ASSERT_NE(nullptr, waits.back()) << nameOf(a) << "/" << groupOf(g);
    }
  }
  ASSERT_EQ(0, waits.back()->confirm(nameOf(0), 10000));

  DchClient outsider(endpoint_);
  uint32_t outsiderHandle = 0;
  ASSERT_EQ(0, outsider.dp_online(&status, &outsiderHandle, nameOf(0), groupOf(0), "outside"));

  for (int a = 0; a < kApplications; ++a) {
    for (int g = 0; g < kGroups; ++g) {
      uint32_t handle = 0;
      ASSERT_EQ(0, provider.dp_online(&status, &handle, nameOf(a), groupOf(g), "src"));
      ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src", a * 100 + g)));
      ASSERT_EQ(0, status);
    }
  }
  std::vector<uint8_t> buffer(8192);
  for (int a = 0; a < kApplications; ++a) {
    for (int g = 0; g < kGroups; ++g) {
      DchWait* wait = waits[static_cast<size_t>(a * kGroups + g)];
      ASSERT_EQ(0, dc_waitOnData(wait, buffer.data(), buffer.size()));
      std::string source;
      int32_t count = 0;
      ASSERT_TRUE(readData(buffer.data(), dchMessageLength(buffer.data(), 4), &source, &count));
      EXPECT_EQ(a * 100 + g, count) << nameOf(a) << "/" << groupOf(g);
    }
  }
  for (DchWait* wait : waits) dc_waitOnDataDestroy(wait);
}

// A UDP consumer that parked a data wait and went away without cancelling loses its wait as
// soon as the kernel reports its port unreachable: the live consumer of the group gets the rows.
TEST_F(DchClientServerTest, ADepartedUdpConsumerLosesItsWaitWhenItsPortIsUnreachable) {
  DchClient provider(endpoint_);
  int status = 0;
  uint32_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(bringOnline(provider, "CLTU", &handle));
  {
    ipctest::Fd departed = ipctest::udpSocket();
    ASSERT_TRUE(ipctest::sendDatagram(departed.get(), endpoint_.port, waitOnData("CLTU", "G1")));
  }
  // Parked after the departed one (the DCH takes requests in the order they arrive).
  DchWait* live = dc_waitOnDataInitialize("CLTU", "G1");
  ASSERT_NE(nullptr, live);
  ASSERT_EQ(0, live->confirm("CLTU", 10000));

  // The first row may still go to the departed consumer; the kernel's report ends its wait.
  std::vector<uint8_t> message;
  int32_t count = 0;
  bool reached = false;
  while (!reached && count < 5) {
    ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", ++count)));
    reached = live->next(message, 2000) == 0;
  }
  ASSERT_TRUE(reached) << "the live consumer got none of " << count << " rows";
  ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", 100)));
  ASSERT_EQ(0, live->next(message, 10000));
  std::string source;
  ASSERT_TRUE(readData(message.data(), message.size(), &source, &count));
  EXPECT_EQ(100, count);
  dc_waitOnDataDestroy(live);
}

// A consumer that took the port of one that departed keeps the wait it places there: the report
// of the port's closing is read before the new wait is placed, so it ends the departed one's
// wait only.
TEST_F(DchClientServerTest, AConsumerOnThePortOfADepartedOneKeepsItsWait) {
  DchClient provider(endpoint_);
  int status = 0;
  uint32_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(bringOnline(provider, "CLTR", &handle));
  auto waitAndConfirm = [this](int fd) {
    // The DCH takes one requester's requests in order: once this is answered, the wait is parked.
    DchMessageBuilder attributes = DchMessageBuilder::request(dch::dc_getApplAttributes, 256);
    attributes.addText(dch::DCH_applName, "CLTR");
    return ipctest::sendDatagram(fd, endpoint_.port, waitOnData("CLTR", "G1")) &&
           ipctest::sendDatagram(fd, endpoint_.port, attributes.bytes()) &&
           receive(fd).has_value();
  };

  uint16_t port = 0;
  {
    ipctest::Fd departed = ipctest::udpSocket();
    port = ipctest::localPort(departed.get());
    ASSERT_TRUE(waitAndConfirm(departed.get()));
  }
  // Its row goes to the closed port, and the kernel reports the port unreachable as it delivers
  // the row (which a loaded machine defers).
  uint64_t reportsBefore = unreachableReportsReceived();
  ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", 1)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (unreachableReportsReceived() == reportsBefore &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(reportsBefore, unreachableReportsReceived()) << "no report of the closed port";

  ipctest::Fd successor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = ipctest::loopback(port);
  ASSERT_EQ(0, bind(successor.get(), reinterpret_cast<sockaddr*>(&address), sizeof address))
      << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(waitAndConfirm(successor.get()));
  for (int32_t sent = 2; sent <= 4; ++sent) {
    ASSERT_EQ(0, provider.dp_data(&status, handle, dch::kControlData, row("src1", sent)));
    auto message = receive(successor.get());
    ASSERT_TRUE(message.has_value()) << "row " << sent << " did not arrive";
    std::string source;
    int32_t count = 0;
    ASSERT_TRUE(readData(message->data(), message->size(), &source, &count));
    EXPECT_EQ(sent, count);
  }
}

}  // namespace
