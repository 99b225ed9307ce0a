// Speed of the RPC runtime against plain TCP request/reply in the same run.
//
// Starts an in-process server of the toy interface on a free loopback port (16 call threads) and
// a plain TCP server beside it that answers the same frames: one kept connection per client
// thread, request frame in, 76-byte answer out, one thread per connection. The runtime keeps a
// connection per client thread as well, so both sides have the same connection pattern.
// Measures, each for --seconds S (default 2):
//   small calls (100-byte request, 12-byte reply) on 1 and 16 client threads, calls per second;
//   1 MiB and 16 MiB requests (12-byte reply) on one client thread, MiB per second;
//   a 16 MiB sample through the proxy interface's sample operation (its stub, the rows' conversion
//   to the table, then a walk of every row by the proxy request, rows discarded after), sent in
//   the local representation and byte-swapped, MiB per second against the runtime's call of the
//   same body size in the same run:
//   rpc_bench sample_16MiB <native|swapped> sample=<rate> rpc=<rate> MiB/s ratio=<sample/rpc>
//   the latency of small calls on 16 client threads (a connection each, so every listen thread
//   serves some) while 8 other callers have each sent a 16 MiB echo and never read the answer:
//   rpc_bench small_call_latency non_readers=8 calls=<n> p50=<ms> p99=<ms> max=<ms> ms
// Options: --seconds S, --case N (only the Nth case, from 0). One line per measurement:
//   rpc_bench <case> threads=<n> rpc=<rate> plain=<rate> ratio=<rpc/plain>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "framework/proxy/sample.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/rpc/rpc_toy.h"

namespace {

using Clock = std::chrono::steady_clock;

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Plain TCP: a frame header with the body length at byte 56, the body, and a 76-byte answer.
class PlainServer {
 public:
  PlainServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    listen(fd_, 64);
    socklen_t size = sizeof in;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &size);
    port = ntohs(in.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_.emplace_back([c] {
          std::vector<uint8_t> body;
          uint8_t header[kFrameHeaderSize];
          uint8_t answer[kFrameHeaderSize + 12] = {};
          while (readFull(c, header, sizeof header)) {
            uint32_t length = uint32_t{header[56]} << 24 | uint32_t{header[57]} << 16 |
                              uint32_t{header[58]} << 8 | header[59];
            body.resize(length);
            if (!readFull(c, body.data(), length) || !writeFull(c, answer, sizeof answer)) break;
          }
          close(c);
        });
      }
    });
  }
  ~PlainServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  uint16_t port = 0;

 private:
  int fd_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Runs `threads` workers, each repeating `one` until the time is up; answers calls per second.
double rate(int threads, double seconds, const std::function<std::function<bool()>()>& makeWorker) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto one = makeWorker();
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!one()) {
          failed = true;
          break;
        }
        ++mine;
      }
      calls += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "rpc_bench: a call failed\n");
    std::exit(1);
  }
  return static_cast<double>(calls) / elapsed;
}

std::function<std::function<bool()>()> rpcWorker(const RpcSocketAddress& address, uint32_t size) {
  return [address, size] {
    uint32_t st = 0;
    rpc_handle_t handle = rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
    // The packet lives as long as the worker's loop: the runtime writes the header into it.
    auto packet = std::shared_ptr<uint8_t>(rpc__alloc_pkt(size), rpc__free_pkt);
    std::memset(packet.get() + rpc__data_offset(), 0x42, size);
    return std::function<bool()>([handle, packet, size] {
      uint8_t replyBuffer[1024];
      uint8_t* reply = nullptr;
      uint32_t replyLength = 0, drep = 0, st = 0;
      uint8_t mustFree = 0;
      uint32_t fault = HOP1_RunInFrame([&] {
        rpc__sar(handle, 0, &toy::spec(), toy::kSmall, packet.get(), size, replyBuffer,
                 sizeof replyBuffer, &reply, &replyLength, &drep, &mustFree, &st);
      });
      if (mustFree) rpc__free_pkt(reply);
      return fault == 0 && replyLength == 12;
    });
  };
}

std::function<std::function<bool()>()> plainWorker(uint16_t port, uint32_t size) {
  return [port, size] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    auto frame = std::make_shared<std::vector<uint8_t>>(kFrameHeaderSize + size, 0x42);
    FrameHeader h;
    h.bodyLength = size;
    encodeFrameHeader(h, frame->data());
    auto closer = std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
    return std::function<bool()>([fd, frame, closer] {
      uint8_t answer[kFrameHeaderSize + 12];
      return writeFull(fd, frame->data(), frame->size()) && readFull(fd, answer, sizeof answer);
    });
  };
}


