// Throughput and latency of the DCH server's data path, against the limit of the sockets.
//
// Starts the real server in-process on a free loopback port; N provider threads (each its own
// application, attribute group and source) send rows with dp_data and wait for each status reply
// as the protocol does, while one consumer waits on every group and counts the data messages it
// is sent. Then the same threads exchange messages of the same sizes over the same kind of
// sockets with a plain forwarding thread in place of the server: that rate is the limit of this
// protocol shape here. Both are set up side by side and measured in alternating slices of at
// most half a second (server, baseline, baseline, server, ...), so that both see the machine in
// the same state. Prints one line per run:
//
//   transport=<tcp|udp> providers=<N> rows_per_s=<n> p50_us=<n> p99_us=<n> lost=<n>
//       baseline_per_s=<n> ratio=<x>
//
// each after a comment line with the context switches and CPU migrations of the whole process
// per row during the server's slices and during the baseline's, and how often per row a side of the
// server's request queue went to sleep (these show a wake-up convoy even on a busy machine,
// where the rates alone are noisy). With more than one run, a final line states what
// the runs agree on:
//
//   transport=<tcp|udp> providers=<N> runs=<n> ratio_median=<x> ratio_min=<x>
//       rows_per_s_median=<n> baseline_per_s_median=<n>
//
// Options: --transport tcp|udp (tcp), --providers N (4), --seconds S (3), --attributes A (10,
// the first being the row's sequence number), --rate R (rows per second over all providers,
// 0 = as fast as the replies come; latency at a fixed load), --runs N (1, each run a new server
// and a new baseline, S seconds of each).
//
// lost = rows the server acknowledged with status 0 that the consumer never received, plus rows
// that got no status reply or a failing one.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <cmath>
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
    // The UDP socket needs the TCP connection's local port; another program may hold that port
    // for UDP, so a few ports are tried.
    for (int attempt = 0; attempt < 20 && udp_ < 0; ++attempt) {
      if (tcp_ >= 0) close(tcp_);
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (tcp_ < 0) return false;
      sockaddr_in any = loopback(0);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return false;
      udp_ = boundSocket(SOCK_DGRAM, localPort(tcp_));
    }
    if (udp_ < 0) return false;
    int on = 1;
    setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return connect(tcp_, reinterpret_cast<sockaddr*>(&server_), sizeof(server_)) == 0;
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

// Context switches and CPU migrations of every thread of the process from start() to stop():
// the threads alive at start() (the server's or the forwarder's among them) and those they
// create afterwards, which must be joined before stop() so that the kernel has added their
// counts to their creator's. Counted with the performance counters (perf_event_paranoid);
// without them only the switches are counted, from getrusage, and the migrations not at all.
class PhaseCounters {
 public:
  PhaseCounters() = default;
  PhaseCounters(const PhaseCounters&) = delete;
  PhaseCounters& operator=(const PhaseCounters&) = delete;
  ~PhaseCounters() { closeCounters(); }

