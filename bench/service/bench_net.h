// What the service benchmarks share: where they may run and how a client connects.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace ordalis::bench {

// True inside a network namespace whose only interface is loopback.
inline bool InPrivateNetwork() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  while (std::getline(dev, line)) {
    if (++lines <= 2) continue;
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return lines > 2;
}

// False, after telling how to run `program` in one, outside such a namespace: a benchmark
// opens sockets and must reach nothing but loopback.
inline bool RequirePrivateNetwork(const char* program) {
  if (InPrivateNetwork()) return true;
  std::fprintf(stderr,
               "run me inside a private network namespace: unshare -n sh -c 'ip link set lo up; "
               "%s'\n",
               program);
  return false;
}

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Clients spread over 127.0.0.2-127.0.0.251: the server closes first, and its TIME_WAIT
  // entries would otherwise run one source address out of ports in a long run.
  static std::atomic<unsigned> next{0};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next++ % 250);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once 127.0.0.1:`port` takes a connection, false after `ms` milliseconds.
inline bool WaitForPort(int port, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace ordalis::bench