// A proxy request on one node at 127.0.0.1 whose table has four 4-byte integer columns, and the
// sample requests the bench sends it as raw request frames of the runtime.
class SampleTarget {
 public:
  static constexpr uint32_t kRowLength = 16;
  static constexpr uint32_t kBlocks = (16u << 20) / kSampleBlockBytes - 1;  // the body stays 16 MiB

  explicit SampleTarget(const RpcSocketAddress& address, uint32_t length) {
    ZUN_CreateRegistrationList();
    ProxyRequest::Initialize();
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &proxyInterfaceSpec(), proxyServerVector(), proxyManagerVector(), &st);
    ZUN_AddRegistration("bench-node", 0, RPCBind::Create("bench-node", 0, 0, "", &address, length, ""));
    ProxyRequest::ProxyAddNode("bench-node");
    request_ = new ProxyRequest();
    std::strcpy(request_->application, "BENCH");
    std::strcpy(request_->table, "ROWS");
    request_->tableDescription = new DSTable("ROWS");
    for (int32_t c = 0; c < 4; ++c) {
      const std::string name = "C" + std::to_string(c);
      request_->tableDescription->AddColumn(DSColumn(name.c_str(), 496, 4, 4 * c));
    }
    request_->AddTarget("bench-node");
    handle_ = request_->FindRequest("bench-node")->Handle();
    port_ = address.port;
  }
  ~SampleTarget() { request_->Done(); }

  // One worker: a connection of its own, the request frame made once.
  std::function<std::function<bool()>()> worker(bool swapped) {
    return [this, swapped] {
      const uint32_t representation =
          swapped ? drep::make(drep::kIntBigEndian, drep::kCharAscii) : ZOBR1_StaticData;
      auto put32 = [swapped](uint8_t* at, uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        std::memcpy(at, &v, 4);
      };
      auto put16 = [swapped](uint8_t* at, uint16_t v) {
        if (swapped) v = __builtin_bswap16(v);
        std::memcpy(at, &v, 2);
      };
      const uint32_t bodyLength = 34 + kBlocks * kSampleBlockBytes;
      auto frame = std::make_shared<std::vector<uint8_t>>(kFrameHeaderSize + bodyLength, 0);
      FrameHeader h;
      h.drep = representation;
      h.interfaceId = proxyInterfaceSpec().id;
      h.interfaceVersion = proxyInterfaceSpec().version;
      h.operation = proxy_operation::kSample;
      h.callId = 1;
      h.bodyLength = bodyLength;
      encodeFrameHeader(h, frame->data());
      uint8_t* body = frame->data() + kFrameHeaderSize;
      put32(body, handle_);
      put32(body + 4, 1);
      put16(body + 8, static_cast<uint16_t>(kBlocks));
      const uint32_t rowCount = kBlocks * kSampleBlockBytes / kRowLength;
      const uint32_t header[5] = {0, handle_, kRowLength, rowCount, 0};
      for (int i = 0; i < 5; ++i) put32(body + 12 + 4 * i, header[i]);
      put16(body + 32, static_cast<uint16_t>(kBlocks));
      for (uint32_t row = 0; row < rowCount; ++row)
        for (uint32_t c = 0; c < 4; ++c) put32(body + 34 + row * kRowLength + 4 * c, row + c);

      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port_));
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
      auto closer = std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
      return std::function<bool()>([this, fd, frame, closer, rowCount] {
        uint8_t answer[kFrameHeaderSize + 4];
        FrameHeader reply;
        if (!writeFull(fd, frame->data(), frame->size()) || !readFull(fd, answer, kFrameHeaderSize) ||
            decodeFrameHeader(answer, kFrameHeaderSize, FrameSide::kClient, &reply) != 0 ||
            reply.kind != FrameKind::kReply || reply.bodyLength != 4 || !readFull(fd, answer + kFrameHeaderSize, 4))
          return false;
        uint32_t status = 1;
        std::memcpy(&status, answer + kFrameHeaderSize, 4);
        uint32_t walked = 0, sum = 0;
        while (const uint8_t* row = request_->NextDataRow(nullptr, nullptr)) {
          sum += row[0];
          ++walked;
        }
        request_->DiscardDataRows();
        sink_ += sum;
        return status == 0 && walked == rowCount;
      });
    };
  }
  static uint32_t bodyLength() { return 34 + kBlocks * kSampleBlockBytes; }

 private:
  ProxyRequest* request_ = nullptr;
  uint32_t handle_ = 0;
  uint32_t port_ = 0;
  std::atomic<uint32_t> sink_{0};
};

