// The local control channel: a Unix stream socket, one command per line.
//
// Threads: one acceptor (poll on the socket and a wake pipe) and one thread per client, at most
// FrameworkOptions::maxClients; a surplus client gets "ERR 9 ..." and is closed. A client thread
// blocks only on its own peer: reads wait at most clientIdleSeconds ("ERR 8 ..." and close), and
// writes give up after 5 seconds.
//
// Safety: the channel can reach take-action commands (which may run shell commands), so it is
// never TCP; the socket file is mode 0600; each peer's user (SO_PEERCRED) must be this process's
// effective user or root; a path that holds anything but a socket is refused; a socket on which
// another process still listens is never taken over, while a stale one (nobody listening) is
// replaced. The socket file is removed at stop if it is still ours.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace zil {

class ControlServer {
 public:
  ControlServer(Control& control, const FrameworkOptions& options);
  ~ControlServer();

  // Checks the path and listens on it. Called once, before start.
  Status bind();
  // Starts accepting clients.
  void start();
  // Closes every client and the socket, joins the threads. Idempotent.
  void stop();

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void acceptLoop();
  void serve(Client* client);
  void reapFinished(bool all);

  Control& control_;
  FrameworkOptions options_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex clientsMutex_;
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace zil
