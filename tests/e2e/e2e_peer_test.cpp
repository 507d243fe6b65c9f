// Two service instances in network namespaces of their own, joined by a bridge in the
// test's namespace, where the test itself listens as a third peer on UDP port 1986.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "e2e_util.h"
#include "uJson.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

constexpr const char* kGroup = "4C06BA61A05841B5B81ED5CEDD96E35B";
constexpr const char* kTestGuid = "00000000000000000000000000000C0C";

struct TDatagram {
  TUDPPacket packet;
  std::string from;
};

// The test's own peer: a socket on port 1986 of the bridge address.
class TTestPeer {
 public:
  TTestPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    // Limited broadcasts need a way out: the bridge (this namespace has no default route).
    setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "obr0", 5);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1986);
    a.sin_addr.s_addr = INADDR_ANY;
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~TTestPeer() { close(fd_); }
  bool Bound() const { return bound_; }

  void Send(const TUDPPacket& p, const std::string& ip) {
    std::string text = ToJson(p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1986);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // The next datagram that satisfies `pred`, within `ms`.
  template <class Pred>
  bool Wait(Pred pred, int ms, TDatagram& out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      TDatagram d;
      try {
        d.packet = ParseJson<TUDPPacket>(std::string(buf, static_cast<size_t>(n)));
      } catch (...) {
        continue;
      }
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      d.from = ip;
      if (pred(d)) {
        out = d;
        return true;
      }
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A namespace held by a sleeping process, joined to the bridge with a veth pair.
class TNetNode {
 public:
  TNetNode(const std::string& name, const std::string& address) : name_(name) {
    holder_ = fork();
    if (holder_ == 0) {
      execlp("unshare", "unshare", "-n", "sleep", "600", (char*)nullptr);
      _exit(127);
    }
    // unshare has switched namespaces once its child's /proc entry points elsewhere.
    for (int i = 0; i < 100; ++i) {
      std::string self = std::filesystem::read_symlink("/proc/self/ns/net");
      std::error_code ec;
      auto other =
          std::filesystem::read_symlink("/proc/" + std::to_string(holder_) + "/ns/net", ec);
      if (!ec && other.string() != self) break;
      usleep(20000);
    }
    const std::string pid = std::to_string(holder_);
    ok_ = Shell("ip link add " + name + " type veth peer name " + name + "p") == 0 &&
          Shell("ip link set " + name + "p netns " + pid) == 0 &&
          Shell("ip link set " + name + " master obr0 up") == 0 &&
          Shell("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add " + address +
                "/24 dev " + name + "p && ip link set " + name + "p up'") == 0;
  }
  ~TNetNode() {
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
    Shell("ip link del " + name_ + " 2>/dev/null");
  }
  bool Ok() const { return ok_; }
  pid_t Pid() const { return holder_; }

 private:
  std::string name_;
  pid_t holder_ = 0;
  bool ok_ = false;
};

std::string Decrypt(const std::string& body, const std::string& dir) {
  WriteFile(dir + "/answer.b64", body);
  std::string cmd =
      "openssl enc -d -aes-256-cbc -pbkdf2 -a -pass 'pass:" + std::string(kDefaultPeerPassword) +
      "' -in " + dir + "/answer.b64 > " + dir + "/answer.json";
  if (Shell(cmd) != 0) return "";
  return ReadFile(dir + "/answer.json");
}

TEST(E2EPeer, SettingsHandOffAndStartAnnouncementsBetweenTwoInstances) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  ASSERT_EQ(Shell("ip link add obr0 type bridge && ip addr add 10.198.7.3/24 dev obr0 && "
                  "ip link set obr0 up"),
            0);
  struct TBridgeGuard {
    ~TBridgeGuard() { Shell("ip link del obr0 2>/dev/null"); }
  } bridge_guard;
  TNetNode node_a("ovetha", "10.198.7.1"), node_b("ovethb", "10.198.7.2");
  ASSERT_TRUE(node_a.Ok() && node_b.Ok());
  TTestPeer peer;
  ASSERT_TRUE(peer.Bound());

  const std::string dir_a = MakeTempDir(), dir_b = MakeTempDir(), scratch = MakeTempDir();
  TOrdalisSettings settings;
  settings.SetDefaults();
  settings.http_port = 18090;
  settings.graylog_stream_name = "peer-e2e";
  WriteFile(dir_a + "/Ordalis.conf", ToJson(settings, true));

  // A starts with settings and announces its start to the group.
  TServiceProcess a(dir_a);
  a.Start(node_a.Pid());
  TDatagram d;
  ASSERT_TRUE(peer.Wait([](const TDatagram& x) { return x.from == "10.198.7.1"; }, 10000, d))
      << a.Console();
  EXPECT_EQ(d.packet.command_type, ctNotifyPacket);
  EXPECT_EQ(d.packet.guid_receiver, kGroup);
  EXPECT_EQ(d.packet.body, R"({"ofd_id":0,"status":255})");
  const std::string guid_a = d.packet.guid_sender;
  ASSERT_TRUE(WaitForPort("10.198.7.1", 18090, 10000));

  // A answers a settings request with text the openssl command line decrypts.
  TUDPPacket request;
  request.command_type = ctMasterRequest;
  request.guid_sender = kTestGuid;
  request.guid_receiver = kGroup;
  peer.Send(request, "255.255.255.255");
  ASSERT_TRUE(peer.Wait(
      [](const TDatagram& x) { return x.packet.command_type == ctMasterResponse; }, 5000, d));
  EXPECT_EQ(d.from, "10.198.7.1");
  EXPECT_EQ(d.packet.guid_sender, guid_a);
  TMasterHostResponse answer = ParseJson<TMasterHostResponse>(Decrypt(d.packet.body, scratch));
  EXPECT_EQ(ToJson(answer.Settings), ToJson(settings));

  // A holds no register, so a start announcement of another peer gets no answer from it.
  TUDPPacket hello;
  hello.command_type = ctNotifyPacket;
  hello.guid_sender = kTestGuid;
  hello.guid_receiver = kGroup;
  hello.body = R"({"ofd_id":0,"status":255})";
  peer.Send(hello, "255.255.255.255");
  EXPECT_FALSE(peer.Wait([](const TDatagram& x) { return x.from == "10.198.7.1"; }, 500, d));

  // B starts without settings, asks the group, and takes A's.
  TServiceProcess b(dir_b);
  b.Start(node_b.Pid());
  ASSERT_TRUE(peer.Wait([](const TDatagram& x) { return x.from == "10.198.7.2"; }, 10000, d))
      << b.Console();
  EXPECT_EQ(d.packet.command_type, ctMasterRequest);
  EXPECT_EQ(d.packet.body, "");
  ASSERT_TRUE(peer.Wait(
      [](const TDatagram& x) {
        return x.from == "10.198.7.2" && x.packet.body == R"({"ofd_id":0,"status":255})";
      },
      5000, d));
  ASSERT_TRUE(WaitForPort("10.198.7.2", 18090, 10000)) << b.Console();
  EXPECT_EQ(ReadFile(dir_b + "/Ordalis.conf"), ToJson(settings, true));
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_NE(b.Log().find("]: isSlave = True"), std::string::npos) << b.Log();
  EXPECT_EQ(a.Stop(), 0);
  for (const std::string& dir : {dir_a, dir_b, scratch}) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ordalis::e2e
