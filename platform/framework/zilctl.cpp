// zilctl: sends one command to a running agent's control channel and prints the reply.
//
//   zilctl [-s SOCKET] [-w SECONDS] COMMAND [ARGUMENT...]
//
// SOCKET defaults to $ZIL_CONTROL_SOCKET. The words are quoted as needed and sent as one line.
// Exit status: 0 for an "OK" reply, 1 for "ERR", 2 for a usage or connection failure or when no
// reply came within SECONDS (default 3700, longer than any command's own time-out).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zilctl [-s SOCKET] [-w SECONDS] COMMAND [ARGUMENT...]\n"
                       "       zilctl help   lists the commands\n");
  return 2;
}

}  // namespace

// Options have to come before the command. The first word without a leading '-' ends option
// parsing, so later words such as "-x" are sent to the agent as arguments.
int main(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("ZIL_CONTROL_SOCKET")) path = env;
  unsigned long long waitSeconds = 3700;
  int first = 1;
  while (first < argc && argv[first][0] == '-') {
    std::string option = argv[first];
    // An option given as the last word has no value, so it matches neither branch and ends in the
    // usage text.
    if (option == "-s" && first + 1 < argc) {
      path = argv[first + 1];
    } else if (option == "-w" && first + 1 < argc) {
      if (!zil::parseUnsigned(argv[first + 1], 1, 86400, &waitSeconds)) return usage();
    } else {
      return usage();
    }
    first += 2;
  }
  if (first >= argc || path.empty()) return usage();
  std::string line;
  for (int i = first; i < argc; ++i) {
    if (i > first) line += ' ';
    // Quoting each word by itself keeps the word boundaries, which joining with spaces would
    // otherwise lose for an argument that contains a space.
    line += zil::quoteWord(argv[i]);
  }
  line += '\n';
  if (line.size() > zil::kMaxLineBytes) {
    std::fprintf(stderr, "zilctl: the command is longer than %zu bytes\n", zil::kMaxLineBytes);
    return 2;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zero-initialised address already
  // holds after the copied path.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "zilctl: socket path too long\n");
    return 2;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "zilctl: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  for (size_t sent = 0; sent < line.size();) {
    // A stream socket may take only part of the line, so the loop goes on from what was sent.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
    // the process before it could report.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "zilctl: send failed: %s\n", std::strerror(errno));
      return 2;
    }
    sent += static_cast<size_t>(n);
  }

  // The clock starts once the command is sent, and a steady clock keeps changes of the system time
  // out of the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  std::string buffer;
  for (;;) {
    size_t newline;
    // One read may bring several lines or part of one, so complete lines are taken out first and a
    // rest without newline stays for the next read. Lines beginning with neither OK nor ERR are
    // printed too, but the wait goes on.
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string reply = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      std::printf("%s\n", reply.c_str());
      if (reply.rfind("OK", 0) == 0) return 0;
      if (reply.rfind("ERR", 0) == 0) return 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // Waits in slices of at most 60 seconds. A slice that ends without data only recomputes the
    // time left, so a silent agent and the default 3700 seconds give 61 full slices and one of
    // about 40 seconds.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "zilctl: the agent closed the connection without a reply\n");
      return 2;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::fprintf(stderr, "zilctl: no reply within %llu seconds\n", waitSeconds);
  return 2;
}
