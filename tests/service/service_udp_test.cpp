// The peer link's UDP endpoint on real sockets (the tests run in a private network
// namespace with loopback only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uUdpEndpoint.h"

namespace ordalis {
namespace {

constexpr std::uint16_t kPort = 39517;

// Sends one broadcast to kPort from (ip, port).
void BroadcastFrom(const char* ip, std::uint16_t port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The endpoint's own broadcasts never reach its handler; a datagram from another address,
// or from its own address on another port, does.
TEST(UdpEndpoint, OwnBroadcastsAreDroppedOthersArrive) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  TUdpEndpoint e(kPort, [&](const std::string& data, const std::string& ip, std::uint16_t port) {
    std::lock_guard lock(m);
    got.push_back(data + " from " + ip + ":" + std::to_string(port));
    cv.notify_all();
  });
  e.AddBinding("127.0.0.1");
  e.AddBroadcastReceiver();
  e.Broadcast("own");
  BroadcastFrom("127.0.0.2", kPort, "other address");
  BroadcastFrom("127.0.0.1", kPort + 1, "other port");
  e.Broadcast("own again");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= 2; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray one
  e.Stop();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"other address from 127.0.0.2:39517",
                                           "other port from 127.0.0.1:39518"}));
}

}  // namespace
}  // namespace ordalis
