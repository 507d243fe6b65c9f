// A loopback TCP forwarder that tests switch off and on, to make a database server "go
// away" (every link cut, new connections refused) and "come back" on the same port.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ordalis::test {

class TTcpProxy {
 public:
  explicit TTcpProxy(std::uint16_t target_port);
  ~TTcpProxy();
  std::uint16_t Port() const { return port_; }
  void Stop();    // cuts every link and stops listening
  void Resume();  // listens again on the same port

 private:
  void Listen();
  void AcceptLoop();
  void Pump(int client, int server);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> fds_;               // open link sockets; guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace ordalis::test
