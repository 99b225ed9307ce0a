// Throughput and latency of the DCH server's data path, against the limit of the sockets.
//
// Starts the real server in-process on a free loopback port; N provider threads (each its own
// application, attribute group and source) send rows with dp_data and wait for each status reply
// as the protocol does, while one consumer waits on every group and counts the data messages it
// is sent. Then the same threads exchange messages of the same sizes over the same kind of
// sockets with a plain forwarding thread in place of the server: that rate is the limit of this
// protocol shape here. Prints one line per run:
//
//   transport=<tcp|udp> providers=<N> rows_per_s=<n> p50_us=<n> p99_us=<n> lost=<n>
//       baseline_per_s=<n> ratio=<x>
//
// each after a comment line with the context switches and CPU migrations of the whole process
// per row, for the server's part and the baseline's, and how often per row a side of the
// server's request queue went to sleep (these show a wake-up convoy even on a busy machine,
// where the rates alone are noisy). With more than one run, a final line states what
// the runs agree on:
//
//   transport=<tcp|udp> providers=<N> runs=<n> ratio_median=<x> ratio_min=<x>
//       rows_per_s_median=<n> baseline_per_s_median=<n>
//
// Options: --transport tcp|udp (tcp), --providers N (4), --seconds S (3), --attributes A (10,
// the first being the row's sequence number), --rate R (rows per second over all providers,
// 0 = as fast as the replies come; latency at a fixed load), --runs N (1, each run a server
// and a baseline back to back).
//
// lost = rows the server acknowledged with status 0 that the consumer never received, plus rows
// that got no status reply or a failing one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct Options {
  bool udp = false;
  int providers = 4;
  double seconds = 3;
  int attributes = 10;
  double rate = 0;
  int runs = 1;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "dch_bench: %s\nusage: dch_bench [--transport tcp|udp] [--providers N] "
               "[--seconds S] [--attributes A] [--rate R] [--runs N]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + name).c_str());
    std::string value = argv[++i];
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    bool numeric = end != value.c_str() && *end == '\0';
    if (name == "--transport") {
      if (value != "tcp" && value != "udp") usage("--transport is tcp or udp");
      options.udp = value == "udp";
    } else if (name == "--providers" && numeric && number >= 1 && number <= 48) {
      options.providers = static_cast<int>(number);
    } else if (name == "--seconds" && numeric && number > 0 && number <= 3600) {
      options.seconds = number;
    } else if (name == "--attributes" && numeric && number >= 1 && number <= 100) {
      options.attributes = static_cast<int>(number);
    } else if (name == "--rate" && numeric && number >= 0) {
      options.rate = number;
    } else if (name == "--runs" && numeric && number >= 1 && number <= 100 &&
               number == static_cast<int>(number)) {
      options.runs = static_cast<int>(number);
    } else {
      usage(("bad option " + name + " " + value).c_str());
    }
  }
  return options;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int boundSocket(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port free for both UDP and TCP right now (the server binds it moments later).
uint16_t freePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int tcp = boundSocket(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    uint16_t port = localPort(tcp);
    int udp = boundSocket(SOCK_DGRAM, port);
    close(tcp);
    if (udp < 0) continue;
    close(udp);
    return port;
  }
  return 0;
}

