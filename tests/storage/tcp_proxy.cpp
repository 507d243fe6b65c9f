/*
 * Forwards loopback TCP links from a listening port to the target port, with one pump thread per
 * accepted link copying bytes both ways. Resume binds and starts the acceptor thread; Stop clears
 * running_, which ends the acceptor's poll loop, then closes the listener, shuts down every link
 * socket in fds_ and joins the pumps. mu_ guards fds_ and pumps_, which the acceptor, the pumps
 * and Stop all touch.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ordalis::test {

TTcpProxy::TTcpProxy(std::uint16_t target_port) : target_(target_port) { Resume(); }

TTcpProxy::~TTcpProxy() { Stop(); }

void TTcpProxy::Listen() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // SO_REUSEADDR lets Resume bind the same port again right after Stop, while old links may still
  // linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // port_ is 0 on the first call, so the kernel picks a port; getsockname records it, and later
  // Resume calls bind that same port.
  a.sin_port = htons(port_);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 64) != 0) {
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

void TTcpProxy::Resume() {
  if (running_) return;
  Listen();
  running_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TTcpProxy::Stop() {
  // The exchange makes Stop a no-op when it is called twice, as in an explicit Stop followed by
  // the destructor.
  if (!running_.exchange(false)) return;
  // The acceptor is joined before the listener is closed, because its loop still polls and accepts
  // on that descriptor.
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    // Shutdown rather than close makes each pump's read return end-of-file; the pump then closes
    // its sockets itself. The pumps are joined outside the lock because each one takes mu_ on its
    // way out.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void TTcpProxy::AcceptLoop() {
  while (running_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop see running_ turn false even when no client arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      continue;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    fds_.insert(client);
    fds_.insert(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void TTcpProxy::Pump(int client, int server) {
  char buf[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (bool open = true; open;) {
    if (poll(p, 2, 100) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      // A closed or failed side ends both directions of the link.
      if (n <= 0) {
        open = false;
        break;
      }
      // A write may take only part of the buffer, so the loop sends the rest.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(p[1 - i].fd, buf + off, n - off);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  // Closing and erasing under mu_ keeps Stop from shutting down a descriptor number that is
  // already closed and perhaps reused.
  std::lock_guard lock(mu_);
  shutdown(client, SHUT_RDWR);
  shutdown(server, SHUT_RDWR);
  close(client);
  close(server);
  fds_.erase(client);
  fds_.erase(server);
}

}  // namespace ordalis::test
