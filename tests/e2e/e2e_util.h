// Starting and stopping build/ordalis for end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "test_net.h"
#include "uJson.h"

namespace ordalis::e2e {

using test::InPrivateNetwork;
#define ORDALIS_REQUIRE_PRIVATE_NETWORK()                                              \
  do {                                                                                 \
    if (!::ordalis::test::InPrivateNetwork())                                          \
      GTEST_SKIP() << "needs a private network namespace (run under scripts/test.sh)"; \
  } while (0)

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::string MakeTempDir();
// Runs a shell command; returns its exit status.
int Shell(const std::string& command);

// One service process in its own working folder (the binary is copied there, because the
// data folder "Nembra" is beside the executable).
class TServiceProcess {
 public:
  explicit TServiceProcess(std::string dir) : dir_(std::move(dir)) {}
  ~TServiceProcess() { Stop(); }
  // Starts the copy; with `netns_pid` it runs in the network namespace of that process.
  void Start(pid_t netns_pid = 0);
  // SIGTERM and wait; returns the exit status.
  int Stop();
  // SIGKILL and wait: the process ends at once, wherever it was.
  void Kill();
  const std::string& Dir() const { return dir_; }
  std::string Console() const { return ReadFile(dir_ + "/console.txt"); }
  // The processor's log file of today.
  std::string Log() const;

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// Waits until host:port accepts TCP connections.
bool WaitForPort(const std::string& host, int port, int timeout_ms);

struct THttpAnswer {
  std::string status_line;
  std::string headers;
  std::string body;
};
// Sends raw bytes over one TCP connection and reads the whole answer until close.
THttpAnswer RawHttp(const std::string& host, int port, const std::string& request);

// Writes the default settings with the API on `http_port` and nothing on the screen.
void WriteQuietSettings(const std::string& dir, int http_port);

// Writes Ordalis.conf into `dir`: the defaults, the API on `http_port`, and the test OFD
// entry pointing at a local OFD on 127.0.0.1:`ofd_port`.
void WriteSettingsWithLocalOfd(const std::string& dir, std::uint16_t ofd_port,
                               int http_port = 8080);
// One POST of a JSON body to 127.0.0.1:`port`, with an Idempotency-Key when `key` is not
// empty. Status 0 when the connection broke before a whole answer came.
std::pair<int, TJson> PostJson(int port, const std::string& path, const TJson& body,
                               const std::string& key = "");
// A sale of one line for `sum`, paid in cash, on the register `ofd_id` by the default
// administrator.
TJson CashSaleBody(std::uint32_t ofd_id, int sum);

}  // namespace ordalis::e2e