// One side's socket towards the server (or the baseline's forwarder). TCP: one connection, and a
// UDP socket bound to the same local port, where the server answers a consumer's information
// requests. UDP: one socket; requests go to the server's port.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (tcp_ >= 0) close(tcp_);
    if (udp_ >= 0) close(udp_);
  }

  bool open(bool udp, uint16_t port) {
    udpOnly_ = udp;
    server_ = loopback(port);
    if (udp) {
      udp_ = boundSocket(SOCK_DGRAM, 0);
      int size = 8 << 20;
      if (udp_ >= 0) setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      return udp_ >= 0;
    }
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp_ < 0) return false;
    int on = 1;
    setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in any = loopback(0);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return false;
    udp_ = boundSocket(SOCK_DGRAM, localPort(tcp_));
    if (connect(tcp_, reinterpret_cast<sockaddr*>(&server_), sizeof(server_)) != 0) return false;
    return udp_ >= 0;
  }

  bool send(const uint8_t* data, size_t length) {
    if (udpOnly_) {
      return sendto(udp_, data, length, 0, reinterpret_cast<const sockaddr*>(&server_),
                    sizeof(server_)) == static_cast<ssize_t>(length);
    }
    size_t sent = 0;
    while (sent < length) {
      ssize_t n = ::send(tcp_, data + sent, length - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const Bytes& message) { return send(message.data(), message.size()); }

  // Next whole message into `message`; false when nothing came within `timeoutMs`.
  bool receive(Bytes& message, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (takeTcpMessage(message)) return true;
      pollfd fds[2];
      int count = 0;
      if (udp_ >= 0) fds[count++] = {udp_, POLLIN, 0};
      if (tcp_ >= 0) fds[count++] = {tcp_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left < 0) left = 0;
      int rc = poll(fds, static_cast<nfds_t>(count), left);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (udp_ >= 0 && fds[0].revents != 0) {
        ssize_t n = recv(udp_, scratch_.get(), kScratchSize, MSG_DONTWAIT);
        if (n > 0) {
          message.assign(scratch_.get(), scratch_.get() + n);
          return true;
        }
      }
      if (tcp_ >= 0 && fds[count - 1].revents != 0) {
        ssize_t n = recv(tcp_, scratch_.get(), kScratchSize, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) pending_.insert(pending_.end(), scratch_.get(), scratch_.get() + n);
      }
    }
  }

  // Where a UDP channel receives.
  sockaddr_in udpAddress() const { return loopback(localPort(udp_)); }

 private:
  bool takeTcpMessage(Bytes& message) {
    size_t available = pending_.size() - consumed_;
    if (available < 4) return false;
    uint32_t total = dchMessageLength(pending_.data() + consumed_, available);
    if (total < 4 || total > available) return false;
    message.assign(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                   pending_.begin() + static_cast<std::ptrdiff_t>(consumed_ + total));
    consumed_ += total;
    if (consumed_ == pending_.size()) {
      pending_.clear();
      consumed_ = 0;
    } else if (consumed_ > (1u << 20)) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
    return true;
  }

  // One read's worth, not zeroed: clearing it on every read would cost more than the read.
  static constexpr size_t kScratchSize = 65536;
  std::unique_ptr<uint8_t[]> scratch_{new uint8_t[kScratchSize]};
  bool udpOnly_ = false;
  int tcp_ = -1;
  int udp_ = -1;
  sockaddr_in server_{};
  Bytes pending_;
  size_t consumed_ = 0;
};

std::string applName(int provider) {
  char name[16];
  std::snprintf(name, sizeof(name), "BNCH%03d", provider);
  return name;
}
std::string sourceName(int provider) {
  char name[16];
  std::snprintf(name, sizeof(name), "SRC%03d", provider);
  return name;
}
const char kGroup[] = "ROWS";

// Status (and handle) of a status reply; nullopt when it is not one.
std::optional<std::pair<int32_t, uint32_t>> statusOf(const Bytes& reply) {
  DchMessageReader reader(reply.data(), reply.size(), 4);
  DchField field;
  std::optional<int32_t> status;
  uint32_t handle = 0;
  int tag;
  while ((tag = reader.next(&field)) > 0) {
    if (tag == dch::DCH_status) status = field.asInt32();
    if (tag == dch::DCH_handle) handle = field.asUInt32();
    if (tag == dch::DCH_requestType) return std::nullopt;  // a message of the server's own
  }
  if (!status) return std::nullopt;
  return std::make_pair(*status, handle);
}

std::optional<std::pair<int32_t, uint32_t>> call(Channel& channel, const Bytes& request,
                                                 Bytes& reply, int timeoutMs = 5000) {
  if (!channel.send(request)) return std::nullopt;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!channel.receive(reply, std::max(left, 1))) return std::nullopt;
    if (auto status = statusOf(reply)) return status;
  }
  return std::nullopt;
}

