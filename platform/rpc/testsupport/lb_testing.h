// Test support: the broker daemon zob_brokerd as a child process, and a broker served inside the
// test process. Tests, fuzz targets and benchmarks only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/lb_wire.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_settings.h"

extern char** environ;

// zob_brokerd started with `arguments` and ZOB_LLB_PORT=port (0: it picks one); port() is the
// port it printed, 0 when it did not start. The destructor kills a daemon still running.
class BrokerDaemonProcess {
 public:
  BrokerDaemonProcess(const char* program, std::vector<std::string> arguments, uint16_t port) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("ZOB_LLB_PORT=", 0) != 0) environment.push_back(*e);
    }
    environment.push_back("ZOB_LLB_PORT=" + std::to_string(port));
    std::vector<char*> envp, argv{const_cast<char*>(program)};
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = 0;
      close(out[0]);
      return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~BrokerDaemonProcess() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    stop();
  }
  uint16_t port() const { return port_; }
  // Sends SIGTERM and waits; answers the exit code (128 + signal when a signal ended it).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// Points this process's broker calls at `port` on 127.0.0.1 (0: no local broker) and at the
// global broker `global` ("" for none).
inline void useBrokers(uint16_t port, const std::string& global = "") {
  RpcSettings settings = rpcSettings();
  settings.brokerPort = port;
  settings.globalBroker = global;
  rpcSetSettings(settings);
}

// A broker served by this process on a free port of 127.0.0.1 (the local broker's interface,
// and the global one too), until destroyed. One at a time per process.
class InProcessBroker {
 public:
  InProcessBroker() {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    rpc__use_family(kFamilyIpPipe, &address, &length, &st);
    if (st != 0) return;
    port_ = address.port;
    rpc__register_mgr(&uuid__nil, &lbLocalSpec(), lbServerVector(), &store_, &st);
    rpc__register_mgr(&uuid__nil, &lbGlobalSpec(), lbServerVector(), &store_, &st);
    listener_ = std::thread([] {
      uint32_t ignored;
      rpc__listen(4, &ignored);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rpcListening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~InProcessBroker() {
    uint32_t st;
    rpc__shutdown(&st);
    if (listener_.joinable()) listener_.join();
    rpc__unregister(&lbLocalSpec(), &st);
    rpc__unregister(&lbGlobalSpec(), &st);
  }
  uint16_t port() const { return port_; }
  LbStore& store() { return store_; }

 private:
  LbStore store_;
  uint16_t port_ = 0;
  std::thread listener_;
};
