// Speed of the RPC runtime against plain TCP request/reply in the same run.
//
// Starts an in-process server of the toy interface on a free loopback port (16 call threads) and
// a plain TCP server beside it that answers the same frames: one kept connection per client
// thread, request frame in, 76-byte answer out, one thread per connection. The runtime keeps a
// connection per client thread as well, so both sides have the same connection pattern.
// Measures, each for --seconds S (default 2):
//   small calls (100-byte request, 12-byte reply) on 1 and 16 client threads, calls per second;
//   1 MiB and 16 MiB requests (12-byte reply) on one client thread, MiB per second.
// Options: --seconds S, --case N (only the Nth case, from 0). One line per measurement:
//   rpc_bench <case> threads=<n> rpc=<rate> plain=<rate> ratio=<rpc/plain>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/rpc_frame.h"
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
  rpc__shutdown(&st);
  listener.join();
  return 0;
}