Bytes registerRequest(int provider, int attributes) {
  std::string definition = "SEQ,C,4, , ,Row sequence number";
  for (int a = 1; a < attributes; ++a) {
    definition += ";VALUE" + std::to_string(a) + ",D,16, , ,Row value";
  }
  auto m = DchMessageBuilder::request(dch::dp_register, 65536);
  m.addText(dch::DCH_applName, applName(provider));
  m.addText(dch::DCH_helpText, "benchmark application");
  m.addText(dch::DCH_attrGroup, kGroup);
  m.addText(dch::DCH_helpText, "benchmark rows");
  m.addText(dch::DCH_attributesType, "S");
  m.addInt32(dch::DCH_TTL, 300);
  m.addText(dch::DCH_dpType, "APIS");
  m.addText(dch::DCH_clearValues, "N");
  m.addText(dch::DCH_attrRegister, definition);
  return m.bytes();
}

Bytes onlineRequest(int provider) {
  auto m = DchMessageBuilder::request(dch::dp_online, 4096);
  m.addText(dch::DCH_applName, applName(provider));
  m.addText(dch::DCH_attrGroup, kGroup);
  m.addText(dch::DCH_sourceName, sourceName(provider));
  m.addText(dch::DCH_hostAddr, "ip:#127.0.0.1[1]");
  m.addText(dch::DCH_hostInfo, "Linux~bench");
  return m.bytes();
}

// A row; `*sequenceOffset` receives where the 4-byte big-endian sequence number sits.
Bytes dataRequest(uint32_t handle, int attributes, size_t* sequenceOffset) {
  auto m = DchMessageBuilder::request(dch::dp_data, 65536);
  m.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  m.addInt16(dch::DCH_controlField, dch::kControlData);
  m.addText(dch::DCH_attrName, "SEQ");
  int32_t zero = 0;
  m.addValue(dch::DCH_attrValue, &zero, 4, 'C');
  *sequenceOffset = m.size() - 4;
  for (int a = 1; a < attributes; ++a) {
    m.addText(dch::DCH_attrName, "VALUE" + std::to_string(a));
    m.addText(dch::DCH_attrValue, "value-" + std::to_string(1000000 + a));
  }
  return m.bytes();
}

Bytes waitOnDataRequest(int provider) {
  auto m = DchMessageBuilder::request(dch::dc_waitOnData, 256);
  m.addText(dch::DCH_applName, applName(provider));
  m.addText(dch::DCH_attrGroup, kGroup);
  m.addInt32(dch::DCH_status, 1);
  return m.bytes();
}

Bytes attributesRequest(int provider) {
  auto m = DchMessageBuilder::request(dch::dc_getApplAttributes, 256);
  m.addText(dch::DCH_applName, applName(provider));
  return m.bytes();
}

void putBigEndian(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Provider index and sequence number of a data message; false when it is not one of ours.
bool readRow(const Bytes& message, int* provider, uint32_t* sequence) {
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField field;
  if (reader.next(&field) != dch::DCH_sourceName) return false;
  std::string source = field.text(dch::kSourceNameMax);
  if (source.size() != 6 || source.compare(0, 3, "SRC") != 0) return false;
  *provider = std::atoi(source.c_str() + 3);
  if (reader.next(&field) != dch::DCH_controlField) return false;
  if (reader.next(&field, 'C') != dch::DCH_value || field.length != 4) return false;
  *sequence = field.asUInt32();
  return true;
}

// What one provider thread did.
struct ProviderResult {
  uint64_t acknowledged = 0;  // status 0
  uint64_t failed = 0;        // failing status, no reply, or a send that failed
  std::vector<uint32_t> latencyUs;
};

// Sends rows until `stop`, each awaited; paced at `interval` when it is not zero.
void runProvider(Channel& channel, Bytes row, size_t sequenceOffset,
                 std::chrono::nanoseconds interval, const std::atomic<bool>& go,
                 const std::atomic<bool>& stop, ProviderResult* result) {
  Bytes reply;
  reply.reserve(65536);
  result->latencyUs.reserve(1 << 20);
  while (!go.load()) std::this_thread::yield();
  auto next = Clock::now();
  uint32_t sequence = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (interval.count() > 0) {
      auto now = Clock::now();
      if (now < next) std::this_thread::sleep_for(next - now);
      next += interval;
    }
    putBigEndian(row.data() + sequenceOffset, sequence);
    auto start = Clock::now();
    auto status = call(channel, row, reply, 2000);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (status && status->first == dch::DCH_OK) {
      ++result->acknowledged;
      result->latencyUs.push_back(static_cast<uint32_t>(took.count()));
    } else {
      ++result->failed;
    }
    ++sequence;
  }
}

