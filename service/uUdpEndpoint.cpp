#include "uUdpEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ordalis {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ESocketError(what + ": " + std::strerror(errno));
}

sockaddr_in MakeAddress(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw ESocketError("not an IPv4 address: " + ip);
  return a;
}

int OpenBound(const std::string& ip, std::uint16_t port) {
  sockaddr_in a = MakeAddress(ip, port);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    ThrowErrno("bind");
  }
  return fd;
}

// Drops, in the kernel, the datagrams that one of `own` (addresses in host order) sent from
// `port`: the broadcasts this endpoint hears back from itself. No other program can send
// from an (address, port) that one of our sockets holds, so nothing else is dropped. A
// socket filter sees a UDP datagram from its UDP header; the IP header is reached through
// the network-header offset.
void DropOwnDatagrams(int fd, const std::vector<std::uint32_t>& own, std::uint16_t port) {
  if (own.empty() || own.size() > 200) return;  // jump offsets are 8 bits
  const auto n = static_cast<std::uint8_t>(own.size());
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                          static_cast<std::uint32_t>(SKF_NET_OFF + 12)));  // source address
  for (std::uint8_t i = 0; i < n; ++i) {
    // A match jumps to the port check, past the remaining compares and the accept.
    code.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own[i], static_cast<std::uint8_t>(n - i), 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));  // someone else's
  code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));   // source port
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));  // our own: dropped
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // Without the filter the listener drops them itself, as it did before.
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

}  // namespace

TUdpEndpoint::TUdpEndpoint(std::uint16_t port, THandler handler)
    : port_(port), handler_(std::move(handler)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) ThrowErrno("pipe");
}

TUdpEndpoint::~TUdpEndpoint() {
  Stop();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void TUdpEndpoint::AddBinding(const std::string& address) {
  int fd = OpenBound(address, port_);
  send_fds_.push_back(fd);
  addresses_.push_back(address);
  addr_bits_.push_back(ntohl(MakeAddress(address, port_).sin_addr.s_addr));
}

void TUdpEndpoint::AddBroadcastReceiver() {
  if (broadcast_fd_ >= 0) return;
  broadcast_fd_ = OpenBound("255.255.255.255", port_);
}

void TUdpEndpoint::Activate() {
  std::call_once(activated_, [this] {
    std::vector<int> fds = send_fds_;
    if (broadcast_fd_ >= 0) fds.push_back(broadcast_fd_);
    for (int fd : fds) DropOwnDatagrams(fd, addr_bits_, port_);
    for (int fd : fds) {
      ++live_listeners_;
      listeners_.emplace_back([this, fd] { Listen(fd); });
    }
  });
}

void TUdpEndpoint::Listen(int fd) {
  std::string buffer(65536, '\0');
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t got =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    try {
      handler_(buffer.substr(0, static_cast<size_t>(got)), ip, ntohs(from.sin_port));
    } catch (...) {
      // The handler reports its own failures; a datagram never stops the listener.
    }
  }
  --live_listeners_;
}

void TUdpEndpoint::Broadcast(const std::string& data) {
  Activate();
  if (send_fds_.empty()) throw ESocketError("no UDP binding");
  sockaddr_in to = MakeAddress("255.255.255.255", port_);
  std::lock_guard lock(send_mutex_);
  std::string error;
  bool sent = false;
  for (int fd : send_fds_) {
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
        static_cast<ssize_t>(data.size())) {
      sent = true;
    } else {
      error = std::string("sendto: ") + std::strerror(errno);
    }
  }
  if (!sent) throw ESocketError(error);
}

void TUdpEndpoint::SendTo(const std::string& data, const std::string& ip, std::uint16_t port) {
  Activate();
  if (send_fds_.empty()) throw ESocketError("no UDP binding");
  sockaddr_in to = MakeAddress(ip, port);
  std::uint32_t target = ntohl(to.sin_addr.s_addr);
  size_t best = 0;
  int best_len = -1;
  for (size_t i = 0; i < addr_bits_.size(); ++i) {
    std::uint32_t diff = addr_bits_[i] ^ target;
    int common = diff == 0 ? 32 : __builtin_clz(diff);
    if (common > best_len) best_len = common, best = i;
  }
  std::lock_guard lock(send_mutex_);
  if (::sendto(send_fds_[best], data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) != static_cast<ssize_t>(data.size())) {
    ThrowErrno("sendto");
  }
}

void TUdpEndpoint::Stop(const std::function<void()>& wait_step) {
  if (stop_pipe_[1] >= 0 && !listeners_.empty()) {
    char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
    while (live_listeners_.load() > 0) {
      if (wait_step)
        wait_step();
      else
        std::this_thread::yield();
    }
    for (std::thread& t : listeners_) t.join();
    listeners_.clear();
  }
  for (int fd : send_fds_) ::close(fd);
  send_fds_.clear();
  if (broadcast_fd_ >= 0) ::close(broadcast_fd_);
  broadcast_fd_ = -1;
}

}  // namespace ordalis