  void start() {
    closeCounters();
    countersComplete_ = true;
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        for (auto [which, fds] : {std::pair{PERF_COUNT_SW_CONTEXT_SWITCHES, &switchesFds_},
                                  std::pair{PERF_COUNT_SW_CPU_MIGRATIONS, &migrationsFds_}}) {
          int fd = openCounter(which, tid);
          if (fd >= 0) {
            fds->push_back(fd);
          } else {
            countersComplete_ = false;
          }
        }
      }
      closedir(tasks);
    } else {
      countersComplete_ = false;
    }
    rusageSwitchesAtStart_ = rusageSwitches();
  }
  void stop() {
    switches_ = countersComplete_ ? sumOf(switchesFds_) : -1;
    if (switches_ < 0) switches_ = rusageSwitches() - rusageSwitchesAtStart_;
    migrations_ = countersComplete_ ? sumOf(migrationsFds_) : -1;
    closeCounters();
  }
  int64_t switches() const { return switches_; }
  int64_t migrations() const { return migrations_; }  // -1: not counted

 private:
  static int openCounter(uint64_t which, pid_t tid) {
    perf_event_attr attribute{};
    attribute.size = sizeof(attribute);
    attribute.type = PERF_TYPE_SOFTWARE;
    attribute.config = which;
    attribute.inherit = 1;
    return static_cast<int>(
        syscall(SYS_perf_event_open, &attribute, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  // The sum of the counters, or -1 when one cannot be read.
  static int64_t sumOf(const std::vector<int>& fds) {
    int64_t sum = 0;
    for (int fd : fds) {
      uint64_t value = 0;
      if (read(fd, &value, sizeof(value)) != sizeof(value)) return -1;
      sum += static_cast<int64_t>(value);
    }
    return sum;
  }
  static int64_t rusageSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }
  void closeCounters() {
    for (std::vector<int>* fds : {&switchesFds_, &migrationsFds_}) {
      for (int fd : *fds) close(fd);
      fds->clear();
    }
  }

  std::vector<int> switchesFds_;
  std::vector<int> migrationsFds_;
  bool countersComplete_ = false;
  int64_t rusageSwitchesAtStart_ = 0;
  int64_t switches_ = 0;
  int64_t migrations_ = -1;
};

// What one side (the server, or the baseline) did over all its slices of a run.
struct RunResult {
  double rowsPerSecond = 0;
  uint32_t p50 = 0;
  uint32_t p99 = 0;
  uint64_t lost = 0;
  bool ok = false;
  uint64_t rows = 0;  // acknowledged in the measured time
  double seconds = 0;
  std::vector<uint32_t> latencies;
  int64_t switches = 0;
  int64_t migrations = 0;    // -1 once a slice could not count them
  int64_t queueSleeps = -1;  // the server's request queue: either side gone to sleep

  // Adds the counts of a slice (taken by `counters`, already stopped).
  void addCounts(const PhaseCounters& counters) {
    switches += counters.switches();
    migrations = migrations < 0 || counters.migrations() < 0 ? -1
                                                             : migrations + counters.migrations();
  }
};

uint32_t percentile(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

// One side's providers, their rows and its consumer, set up and ready to be measured.
struct Load {
  std::vector<std::unique_ptr<Channel>> providers;
  std::vector<Bytes> rows;
  std::vector<size_t> sequenceOffsets;
  Channel consumer;
};

// Runs the providers and the consumer for `seconds` and adds what they did to `run`.
void measure(const Options& options, double seconds, Load& load, bool parse, RunResult* run) {
  const int n = options.providers;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> consumerStop{false};
  ConsumerResult consumed;
  consumed.received.assign(static_cast<size_t>(n), 0);
  std::thread consumerThread(runConsumer, std::ref(load.consumer), parse,
                             std::cref(consumerStop), &consumed);
  std::vector<ProviderResult> results(static_cast<size_t>(n));
  std::chrono::nanoseconds interval{0};
  if (options.rate > 0) {
    interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / options.rate));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < n; ++p) {
    const auto index = static_cast<size_t>(p);
    threads.emplace_back(runProvider, std::ref(*load.providers[index]), load.rows[index],
                         load.sequenceOffsets[index], interval, std::cref(go), std::cref(stop),
                         &results[index]);
  }
  auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t acknowledged = 0;
  uint64_t failed = 0;
  for (auto& r : results) {
    acknowledged += r.acknowledged;
    failed += r.failed;
    run->latencies.insert(run->latencies.end(), r.latencyUs.begin(), r.latencyUs.end());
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

  run->rows += acknowledged;
  run->seconds += elapsed;
  run->lost += (acknowledged > received ? acknowledged - received : 0) + failed;
  if (parse && consumed.outOfOrder > 0) {
    std::fprintf(stderr, "dch_bench: %" PRIu64 " rows arrived out of order\n", consumed.outOfOrder);
  }
}

// The rate and latencies of a side once all its slices are measured.
void finish(RunResult* run) {
  run->rowsPerSecond = run->seconds > 0 ? static_cast<double>(run->rows) / run->seconds : 0;
  run->p50 = percentile(run->latencies, 0.50);
  run->p99 = percentile(run->latencies, 0.99);
  run->ok = run->rows > 0;
}

// The real server, with its providers (each registered and online) and a consumer that waits on
// every group.
class ServerSide {
 public:
  ~ServerSide() { close(); }

  // False (with the reason on standard error) when the server or a client could not be set up.
  bool open(const Options& options) {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      dch::DCHserverOptions serverOptions;
      serverOptions.transport.dchName = "127.0.0.1";
      serverOptions.transport.port = freePort();
      serverOptions.transport.clock = ipctest::noPauses();
      serverOptions.transport.exitHandler = [this](int code) { exitCode_ = code; };
      serverOptions.exitHandler = [this](int code) { exitCode_ = code; };
      serverOptions.consumerHosts = std::string();
      serverOptions.ignoreDchErrors = std::string("N");
      server_ = std::make_unique<dch::DCHserver>(serverOptions);
      if (!server_->waitUntilReady(std::chrono::seconds(5))) server_.reset();
    }
    if (!server_) {
      std::fprintf(stderr, "dch_bench: the DCH server did not start\n");
      return false;
    }
    const uint16_t port = server_->getPort();
    const int n = options.providers;
    Bytes reply;
    for (int p = 0; p < n; ++p) {
      auto channel = std::make_unique<Channel>();
      if (!channel->open(options.udp, port)) {
        std::fprintf(stderr, "dch_bench: provider %d cannot reach the server\n", p);
        return false;
      }
      auto status = call(*channel, registerRequest(p, options.attributes), reply);
      if (!status || status->first != dch::DCH_OK) {
        std::fprintf(stderr, "dch_bench: dp_register of provider %d failed\n", p);
        return false;
      }
      load_.providers.push_back(std::move(channel));
    }
    if (!load_.consumer.open(options.udp, port)) {
      std::fprintf(stderr, "dch_bench: the consumer cannot reach the server\n");
      return false;
    }
    for (int p = 0; p < n; ++p) load_.consumer.send(waitOnDataRequest(p));
    // Requests of one requester are taken in order: once this is answered, every wait is parked.
    load_.consumer.send(attributesRequest(0));
    if (!load_.consumer.receive(reply, 5000)) {
      std::fprintf(stderr, "dch_bench: the consumer's waits were not confirmed\n");
      return false;
    }
    for (int p = 0; p < n; ++p) {
      auto status = call(*load_.providers[static_cast<size_t>(p)], onlineRequest(p), reply);
      if (!status || status->first != dch::DCH_OK || status->second == 0) {
        std::fprintf(stderr, "dch_bench: dp_online of provider %d failed\n", p);
        return false;
      }
      size_t offset = 0;
      load_.rows.push_back(dataRequest(status->second, options.attributes, &offset));
      load_.sequenceOffsets.push_back(offset);
    }
    // One row outside the measurement gives the status reply's and the data message's size.
    auto status = call(*load_.providers[0], load_.rows[0], reply_);
    if (!status || status->first != dch::DCH_OK) {
      std::fprintf(stderr, "dch_bench: the first row failed\n");
      return false;
    }
    if (!load_.consumer.receive(data_, 5000)) {
      std::fprintf(stderr, "dch_bench: the consumer got no data message\n");
      return false;
    }
    return true;
  }

  // One slice of the run's measurement.
  void measureSlice(const Options& options, double seconds, RunResult* run) {
    PhaseCounters counters;
    counters.start();
    int64_t sleepsBefore = queueSleeps();
    measure(options, seconds, load_, true, run);
    run->queueSleeps = std::max<int64_t>(run->queueSleeps, 0) + queueSleeps() - sleepsBefore;
    counters.stop();
    run->addCounts(counters);
  }

  // Ends the server; false (traced) when it ended on its own with an error.
  bool close() {
    load_.providers.clear();
    server_.reset();
    if (exitCode_.load() == -1) return true;
    std::fprintf(stderr, "dch_bench: the server ended with %d\n", exitCode_.load());
    exitCode_ = -1;
    return false;
  }

  size_t requestSize() const { return load_.rows.empty() ? 0 : load_.rows[0].size(); }
  const Bytes& reply() const { return reply_; }
  const Bytes& data() const { return data_; }

 private:
  int64_t queueSleeps() const {
    ipcQueueState state = server_->getIPCServer()->queueState();
    return static_cast<int64_t>(state.producerSleeps + state.consumerSleeps);
  }

  std::atomic<int> exitCode_{-1};
  std::unique_ptr<dch::DCHserver> server_;
  Load load_;
  Bytes reply_;  // a status reply and a data message as the server sent them
  Bytes data_;
};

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