// The consumer: counts the data messages of each provider until `stop` and nothing more comes.
struct ConsumerResult {
  std::vector<uint64_t> received;
  uint64_t outOfOrder = 0;
  uint64_t messages = 0;
  size_t messageSize = 0;
};

void runConsumer(Channel& channel, bool parse, const std::atomic<bool>& stop,
                 ConsumerResult* result) {
  Bytes message;
  message.reserve(65536);
  std::vector<uint32_t> expected(result->received.size(), 0);
  while (true) {
    if (!channel.receive(message, 100)) {
      if (stop.load()) return;
      continue;
    }
    ++result->messages;
    if (result->messageSize == 0) result->messageSize = message.size();
    if (!parse) continue;
    int provider = -1;
    uint32_t sequence = 0;
    if (!readRow(message, &provider, &sequence)) continue;
    if (provider < 0 || static_cast<size_t>(provider) >= result->received.size()) continue;
    ++result->received[static_cast<size_t>(provider)];
    if (sequence != expected[static_cast<size_t>(provider)]) ++result->outOfOrder;
    expected[static_cast<size_t>(provider)] = sequence + 1;
  }
}

// Context switches and CPU migrations of the whole process (every thread, the server's too) from
// start() to stop(); the threads of the phase must be created after start() and joined before
// stop(), so that the kernel has added their counts to the process. Migrations need the
// performance counters (perf_event_paranoid); without them only the switches are counted, from
// getrusage.
class PhaseCounters {
 public:
  PhaseCounters() = default;
  PhaseCounters(const PhaseCounters&) = delete;
  PhaseCounters& operator=(const PhaseCounters&) = delete;
  ~PhaseCounters() { closeCounters(); }

  void start() {
    closeCounters();
    switchesFd_ = openCounter(PERF_COUNT_SW_CONTEXT_SWITCHES);
    migrationsFd_ = openCounter(PERF_COUNT_SW_CPU_MIGRATIONS);
    rusageSwitchesAtStart_ = rusageSwitches();
  }
  void stop() {
    switches_ = switchesFd_ >= 0 ? readCounter(switchesFd_)
                                 : rusageSwitches() - rusageSwitchesAtStart_;
    migrations_ = migrationsFd_ >= 0 ? readCounter(migrationsFd_) : -1;
    closeCounters();
  }
  int64_t switches() const { return switches_; }
  int64_t migrations() const { return migrations_; }  // -1: not counted

