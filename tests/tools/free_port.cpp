// Prints a port on 127.0.0.1 that is free for TCP and UDP at this moment (for `make run` and
// for trying the agent by hand). Exit status 1 when none was found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

int bound(int type, uint16_t port, uint16_t* taken) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *taken = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t port = 0;
    int tcp = bound(SOCK_STREAM, 0, &port);
    if (tcp < 0) continue;
    uint16_t same = 0;
    int udp = bound(SOCK_DGRAM, port, &same);
    ::close(tcp);
    if (udp < 0) continue;
    ::close(udp);
    std::printf("%u\n", port);
    return 0;
  }
  std::fprintf(stderr, "free_port: no free port found\n");
  return 1;
}