// The baseline: the forwarder with providers and a consumer like the server's.
class BaselineSide {
 public:
  BaselineSide(const Options& options, const Bytes& reply, const Bytes& data)
      : forwarder_(options.udp, reply, data) {}
  ~BaselineSide() {
    load_.providers.clear();
    forwarder_.stop();
  }

  bool open(const Options& options) {
    const uint16_t port = forwarder_.port();
    if (!load_.consumer.open(options.udp, port)) return false;
    if (!options.udp && !forwarder_.accept(1)) return false;
    for (int p = 0; p < options.providers; ++p) {
      auto channel = std::make_unique<Channel>();
      if (!channel->open(options.udp, port)) return false;
      if (!options.udp && !forwarder_.accept(1)) return false;
      load_.providers.push_back(std::move(channel));
      size_t offset = 0;
      load_.rows.push_back(dataRequest(1, options.attributes, &offset));
      load_.sequenceOffsets.push_back(offset);
    }
    if (options.udp) forwarder_.setConsumer(load_.consumer.udpAddress());
    forwarder_.start();
    return true;
  }

  void measureSlice(const Options& options, double seconds, RunResult* run) {
    PhaseCounters counters;
    counters.start();
    measure(options, seconds, load_, false, run);
    counters.stop();
    run->addCounts(counters);
  }

