// Drives Ping with many concurrent connections (one request per connection, keep-alive
// off) against build/ordalis with its default log levels and, in the same run, against
// bare cpp-httplib servers that answer the same envelope without logging. Prints requests
// per second and the 99th percentile latency of each and the ratios.
//
//   unshare -n sh -c 'ip link set lo up; build/bench_service_ping [clients] [seconds] [rounds]'
//
// It opens sockets, so it refuses to run outside a network namespace with only loopback.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"

namespace {

using ordalis::bench::Connect;
using ordalis::bench::RequirePrivateNetwork;
using ordalis::bench::WaitForPort;

using Clock = std::chrono::steady_clock;

const char kEnvelope[] =
    "{\n  \"response_code\": 0,\n  \"response_data\": \"ok\",\n  \"message\": \"\"\n}";

// One request on a fresh connection; true when a 200 answer arrived.
bool PingOnce(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  static const std::string request =
      "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string answer;
  char buf[2048];
  ssize_t n;
  while (ok && (n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

struct TResult {
  double rps = 0;
  double p99_ms = 0;
  double max_ms = 0;
  long errors = 0;
};

TResult Drive(int port, int clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> errors{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!PingOnce(port)) {
          ++errors;
          continue;
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TResult r;
  r.rps = all.size() / elapsed;
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.max_ms = all.empty() ? 0 : all.back();
  r.errors = errors;
  return r;
}

// One thread per accepted connection, detached; the server waits for none at shutdown
// (the bench ends its load first).
struct TThreadPerConnection : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

class TBareServer {
 public:
  explicit TBareServer(bool thread_per_connection) {
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    if (thread_per_connection) server_.new_task_queue = [] { return new TThreadPerConnection(); };
    server_.Get("/Ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kEnvelope, "application/json");
    });
    // The listen queue of 100 as the service has it (the library's own is 5, which drops
    // connections under this load and stalls their clients for a SYN retransmit).
    server_.set_socket_options([this](int fd) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      fd_ = fd;
    });
  }
  ~TBareServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Start(int port) {
    if (!server_.bind_to_port("127.0.0.1", port)) return false;
    listen(fd_, 100);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (!RequirePrivateNetwork(argv[0])) return 2;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  constexpr int kBarePort = 18201, kBareTpcPort = 18203, kServicePort = 18202;

  // Two bare servers: same library, keep-alive off, no delay, listen queue 100, the same
  // envelope, no logging. One with the library's thread pool, one that starts a thread per
  // connection as the service does, to tell the cost of that model from the service's own.
  TBareServer pool(false), per_connection(true);
  if (!pool.Start(kBarePort) || !per_connection.Start(kBareTpcPort)) return 1;

  // The service in a temporary working folder with its default log levels.
  char tmpl[] = "/tmp/ordalis-bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::filesystem::copy_file(ORDALIS_BINARY, dir + "/ordalis");
  std::ofstream(dir + "/Ordalis.conf")
      << "{\"http_port\":" << kServicePort
      << ",\"log_level_to_file\":2,\"log_level_to_screen\":1,\"log_level_to_graylog\":2,"
         "\"db_driver\":\"SQLite\",\"db_host\":\"127.0.0.1\",\"db_name_ordalis\":\"ORDLS\"}";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("console.txt", "w", stdout);
    execl("./ordalis", "./ordalis", (char*)nullptr);
    _exit(127);
  }
  if (!WaitForPort(kServicePort, 20000)) {
    std::fprintf(stderr, "the service did not come up\n");
    kill(pid, SIGTERM);
    return 1;
  }

  std::printf("Ping, %d concurrent clients, keep-alive off, %g s per run, %d rounds\n", clients,
              seconds, rounds);
  std::printf("%-6s %-22s %12s %10s %10s %8s\n", "round", "server", "requests/s", "p99 ms",
              "max ms", "errors");
  struct TServer {
    const char* name;
    int port;
    double rps = 0, p99 = 0;
  };
  TServer servers[] = {{"bare, thread pool", kBarePort},
                       {"bare, thread/conn", kBareTpcPort},
                       {"ordalis", kServicePort}};
  for (TServer& s : servers) Drive(s.port, clients, 0.5);  // warm-up
  for (int r = 1; r <= rounds; ++r) {
    for (TServer& s : servers) {
      TResult m = Drive(s.port, clients, seconds);
      std::printf("%-6d %-22s %12.0f %10.2f %10.2f %8ld\n", r, s.name, m.rps, m.p99_ms, m.max_ms,
                  m.errors);
      s.rps += m.rps / rounds;
      s.p99 += m.p99_ms / rounds;
    }
  }
  for (const TServer& s : servers) {
    std::printf("mean   %-22s %12.0f %10.2f\n", s.name, s.rps, s.p99);
  }
  for (int i = 0; i < 2; ++i) {
    std::printf("ratio  ordalis / %-17s requests/s %.2f, p99 %.2f\n", servers[i].name,
                servers[2].rps / servers[i].rps, servers[2].p99 / servers[i].p99);
  }

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
