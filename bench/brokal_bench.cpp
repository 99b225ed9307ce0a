// Sample exchanges through brokal's transport (sendAndWait, the message processor thread and the
// reply waiter) over a real pipe pair, against a plain request and reply of the same frame sizes
// over the same pipes in the same run. The last line gives the ratio of the two rates.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "adapter/messages.h"
#include "adapter/testsupport/pipe_peer.h"
#include "adapter/transport.h"

namespace {

using brokal::testing::PipePeer;

// The collector's side: answers every request frame with a sample reply holding one row.
struct Collector {
  PipePeer peer;
  int childInput = -1;
  int childOutput = -1;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  std::thread thread;

  Collector() {
    PipePeer::makePipes(&peer, &childInput, &childOutput);
    brokal::SampleMessage sample("DISKS");
    sample.originNode = "benchhost:ZAB";
    request = brokal::testing::encode(sample);
    std::vector<uint8_t> row(18, 'r');
    sample.setRow(row.data(), row.size());
    reply = brokal::testing::encode(sample);
    thread = std::thread([this] {
      while (auto frame = peer.readFrame(std::chrono::hours(1))) {
        if (frame->length < 0 || !peer.writeReply(frame->messageId, reply)) break;
      }
    });
  }
  ~Collector() {
    peer.closeWrite();
    close(childOutput);  // the last write end of the child's output: the collector's reads end
    thread.join();
    close(childInput);
  }
};

Collector* collector = nullptr;
double plainRate = 0;
double transportRate = 0;

// The plain exchange: write the request frame, read the reply frame, on the same descriptors.
void BM_PlainRequestReply(benchmark::State& state) {
  PipePeer child(dup(collector->childInput), dup(collector->childOutput));
  // PipePeer reads from its first descriptor and writes to its second.
  for (auto _ : state) {
    child.writeRequest(1, collector->request);
    auto frame = child.readFrame();
    if (!frame) state.SkipWithError("no reply");
  }
  state.counters["exchanges_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

class NoRequests : public brokal::IPCHandler {
  void onRequest(std::unique_ptr<brokal::RawMessage>, brokal::IPCService*) override {}
  void onLinkLost() override {}
};

void BM_TransportSampleExchange(benchmark::State& state) {
  NoRequests handler;
  brokal::IPCService service(&handler, std::make_unique<brokal::PipeEndpoint>(
                                           dup(collector->childInput), dup(collector->childOutput)));
  for (auto _ : state) {
    brokal::RawMessage request;
    request.setPayload(collector->request.data(), static_cast<int32_t>(collector->request.size()));
    auto reply = service.sendAndWait(request);
    if (!reply) state.SkipWithError("no reply");
  }
  state.counters["exchanges_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto counter = run.counters.find("exchanges_per_second");
      if (counter == run.counters.end()) continue;
      double rate = counter->second.value;
      if (run.benchmark_name().find("Plain") != std::string::npos) plainRate = rate;
      if (run.benchmark_name().find("Transport") != std::string::npos) transportRate = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_PlainRequestReply)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransportSampleExchange)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Collector theCollector;
  collector = &theCollector;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (plainRate > 0) {
    std::printf("transport / plain exchange rate: %.2f (at least 0.3 wanted)\n",
                transportRate / plainRate);
  }
  collector = nullptr;
  return 0;
}