 private:
  Forwarder forwarder_;
  Load load_;
};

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

// Longest slice of a run's measurement. The machine's speed drifts over seconds (other work,
// where the kernel happens to place the threads); measured one after the other, the server and
// the baseline would each see a different machine and their ratio would move with the drift.
// Taken in alternating short slices (server, baseline, baseline, server, ...), both sides see
// the same machine.
constexpr double kSliceSeconds = 0.5;

// One run: the server and the baseline (with the server's own message sizes) set up side by side
// and measured in alternating slices. False (with the reason on standard error) when either
// failed.
bool runOnce(const Options& options, bool printSizes, RunResult* server, RunResult* baseline) {
  *server = RunResult{};
  *baseline = RunResult{};
  ServerSide serverSide;
  if (!serverSide.open(options)) {
    std::fprintf(stderr, "dch_bench: the server run failed\n");
    return false;
  }
  BaselineSide baselineSide(options, serverSide.reply(), serverSide.data());
  if (!baselineSide.open(options)) {
    std::fprintf(stderr, "dch_bench: the baseline run failed\n");
    return false;
  }
  const int slices = std::max(2, static_cast<int>(std::ceil(options.seconds / kSliceSeconds)));
  const double sliceSeconds = options.seconds / slices;
  for (int i = 0; i < slices; ++i) {
    bool serverFirst = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == serverFirst) {
        serverSide.measureSlice(options, sliceSeconds, server);
      } else {
        baselineSide.measureSlice(options, sliceSeconds, baseline);
      }
    }
  }
  finish(server);
  finish(baseline);
  if (!serverSide.close()) server->ok = false;
  if (!server->ok) {
    std::fprintf(stderr, "dch_bench: the server run failed\n");
    return false;
  }
  if (!baseline->ok) {
    std::fprintf(stderr, "dch_bench: the baseline run failed\n");
    return false;
  }
  if (printSizes) {
    std::printf("# message sizes: request %zu, status reply %zu, data message %zu bytes\n",
                serverSide.requestSize(), serverSide.reply().size(), serverSide.data().size());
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