// Small calls on `threads` threads for `seconds` while `nonReaders` raw connections have each
// sent a 16 MiB echo request and read nothing; prints the latency line.
void latencyWhileOthersRefuseToRead(const RpcSocketAddress& address, int threads, int nonReaders,
                                    double seconds) {
  constexpr uint32_t kBig = 16u << 20;
  std::vector<uint8_t> frame(kFrameHeaderSize + kBig, 0x42);
  FrameHeader h;
  h.drep = ZOBR1_StaticData;
  h.interfaceId = toy::spec().id;
  h.interfaceVersion = toy::spec().version;
  h.operation = toy::kEcho;
  h.callId = 1;
  h.bodyLength = kBig;
  encodeFrameHeader(h, frame.data());
  std::vector<int> silent;
  for (int i = 0; i < nonReaders; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || !writeFull(fd, frame.data(), frame.size())) {
      std::fprintf(stderr, "rpc_bench: a non-reading caller could not send\n");
      std::exit(1);
    }
    silent.push_back(fd);
  }
  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      auto one = rpcWorker(address, 100)();
      std::vector<double> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        auto start = Clock::now();
        if (!one()) {
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : callers) c.join();
  for (int fd : silent) close(fd);
  if (failed || latencies.empty()) {
    std::fprintf(stderr, "rpc_bench: a call failed\n");
    std::exit(1);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  std::printf("rpc_bench small_call_latency non_readers=%d calls=%zu p50=%.3f p99=%.3f max=%.3f ms\n", nonReaders,
              latencies.size(), at(0.5), at(0.99), latencies.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int only = -1;  // --case N runs the Nth case alone (for a profile)
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--case") == 0) only = std::atoi(argv[++i]);
  }
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  rpc__use_family(kFamilyIp, &address, &length, &st);
  if (st == 0) st = toy::registerInterface();
  if (st != 0) {
    std::fprintf(stderr, "rpc_bench: set-up failed, status 0x%x\n", st);
    return 1;
  }
  std::thread listener([] {
    uint32_t ignored;
    rpc__listen(16, &ignored);
  });
  PlainServer plain;

  struct Case {
    const char* name;
    int threads;
    uint32_t size;
    double unit;  // calls per second are divided by this (1: calls/s; MiB per call for MiB/s)
    const char* rateName;
  };
  const Case cases[] = {
      {"small_call", 1, 100, 1, "calls/s"},
      {"small_call", 16, 100, 1, "calls/s"},
      {"body_1MiB", 1, 1u << 20, 1, "MiB/s"},
      {"body_16MiB", 1, 16u << 20, 1.0 / 16, "MiB/s"},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    if (only >= 0 && i != only) continue;
    double rpc = rate(c.threads, seconds, rpcWorker(address, c.size)) / c.unit;
    double base = rate(c.threads, seconds, plainWorker(plain.port, c.size)) / c.unit;
    std::printf("rpc_bench %s threads=%d rpc=%.0f plain=%.0f %s ratio=%.2f\n", c.name, c.threads, rpc,
                base, c.rateName, rpc / base);
    std::fflush(stdout);
  }
  if (only < 0 || only == static_cast<int>(std::size(cases))) {
    SampleTarget target(address, length);
    const double mib = SampleTarget::bodyLength() / double(1u << 20);
    const double rpc = rate(1, seconds, rpcWorker(address, SampleTarget::bodyLength())) * mib;
    for (bool swapped : {false, true}) {
      const double sample = rate(1, seconds, target.worker(swapped)) * mib;
      std::printf("rpc_bench sample_16MiB %s sample=%.0f rpc=%.0f MiB/s ratio=%.2f\n",
                  swapped ? "swapped" : "native", sample, rpc, sample / rpc);
      std::fflush(stdout);
    }
  }
  if (only < 0 || only == static_cast<int>(std::size(cases)) + 1) {
    latencyWhileOthersRefuseToRead(address, 16, 8, seconds);
  }
  rpc__shutdown(&st);
  listener.join();
  return 0;
}
