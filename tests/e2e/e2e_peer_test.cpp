// Two service instances in network namespaces of their own, joined by a bridge in the
// test's namespace, where the test itself listens as a third peer on UDP port 1986.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include "e2e_util.h"
#include "uJson.h"
#include "uOrdalisTypes.h"

namespace ordalis::e2e {
namespace {

constexpr const char* kGroup = "4C06BA61A05841B5B81ED5CEDD96E35B";
constexpr const char* kTestGuid = "00000000000000000000000000000C0C";
constexpr const char* kTestOfdUidText = "4C49A0CB1DD4413387F6E6199CBB1B2A";

struct TDatagram {
  TUDPPacket packet;
  std::string from;
};

// The test's own peer: a socket on port 1986 of the bridge address.
class TTestPeer {
 public:
  explicit TTestPeer(const std::string& bridge = "obr0") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    // Limited broadcasts need a way out: the bridge (this namespace has no default route).
    setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, bridge.c_str(),
               static_cast<socklen_t>(bridge.size() + 1));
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
  TNetNode(const std::string& name, const std::string& address, const std::string& bridge = "obr0")
      : name_(name) {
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
          Shell("ip link set " + name + " master " + bridge + " up") == 0 &&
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

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A request to an instance on its own thread; the answer and when it came.
struct TTimedAnswer {
  THttpAnswer answer;
  std::chrono::steady_clock::time_point at;
};
std::future<TTimedAnswer> PostAsync(const std::string& host, int port, const std::string& path,
                                    const std::string& body) {
  return std::async(std::launch::async, [=] {
    TTimedAnswer t;
    t.answer = RawHttp(host, port,
                       "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    t.at = std::chrono::steady_clock::now();
    return t;
  });
}

int ResponseCode(const THttpAnswer& a) {
  try {
    return ParseJsonText(a.body).at("response_code").get<int>();
  } catch (...) {
    return -1;
  }
}

// Two instances on one PostgreSQL database. A takes a register and keeps it while the test
// holds a lock on the register table; B, asked to delete the same register meanwhile, waits
// for A's release that reaches it over the peer link, and then finds the register gone. An
// instance that did not know A holds it would have loaded the row beside A and deleted it
// as well.
TEST(E2EPeer, InstancesSharingADatabaseKeepOneBusyList) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  const std::string pg_host = Env("ORDALIS_TEST_PG_HOST"), pg_port = Env("ORDALIS_TEST_PG_PORT"),
                    pg_user = Env("ORDALIS_TEST_PG_USER");
  if (pg_host.empty() || pg_port.empty()) GTEST_SKIP() << "needs the PostgreSQL test server";
  const std::string db = "ordalis_busy_e2e";
  const std::string psql = "PGPASSWORD='" + Env("ORDALIS_TEST_PG_PASSWORD") + "' psql -qAt -h " +
                           pg_host + " -p " + pg_port + " -U " + pg_user + " ";
  ASSERT_EQ(Shell(psql + "-d postgres -c 'DROP DATABASE IF EXISTS " + db +
                  "' -c 'CREATE DATABASE " + db + "' >/dev/null 2>&1"),
            0);

  ASSERT_EQ(Shell("ip link add obr1 type bridge && ip addr add 10.198.8.3/24 dev obr1 && "
                  "ip link set obr1 up"),
            0);
  const std::string scratch = MakeTempDir();
  // The database server listens on loopback only; the instances reach it through the bridge.
  ASSERT_EQ(Shell("socat TCP-LISTEN:55433,bind=10.198.8.3,fork,reuseaddr TCP:" + pg_host + ":" +
                  pg_port + " >/dev/null 2>&1 & echo $! > " + scratch + "/socat.pid"),
            0);
  struct TGuard {
    std::string socat_pid;
    ~TGuard() {
      Shell("kill " + socat_pid + " 2>/dev/null");
      Shell("ip link del obr1 2>/dev/null");
    }
  } guard{ReadFile(scratch + "/socat.pid")};
  TNetNode node_a("ovethc", "10.198.8.1", "obr1"), node_b("ovethd", "10.198.8.2", "obr1");
  ASSERT_TRUE(node_a.Ok() && node_b.Ok());
  TTestPeer peer("obr1");
  ASSERT_TRUE(peer.Bound());

  TOrdalisSettings settings;
  settings.SetDefaults();
  settings.http_port = 18091;
  settings.db_driver = "PG";
  settings.db_host = "10.198.8.3";
  settings.db_port = 55433;
  settings.db_username = pg_user;
  settings.db_password = Env("ORDALIS_TEST_PG_PASSWORD");
  settings.db_name_ordalis = db;
  const std::string dir_a = MakeTempDir(), dir_b = MakeTempDir();
  WriteFile(dir_a + "/Ordalis.conf", ToJson(settings, true));
  WriteFile(dir_b + "/Ordalis.conf", ToJson(settings, true));
  TServiceProcess a(dir_a), b(dir_b);
  a.Start(node_a.Pid());
  ASSERT_TRUE(WaitForPort("10.198.8.1", 18091, 15000)) << a.Console();
  b.Start(node_b.Pid());
  ASSERT_TRUE(WaitForPort("10.198.8.2", 18091, 15000)) << b.Console();

  ASSERT_EQ(Shell(psql + "-d " + db +
                  " -c 'INSERT INTO \"TKKMObject\" (\"Object\") VALUES "
                  "('\\''{\"ofd_id\":917001,\"owner_id\":0}'\\'')'"),
            0);
  // The lock is held for 3 s from the moment the flag file appears.
  Shell("(" + psql + "-d " + db +
        " -c 'BEGIN' -c 'LOCK TABLE \"TKKMObject\" IN ACCESS EXCLUSIVE MODE' -c '\\! touch " +
        scratch + "/locked' -c 'SELECT pg_sleep(3)' -c 'COMMIT' >/dev/null 2>&1 &)");
  for (int i = 0; i < 100 && !std::filesystem::exists(scratch + "/locked"); ++i) usleep(50000);
  ASSERT_TRUE(std::filesystem::exists(scratch + "/locked"));

  const std::string body = R"({"pin":"8462","ofd_id":917001})";
  auto from_a = PostAsync("10.198.8.1", 18091, "/DeleteKKM", body);
  TDatagram d;
  const std::string taken = R"({"ofd_id":917001,"status":1})";
  ASSERT_TRUE(peer.Wait(
      [&](const TDatagram& x) { return x.from == "10.198.8.1" && x.packet.body == taken; }, 3000,
      d))
      << a.Log();
  // A newcomer's start announcement makes A tell what it holds.
  TUDPPacket hello;
  hello.command_type = ctNotifyPacket;
  hello.guid_sender = kTestGuid;
  hello.guid_receiver = kGroup;
  hello.body = R"({"ofd_id":0,"status":255})";
  peer.Send(hello, "255.255.255.255");
  EXPECT_TRUE(peer.Wait(
      [&](const TDatagram& x) { return x.from == "10.198.8.1" && x.packet.body == taken; }, 1000,
      d));

  auto from_b = PostAsync("10.198.8.2", 18091, "/DeleteKKM", body);
  TTimedAnswer answer_a = from_a.get(), answer_b = from_b.get();
  EXPECT_EQ(ResponseCode(answer_a.answer), 0) << answer_a.answer.body;
  EXPECT_EQ(ResponseCode(answer_b.answer), 61) << answer_b.answer.body;
  EXPECT_NE(answer_b.answer.status_line.find(" 400"), std::string::npos);
  EXPECT_GE(answer_b.at, answer_a.at);
  EXPECT_NE(Shell(psql + "-d " + db + " -c 'SELECT 1 FROM \"TKKMObject\"' | grep -q 1"), 0);

  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  for (const std::string& dir : {dir_a, dir_b, scratch}) std::filesystem::remove_all(dir);
}

// Two instances on one PostgreSQL database that cannot hear each other: each sits on a
// bridge of its own, and the test's namespace routes nothing between them, so no datagram of
// one reaches the other. Both sell on one register at once; the register's lock in the
// database server lets only one of them work on it at a time, so no shift and document
// number is given twice.
TEST(E2EPeer, InstancesThatCannotHearEachOtherShareARegisterThroughTheDatabase) {
  ORDALIS_REQUIRE_PRIVATE_NETWORK();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  const std::string pg_host = Env("ORDALIS_TEST_PG_HOST"), pg_port = Env("ORDALIS_TEST_PG_PORT"),
                    pg_user = Env("ORDALIS_TEST_PG_USER");
  if (pg_host.empty() || pg_port.empty()) GTEST_SKIP() << "needs the PostgreSQL test server";
  const std::string db = "ordalis_dblock_e2e";
  const std::string psql = "PGPASSWORD='" + Env("ORDALIS_TEST_PG_PASSWORD") + "' psql -qAt -h " +
                           pg_host + " -p " + pg_port + " -U " + pg_user + " ";
  ASSERT_EQ(Shell(psql + "-d postgres -c 'DROP DATABASE IF EXISTS " + db +
                  "' -c 'CREATE DATABASE " + db + "' >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Shell("ip link add obr4 type bridge && ip addr add 10.198.11.3/24 dev obr4 && "
                  "ip link set obr4 up && ip link add obr5 type bridge && "
                  "ip addr add 10.198.12.3/24 dev obr5 && ip link set obr5 up && "
                  "sysctl -qw net.ipv4.ip_forward=0"),
            0);
  const std::string scratch = MakeTempDir();
  // The local OFD and the database server listen on loopback; each bridge gets forwarders.
  struct TGuard {
    std::string pids;  // the file the forwarders and the local OFD wrote their ids to
    ~TGuard() {
      std::istringstream list(ReadFile(pids));
      std::string pid;
      while (list >> pid) Shell("kill " + pid + " 2>/dev/null");
      Shell("ip link del obr4 2>/dev/null; ip link del obr5 2>/dev/null");
      // The folder goes only now: the ids above are read from it.
      std::filesystem::remove_all(std::filesystem::path(pids).parent_path());
    }
  } guard{scratch + "/pids"};
  ASSERT_EQ(Shell(std::string(ORDALIS_OFD_SIM_BINARY) + " --port 17789 > " + scratch +
                  "/sim.txt 2>&1 & echo $! >> " + scratch + "/pids"),
            0);
  for (const char* bridge : {"10.198.11.3", "10.198.12.3"}) {
    const std::string b = bridge;
    ASSERT_EQ(Shell("socat TCP-LISTEN:55440,bind=" + b + ",fork,reuseaddr TCP:" + pg_host + ":" +
                    pg_port + " >/dev/null 2>&1 & echo $! >> " + scratch + "/pids"),
              0);
    ASSERT_EQ(Shell("socat TCP-LISTEN:17790,bind=" + b +
                    ",fork,reuseaddr TCP:127.0.0.1:17789 >/dev/null 2>&1 & echo $! >> " + scratch +
                    "/pids"),
              0);
  }
  ASSERT_TRUE(WaitForPort("127.0.0.1", 17789, 10000)) << ReadFile(scratch + "/sim.txt");
  TNetNode node_a("ovethe", "10.198.11.1", "obr4"), node_b("ovethf", "10.198.12.2", "obr5");
  ASSERT_TRUE(node_a.Ok() && node_b.Ok());
  TTestPeer peer_a("obr4");
  ASSERT_TRUE(peer_a.Bound());

  auto settings_for = [&](const std::string& bridge) {
    TOrdalisSettings s;
    s.SetDefaults();
    s.http_port = 18095;
    s.log_level_to_screen = llNone;
    s.db_driver = "PG";
    s.db_host = bridge;
    s.db_port = 55440;
    s.db_username = pg_user;
    s.db_password = Env("ORDALIS_TEST_PG_PASSWORD");
    s.db_name_ordalis = db;
    s.ofd_test.host = bridge;
    s.ofd_test.port = 17790;
    return ToJson(s, true);
  };
  const std::string dir_a = MakeTempDir(), dir_b = MakeTempDir();
  WriteFile(dir_a + "/Ordalis.conf", settings_for("10.198.11.3"));
  WriteFile(dir_b + "/Ordalis.conf", settings_for("10.198.12.3"));
  TServiceProcess a(dir_a), b(dir_b);
  a.Start(node_a.Pid());
  ASSERT_TRUE(WaitForPort("10.198.11.1", 18095, 15000)) << a.Console();
  b.Start(node_b.Pid());
  ASSERT_TRUE(WaitForPort("10.198.12.2", 18095, 15000)) << b.Console();

  const TTimedAnswer saved = PostAsync("10.198.11.1", 18095, "/SaveKKM",
                                       std::string(R"({"pin":"8462","ofd_id":917500,"ofd_uid":")") +
                                           kTestOfdUidText + R"("})")
                                 .get();
  ASSERT_EQ(ResponseCode(saved.answer), 0) << saved.answer.body << a.Log();

  // B's start announcement never reached A: the two are deaf to each other.
  TDatagram d;
  EXPECT_FALSE(peer_a.Wait([](const TDatagram& x) { return x.from == "10.198.12.2"; }, 300, d));

  constexpr int kSalesPerClient = 8;
  const std::string sale = R"({"pin":"8462","kkm_ofd_id":917500,"operation":2,)"
                           R"("items":[{"type":1,"commodity":{"name":"Bread","section_code":"1",)"
                           R"("measure_unit_code":"796","quantity":1,"price":100,"sum":100}}],)"
                           R"("payments":[{"type":0,"sum":100}],"amounts":{"total":100}})";
  auto client = [&](const std::string& host) {
    return std::async(std::launch::async, [&, host] {
      std::vector<int> codes;
      for (int i = 0; i < kSalesPerClient; ++i)
        codes.push_back(ResponseCode(PostAsync(host, 18095, "/TradeOperation", sale).get().answer));
      return codes;
    });
  };
  std::vector<std::future<std::vector<int>>> clients;
  for (const char* host : {"10.198.11.1", "10.198.12.2", "10.198.11.1", "10.198.12.2"})
    clients.push_back(client(host));
  // A sale may also meet code 36: the clock check looks for journal rows dated after its own
  // "now", and the other instance may journal one between the two.
  int sold = 0;
  for (auto& c : clients) {
    for (int code : c.get()) {
      EXPECT_TRUE(code == 0 || code == 36) << code;
      sold += code == 0;
    }
  }
  const std::string counted = scratch + "/counted";
  ASSERT_EQ(Shell(psql + "-d " + db +
                  " -c 'SELECT COUNT(*), COUNT(DISTINCT (fr_shift_number, shift_document_number)) "
                  "FROM operations WHERE command = 1 AND kkm_id = "
                  "(SELECT \"ID\" FROM \"TKKMObject\" LIMIT 1)' > " +
                  counted),
            0);
  EXPECT_EQ(ReadFile(counted), std::to_string(sold) + "|" + std::to_string(sold) + "\n")
      << "no shift and document number twice";
  EXPECT_GE(sold, 2 * kSalesPerClient);

  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  for (const std::string& dir : {dir_a, dir_b}) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ordalis::e2e