 private:
  static int openCounter(uint64_t which) {
    perf_event_attr attribute{};
    attribute.size = sizeof(attribute);
    attribute.type = PERF_TYPE_SOFTWARE;
    attribute.config = which;
    attribute.inherit = 1;
    return static_cast<int>(
        syscall(SYS_perf_event_open, &attribute, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  static int64_t readCounter(int fd) {
    uint64_t value = 0;
    return read(fd, &value, sizeof(value)) == sizeof(value) ? static_cast<int64_t>(value) : -1;
  }
  static int64_t rusageSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }
  void closeCounters() {
    for (int* fd : {&switchesFd_, &migrationsFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  int switchesFd_ = -1;
  int migrationsFd_ = -1;
  int64_t rusageSwitchesAtStart_ = 0;
  int64_t switches_ = 0;
  int64_t migrations_ = -1;
};

struct RunResult {
  double rowsPerSecond = 0;
  uint32_t p50 = 0;
  uint32_t p99 = 0;
  uint64_t lost = 0;
  size_t requestSize = 0;
  Bytes reply;  // a status reply and a data message as the server sent them
  Bytes data;
  bool ok = false;
  uint64_t rows = 0;  // acknowledged in the measured time
  int64_t switches = 0;
  int64_t migrations = -1;
  int64_t queueSleeps = -1;  // the server's request queue: either side gone to sleep
};

uint32_t percentile(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

// Runs the providers and the consumer for the configured time; both sides already set up.
void measure(const Options& options, std::vector<std::unique_ptr<Channel>>& providers,
             std::vector<Bytes>& rows, std::vector<size_t>& sequenceOffsets, Channel& consumer,
             bool parse, RunResult* run) {
  const int n = options.providers;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> consumerStop{false};
  ConsumerResult consumed;
  consumed.received.assign(static_cast<size_t>(n), 0);
  std::thread consumerThread(runConsumer, std::ref(consumer), parse, std::cref(consumerStop),
                             &consumed);
  std::vector<ProviderResult> results(static_cast<size_t>(n));
  std::chrono::nanoseconds interval{0};
  if (options.rate > 0) {
    interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / options.rate));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < n; ++p) {
    threads.emplace_back(runProvider, std::ref(*providers[static_cast<size_t>(p)]),
                         rows[static_cast<size_t>(p)], sequenceOffsets[static_cast<size_t>(p)],
                         interval, std::cref(go), std::cref(stop), &results[static_cast<size_t>(p)]);
  }
  auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t acknowledged = 0;
  uint64_t failed = 0;
  std::vector<uint32_t> latencies;
  for (auto& r : results) {
    acknowledged += r.acknowledged;
    failed += r.failed;
    latencies.insert(latencies.end(), r.latencyUs.begin(), r.latencyUs.end());
  }
  // Everything acknowledged should reach the consumer; give it a bounded time to arrive.
  auto drainDeadline = Clock::now() + std::chrono::seconds(3);
  auto receivedTotal = [&] {
    return parse ? std::accumulate(consumed.received.begin(), consumed.received.end(), uint64_t{0})
                 : acknowledged;
  };
  while (parse && Clock::now() < drainDeadline && receivedTotal() < acknowledged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  consumerStop.store(true);
  consumerThread.join();
  uint64_t received = receivedTotal();

  run->rows = acknowledged;
  run->rowsPerSecond = static_cast<double>(acknowledged) / elapsed;
  run->p50 = percentile(latencies, 0.50);
  run->p99 = percentile(latencies, 0.99);
  run->lost = (acknowledged > received ? acknowledged - received : 0) + failed;
  if (parse && consumed.outOfOrder > 0) {
    std::fprintf(stderr, "dch_bench: %" PRIu64 " rows arrived out of order\n", consumed.outOfOrder);
  }
  run->ok = acknowledged > 0;
}

// The real server.
RunResult serverRun(const Options& options) {
  RunResult run;
  PhaseCounters counters;
  counters.start();
  std::atomic<int> exitCode{-1};
  std::unique_ptr<dch::DCHserver> server;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    dch::DCHserverOptions serverOptions;
    serverOptions.transport.dchName = "127.0.0.1";
    serverOptions.transport.port = freePort();
    serverOptions.transport.clock = ipctest::noPauses();
    serverOptions.transport.exitHandler = [&exitCode](int code) { exitCode = code; };
    serverOptions.exitHandler = [&exitCode](int code) { exitCode = code; };
    serverOptions.consumerHosts = std::string();
    serverOptions.ignoreDchErrors = std::string("N");
    server = std::make_unique<dch::DCHserver>(serverOptions);
    if (!server->waitUntilReady(std::chrono::seconds(5))) server.reset();
  }
  if (!server) {
    std::fprintf(stderr, "dch_bench: the DCH server did not start\n");
    return run;
  }
  const uint16_t port = server->getPort();
  const int n = options.providers;
  std::vector<std::unique_ptr<Channel>> providers;
  std::vector<Bytes> rows;
  std::vector<size_t> offsets;
  Bytes reply;
  for (int p = 0; p < n; ++p) {
    auto channel = std::make_unique<Channel>();
    if (!channel->open(options.udp, port)) {
      std::fprintf(stderr, "dch_bench: provider %d cannot reach the server\n", p);
      return run;
    }
    auto status = call(*channel, registerRequest(p, options.attributes), reply);
    if (!status || status->first != dch::DCH_OK) {
      std::fprintf(stderr, "dch_bench: dp_register of provider %d failed\n", p);
      return run;
    }
    providers.push_back(std::move(channel));
  }
  Channel consumer;
  if (!consumer.open(options.udp, port)) {
    std::fprintf(stderr, "dch_bench: the consumer cannot reach the server\n");
    return run;
  }
  for (int p = 0; p < n; ++p) consumer.send(waitOnDataRequest(p));
  // Requests of one requester are taken in order: once this is answered, every wait is parked.
  consumer.send(attributesRequest(0));
  if (!consumer.receive(reply, 5000)) {
    std::fprintf(stderr, "dch_bench: the consumer's waits were not confirmed\n");
    return run;
  }
  for (int p = 0; p < n; ++p) {
    auto status = call(*providers[static_cast<size_t>(p)], onlineRequest(p), reply);
    if (!status || status->first != dch::DCH_OK || status->second == 0) {
      std::fprintf(stderr, "dch_bench: dp_online of provider %d failed\n", p);
      return run;
    }
    size_t offset = 0;
    rows.push_back(dataRequest(status->second, options.attributes, &offset));
    offsets.push_back(offset);
  }
  // One row outside the measurement gives the status reply's size.
  {
    auto status = call(*providers[0], rows[0], reply);
    if (!status || status->first != dch::DCH_OK) {
      std::fprintf(stderr, "dch_bench: the first row failed\n");
      return run;
    }
    run.reply = reply;
    run.requestSize = rows[0].size();
    if (!consumer.receive(run.data, 5000)) {
      std::fprintf(stderr, "dch_bench: the consumer got no data message\n");
      return run;
    }
  }
  auto queueSleeps = [&server] {
    ipcQueueState state = server->getIPCServer()->queueState();
    return static_cast<int64_t>(state.producerSleeps + state.consumerSleeps);
  };
  int64_t sleepsBefore = queueSleeps();
  measure(options, providers, rows, offsets, consumer, true, &run);
  run.queueSleeps = queueSleeps() - sleepsBefore;
  providers.clear();
  server.reset();
  counters.stop();
  run.switches = counters.switches();
  run.migrations = counters.migrations();
  if (exitCode.load() != -1) {
    std::fprintf(stderr, "dch_bench: the server ended with %d\n", exitCode.load());
    run.ok = false;
  }
  return run;
}

// The limit: one thread that does nothing but take each request and answer it with the server's
// own status reply, and pass the server's own data message to the consumer.
class Forwarder {
 public:
  Forwarder(bool udp, Bytes reply, Bytes data)
      : udp_(udp), reply_(std::move(reply)), data_(std::move(data)) {
    listener_ = boundSocket(udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (listener_ >= 0 && !udp) listen(listener_, 64);
    wake_[0] = wake_[1] = -1;
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Forwarder() {
    stop();
    for (int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  uint16_t port() const { return localPort(listener_); }

  // TCP: takes `count` connections, the consumer's first. UDP: the consumer's address.
  bool accept(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return false;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      connections_.push_back(fd);
    }
    return true;
  }
  void setConsumer(const sockaddr_in& address) { consumerAddress_ = address; }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    if (!thread_.joinable()) return;
    char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (udp_) {
      fds.push_back({listener_, POLLIN, 0});
    } else {
      for (size_t i = 1; i < connections_.size(); ++i) fds.push_back({connections_[i], POLLIN, 0});
    }
    std::vector<Bytes> pending(fds.size());
    uint8_t buffer[4096];
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        if (udp_) {
          sockaddr_in from{};
          socklen_t fromLength = sizeof(from);
          ssize_t n = recvfrom(listener_, buffer, sizeof(buffer), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (n <= 0) continue;
          sendto(listener_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLength);
          sendto(listener_, data_.data(), data_.size(), 0,
                 reinterpret_cast<sockaddr*>(&consumerAddress_), sizeof(consumerAddress_));
          continue;
        }
        ssize_t n = recv(fds[k].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
          fds[k].fd = -1;
          continue;
        }
        Bytes& bytes = pending[k];
        bytes.insert(bytes.end(), buffer, buffer + n);
        size_t offset = 0;
        while (bytes.size() - offset >= 4) {
          uint32_t total = dchMessageLength(bytes.data() + offset, bytes.size() - offset);
          if (total < 4 || total > bytes.size() - offset) break;
          offset += total;
          sendWhole(fds[k].fd, reply_);
          sendWhole(connections_[0], data_);
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }
  }
  static void sendWhole(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  bool udp_;
  Bytes reply_;
  Bytes data_;
  int listener_ = -1;
  int wake_[2];
  std::vector<int> connections_;
  sockaddr_in consumerAddress_{};
  std::thread thread_;
};

RunResult baselineRun(const Options& options, const RunResult& sizes) {
  RunResult run;
  PhaseCounters counters;
  counters.start();
  Forwarder forwarder(options.udp, sizes.reply, sizes.data);
  const uint16_t port = forwarder.port();
  Channel consumer;
  if (!consumer.open(options.udp, port)) return run;
  if (!options.udp && !forwarder.accept(1)) return run;
  std::vector<std::unique_ptr<Channel>> providers;
  std::vector<Bytes> rows;
  std::vector<size_t> offsets;
  for (int p = 0; p < options.providers; ++p) {
    auto channel = std::make_unique<Channel>();
    if (!channel->open(options.udp, port)) return run;
    if (!options.udp && !forwarder.accept(1)) return run;
    providers.push_back(std::move(channel));
    size_t offset = 0;
    rows.push_back(dataRequest(1, options.attributes, &offset));
    offsets.push_back(offset);
  }
  if (options.udp) forwarder.setConsumer(consumer.udpAddress());
  forwarder.start();
  measure(options, providers, rows, offsets, consumer, false, &run);
  providers.clear();
  forwarder.stop();
  counters.stop();
  run.switches = counters.switches();
  run.migrations = counters.migrations();
  return run;
}

// Per row of a phase, as text ("-" when not counted).
std::string perRow(int64_t count, uint64_t rows) {
  if (count < 0 || rows == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(count) / static_cast<double>(rows));
  return text;
}

double ratioOf(const RunResult& server, const RunResult& baseline) {
  return baseline.rowsPerSecond > 0 ? server.rowsPerSecond / baseline.rowsPerSecond : 0.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One run: the server, then the baseline with the server's own message sizes. False (with the
// reason on standard error) when either failed.
bool runOnce(const Options& options, bool printSizes, RunResult* server, RunResult* baseline) {
  *server = serverRun(options);
  if (!server->ok) {
    std::fprintf(stderr, "dch_bench: the server run failed\n");
    return false;
  }
  *baseline = baselineRun(options, *server);
  if (!baseline->ok) {
    std::fprintf(stderr, "dch_bench: the baseline run failed\n");
    return false;
  }
  if (printSizes) {
    std::printf("# message sizes: request %zu, status reply %zu, data message %zu bytes\n",
                server->requestSize, server->reply.size(), server->data.size());
  }
  std::printf(
      "# per row: context switches %s (baseline %s), cpu migrations %s (baseline %s), request "
      "queue sleeps %s\n",
      perRow(server->switches, server->rows).c_str(),
      perRow(baseline->switches, baseline->rows).c_str(),
      perRow(server->migrations, server->rows).c_str(),
      perRow(baseline->migrations, baseline->rows).c_str(),
      perRow(server->queueSleeps, server->rows).c_str());
  std::printf(
      "transport=%s providers=%d rows_per_s=%.0f p50_us=%u p99_us=%u lost=%" PRIu64
      " baseline_per_s=%.0f ratio=%.2f\n",
      options.udp ? "udp" : "tcp", options.providers, server->rowsPerSecond, server->p50,
      server->p99, server->lost, baseline->rowsPerSecond, ratioOf(*server, *baseline));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  // The server's own trace would measure the terminal, not the server.
  if (std::getenv("ZYT_TRACE") == nullptr) LOQ1_Configure("none");
  std::vector<double> ratios;
  std::vector<double> serverRates;
  std::vector<double> baselineRates;
  for (int i = 0; i < options.runs; ++i) {
    RunResult server;
    RunResult baseline;
    if (!runOnce(options, i == 0, &server, &baseline)) return 1;
    serverRates.push_back(server.rowsPerSecond);
    baselineRates.push_back(baseline.rowsPerSecond);
    ratios.push_back(ratioOf(server, baseline));
  }
  if (options.runs > 1) {
    std::printf(
        "transport=%s providers=%d runs=%d ratio_median=%.2f ratio_min=%.2f "
        "rows_per_s_median=%.0f baseline_per_s_median=%.0f\n",
        options.udp ? "udp" : "tcp", options.providers, options.runs, median(ratios),
        *std::min_element(ratios.begin(), ratios.end()), median(serverRates),
        median(baselineRates));
  }
  return 0;
}
