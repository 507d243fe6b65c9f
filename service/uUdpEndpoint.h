// The UDP endpoint of the peer link: one socket per local address, all on one port.
//
// Each binding socket is bound to (address, port): it sends the broadcasts out of its own
// interface (the kernel routes a limited broadcast by the socket's source address) and
// receives the datagrams sent to that address. Limited broadcasts are only delivered to
// sockets bound to the wildcard or to 255.255.255.255, so one more receive-only socket is
// bound to (255.255.255.255, port); it does not collide with bindings of other programs on
// a single address.
//
// Listening starts with the first send. Each socket has its own listener thread, which
// calls the handler for every datagram but those sent from this endpoint's own sockets (its
// broadcasts come back to it; a socket filter drops them before they wake a listener).
// Thread-safe: sends may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ordalis {

// A socket call failed; the message names the call and the system's error text.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TUdpEndpoint {
 public:
  using THandler = std::function<void(const std::string& data, const std::string& peer_ip,
                                      std::uint16_t peer_port)>;

  TUdpEndpoint(std::uint16_t port, THandler handler);
  ~TUdpEndpoint();
  TUdpEndpoint(const TUdpEndpoint&) = delete;
  TUdpEndpoint& operator=(const TUdpEndpoint&) = delete;

  std::uint16_t Port() const { return port_; }
  // Binds (address, port) at once; raises ESocketError when it cannot. Call before the first send.
  void AddBinding(const std::string& address);
  // Binds the receive-only socket of limited broadcasts; raises ESocketError.
  void AddBroadcastReceiver();
  const std::vector<std::string>& BoundAddresses() const { return addresses_; }

  // Sends to 255.255.255.255:port from every binding. Raises ESocketError when there is no
  // binding or no send succeeded.
  void Broadcast(const std::string& data);
  // Sends to one peer from the binding that shares the longest address prefix with it.
  void SendTo(const std::string& data, const std::string& ip, std::uint16_t port);

  // Stops the listeners and closes the sockets. `wait_step` runs while waiting for the
  // listeners (the main thread serves its hand-offs there, since a listener may be waiting
  // for it).
  void Stop(const std::function<void()>& wait_step = {});

 private:
  void Activate();
  void Listen(int fd);

  const std::uint16_t port_;
  const THandler handler_;
  std::vector<int> send_fds_;           // binding sockets; fixed after the first send
  std::vector<std::string> addresses_;  // address of each binding socket
  std::vector<std::uint32_t> addr_bits_;
  int broadcast_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::once_flag activated_;
  std::vector<std::thread> listeners_;
  std::atomic<int> live_listeners_{0};
  std::mutex send_mutex_;  // serialises sends on the shared sockets
};

}  // namespace ordalis
